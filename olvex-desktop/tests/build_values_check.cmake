# Configures a build with a canary bootstrap token. The token must be in the generated header
# that build_config.cpp includes, readable by its owner only, and in neither
# compile_commands.json, the command that compiles that file, nor what configuring printed.
string(RANDOM LENGTH 20 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
set(canary "canary-${suffix}")
file(REMOVE_RECURSE ${WORK})

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja -DOLVEX_TESTS=OFF -DOLVEX_BENCH=OFF
          -DOLVEX_TOOLS=OFF -DOLVEX_BOOTSTRAP_TOKEN=${canary}
  OUTPUT_VARIABLE configure_out ERROR_VARIABLE configure_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${configure_out}\n${configure_err}")
endif()
set(object olvex-desktop/CMakeFiles/olvex_desktop.dir/src/build_config.cpp.o)
execute_process(
  COMMAND ninja -C ${WORK} -t commands ${object}
  OUTPUT_VARIABLE commands_out ERROR_VARIABLE commands_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commands_out MATCHES "build_config.cpp")
  message(FATAL_ERROR "no compile command for build_config.cpp:\n${commands_out}\n${commands_err}")
endif()

file(READ ${WORK}/compile_commands.json compile_commands)
foreach(what compile_commands commands_out configure_out configure_err)
  string(FIND "${${what}}" "${canary}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the token is in ${what}")
  endif()
endforeach()

set(header ${WORK}/olvex-desktop/generated/build_values.hpp)
file(READ ${header} values)
string(FIND "${values}" "OLVEX_BUILTIN_BOOTSTRAP_TOKEN R\"olvex_value(${canary})olvex_value\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the token is not in ${header}")
endif()
execute_process(COMMAND stat -c %a ${header} OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "600")
  message(FATAL_ERROR "${header} has mode ${mode}, not 600")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "the token stays out of command lines and build output")
