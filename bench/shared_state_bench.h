#pragma once
// The module's shared state read on many threads at once, each beside the
// plain form it replaces (a single count, a mutex).
#include <string>

namespace qz_bench {

struct shared_state_pair {
    const char* what;
    const char* measured;
    const char* plain;
};
inline constexpr shared_state_pair shared_state_pairs[] = {
    {"log borrow, 8 threads: 64 slots / one count", "BM_BorrowSlots", "BM_BorrowOneCount"},
    {"channel read, 8 threads: seqlock / mutex", "BM_ChannelSeqlock", "BM_ChannelMutex"},
};

// Registers every pair once per round, the two of a pair one after the other.
void register_shared_state(int rounds);
// The name Google Benchmark reports for the run of one round.
std::string shared_state_name(const char* benchmark, int round);

}  // namespace qz_bench
