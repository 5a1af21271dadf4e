#pragma once
#ifndef _WIN32
#include "testing/elf_import_hook.h"  // the Linux host build's form
#else
// Redirects one kernel32 import of the test executable (where the module's
// sources are linked in) for the life of the hook, to watch what the logging
// binding asks of Windows.
#include <cstring>

#include "framework/win32.h"

namespace testing_support {

class import_hook {
public:
    import_hook(const char* function, void* replacement) noexcept
    {
        auto* const base = reinterpret_cast<unsigned char*>(::GetModuleHandleW(nullptr));
        const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (imports.VirtualAddress == 0) return;
        for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
            if (::lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0) continue;
            auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                const auto* const by_name =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
                slot_ = &slots->u1.Function;
                original_ = reinterpret_cast<void*>(*slot_);
                write(replacement);
                return;
            }
        }
    }
    ~import_hook()
    {
        if (slot_) write(original_);
    }
    import_hook(const import_hook&) = delete;
    import_hook& operator=(const import_hook&) = delete;

    bool active() const noexcept { return slot_ != nullptr; }
    void* original() const noexcept { return original_; }

private:
    void write(void* target) noexcept
    {
        DWORD protection = 0;
        ::VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
        *slot_ = reinterpret_cast<ULONG_PTR>(target);
        ::VirtualProtect(slot_, sizeof *slot_, protection, &protection);
    }

    ULONG_PTR* slot_ = nullptr;
    void* original_ = nullptr;
};

}  // namespace testing_support
#endif
