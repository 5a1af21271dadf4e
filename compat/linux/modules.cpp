// Module loading over the dynamic loader. A module handle is the loader's own
// handle of the object (the value dlopen gives), so handles compare as on
// Windows: one per loaded module, the same from every lookup.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "layer_internal.h"

using qz_win32::fail;

namespace {

void* main_program() noexcept
{
    static void* const handle = ::dlopen(nullptr, RTLD_NOW);
    return handle;
}

std::string executable_path()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<size_t>(length));
}

std::string real_path(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The file names of every loaded object; "" stands for the main program.
int collect_name(dl_phdr_info* info, size_t, void* context)
{
    auto& names = *static_cast<std::vector<std::string>*>(context);
    try {
        names.emplace_back(info->dlpi_name ? info->dlpi_name : "");
    } catch (...) {
        return 1;
    }
    return 0;
}

std::vector<std::string> loaded_names()
{
    std::vector<std::string> names;
    ::dl_iterate_phdr(collect_name, &names);  // the names are copied under the loader's lock
    return names;
}

std::string base_name(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Windows compares module names without regard to case.
bool same_name(const std::string& a, const std::string& b) noexcept
{
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A bare name without an extension means a .dll.
std::string with_default_extension(std::string file)
{
    if (file.find('.') == std::string::npos) file += ".dll";
    return file;
}

bool has_directory(const wchar_t* name) noexcept
{
    for (const wchar_t* c = name; *c; ++c)
        if (*c == L'\\' || *c == L'/' || *c == L':') return true;
    return false;
}

// One more reference to the loaded object of that loader name; null when it is not loaded.
void* reference(const std::string& name, int extra_flags = 0) noexcept
{
    if (name.empty()) return main_program();
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | extra_flags);
}

void unreference(void* handle) noexcept
{
    if (handle && handle != main_program()) ::dlclose(handle);
}

// The loaded module a Windows module name stands for, with one more reference.
void* find_loaded(const wchar_t* module_name)
{
    std::string wanted;
    bool by_path = has_directory(module_name);
    if (by_path) {
        std::string host;
        if (!qz_win32::to_host_path(module_name, host)) return nullptr;
        wanted = real_path(host);
        if (wanted.empty()) return nullptr;
    } else {
        wanted = with_default_extension(qz_win32::narrow(module_name));
    }
    for (const std::string& name : loaded_names()) {
        const std::string file = name.empty() ? executable_path() : name;
        const bool match = by_path ? real_path(file) == wanted : same_name(base_name(file), wanted);
        if (!match) continue;
        if (void* const handle = reference(name)) return handle;
    }
    return nullptr;
}

// True for a handle of an object that is loaded now.
bool is_loaded(HMODULE module) noexcept
{
    void* const wanted = module;
    if (wanted == main_program()) return true;
    try {
        for (const std::string& name : loaded_names()) {
            if (name.empty()) continue;
            void* const handle = reference(name);
            unreference(handle);
            if (handle == wanted) return true;
        }
    } catch (...) {
    }
    return false;
}

std::string file_of(void* handle)
{
    if (handle == main_program()) return executable_path();
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    if (!map->l_name || !*map->l_name) return executable_path();
    return map->l_name;
}

HMODULE as_module(void* handle) noexcept { return static_cast<HMODULE>(handle); }

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The dependency the loader could not find, from its message; empty for other failures.
std::string missing_dependency(const std::string& text)
{
    const auto end = text.find(": cannot open shared object file");
    if (end == std::string::npos) return {};
    const auto start = text.rfind(": ", end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 2, end - (start == std::string::npos ? 0 : start + 2));
}

// dlopen, with dependencies found as Windows finds them: beside the
// executable, or beside the module itself with the altered search path. A
// dependency found so is loaded first; the module then holds it.
void* open_module(const std::string& path, bool altered)
{
    const std::string search = altered ? folder_of(path) : folder_of(executable_path());
    std::vector<void*> dependencies;
    void* handle = nullptr;
    std::string reason;
    for (int attempt = 0; attempt < 16; ++attempt) {
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
        const char* const message = ::dlerror();  // valid until the next loader call
        reason = message ? message : "not loadable";
        const std::string dependency = missing_dependency(reason);
        if (dependency.empty() || dependency.find('/') != std::string::npos) break;
        void* const found = ::dlopen((search + dependency).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!found) break;
        dependencies.push_back(found);
    }
    for (void* dependency : dependencies) ::dlclose(dependency);
    if (!handle) {
        // A missing dependency is an ordinary outcome; anything else is a broken build.
        if (!missing_dependency(reason).empty()) return fail<void*>(ERROR_MOD_NOT_FOUND, nullptr);
        ::fprintf(stderr, "LoadLibrary %s: %s\n", path.c_str(), reason.c_str());
        return fail<void*>(ERROR_BAD_EXE_FORMAT, nullptr);
    }
    return handle;
}

HMODULE load(LPCWSTR file_name, bool altered)
{
    if (!file_name || !*file_name) return fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    std::string candidate;
    if (has_directory(file_name)) {
        if (!qz_win32::to_host_path(file_name, candidate)) return fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    } else {
        if (void* const loaded = find_loaded(file_name)) return as_module(loaded);
        candidate = folder_of(executable_path()) + with_default_extension(qz_win32::narrow(file_name));
    }
    const std::string path = real_path(candidate);
    if (path.empty()) return fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    return as_module(open_module(path, altered));
}

}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR file_name)
{
    try {
        return load(file_name, false);
    } catch (...) {
        return fail<HMODULE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR file_name, HANDLE reserved, DWORD flags)
{
    if (reserved || (flags & ~DWORD{LOAD_WITH_ALTERED_SEARCH_PATH}) != 0)
        return fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    // The altered search path applies to a full path only.
    const bool altered = (flags & LOAD_WITH_ALTERED_SEARCH_PATH) && file_name && !::PathIsRelativeW(file_name);
    try {
        return load(file_name, altered);
    } catch (...) {
        return fail<HMODULE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name)
{
    void* const handle = module ? static_cast<void*>(module) : main_program();
    if (!is_loaded(as_module(handle))) return fail<FARPROC>(ERROR_MOD_NOT_FOUND, nullptr);
    if (!name || reinterpret_cast<uintptr_t>(name) < 0x10000) return fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    void* const symbol = ::dlsym(handle, name);
    if (!symbol) return fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    // dlsym also searches the object's dependencies; an export is the module's own.
    Dl_info info{};
    link_map* owner = nullptr;
    if (!::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) ||
        static_cast<void*>(owner) != handle)
        return fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    if (!module || !is_loaded(module)) return fail<BOOL>(ERROR_MOD_NOT_FOUND, FALSE);
    if (static_cast<void*>(module) == main_program()) return TRUE;
    return ::dlclose(module) == 0 ? TRUE : fail<BOOL>(ERROR_GEN_FAILURE, FALSE);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name)
{
    if (!module_name) return as_module(main_program());
    try {
        void* const handle = find_loaded(module_name);
        if (!handle) return fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
        unreference(handle);  // still loaded: it was before the lookup
        return as_module(handle);
    } catch (...) {
        return fail<HMODULE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module)
{
    constexpr DWORD pin = GET_MODULE_HANDLE_EX_FLAG_PIN;
    constexpr DWORD unchanged = GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    constexpr DWORD from_address = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (!module) return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    *module = nullptr;
    if ((flags & ~(pin | unchanged | from_address)) != 0 || ((flags & pin) && (flags & unchanged)))
        return fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    try {
        void* handle = nullptr;
        if (flags & from_address) {
            // The loader's own lookup for unwinders: no symbol search, no lock.
            dl_find_object found{};
            if (!module_name || ::_dl_find_object(const_cast<wchar_t*>(module_name), &found) != 0 ||
                !found.dlfo_link_map)
                return fail<BOOL>(ERROR_MOD_NOT_FOUND, FALSE);
            link_map* const map = found.dlfo_link_map;
            handle = map;
            if (!(flags & unchanged) && handle != main_program()) {
                void* const again = reference(map->l_name, (flags & pin) ? RTLD_NODELETE : 0);
                if (!again) return fail<BOOL>(ERROR_MOD_NOT_FOUND, FALSE);
            }
        } else {
            if (!module_name) {
                handle = main_program();
            } else {
                handle = find_loaded(module_name);
                if (!handle) return fail<BOOL>(ERROR_MOD_NOT_FOUND, FALSE);
                if (flags & unchanged) unreference(handle);
                else if (flags & pin) ::dlopen(file_of(handle).c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
        }
        *module = as_module(handle);
        return TRUE;
    } catch (...) {
        return fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size)
{
    try {
        void* const handle = module ? static_cast<void*>(module) : main_program();
        if (!is_loaded(as_module(handle))) return fail<DWORD>(ERROR_MOD_NOT_FOUND, 0);
        const std::string host = file_of(handle);
        if (host.empty()) return fail<DWORD>(ERROR_MOD_NOT_FOUND, 0);
        const std::wstring path = qz_win32::to_windows_path(host);
        if (!file_name || size == 0) return fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, size);
        if (path.size() >= size) {
            // Cut to the buffer, terminated, as Windows does since Vista.
            wmemcpy(file_name, path.data(), size - 1);
            file_name[size - 1] = L'\0';
            return fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, size);
        }
        wmemcpy(file_name, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    } catch (...) {
        return fail<DWORD>(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
}

}  // extern "C"
