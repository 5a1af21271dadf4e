#pragma once
// The test executable's own operator new and delete (test_heap.cpp): they can
// count the allocations of one thread, or refuse them.
#include <atomic>

namespace test_heap {

// Allocations made on a thread while its counting flag is set.
extern thread_local bool counting;
extern std::atomic<int> allocations;
// While set on a thread, its allocations fail as when memory runs out.
extern thread_local bool refusing;

}  // namespace test_heap
