#include "framework/win32.h"

// All set-up and tear-down happens in static initialisers and destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
