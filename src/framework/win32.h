#pragma once
// The one place where the module includes the platform API.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The headers below build on windows.h.
#include <mmsystem.h>
#include <sddl.h>
#include <shlwapi.h>
#else
#include "win32_layer.h"  // the Linux host build's own layer (compat/linux)
#endif
