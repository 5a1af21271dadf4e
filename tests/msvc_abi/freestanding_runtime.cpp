/*
 * Supplies console output, a running tally of checks, string and path helpers, and the few
 * functions the compiler expects from a C runtime. Each check adds to one of two module-wide
 * counters; a failure also prints a line built from the current context, so set_context must come
 * before the checks it should label. Printed text ends up in one WriteFile wrapper. The counters
 * are plain globals without locking, and a DLL that links this code has its own pair, which
 * add_checks can merge into another module's.
 */
#include "freestanding_runtime.h"

#include <stddef.h>

namespace freestanding {
namespace {

unsigned passed_count = 0;
unsigned failed_count = 0;
const char* current_context = "";

void write(const char* text, unsigned long size)
{
    void* const console = GetStdHandle(static_cast<unsigned long>(-11));  // STD_OUTPUT_HANDLE
    unsigned long written = 0;
    WriteFile(console, text, size, &written, nullptr);
}

unsigned long length(const char* text)
{
    unsigned long size = 0;
    while (text[size]) ++size;
    return size;
}

// Fills the buffer from its end, since the lowest digit comes out first: 1168 in base 10 occupies
// indices 20 to 23, and those four characters are written. The do loop makes zero print as "0".
// The largest 64-bit value needs 20 decimal digits, so 24 are enough.
void print_digits(uint64_t value, unsigned base)
{
    char digits[24];
    int next = sizeof(digits);
    do {
        digits[--next] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value && next > 0);
    write(digits + next, sizeof(digits) - next);
}

}  // namespace

void print(const char* text) { write(text, length(text)); }
void print_number(uint64_t value) { print_digits(value, 10); }
void print_hex(uint64_t value)
{
    print("0x");
    print_digits(value, 16);
}

unsigned passed_checks() { return passed_count; }
unsigned failed_checks() { return failed_count; }

// Keeps the pointer, not a copy, so the string must outlive every check or note printed under it.
// Null becomes an empty string because print_line passes the context straight to print, which
// reads it.
void set_context(const char* context) { current_context = context ? context : ""; }

namespace {

void print_line(const char* label, const char* what, const char* subject)
{
    print(label);
    print(current_context);
    print(": ");
    print(what);
    if (subject) {
        print(" ");
        print(subject);
    }
    print("\n");
}

}  // namespace

void note(const char* what, const char* subject) { print_line("NOTE ", what, subject); }

bool check(bool passed, const char* what, const char* subject)
{
    if (passed) {
        ++passed_count;
        return true;
    }
    ++failed_count;
    print_line("FAILED ", what, subject);
    return false;
}

bool check_result(uint32_t got, uint32_t expected, const char* what, const char* subject)
{
    if (got == expected) return check(true, what, subject);
    // Counts the failure and prints its line first, so that the two values appear beneath it.
    check(false, what, subject);
    print("       got ");
    print_number(got);
    print(", expected ");
    print_number(expected);
    print("\n");
    return false;
}

void add_checks(unsigned passed, unsigned failed)
{
    passed_count += passed;
    failed_count += failed;
}

namespace {

template <class Char>
bool same(const Char* a, const Char* b)
{
    // Two null pointers are equal; null and an empty string are not.
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

template <class Char>
bool copy(Char* to, unsigned long size, const Char* text)
{
    if (size == 0) return false;
    unsigned long at = 0;
    for (; text && text[at]; ++at) {
        // Keeps one place for the terminator: with size 4, "abc" fits, while "abcd" stops at index
        // 3 and leaves an empty string.
        if (at + 1 >= size) {
            to[0] = 0;
            return false;
        }
        to[at] = text[at];
    }
    to[at] = 0;
    return text != nullptr;
}

}  // namespace

bool same_text(const char* a, const char* b) { return same(a, b); }
bool same_text(const wchar_t* a, const wchar_t* b) { return same(a, b); }

bool starts_with(const char* text, const char* prefix)
{
    if (!text || !prefix) return false;
    while (*prefix && *text == *prefix) ++text, ++prefix;
    return *prefix == 0;
}

bool copy_text(char* to, unsigned long size, const char* text) { return copy(to, size, text); }
bool copy_text(wchar_t* to, unsigned long size, const wchar_t* text) { return copy(to, size, text); }

void check_every_slot_called(const slot_tally& tally, const char* what)
{
    for (int slot = 0; slot < tally.count; ++slot) check(tally.calls[slot] > 0, what, tally.names[slot]);
}

bool path_beside_executable(const wchar_t* file, wchar_t* path, unsigned long size)
{
    const unsigned long used = GetModuleFileNameW(nullptr, path, size);
    // A return value equal to size means that the executable's path was truncated.
    if (used == 0 || used >= size) return false;
    unsigned long directory_end = 0;
    // Ends just past the last separator: 5 for C:\t\host.exe, so the file name overwrites host.exe
    // in place.
    for (unsigned long i = 0; i < used; ++i)
        if (path[i] == L'\\' || path[i] == L'/') directory_end = i + 1;
    unsigned long at = directory_end;
    for (const wchar_t* c = file; *c; ++c) {
        if (at + 1 >= size) return false;
        path[at++] = *c;
    }
    path[at] = L'\0';
    return true;
}

void* module_of(const void* address)
{
    void* module = nullptr;
    // With the from-address flag the name parameter is taken as an address, hence the cast. The
    // reference count stays unchanged, so callers must not free the returned handle.
    if (!GetModuleHandleExW(module_from_address | module_keep_refcount, static_cast<const wchar_t*>(address), &module))
        return nullptr;
    return module;
}

}  // namespace freestanding

// No C runtime: the compiler may still emit calls to these.
extern "C" void* memset(void* destination, int value, size_t size)
{
    unsigned char* bytes = static_cast<unsigned char*>(destination);
    while (size--) *bytes++ = static_cast<unsigned char>(value);
    return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t size)
{
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    while (size--) *to++ = *from++;
    return destination;
}

// Referenced by the vftables of abstract classes; reaching it is a fault.
extern "C" int _purecall()
{
    freestanding::print("FAILED: pure virtual function called\n");
    // Exit code 3 tells this apart from the 0 or 1 of a finished run.
    ExitProcess(3);
}

// Referenced by deleting destructors; nothing here allocates, so reaching
// them is a fault (an object of a peer deleted through a vtable slot).
void operator delete(void*) noexcept
{
    freestanding::print("FAILED: operator delete called\n");
    ExitProcess(3);
}
void operator delete(void*, size_t) noexcept
{
    freestanding::print("FAILED: operator delete called\n");
    ExitProcess(3);
}
