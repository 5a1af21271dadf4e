#pragma once
// Tests read back what the testbed libraries received; the libraries keep it
// only when QZ_TESTBED_CAPTURE is set as they load. A program that includes a
// capture header sets it as it starts, before it loads any of them (and the
// programs it starts inherit it). The libraries themselves, and programs that
// measure, are built with QZ_TESTBED_NO_CAPTURE.
#include "framework/win32.h"

#ifndef QZ_TESTBED_NO_CAPTURE
namespace testbed {
inline const bool capture_requested = ::SetEnvironmentVariableW(L"QZ_TESTBED_CAPTURE", L"1") != FALSE;
}  // namespace testbed
#endif
