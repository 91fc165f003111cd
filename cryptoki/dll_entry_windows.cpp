#include <windows.h>

// Loading or unloading the library does no work of its own: everything starts
// with Token.initialize, and the module is never finalised.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
