#pragma once
// What tests and test programs can ask of and script in the testbed bus,
// quoril.dll.
//
// The library is a real in-process bus: configure("app", config) copies the
// configuration it reads and opens the channels it names; get_bus(null) is the
// process's bus, which reaches every channel opened in the process, so a
// client bus and an "owner" bus in one process talk over the same channel.
// Deliveries run on the library's own threads; send waits for the first reply,
// returns ERROR_TIMEOUT (1460) when none comes in time, and returns 1460 at
// once when every delivery of the request ended without a reply (or nobody is
// subscribed); a send to another process's owner ends with ERROR_PIPE_BUSY
// (231) when the owner had no room for it, and with ERROR_ACCESS_DENIED (5)
// when the pipe's server is not the agent. unsubscribe returns when no handler of the subscription runs
// and none will start.
//
// Its objects answer GetInterface(IQzBaseInterface) with a pointer other than
// their primary interface, as objects with several bases do: the object of
// QzCreateObject("quoril") and the buses of get_bus are reached only through
// GetInterface, and QzDestroyObject takes back only the pointer it handed out
// for IQzBaseInterface (any other is refused and kept as "destroy quoril
// refused").
//
// Every call the library takes is kept as a line ("configure explorer",
// "unconfigure explorer", "create quoril", "destroy quoril", "subscribe <ch>",
// "unsubscribe <ch>", "send <ch>", "post <ch>", "reply answered|refused",
// "unload"). A host executable that exports quoril_testbed_observe receives
// each line as well, also the ones made while the library unloads. One that
// also exports quoril_testbed_observe_all receives, while that returns 0, only
// the lines of the pipe's own state ("listening ...", "refused ..."), and no
// other line is made for it: a host that logs only those pays nothing per call.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/win32.h"
#include "loaded_library.h"

namespace quoril {
class isubscription;
}

extern "C" {

typedef void (*quoril_testbed_line_visitor)(const char* line, void* context);
// Exported by a host executable (optional), found by name.
typedef void (*quoril_testbed_observe_fn)(const char* line);
typedef int (*quoril_testbed_observe_all_fn)();

// The calls kept so far, oldest first.
typedef void (*QuorilTestbedCallsFn)(quoril_testbed_line_visitor visitor, void* context);
// The configuration last read for application, one line per element:
// "first_switch 1", "channel <name>", "endpoint_channel <ch> <endpoint> <kind> <value>",
// "owned_endpoint_channel <ch> <endpoint> <kind> <value> <target> <owner>",
// "desktop <utf-8 name>", "second_switch 1"; <value> is "int:<n>" or "text:<t>".
typedef void (*QuorilTestbedConfigurationFn)(const char* application, quoril_testbed_line_visitor visitor,
                                             void* context);
// Forgets the calls and every script.
typedef void (*QuorilTestbedClearFn)();
// "fail_create_message" n: the next n create_message calls give null;
// "fail_subscribe" n: the next n subscribe calls give null;
// "fail_get_bus" n / "fail_get_endpoint" n / "fail_get_channel" n: the next n
// get_bus / get_endpoint / get_channel calls give null;
// "hide_process_bus" 1: get_bus(null) gives null (a process without a bus of
// its own), until set to 0;
// "send_without_reply" 1: every send answers 0 and no reply, until set to 0;
// "send_status" s / "post_status" s: non-zero makes every send / post answer s
// without delivering, until set to 0;
// "hold_before_handler" 1: each delivery, once it has taken the handler, waits
// before calling it (reported as "held before handler") until set to 0;
// "unsubscribe_without_wait" 1: unsubscribe returns at once, while handlers of
// the subscription may still run, until set to 0.
// Answers 0, or 87 (ERROR_INVALID_PARAMETER) for a name it does not know.
typedef uint32_t (*QuorilTestbedScriptFn)(const char* what, int64_t value);
// Messages alive in the process.
typedef int64_t (*QuorilTestbedLiveMessagesFn)();
// Opens a channel on the process's bus, as the host's own application would.
typedef void* (*QuorilTestbedOpenChannelFn)(const char* name);

// Waits until no delivery thread is left (each holds a reference to the library).
typedef void (*QuorilTestbedQuiesceFn)();

// Instances of the pipes this process serves that listen now; *instances (if
// given) is how many there are in all.
typedef int64_t (*QuorilTestbedPipeListeningFn)(int64_t* instances);
// From then on the subscription (one of this library's, open) is handed only
// the messages whose string value under key is value; the handler is not run,
// nor a delivery queued, for any other. 0, ERROR_INVALID_PARAMETER,
// ERROR_NOT_FOUND for a subscription this library does not hold open, or
// ERROR_NOT_ENOUGH_MEMORY.
typedef uint32_t (*QuorilTestbedFilterSubscriptionFn)(quoril::isubscription* subscription, const char* key,
                                                      const char* value);
// The last refusal of a send by the transport in this process: 0 for none,
// ERROR_PIPE_BUSY or ERROR_ACCESS_DENIED, its words given to visitor.
typedef uint32_t (*QuorilTestbedLastRefusalFn)(quoril_testbed_line_visitor visitor, void* context);

}  // extern "C"

