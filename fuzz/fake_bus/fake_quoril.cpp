// The fuzz targets' bus library, quoril.dll beside them: one channel whose
// handler the target calls on its own thread, messages of typed keys, posts
// counted and dropped.
#include <atomic>
#include <cstring>

#include "fake_message.h"
#include "framework/win32.h"
#include "qzusbizcomm/bus_interfaces.h"

namespace {

using namespace quoril;

std::atomic<message_handler> handler{nullptr};
std::atomic<void*> handler_context{nullptr};
std::atomic<int32_t> posts{0};

class fake_channel final : public ichannel, public isubscription {
public:
    uint32_t post(imessage* message) override
    {
        if (!message) return 87;
        posts.fetch_add(1);
        return 0;
    }
    uint32_t send(imessage*, imessage** reply, uint32_t) override
    {
        if (reply) *reply = nullptr;
        return 1236;
    }
    isubscription* subscribe() override { return this; }
    void unsubscribe(isubscription*) override
    {
        handler.store(nullptr);
        handler_context.store(nullptr);
    }
    ichannel* get_channel() override { return this; }
    uint32_t set_handler(message_handler fn, void* context, uint32_t) override
    {
        handler_context.store(context);
        handler.store(fn);
        return 0;
    }
};

class fake_bus final : public ibus, public ibus_endpoint, public iquoril {
public:
    // IQzBaseInterface of ibus and of iquoril: one GetInterface serves both.
    void* GetInterface(const qz::interface_id* iid) override
    {
        if (iid && qz::same_id(*iid, IID_ibus)) return static_cast<ibus*>(this);
        if (iid && qz::same_id(*iid, IID_iquoril)) return static_cast<iquoril*>(this);
        return nullptr;
    }
    ibus_endpoint* get_endpoint() override { return this; }
    imessage* create_message(uint32_t) override { return qz_fuzz::fake_message::make(); }
    ichannel* get_channel(const char* name) override { return name ? &channel_ : nullptr; }
    uintptr_t configure(const char*, ibus_config3*) override { return 1; }
    void unconfigure(const char*) override {}
    IQzBaseInterface* get_bus(const char*) override { return static_cast<ibus*>(this); }

private:
    fake_channel channel_;
};

fake_bus the_bus;

}  // namespace

extern "C" {

void* QzGetInterface(const qz::interface_id* iid)
{
    return iid && qz::same_id(*iid, IID_iquoril) ? static_cast<iquoril*>(&the_bus) : nullptr;
}

// The subscriber's handler and context, null when none is set.
void FuzzBusHandler(message_handler* fn, void** context)
{
    *context = handler_context.load();
    *fn = handler.load();
}

int32_t FuzzBusPosts() { return posts.load(); }

}  // extern "C"
