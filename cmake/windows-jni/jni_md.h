/* The machine-dependent part of the JNI types for 64-bit Windows with
 * mingw-w64: what jni.h takes from its platform header. Both Windows data
 * models keep int at 32 bits, so jint is an int; jlong must be 64 bits wide,
 * which long is not on Windows. */
#ifndef KELVANE_WINDOWS_JNI_MD_H
#define KELVANE_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
/* x64 has a single calling convention and ignores this; 32-bit VMs need it. */
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