namespace quoril_testbed {

// Holds quoril.dll loaded (the test's own folder by default) and reaches its
// test exports.
class control : public testbed::loaded_library {
public:
    explicit control(const wchar_t* path = L"quoril.dll") noexcept : loaded_library(path)
    {
        if (!module_) return;
        calls_ = resolve<QuorilTestbedCallsFn>("QuorilTestbedCalls");
        configuration_ = resolve<QuorilTestbedConfigurationFn>("QuorilTestbedConfiguration");
        clear_ = resolve<QuorilTestbedClearFn>("QuorilTestbedClear");
        script_ = resolve<QuorilTestbedScriptFn>("QuorilTestbedScript");
        live_ = resolve<QuorilTestbedLiveMessagesFn>("QuorilTestbedLiveMessages");
        open_ = resolve<QuorilTestbedOpenChannelFn>("QuorilTestbedOpenChannel");
        quiesce_ = resolve<QuorilTestbedQuiesceFn>("QuorilTestbedQuiesce");
        filter_ = resolve<QuorilTestbedFilterSubscriptionFn>("QuorilTestbedFilterSubscription");
        get_interface_ = resolve<void* (*)(const void*)>("QzGetInterface");
        if (clear_) clear_();
    }
    // Ends every delivery thread first, so the library can unload with the last reference.
    ~control()
    {
        if (!module_) return;
        if (quiesce_) quiesce_();
        if (clear_) clear_();
    }
    control(const control&) = delete;
    control& operator=(const control&) = delete;

    bool ready() const noexcept
    {
        return calls_ && configuration_ && clear_ && script_ && live_ && open_ && quiesce_ && filter_ && get_interface_;
    }

    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        if (calls_) calls_(&collect, &lines);
        return lines;
    }
    std::vector<std::string> configuration(const char* application) const
    {
        std::vector<std::string> lines;
        if (configuration_) configuration_(application, &collect, &lines);
        return lines;
    }
    void clear() const noexcept
    {
        if (clear_) clear_();
    }
    // Returns once no delivery is running or queued and every delivery thread has ended.
    void quiesce() const noexcept
    {
        if (quiesce_) quiesce_();
    }
    // Throws std::invalid_argument for a fault the library does not know, so
    // that the test scripting it fails.
    void script(const char* what, int64_t value) const
    {
        if (script_ && script_(what, value) != 0)
            throw std::invalid_argument(std::string("quoril.dll has no fault named \"") + (what ? what : "") + "\"");
    }
    int64_t live_messages() const noexcept { return live_ ? live_() : -1; }
    // The channel as ichannel* (void* here to keep this header free of the bus interfaces).
    void* open_channel(const char* name) const noexcept { return open_ ? open_(name) : nullptr; }
    uint32_t filter_subscription(quoril::isubscription* subscription, const char* key, const char* value) const noexcept
    {
        return filter_ ? filter_(subscription, key, value) : uint32_t{ERROR_PROC_NOT_FOUND};
    }
    // QzGetInterface of the library.
    void* get_interface(const void* iid) const noexcept { return get_interface_ ? get_interface_(iid) : nullptr; }

private:
    QuorilTestbedCallsFn calls_ = nullptr;
    QuorilTestbedConfigurationFn configuration_ = nullptr;
    QuorilTestbedClearFn clear_ = nullptr;
    QuorilTestbedScriptFn script_ = nullptr;
    QuorilTestbedLiveMessagesFn live_ = nullptr;
    QuorilTestbedOpenChannelFn open_ = nullptr;
    QuorilTestbedQuiesceFn quiesce_ = nullptr;
    QuorilTestbedFilterSubscriptionFn filter_ = nullptr;
    void* (*get_interface_)(const void*) = nullptr;
};

}  // namespace quoril_testbed
