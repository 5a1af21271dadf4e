// Drive-action messages over the testbed bus: a client bus loaded by
// load_bus and the process's bus found by find_loaded_bus, in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_loader.h"
#include "bus/channel_subscription.h"
#include "bus/message_ref.h"
#include "bus/module_directory.h"
#include "framework/this_module.h"
#include "immunizer/drive_action_messages.h"
#include "quoril_testbed.h"
#include "tally.h"
#include "waits.h"

namespace {

using namespace qz::bus;
namespace da = qz::immunizer::drive_actions;

using qz::testing::generous;
using qz::testing::tally;

// The agent's side: answers drive requests like the proxy does.
struct responder {
    // With drop, a request is taken and counted but gets no reply, which is how the tests provoke
    // an unanswered send.
    enum class mode { answer, drop };
    mode how = mode::answer;
    quoril::ibus* bus = nullptr;
    // Written on a delivery thread and read by the test thread, hence atomic.
    std::atomic<DWORD> thread{0};
    // path and posted are plain strings written on a delivery thread. A test may read them only
    // once the reply has arrived or received has reached its count, as both come after the write.
    std::wstring path;
    std::string posted;
    tally received;

    static void on_message(quoril::imessage* message, void* context)
    {
        // The bus takes a plain function and a context pointer, so the responder travels as the
        // context and has to outlive the subscription it is set on.
        auto& self = *static_cast<responder*>(context);
        self.thread = ::GetCurrentThreadId();
        const char* const method = da::find_string(message, da::key::method);
        if (method && std::string(method) == da::post::drive_immunized) {
            self.posted = method;
        } else if (self.how == mode::answer && da::has_expected_version(message)) {
            if (const wchar_t* path = da::find_wstring(message, da::key::path)) self.path = path;
            message_ref reply = da::create_bare_message(self.bus);
            reply->set_integer(da::key::error, da::error_value(0));
            reply->set_integer(da::key::removable, da::flag_value(true));
            // An unknown flag goes out as 0, just as a false one would, while true goes out as 1;
            // the request test reads back both values.
            reply->set_integer(da::key::immunized, da::flag_value(std::nullopt));
            reply->commit();
            message->reply(reply.get());
        }
        // Counting comes last and covers dropped messages too, so reaches(n) means that the
        // handler has finished its writes for n messages.
        self.received.add();
    }
};

class DriveActionBus : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testbed_.ready());
        // Taken before the client bus is loaded, so TearDown compares against what was alive
        // before this test did anything.
        baseline_ = testbed_.live_messages();
        std::error_code ec;
        client_ = load_bus(module_directory(qz::framework::this_module(), ec) + bus_library_file,
                           make_explorer_bus_settings());
        ASSERT_FALSE(client_.empty());
        client_bus_ = client_.get_bus();
        ASSERT_NE(client_bus_, nullptr);
        client_channel_ = client_bus_->get_endpoint()->get_channel(da::channel_name);
        ASSERT_NE(client_channel_, nullptr);

        // The bus is looked up rather than loaded, so this works only because the library beside
        // the executable is already loaded at this point.
        agent_.bus = find_loaded_bus();
        ASSERT_NE(agent_.bus, nullptr);
        owner_ = {agent_.bus, agent_.bus->get_endpoint()->get_channel(da::channel_name)};
        ASSERT_NE(owner_.channel, nullptr);
        subscription_ = subscribe_channel(owner_);
        ASSERT_TRUE(subscription_);
        // The handler is set last: a delivery may start at once, and the responder needs its bus
        // to create replies.
        ASSERT_EQ(subscription_->set_handler(&responder::on_message, &agent_, 0), 0u);
    }
    void TearDown() override
    {
        // The subscription goes first so that no handler starts on agent_ any more. Then quiesce
        // lets queued deliveries give up their messages; counting before that could report
        // references that are merely still in the queue.
        subscription_.reset();
        testbed_.quiesce();
        EXPECT_EQ(testbed_.live_messages(), baseline_) << "every reference given back";
    }

    // Builds a committed get_drive_info request; a null path leaves the path field out. The result
    // is empty when the message cannot be created, so callers check it or pass it on as null.
    message_ref request(const wchar_t* path)
    {
        message_ref message = da::create_enveloped_message(client_bus_, da::request::get_drive_info);
        if (message && path) message->set_wstring(da::key::path, path);
        if (message) message->commit();
        return message;
    }

    // Members are destroyed in reverse order: the subscription before the responder it points to,
    // then the client bus, and the testbed control last.
    quoril_testbed::control testbed_;
    int64_t baseline_ = 0;
    bus_handle client_;
    quoril::ibus* client_bus_ = nullptr;
    quoril::ichannel* client_channel_ = nullptr;
    responder agent_;
    channel_holder owner_;
    subscription_holder subscription_;
};

