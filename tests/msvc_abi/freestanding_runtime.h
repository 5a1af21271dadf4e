#pragma once
// What the MSVC-ABI test programs have instead of an SDK and a C runtime: the
// few kernel32 functions they call, console output and a tally of checks.
// Built with clang for x86_64-pc-windows-msvc, freestanding.
#include <stdint.h>

extern "C" {
__declspec(dllimport) __declspec(noreturn) void ExitProcess(unsigned int code);
__declspec(dllimport) int FreeLibrary(void* module);
__declspec(dllimport) unsigned long GetLastError();
__declspec(dllimport) unsigned long GetModuleFileNameW(void* module, wchar_t* path, unsigned long size);
__declspec(dllimport) int GetModuleHandleExW(unsigned long flags, const wchar_t* name, void** module);
__declspec(dllimport) void* GetProcAddress(void* module, const char* name);
__declspec(dllimport) void* GetStdHandle(unsigned long which);
__declspec(dllimport) int WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                    void* overlapped);
__declspec(dllimport) void* LoadLibraryW(const wchar_t* path);
}

namespace freestanding {

inline constexpr unsigned long module_from_address = 0x4;   // GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
inline constexpr unsigned long module_keep_refcount = 0x2;  // GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT

// Implemented by each program that links freestanding_main.cpp: runs its
// checks (through check()).
void run_checks();

void print(const char* text);
void print_number(uint64_t value);
void print_hex(uint64_t value);

// Counts one check; a failed one is printed with the context, what and subject.
bool check(bool passed, const char* what, const char* subject = nullptr);
// Counts one check of a 32-bit result; a wrong one is printed with both values.
bool check_result(uint32_t got, uint32_t expected, const char* what, const char* subject = nullptr);
unsigned passed_checks();
unsigned failed_checks();
// Prints a note under the current context, counting nothing.
void note(const char* what, const char* subject = nullptr);
// The context printed before failed checks (the object under test, ...).
void set_context(const char* context);

// Adds the tally of another module's checks (an MSVC-built peer) to this one's.
void add_checks(unsigned passed, unsigned failed);

bool same_text(const char* a, const char* b);
bool same_text(const wchar_t* a, const wchar_t* b);
bool starts_with(const char* text, const char* prefix);
// Copies text with its terminator; false (and an empty copy) if it does not fit.
bool copy_text(char* to, unsigned long size, const char* text);
bool copy_text(wchar_t* to, unsigned long size, const wchar_t* text);

// Calls of every vtable slot (or table function) of the peers in one module.
struct slot_tally {
    const char* const* names;
    unsigned* calls;
    int count;
};
// One check per slot: called at least once.
void check_every_slot_called(const slot_tally& tally, const char* what);

// Implemented by each peer DLL that links freestanding_peer.cpp: the checks
// that can be made only at the end (every slot called, everything given back).
void peer_final_checks();

// "<directory of this executable>\<file>" into path; false if it does not fit.
bool path_beside_executable(const wchar_t* file, wchar_t* path, unsigned long size);

// The loaded module that contains address, or null.
void* module_of(const void* address);

}  // namespace freestanding
