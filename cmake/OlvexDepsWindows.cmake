# Third-party libraries of the Windows cross-build, under the same target names as on Linux:
# - the static libraries that scripts/windows-deps.sh cross-built into OLVEX_WIN_DEPS;
# - the header-only libraries (Boost, fmt, spdlog, nlohmann-json) from the host's Debian
#   headers, through a folder that holds only links to them: adding /usr/include itself would
#   let glibc's headers in;
# - GoogleTest built from Debian's source in /usr/src/googletest.
if(NOT OLVEX_WIN_DEPS OR NOT EXISTS ${OLVEX_WIN_DEPS}/include)
  message(FATAL_ERROR "OLVEX_WIN_DEPS must name the prefix built by scripts/windows-deps.sh")
endif()
find_package(Threads REQUIRED)

set(_olvex_win_include ${CMAKE_BINARY_DIR}/olvex-win-include)
file(MAKE_DIRECTORY ${_olvex_win_include})
foreach(dir boost fmt spdlog nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_olvex_win_include}/${dir} SYMBOLIC)
endforeach()

file(STRINGS /usr/include/boost/version.hpp _olvex_boost_version REGEX "define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" _olvex_boost_version "${_olvex_boost_version}")
if(_olvex_boost_version LESS 108300)
  message(FATAL_ERROR "Boost 1.83 or newer is needed, found ${_olvex_boost_version}")
endif()

function(olvex_header_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_olvex_win_include})
endfunction()
olvex_header_target(Boost::headers)
# Asio's sockets (AcceptEx lives in mswsock) and Boost.UUID's random source.
set_target_properties(Boost::headers PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")
olvex_header_target(fmt::fmt)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
olvex_header_target(spdlog::spdlog)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt)
olvex_header_target(nlohmann_json::nlohmann_json)

# A cross-built static library: the first of `names` found in the prefix, plus what it needs.
function(olvex_win_static_lib target)
  cmake_parse_arguments(L "" "" "NAMES;DEFINES;LIBS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  foreach(name ${L_NAMES})
    if(EXISTS ${OLVEX_WIN_DEPS}/lib/lib${name}.a)
      set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${OLVEX_WIN_DEPS}/include
        INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}"
        INTERFACE_LINK_LIBRARIES "${OLVEX_WIN_DEPS}/lib/lib${name}.a;${L_LIBS}")
      return()
    endif()
  endforeach()
  list(GET L_NAMES 0 first)
  message(FATAL_ERROR "lib${first}.a is missing from ${OLVEX_WIN_DEPS}")
endfunction()

olvex_win_static_lib(OpenSSL::Crypto NAMES crypto LIBS ws2_32 crypt32 gdi32 advapi32 user32)
olvex_win_static_lib(OpenSSL::SSL NAMES ssl LIBS OpenSSL::Crypto)
olvex_win_static_lib(olvex_win_nettle NAMES nettle)
# nettle's public-key half, built with its bundled mini-gmp instead of GMP.
olvex_win_static_lib(olvex_win_hogweed NAMES hogweed LIBS olvex_win_nettle)
olvex_win_static_lib(olvex_win_tasn1 NAMES tasn1)
olvex_win_static_lib(PkgConfig::GNUTLS NAMES gnutls
  LIBS olvex_win_hogweed olvex_win_nettle olvex_win_tasn1 crypt32 ncrypt ws2_32)
# The import-library markers of these headers are off for static linking.
olvex_win_static_lib(PkgConfig::NGHTTP2 NAMES nghttp2 nghttp2_static
  DEFINES NGHTTP2_STATICLIB LIBS ws2_32)
# HTTP/3 is the first-choice transport: a build without nghttp3 is made only on purpose
# (-DOLVEX_HTTP3=OFF), never because its source could not be had.
if(OLVEX_HTTP3)
  if(NOT EXISTS ${OLVEX_WIN_DEPS}/lib/libnghttp3.a AND NOT EXISTS ${OLVEX_WIN_DEPS}/lib/libnghttp3_static.a)
    message(FATAL_ERROR "nghttp3 is missing from ${OLVEX_WIN_DEPS}, so HTTP/3 cannot be built: "
                        "scripts/windows-deps.sh could not fetch its source (its output says why). "
                        "Configure with -DOLVEX_HTTP3=OFF only to build without HTTP/3 on purpose.")
  endif()
  olvex_win_static_lib(PkgConfig::NGHTTP3 NAMES nghttp3 nghttp3_static DEFINES NGHTTP3_STATICLIB LIBS ws2_32)
else()
  add_library(PkgConfig::NGHTTP3 INTERFACE IMPORTED GLOBAL)
endif()
olvex_win_static_lib(PkgConfig::NGTCP2 NAMES ngtcp2 ngtcp2_static
  DEFINES NGTCP2_STATICLIB LIBS ws2_32)
olvex_win_static_lib(PkgConfig::NGTCP2_CRYPTO NAMES ngtcp2_crypto_gnutls ngtcp2_crypto_gnutls_static
  DEFINES NGTCP2_STATICLIB LIBS PkgConfig::NGTCP2 PkgConfig::GNUTLS)

if(OLVEX_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gtest_main and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
