# Checks that each module file exports exactly its one symbol.
# cmake -DNM=<nm> -DMODULE=<file> -DNO_ENTRY=<file> -P check_exports.cmake
if(NOT NM OR NOT EXISTS "${NM}")
  message("SKIPPED: nm not found, exports of the module files not checked")
  return()
endif()

function(expect_exports file expected)
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${file}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ ]+" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names STREQUAL "${expected}")
    message(FATAL_ERROR "${file} exports [${names}], expected [${expected}]")
  endif()
  message(STATUS "${file}: exports ${names}")
endfunction()

expect_exports(${MODULE} C_GetFunctionList)
expect_exports(${NO_ENTRY} C_GetFunctionListMissing)
