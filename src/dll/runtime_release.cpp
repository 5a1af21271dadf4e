// What the statically linked C++ and thread runtimes keep per loaded copy and
// never give back on their own when a library is freed: the thread runtime's
// record of each foreign thread that used it (an event and a duplicate of the
// thread's handle) is closed only when that thread ends, and the exception
// runtime's reserve for out-of-memory throws is never freed. A library loaded
// and freed again and again would leave both behind every time.
#include "dll/runtime_release.h"

#if defined(_WIN32)

namespace __gnu_cxx {
void __freeres() noexcept;
}

// The thread runtime's callback, told of thread ends through the TLS directory.
extern "C" PIMAGE_TLS_CALLBACK __xl_f;

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

struct runtime_release {
    // Destroyed after every other static object of the library, at its unload;
    // a terminating process is left as it is (other threads stopped anywhere).
    ~runtime_release()
    {
        if (terminating) return;
        // As if the unloading thread ended, for this copy of the thread runtime.
        if (__xl_f) __xl_f(&__ImageBase, DLL_THREAD_DETACH, nullptr);
        __gnu_cxx::__freeres();
    }
    bool terminating = false;
};

runtime_release at_unload __attribute__((init_priority(101)));

}  // namespace

void note_library_detach(void* reserved) noexcept
{
    if (reserved) at_unload.terminating = true;
}
#else
void note_library_detach(void*) noexcept {}
#endif
