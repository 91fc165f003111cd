// A module file that loads but lacks C_GetFunctionList: the one symbol it
// exports has another name.
#if defined(_WIN32)
#define NO_ENTRY_EXPORT __declspec(dllexport)
#else
#define NO_ENTRY_EXPORT __attribute__((visibility("default")))
#endif

extern "C" NO_ENTRY_EXPORT int C_GetFunctionListMissing() { return 0; }
