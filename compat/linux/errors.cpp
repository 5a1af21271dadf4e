// The thread's last error and the system texts of error numbers.
#include <string.h>

#include "layer_internal.h"

namespace {

// One value for each thread, starting at 0, so a failure on one thread does not disturb what
// another reads.
thread_local DWORD last_error = 0;

struct system_text {
    DWORD code;
    const char* text;
};

// The texts Wine gives, so that both test builds read the same.
constexpr system_text system_texts[] = {
    {0, "Success.\r\n"},
    {2, "File not found.\r\n"},
    {3, "Path not found.\r\n"},
    {5, "Access denied.\r\n"},
    {6, "Invalid handle.\r\n"},
    {8, "Not enough memory.\r\n"},
    {13, "Invalid data.\r\n"},
    {14, "Out of memory.\r\n"},
    {31, "General failure.\r\n"},
    {87, "Invalid parameter.\r\n"},
    {120, "Not implemented.\r\n"},
    {122, "Insufficient buffer.\r\n"},
    {126, "Module not found.\r\n"},
    {127, "Procedure not found.\r\n"},
    {183, "File already exists.\r\n"},
    {203, "Environment variable not found.\r\n"},
    {1004, "Invalid flags.\r\n"},
    {1113, "No Unicode translation.\r\n"},
    {1168, "Element not found.\r\n"},
    {1201, "Connection unavailable.\r\n"},
    {1236, "Connection aborted.\r\n"},
    {2250, "This network connection does not exist.\r\n"},
};

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return last_error; }

void WINAPI SetLastError(DWORD code) { last_error = code; }

// Looks the number up in the table above and copies its text with the NUL; the result is the
// length without it. No text in the table is empty, so 0 means failure and the reason is in the
// last error.
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer, DWORD size,
                            va_list* arguments)
{
    (void)arguments;
    constexpr DWORD supported = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // The flags are compared as a whole: either flag alone is refused too, and so is a request to
    // allocate the buffer.
    if (flags != supported || source || language_id != 0 || !buffer) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const system_text& entry : system_texts) {
        if (entry.code != message_id) continue;
        const size_t length = ::strlen(entry.text);
        // Equal is already too small, since the NUL needs a place: "Success.\r\n" has 10
        // characters and needs a size of 11.
        if (length >= size) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        ::memcpy(buffer, entry.text, length + 1);
        return static_cast<DWORD>(length);
    }
    ::SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

}  // extern "C"
