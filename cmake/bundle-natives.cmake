# Makes a copy of a jar with native libraries added under natives/PLATFORM/.
#   cmake -DJAR_TOOL=<jar> -DINPUT=<jar> -DOUTPUT=<jar> -DSTAGE=<dir>
#         "-DNATIVES=<platform>=<file>;..." -P bundle-natives.cmake
# Each file keeps its own name (kelvane.dll, libkelvane.so). STAGE is emptied first.
cmake_minimum_required(VERSION 3.21)

foreach(required JAR_TOOL INPUT OUTPUT STAGE NATIVES)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "bundle-natives.cmake: ${required} not given")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
foreach(native IN LISTS NATIVES)
  if(NOT native MATCHES "^([a-z0-9_]+-[a-z0-9_]+)=(.+)$")
    message(FATAL_ERROR "bundle-natives.cmake: '${native}' is not PLATFORM=FILE")
  endif()
  set(platform ${CMAKE_MATCH_1})
  set(file ${CMAKE_MATCH_2})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "bundle-natives.cmake: ${file} (for ${platform}) does not exist")
  endif()
  file(COPY ${file} DESTINATION ${STAGE}/natives/${platform})
endforeach()

file(COPY_FILE ${INPUT} ${OUTPUT}.part)
execute_process(COMMAND ${JAR_TOOL} --update --file ${OUTPUT}.part -C ${STAGE} natives
  RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${JAR_TOOL} --update ${OUTPUT}.part failed (${rc}): ${errors}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
