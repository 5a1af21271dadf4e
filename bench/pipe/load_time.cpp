// How long loading a library takes in a fresh process: the time of one
// LoadLibraryW of each library named, in milliseconds, printed as "load: 12.34 ms".
// Run once per process, as a host's first load is.
//   load_time LIBRARY...
#include <cstdio>

#include "framework/win32.h"

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fputs("usage: load_time LIBRARY...\n", stderr);
        return 87;
    }
    LARGE_INTEGER frequency{}, begin{}, end{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&begin);
    for (int i = 1; i < argc; ++i)
        if (!::LoadLibraryW(argv[i])) {
            std::fprintf(stderr, "load_time: cannot load %ls (%lu)\n", argv[i], ::GetLastError());
            return 1;
        }
    ::QueryPerformanceCounter(&end);
    std::printf("load: %.2f ms\n",
                1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) / static_cast<double>(frequency.QuadPart));
    return 0;
}
