/* The smallest DLL a host can load: the baseline that coilfit_load_cycles
 * compares coilfit.dll's load cycles with. */
#include <windows.h>

__declspec(dllexport) int __stdcall Test(int a, int b) { return (int)((unsigned)a + (unsigned)b); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
