/*
 * Looks up the main program's slot for a named function by walking its dynamic section, stores a
 * replacement there, and stores the function's own address again on destruction. Both stores go
 * through one routine that lifts the write protection of the page where needed. Calls made from
 * other loaded objects have slots of their own and are not redirected. The relocation types it
 * looks for are those of x86-64.
 */
#pragma once
// Redirects one import of the executable (its GOT slot for a function of
// another object) for the life of the hook: the ELF form of patching an import
// address table, for tests that watch what code asks of the platform.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace testing_support {

class import_hook {
public:
    import_hook(const char* function, void* replacement) noexcept
    {
        search context{function, nullptr, 0, 0};
        dl_iterate_phdr(&find_slot, &context);
        // Without a matching import both pointers stay null: active() is false and the destructor
        // writes nothing.
        if (!context.slot) return;
        slot_ = context.slot;
        relro_start_ = context.relro_start;
        relro_end_ = context.relro_end;
        // The function itself, also while the slot still holds the lazy binder.
        original_ = dlsym(RTLD_DEFAULT, function);
        write(replacement);
    }
    ~import_hook()
    {
        if (slot_) write(original_);
    }
    // A copy would restore the same slot a second time, perhaps while another hook is using it.
    import_hook(const import_hook&) = delete;
    import_hook& operator=(const import_hook&) = delete;

    // A test should check this first, or it may pass with nothing redirected.
    bool active() const noexcept { return slot_ != nullptr && original_ != nullptr; }
    void* original() const noexcept { return original_; }

private:
    struct search {
        const char* function;
        void** slot;
        uintptr_t relro_start;
        uintptr_t relro_end;
    };

    // The main program is the first object listed.
    static int find_slot(dl_phdr_info* info, size_t, void* data) noexcept
    {
        // Each return gives 1, which makes dl_iterate_phdr stop after this first object, found or
        // not.
        auto& context = *static_cast<search*>(data);
        const ElfW(Dyn)* dynamic = nullptr;
        // The loop runs through all headers, because the dynamic section and the RELRO range may
        // come in either order.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            if (header.p_type == PT_DYNAMIC)
                dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
            if (header.p_type == PT_GNU_RELRO) {
                context.relro_start = info->dlpi_addr + header.p_vaddr;
                context.relro_end = context.relro_start + header.p_memsz;
            }
        }
        if (!dynamic) return 1;
        const auto address = [&](ElfW(Addr) value) {
            // With a load base of 0x5000, a value of 0x3a0 is still an offset and becomes 0x53a0,
            // while 0x53a0 is used as it is.
            return value < info->dlpi_addr ? value + info->dlpi_addr : value;  // the loader may have relocated it
        };
        const ElfW(Sym)* symbols = nullptr;
        const char* names = nullptr;
        // Index 0 holds the relocations for calls through the PLT, index 1 the general ones. The
        // sizes are in bytes, not entries.
        const ElfW(Rela) * tables[2] = {nullptr, nullptr};
        size_t sizes[2] = {0, 0};
        for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
            switch (entry->d_tag) {
            case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(entry->d_un.d_ptr)); break;
            case DT_STRTAB: names = reinterpret_cast<const char*>(address(entry->d_un.d_ptr)); break;
            case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = entry->d_un.d_val; break;
            case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = entry->d_un.d_val; break;
            default: break;
            }
        }
        if (!symbols || !names) return 1;
        for (int t = 0; t < 2; ++t) {
            if (!tables[t]) continue;
            for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
                const ElfW(Rela)& relocation = tables[t][i];
                const auto type = ELF64_R_TYPE(relocation.r_info);
                // A call through the PLT uses a JUMP_SLOT; code that loads the address from the
                // GOT uses a GLOB_DAT. The first entry with the right name wins.
                if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
                const char* const name = names + symbols[ELF64_R_SYM(relocation.r_info)].st_name;
                if (std::strcmp(name, context.function) != 0) continue;
                context.slot = reinterpret_cast<void**>(info->dlpi_addr + relocation.r_offset);
                return 1;
            }
        }
        return 1;
    }

    void write(void* target) noexcept
    {
        const auto page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto slot = reinterpret_cast<uintptr_t>(slot_);
        // Rounds down to the start of the page, as mprotect demands: with 4096-byte pages, 0x4fd8
        // gives 0x4000.
        void* const page = reinterpret_cast<void*>(slot & ~(page_size - 1));
        // The loader makes this range read-only after relocating, so a plain store there would
        // crash. Slots outside it are already writable, and their page must not be turned
        // read-only afterwards.
        const bool relro = slot >= relro_start_ && slot < relro_end_;
        if (relro) mprotect(page, page_size, PROT_READ | PROT_WRITE);
        // Stored atomically, so a thread calling through the slot meanwhile sees either the old or
        // the new address, not a mix.
        __atomic_store_n(slot_, target, __ATOMIC_SEQ_CST);
        if (relro) mprotect(page, page_size, PROT_READ);
    }

    void** slot_ = nullptr;
    void* original_ = nullptr;
    uintptr_t relro_start_ = 0;
    uintptr_t relro_end_ = 0;
};

}  // namespace testing_support
