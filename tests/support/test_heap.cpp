/*
 * Replaces the global scalar new and delete with process-heap versions steered by per-thread
 * flags; the library's default array forms call these, so arrays are counted and refused too.
 */
#include "test_heap.h"

#include <cstddef>
#include <new>

#include "framework/win32.h"

namespace test_heap {

thread_local bool counting = false;
std::atomic<int> allocations{0};
thread_local bool refusing = false;

}  // namespace test_heap

void* operator new(size_t size)
{
    // Counted before the refusal check, so a refused attempt still adds one.
    if (test_heap::counting) ++test_heap::allocations;
    if (!test_heap::refusing)
        if (void* const memory = ::HeapAlloc(::GetProcessHeap(), 0, size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    if (test_heap::counting) ++test_heap::allocations;
    return test_heap::refusing ? nullptr : ::HeapAlloc(::GetProcessHeap(), 0, size ? size : 1);
}
void operator delete(void* memory) noexcept
{
    if (memory) ::HeapFree(::GetProcessHeap(), 0, memory);
}
// Forwards, so sized deletes also return blocks to the process heap.
void operator delete(void* memory, size_t) noexcept { operator delete(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }
