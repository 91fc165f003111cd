// The few operating-system services the binding needs.
#pragma once

namespace platform {

// Loads a dynamic library by file name; null when it cannot be loaded.
// The library stays loaded for the life of the process.
void* loadLibrary(const char* fileName);

// Looks up an exported symbol; null when the library lacks it.
void* findSymbol(void* library, const char* name);

// Blocks the calling thread.
void sleepMillis(unsigned milliseconds);

}  // namespace platform