TEST_F(DriveActionBus, ARequestIsAnsweredOnADeliveryThread)
{
    message_ref sent = request(L"E:\\");
    ASSERT_TRUE(sent);
    EXPECT_EQ(da::find_string(sent.get(), da::key::module), std::string(da::module_name));
    EXPECT_EQ(da::find_string(sent.get(), da::key::version), nullptr) << "read only under its own type";

    message_ref reply;
    ASSERT_EQ(send_request(client_channel_, sent.get(), da::reply_timeout_ms, reply), 0u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(agent_.path, L"E:\\");
    // The handler ran on a thread other than the sender's, which was blocked in send_request
    // meanwhile. A handler must therefore not wait for anything the sending thread holds.
    EXPECT_NE(agent_.thread.load(), ::GetCurrentThreadId());
    EXPECT_EQ(da::find_integer(reply.get(), da::key::error), 0);
    EXPECT_EQ(da::find_integer(reply.get(), da::key::removable), 1);
    EXPECT_EQ(da::find_integer(reply.get(), da::key::immunized), 0);
    EXPECT_EQ(da::find_string(reply.get(), da::key::module), nullptr) << "a reply has no envelope";
}

TEST_F(DriveActionBus, ADroppedRequestEndsTheSendWithoutAReply)
{
    // The send may wait far longer than this test waits for it: ending in time,
    // it was ended by the delivery that went unanswered, not by its timeout.
    constexpr uint32_t send_timeout_ms = 120000;
    // An unanswered request and a real timeout both end with ERROR_TIMEOUT, so the status cannot
    // tell them apart. Only the bounded wait on the future can.
    const auto send_without_answer = [&](const message_ref& sent) {
        // The destructor of a future from std::async waits for its thread, so even when an
        // assertion ends the test early, the send is over before the objects captured by reference
        // are gone.
        return std::async(std::launch::async, [&] {
            message_ref reply;
            const uint32_t status = send_request(client_channel_, sent.get(), send_timeout_ms, reply);
            return status == ERROR_TIMEOUT && !reply;
        });
    };
    agent_.how = responder::mode::drop;
    const message_ref sent = request(L"E:\\");
    std::future<bool> dropped = send_without_answer(sent);
    ASSERT_EQ(dropped.wait_for(generous), std::future_status::ready) << "the send waited for its timeout";
    EXPECT_TRUE(dropped.get());
    EXPECT_TRUE(agent_.received.reaches(1));

    // Unsubscribed: nobody to answer, and the send ends at once too.
    subscription_.reset();
    std::future<bool> unheard = send_without_answer(sent);
    ASSERT_EQ(unheard.wait_for(generous), std::future_status::ready) << "the send waited for its timeout";
    EXPECT_TRUE(unheard.get());
}

TEST_F(DriveActionBus, APostReachesTheSubscriberWithItsEnvelope)
{
    message_ref post = da::create_enveloped_message(agent_.bus, da::post::drive_immunized);
    ASSERT_TRUE(post);
    post->set_wstring(da::key::path, L"F:\\");
    // The post goes out on the channel the responder is itself subscribed to, so the agent's side
    // hears its own post.
    EXPECT_EQ(post_message(owner_.channel, post.get()), 0u);
    ASSERT_TRUE(agent_.received.reaches(1));
    EXPECT_EQ(agent_.posted, da::post::drive_immunized);
}

TEST_F(DriveActionBus, ScriptedFailuresKeepReferencesBalanced)
{
    // This fault is used up by the one creation below, so the request after it can be built again.
    // The two status faults are switched off by setting them to 0.
    testbed_.script("fail_create_message", 1);
    EXPECT_FALSE(da::create_enveloped_message(client_bus_, da::request::immunize_drive));

    testbed_.script("send_status", ERROR_PIPE_NOT_CONNECTED);
    message_ref sent = request(L"E:\\");
    message_ref reply;
    EXPECT_EQ(send_request(client_channel_, sent.get(), da::reply_timeout_ms, reply),
              uint32_t{ERROR_PIPE_NOT_CONNECTED});
    EXPECT_FALSE(reply);
    testbed_.script("send_status", 0);

    testbed_.script("post_status", ERROR_BUSY);
    // The message whose send just failed is used again: neither call takes over the caller's
    // reference, which sent gives back at the end.
    EXPECT_EQ(post_message(owner_.channel, sent.get()), uint32_t{ERROR_BUSY});
    testbed_.script("post_status", 0);

    // The null channel is refused with a status of its own, although the message is valid.
    EXPECT_EQ(send_request(nullptr, sent.get(), da::reply_timeout_ms, reply), uint32_t{ERROR_INVALID_PARAMETER});
}

// A channel whose send hands out a reply and a failure status together.
class failing_channel final : public quoril::ichannel {
public:
    explicit failing_channel(quoril::ibus* bus) : bus_(bus) {}
    uint32_t post(quoril::imessage*) noexcept override { return 0; }
    uint32_t send(quoril::imessage*, quoril::imessage** reply, uint32_t) noexcept override
    {
        *reply = bus_->get_endpoint()->create_message(0);
        // The caller now owns a reference to the new message in spite of the failure status. If
        // send_request ignored it, the message would stay alive.
        return ERROR_TIMEOUT;
    }
    quoril::isubscription* subscribe() noexcept override { return nullptr; }
    void unsubscribe(quoril::isubscription*) noexcept override {}

private:
    quoril::ibus* bus_;
};

// A misspelt fault fails the test that scripts it instead of injecting nothing.
TEST_F(DriveActionBus, AFaultTheLibraryDoesNotKnowIsRefused)
{
    // Near misses of real fault names: a plural, a hyphen for an underscore, capital letters and
    // an empty name. Names have to match exactly.
    for (const char* unknown : {"fail_create_messages", "send-status", "FAIL_SUBSCRIBE", ""})
        EXPECT_THROW(testbed_.script(unknown, 1), std::invalid_argument) << unknown;
    EXPECT_NO_THROW(testbed_.script("send_status", 0));
}

TEST_F(DriveActionBus, AReplyWithAFailureStatusIsReleasedUnread)
{
    failing_channel failing(client_bus_);
    message_ref sent = request(L"E:\\");
    message_ref reply;
    EXPECT_EQ(send_request(&failing, sent.get(), da::reply_timeout_ms, reply), uint32_t{ERROR_TIMEOUT});
    // The reply stays empty for the caller. That the message was released as well shows in
    // TearDown, where the count of live messages has to be back at the baseline.
    EXPECT_FALSE(reply);
}

TEST_F(DriveActionBus, NoHandlerRunsOnceItsSubscriptionHasEnded)
{
    // The fixture's own subscription is ended first, so each post of this test goes to the watched
    // handler alone.
    subscription_.reset();
    // Counts as late each handler call that runs after the test has seen its subscription end.
    struct watched {
        std::atomic<bool> ended{false};
        std::atomic<int> late{0};
        tally delivered;
        static void on_message(quoril::imessage*, void* context)
        {
            auto& self = *static_cast<watched*>(context);
            if (self.ended) ++self.late;
            self.delivered.add();
        }
    };
    // The case looks for a race, so it is repeated to give an overlap of reset and delivery more
    // chances to occur.
    for (int round = 0; round < 25; ++round) {
        // The state lives for one round only. A handler still running after that would use freed
        // memory, which is why the reset must wait for running handlers.
        auto state = std::make_unique<watched>();
        subscription_holder holder = subscribe_channel(owner_);
        ASSERT_TRUE(holder);
        holder->set_handler(&watched::on_message, state.get(), 0);

        std::atomic<bool> stop{false};
        // Posting goes on while the subscription is reset, so that deliveries are running or
        // queued at that very moment.
        std::thread poster([&] {
            while (!stop) {
                message_ref post = da::create_enveloped_message(agent_.bus, da::post::autorun_feature_disabled);
                if (post) post_message(owner_.channel, post.get());
            }
        });
        // Three deliveries show that the handler is really being called; otherwise the reset might
        // meet an idle channel and prove nothing.
        ASSERT_TRUE(state->delivered.reaches(3));
        holder.reset();  // returns once no handler of it runs
        // Set only after the reset has returned. Set any earlier, it would count handlers that
        // were still entitled to run.
        state->ended = true;
        stop = true;
        poster.join();
        EXPECT_EQ(state->late.load(), 0) << "round " << round;
        testbed_.quiesce();  // queued deliveries of the ended subscription are dropped, not run
        EXPECT_EQ(state->late.load(), 0) << "round " << round;
    }
}

// A subscriber of the channel that asked the bus for one module's messages:
// records the module of each one it is handed and answers every one.
struct module_listener {
    quoril::ibus* bus = nullptr;
    // Guards seen, which delivery threads append to while the test may be copying it.
    std::mutex lock;
    std::vector<std::string> seen;

    static void on_message(quoril::imessage* message, void* context)
    {
        auto& self = *static_cast<module_listener*>(context);
        const char* const module = da::find_string(message, da::key::module);
        {
            const std::lock_guard guard(self.lock);
            self.seen.emplace_back(module ? module : "(none)");
        }
        // The module is recorded before the reply goes out, so a sender that has its answer finds
        // the entry in the list. The lock is already released here, so the bus is not called under
        // it.
        message_ref reply = da::create_bare_message(self.bus);
        reply->set_integer(da::key::error, da::error_value(0));
        reply->commit();
        message->reply(reply.get());
    }
    std::vector<std::string> taken()
    {
        const std::lock_guard guard(lock);
        // Returns a copy and leaves the list as it is, so a later call still includes the earlier
        // entries.
        return seen;
    }
};

TEST_F(DriveActionBus, AFilteredSubscriptionIsHandedOnlyTheMessagesItAskedFor)
{
    // Declared before the subscription that uses it as context, so it is destroyed after that
    // subscription has ended.
    module_listener status;
    status.bus = agent_.bus;
    subscription_holder filtered = subscribe_channel(owner_);
    ASSERT_TRUE(filtered);
    // The filter is set before the handler; the other way round, an early message could reach the
    // listener unfiltered.
    ASSERT_EQ(testbed_.filter_subscription(filtered.get(), da::key::module, "qzagent"), 0u);
    ASSERT_EQ(filtered->set_handler(&module_listener::on_message, &status, 0), 0u);

    message_ref reply;
    // The temporary request lives until the end of the full expression, and so for the whole of
    // the blocking send.
    ASSERT_EQ(send_request(client_channel_, request(L"E:\\").get(), da::reply_timeout_ms, reply), 0u);
    EXPECT_EQ(agent_.path, L"E:\\");
    message_ref post = da::create_enveloped_message(agent_.bus, da::post::drive_immunized);
    ASSERT_TRUE(post);
    EXPECT_EQ(post_message(owner_.channel, post.get()), 0u);
    // Only module and method are set. The responder looks for the expected version before it
    // answers, so the reply to this one is left to the listener.
    message_ref asked = da::create_bare_message(client_bus_);
    asked->set_string(da::key::module, "qzagent");
    asked->set_string(da::key::method, "get_agent_status");
    asked->commit();
    ASSERT_EQ(send_request(client_channel_, asked.get(), da::reply_timeout_ms, reply), 0u);
    ASSERT_TRUE(agent_.received.reaches(3)) << "the unfiltered subscription is handed every message";
    // That something did not arrive can be checked only once no delivery is pending, so the
    // testbed is brought to rest first.
    testbed_.quiesce();
    EXPECT_EQ(status.taken(), std::vector<std::string>{"qzagent"});

    // Its only subscriber filters it out: the request ends at once unanswered,
    // as with nobody subscribed, not at its timeout.
    subscription_.reset();
    std::future<uint32_t> unheard = std::async(std::launch::async, [&] {
        message_ref none;
        return send_request(client_channel_, request(L"F:\\").get(), 120000, none);
    });
    ASSERT_EQ(unheard.wait_for(generous), std::future_status::ready) << "the send waited for its timeout";
    EXPECT_EQ(unheard.get(), uint32_t{ERROR_TIMEOUT});
    testbed_.quiesce();
    EXPECT_EQ(status.taken(), std::vector<std::string>{"qzagent"});

    // Only an open subscription of the library takes a filter.
    quoril::isubscription* const ended = filtered.get();
    // From here on ended is only a number to look up. The library has to compare it with its open
    // subscriptions, not read through it, and answers that there is no such subscription.
    filtered.reset();
    EXPECT_EQ(testbed_.filter_subscription(ended, da::key::module, "qzagent"), uint32_t{ERROR_NOT_FOUND});
    EXPECT_EQ(testbed_.filter_subscription(nullptr, da::key::module, "qzagent"), uint32_t{ERROR_INVALID_PARAMETER});
}

// Setting the filter while deliveries check it races nothing (the thread
// sanitizer's build holds this).
TEST_F(DriveActionBus, AFilterMayChangeWhileDeliveriesRun)
{
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) {
            message_ref post = da::create_enveloped_message(agent_.bus, da::post::autorun_feature_disabled);
            if (post) post_message(owner_.channel, post.get());
        }
    });
    EXPECT_TRUE(agent_.received.reaches(1));  // the poster runs before the filter changes
    // Odd rounds let the posts through, as they carry module_name, and even rounds hold them back,
    // so deliveries meet the filter in both states while it changes.
    for (int round = 0; round < 200; ++round)
        EXPECT_EQ(
            testbed_.filter_subscription(subscription_.get(), da::key::module, round % 2 ? da::module_name : "qzagent"),
            0u);
    stop = true;
    poster.join();
    testbed_.quiesce();
}

}  // namespace
