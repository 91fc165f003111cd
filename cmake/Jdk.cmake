# Locates the JDK (Debian's OpenJDK 17 when present) for javac, jar and jni.h.
if(NOT DEFINED JAVA_HOME AND EXISTS /usr/lib/jvm/java-17-openjdk-amd64)
  set(JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64)
endif()
if(DEFINED JAVA_HOME)
  set(ENV{JAVA_HOME} ${JAVA_HOME})
endif()
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
include(UseJava)
get_filename_component(KELVANE_JDK_HOME "${Java_JAVAC_EXECUTABLE}" REALPATH)
get_filename_component(KELVANE_JDK_HOME "${KELVANE_JDK_HOME}" DIRECTORY)
get_filename_component(KELVANE_JDK_HOME "${KELVANE_JDK_HOME}" DIRECTORY)
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror)

if(WIN32)
  # The JDK's platform header is for Linux; the Windows build uses its own.
  set(KELVANE_JNI_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/cmake/windows-jni ${KELVANE_JDK_HOME}/include)
else()
  set(KELVANE_JNI_INCLUDE_DIRS ${KELVANE_JDK_HOME}/include ${KELVANE_JDK_HOME}/include/linux)
endif()

# PKCS #11 definitions: p11-kit's header (it packs its records itself under _WIN32).
find_path(KELVANE_PKCS11_INCLUDE_DIR p11-kit/pkcs11.h
  PATHS /usr/include/p11-kit-1 NO_CMAKE_FIND_ROOT_PATH REQUIRED)
list(APPEND KELVANE_JNI_INCLUDE_DIRS ${KELVANE_PKCS11_INCLUDE_DIR})
