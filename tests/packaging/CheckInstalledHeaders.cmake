# cmake -DBUILD_DIR=<build tree> -DSCRATCH=<scratch folder> -DCXX=<compiler> -P CheckInstalledHeaders.cmake
cmake_minimum_required(VERSION 3.25)
# The scratch folder is also DESTDIR, so that a rule with an absolute destination
# lands inside it rather than on the machine.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${SCRATCH}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                        --prefix /prefix
                OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(PREFIX "${SCRATCH}/prefix")

file(GLOB_RECURSE headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/*.h")
foreach(expected vantor/USBDeviceInstance.h nuvik/LowLevelDriver.h)
  if(NOT expected IN_LIST headers)
    message(FATAL_ERROR "${expected} is not installed")
  endif()
endforeach()

set(failed "")
foreach(header IN LISTS headers)
  # Each header alone in a translation unit, as a host includes it: a header that
  # leans on an include it does not make itself fails here too.
  string(MAKE_C_IDENTIFIER "${header}" unit)
  set(unit "${SCRATCH}/units/${unit}.cpp")
  file(WRITE "${unit}" "#include <${header}>\n")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I "${PREFIX}/include" "${unit}"
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${header} does not compile from the install prefix alone:\n${errors}")
    list(APPEND failed ${header})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "headers failing: ${failed}")
endif()
message(STATUS "${PREFIX}/include: ${headers}")
