// The DLL's entry point. The library keeps no state of its own across
// loading and unloading: a manager still alive at unload is the host's to
// have ended with Exit.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
