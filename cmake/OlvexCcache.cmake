# ccache with settings that let a fresh clone in another folder reuse the cache.
find_program(OLVEX_CCACHE ccache)
if(OLVEX_CCACHE)
  set(_olvex_launcher
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${OLVEX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_olvex_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_olvex_launcher})
  set(OLVEX_USING_CCACHE ON)
endif()
