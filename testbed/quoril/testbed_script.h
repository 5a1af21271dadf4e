#pragma once
// The failures a test scripted (QuorilTestbedScript), read by the library's calls.
#include <atomic>
#include <cstdint>

namespace quoril_testbed {

struct script {
    std::atomic<int64_t> failing_messages{0};           // create_message calls to answer with null
    std::atomic<int64_t> failing_subscriptions{0};      // subscribe calls to answer with null
    std::atomic<int64_t> failing_buses{0};              // get_bus calls to answer with null
    std::atomic<int64_t> failing_endpoints{0};          // get_endpoint calls to answer with null
    std::atomic<int64_t> failing_channels{0};           // get_channel calls to answer with null
    std::atomic<bool> process_bus_hidden{false};        // get_bus(null) answers null
    std::atomic<uint32_t> send_status{0};               // non-zero: send answers it without delivering
    std::atomic<uint32_t> post_status{0};               // non-zero: post answers it without delivering
    std::atomic<bool> send_without_reply{false};        // send answers 0 without a reply, without delivering
    std::atomic<bool> unsubscribe_without_wait{false};  // unsubscribe returns while handlers still run
    std::atomic<bool> hold_before_handler{false};       // deliveries wait between taking the handler and calling it
};
script& scripted() noexcept;

// Back to no scripted failure (QuorilTestbedClear).
void reset_script() noexcept;

// True when a scripted count was above zero; counts it down.
bool take(std::atomic<int64_t>& count) noexcept;

}  // namespace quoril_testbed
