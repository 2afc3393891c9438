# Compiler flags shared by every target of the project.
add_library(olvex_flags INTERFACE)
target_compile_options(olvex_flags INTERFACE -Wall -Wextra)
if(OLVEX_WERROR)
  target_compile_options(olvex_flags INTERFACE -Werror)
endif()
# Asio and Beast are compiled once (asio_impl.cpp, beast_impl.cpp) instead of in every file.
target_compile_definitions(olvex_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL)
if(OLVEX_IO_URING)
  # Every file sees the same backend: Asio's implementation is compiled once for all of them.
  # A relayed chunk then costs far fewer system calls: submissions go out in batches and
  # completions are read from the ring, not fetched one epoll_wait and recv at a time.
  target_compile_definitions(olvex_flags INTERFACE BOOST_ASIO_HAS_IO_URING BOOST_ASIO_DISABLE_EPOLL)
  target_link_libraries(olvex_flags INTERFACE PkgConfig::LIBURING)
endif()
if(WIN32)
  # Windows 10 API level; no min/max macros from windows.h. Coroutine-heavy objects exceed the
  # default COFF section count. System error texts in UTF-8 like the rest of the log, not in
  # the ANSI code page (Cyrillic on the users' machines).
  target_compile_definitions(olvex_flags INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                                                   BOOST_SYSTEM_USE_UTF8)
  target_compile_options(olvex_flags INTERFACE -Wa,-mbig-obj)
endif()
if(OLVEX_USING_CCACHE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # ccache can only cache files that use a precompiled header with this flag.
  target_compile_options(olvex_flags INTERFACE -fpch-preprocess)
endif()
if(OLVEX_SANITIZE)
  target_compile_options(olvex_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined)
  target_link_options(olvex_flags INTERFACE -fsanitize=address,undefined)
endif()
if(OLVEX_TSAN)
  # GCC warns that TSan cannot see the fences inside Asio's handler recycling; nothing to fix here.
  target_compile_options(olvex_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(olvex_flags INTERFACE -fsanitize=thread)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine frames trip GCC 12's false positives.
  target_compile_options(olvex_flags INTERFACE -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()

# On Windows, the test files that need Linux: real peers (masque/testing/process.hpp and the
# desktop's desktop_test_util.hpp) or POSIX headers. The Windows test executables are built from the rest.
function(olvex_drop_linux_only_tests out)
  set(kept)
  foreach(file ${ARGN})
    file(STRINGS ${file} linux_only REGEX
         "^#include [<\"](masque/testing/process\\.hpp|peers\\.hpp|fault_peers\\.hpp|e2e_fixture\\.hpp|desktop_test_util\\.hpp|unistd\\.h|sys/|arpa/|netinet/|poll\\.h|spawn\\.h)")
    if(NOT linux_only)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# One gtest executable per library; each test file is discovered by CTest.
function(olvex_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(WIN32)
    olvex_drop_linux_only_tests(T_SOURCES ${T_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main olvex_flags)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine each start costs a fraction of a second: one CTest test per executable (run
    # through CMAKE_CROSSCOMPILING_EMULATOR), whose output names any failing case.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endfunction()

# The precompiled header is built once and reused by every target (same flags everywhere).
add_library(olvex_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/olvex_pch.cpp)
target_link_libraries(olvex_pch PRIVATE olvex_flags Boost::headers fmt::fmt spdlog::spdlog OpenSSL::SSL)
target_precompile_headers(olvex_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/olvex_pch.hpp)
function(olvex_use_pch target)
  target_precompile_headers(${target} REUSE_FROM olvex_pch)
endfunction()
