# GoogleTest for a cross build: the host's libraries are for Linux, so the
# sources that Debian ships are built for the target instead. The targets get
# the names find_package(GTest) gives (GTest::gtest, GTest::gtest_main,
# GTest::gmock, GTest::gmock_main), and find_package(GTest) itself is answered
# with them, so the test parts use the same CMake in both builds.
if(TARGET GTest::gtest_main)
  return()
endif()

set(KELVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the cross build")
if(NOT EXISTS ${KELVANE_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KELVANE_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# GoogleTest is not held to this project's warning flags: it is built without
# them (they are taken off this directory for the time of the call); its own
# CMake makes its headers system headers to the tests.
get_property(kelvane_saved_options DIRECTORY PROPERTY COMPILE_OPTIONS)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
add_subdirectory(${KELVANE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "${kelvane_saved_options}")
unset(kelvane_saved_options)

# The win32 thread model's C++ library has no std::mutex, which GoogleTest's
# Notification needs: it comes from GoogleTest's customisation header instead,
# for GoogleTest itself and every test that includes it.
target_include_directories(gtest BEFORE PUBLIC ${CMAKE_CURRENT_LIST_DIR}/windows-gtest)
foreach(kelvane_gtest_target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${kelvane_gtest_target})
    add_library(GTest::${kelvane_gtest_target} ALIAS ${kelvane_gtest_target})
  endif()
endforeach()
unset(kelvane_gtest_target)

# Test programs are listed when ctest runs (under the emulator), not at build
# time: the build needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

file(STRINGS ${KELVANE_GTEST_SOURCE_DIR}/CMakeLists.txt kelvane_gtest_version REGEX "set\\(GOOGLETEST_VERSION")
string(REGEX REPLACE ".*GOOGLETEST_VERSION ([0-9.]+).*" "\\1" kelvane_gtest_version "${kelvane_gtest_version}")
set(kelvane_gtest_config "
# Written by kelvane's cross build: GoogleTest is built in this tree.
set(GTest_FOUND TRUE)
set(GTEST_FOUND TRUE)
set(GTest_VERSION ${kelvane_gtest_version})
set(GTEST_LIBRARIES GTest::gtest)
set(GTEST_MAIN_LIBRARIES GTest::gtest_main)
set(GTEST_BOTH_LIBRARIES GTest::gtest GTest::gtest_main)
")
if(DEFINED CMAKE_FIND_PACKAGE_REDIRECTS_DIR)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake "${kelvane_gtest_config}")
else()
  file(WRITE ${CMAKE_BINARY_DIR}/kelvane-gtest/GTestConfig.cmake "${kelvane_gtest_config}")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/kelvane-gtest CACHE PATH "" FORCE)
endif()
unset(kelvane_gtest_config)
unset(kelvane_gtest_version)
