#pragma once
// The in-process drive request through the built DLLs, and the same bus and
// service path without the module, for the benchmarks.
#include <memory>

namespace qz_bench {

class round_trip;
void destroy(round_trip* trip);
struct round_trip_deleter {
    void operator()(round_trip* trip) const { destroy(trip); }
};
using round_trip_ptr = std::unique_ptr<round_trip, round_trip_deleter>;

// Made once, before the benchmarks run; null (with the reason on stderr) when
// the libraries beside the program are missing.
round_trip_ptr make_round_trip();

// One GetDriveInfo through client object, bus, proxy object, module client and
// plug-in; true when it succeeded. The proxy serves the channel meanwhile.
bool module_round_trip(round_trip& trip);
// One request on the same bus, answered by a bare handler that calls the
// plug-in itself. The bare handler serves the channel meanwhile.
bool bare_round_trip(round_trip& trip);
// Which of the two serves the channel (switched outside the timed loops).
void serve_with_module(round_trip& trip, bool module);

}  // namespace qz_bench
