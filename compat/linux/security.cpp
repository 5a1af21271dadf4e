// The user's SID: the current process's token, with a SID derived from the
// effective uid (S-1-5-21-0-0-0-<1000 + uid>), stable for a user on a machine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "layer_internal.h"

using qz_win32::fail;
using qz_win32::kernel_object;

namespace {

constexpr int sub_authorities = 5;

// Counts the five sub-authorities itself, so the result does not depend on the array length SID
// declares.
size_t sid_size() noexcept { return offsetof(SID, SubAuthority) + sizeof(DWORD) * sub_authorities; }

// The heap every HeapAlloc of this layer uses; any non-null value would do.
char process_heap;

}  // namespace

extern "C" {

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD process_id)
{
    // Only the calling process can be opened; another id is refused even if such a process exists.
    if (process_id != static_cast<DWORD>(getpid())) return fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    HANDLE const handle = qz_win32::register_object(new (std::nothrow) kernel_object(kernel_object::kind::process));
    return handle ? handle : fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
}

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD, HANDLE* token)
{
    if (!token) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    if (!qz_win32::find_object(process, kernel_object::kind::process)) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    auto* const object = new (std::nothrow) kernel_object(kernel_object::kind::token);
    // The uid is taken when the token is opened, so a later change of the effective uid does not
    // alter what this token reports.
    if (object) object->uid = static_cast<unsigned>(geteuid());
    *token = qz_win32::register_object(object);
    return *token ? TRUE : fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
}

BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID buffer, DWORD size, LPDWORD needed)
{
    const kernel_object* const object = qz_win32::find_object(token, kernel_object::kind::token);
    if (!object) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    if (type != TokenUser || !needed) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // The size is handed out before the buffer is checked, so a first call with a null buffer
    // fails but tells the caller how much to allocate.
    const size_t total = sizeof(TOKEN_USER) + sid_size();
    *needed = static_cast<DWORD>(total);
    if (!buffer || size < total) return fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
    auto* const user = static_cast<TOKEN_USER*>(buffer);
    // The SID lies directly behind TOKEN_USER in the caller's buffer and User.Sid points at it, so
    // it is valid only as long as that buffer stays in place.
    auto* const sid = reinterpret_cast<SID*>(static_cast<char*>(buffer) + sizeof(TOKEN_USER));
    sid->Revision = 1;
    sid->SubAuthorityCount = sub_authorities;
    memset(sid->IdentifierAuthority.Value, 0, sizeof sid->IdentifierAuthority.Value);
    sid->IdentifierAuthority.Value[5] = 5;  // the NT authority
    // Uid 1000 gives 2000 as the last part.
    const DWORD values[sub_authorities] = {21, 0, 0, 0, 1000u + object->uid};
    memcpy(sid->SubAuthority, values, sizeof values);
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
}

BOOL WINAPI ConvertSidToStringSidA(PSID sid, LPSTR* text)
{
    if (!sid || !text) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    const auto* const value = static_cast<const SID*>(sid);
    // Fifteen is the capacity of parts, and it also bounds the text: 4 characters of prefix, up to
    // 15 digits of a 48-bit authority and 15 times "-" with 10 digits make 184, which fits in
    // result.
    if (value->Revision != 1 || value->SubAuthorityCount > 15) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    uint64_t authority = 0;
    // The authority is stored with its highest byte first, so 0,0,0,0,0,5 reads as 5.
    for (const BYTE part : value->IdentifierAuthority.Value) authority = (authority << 8) | part;
    char result[256];
    int length = snprintf(result, sizeof result, "S-1-%llu", static_cast<unsigned long long>(authority));
    DWORD parts[15];
    memcpy(parts, reinterpret_cast<const char*>(value) + offsetof(SID, SubAuthority),
           sizeof(DWORD) * value->SubAuthorityCount);
    for (BYTE i = 0; i < value->SubAuthorityCount; ++i)
        length += snprintf(result + length, sizeof result - static_cast<size_t>(length), "-%u", parts[i]);
    // Given back with LocalFree.
    char* const copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!copy) return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    memcpy(copy, result, static_cast<size_t>(length) + 1);
    *text = copy;
    return TRUE;
}

HLOCAL WINAPI LocalFree(HLOCAL memory)
{
    // Matches the malloc in ConvertSidToStringSidA. Null is accepted, and the null returned means
    // success.
    free(memory);
    return nullptr;
}

// Only the address matters: it serves as a handle to compare with, and the char behind it is not
// read.
HANDLE WINAPI GetProcessHeap(void) { return &process_heap; }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, size_t size)
{
    if (heap != &process_heap) return nullptr;
    // A request for zero bytes still gets one, so null from this line means that memory ran out.
    return (flags & HEAP_ZERO_MEMORY) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID memory)
{
    if (heap != &process_heap) return fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    // The memory comes from malloc or calloc in HeapAlloc, so free suits both; a null pointer is a
    // successful no-op.
    free(memory);
    return TRUE;
}

}  // extern "C"
