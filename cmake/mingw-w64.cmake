# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread).
# The static third-party libraries live in OLVEX_WIN_DEPS (set by scripts/build-windows.sh,
# either as a cache variable or in the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLVEX_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OLVEX_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLVEX_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${OLVEX_MINGW_HOST}-windres)

if(NOT OLVEX_WIN_DEPS AND DEFINED ENV{OLVEX_WIN_DEPS})
  set(OLVEX_WIN_DEPS $ENV{OLVEX_WIN_DEPS})
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OLVEX_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${OLVEX_MINGW_HOST} ${OLVEX_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libstdc++, libgcc or winpthread DLLs next to the program: everything is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Lets ctest run the .exe tests (and gtest discovery) under Wine.
find_program(OLVEX_WINE wine)
if(OLVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OLVEX_WINE})
endif()
