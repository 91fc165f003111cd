# Windows has no run path: a test program finds the DLLs it links only beside
# it or on PATH, and test discovery runs it without the test's environment.
# For every executable under `directory` this writes <program>.runtime-dlls,
# the DLLs it links (not those it loads by name at run time), and the Wine
# wrapper puts their directories on the search path behind the test's own,
# where the Linux build has the run path.
function(kelvane_write_runtime_dll_lists directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      file(GENERATE OUTPUT $<TARGET_FILE:${target}>.runtime-dlls CONTENT "$<TARGET_RUNTIME_DLLS:${target}>\n")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    kelvane_write_runtime_dll_lists(${subdirectory})
  endforeach()
endfunction()
