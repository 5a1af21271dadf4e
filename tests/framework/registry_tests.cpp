// The factory and the registry, in-process (the test links the module's objects).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "framework/exported_singleton_declaration.h"
#include "immunizer/qzusbizclient_impl.h"
#include "immunizer/qzusbizproxy_impl.h"
#include "qzusbizcomm/exports.h"

namespace {

using qz::framework::ExportedSingletonDeclaration;

void* create(const wchar_t* name, const qz::interface_id& iid, uint32_t expected_result = 0)
{
    void* object = reinterpret_cast<void*>(0x1);  // must be cleared on every path
    EXPECT_EQ(QzCreateObject(name, &iid, &object), expected_result);
    return object;
}

TEST(Factory, UnknownOrDifferentlyWrittenNamesAreNotFound)
{
    for (const wchar_t* name :
         {L"USB_IMMUNIZER_CLIENT", L"usb_immunizer_clien", L"usb_immunizer_client ", L"", L"usb_immunizer_proxyx"}) {
        SCOPED_TRACE(testing::Message() << "name length " << wcslen(name));
        EXPECT_EQ(create(name, qz::IID_IQzBaseInterface, ERROR_NOT_FOUND), nullptr);
    }
    EXPECT_EQ(create(nullptr, qz::IID_IQzBaseInterface, ERROR_NOT_FOUND), nullptr);
    EXPECT_EQ(QzCreateObject(L"usb_immunizer_client", nullptr, nullptr), uint32_t{ERROR_NOT_FOUND});
    QzDestroyObject(L"no such object", nullptr);  // ignored
}

TEST(Factory, CreationsAreCountedAndTheLastOneDeletesTheInstance)
{
    void* const first = create(L"usb_immunizer_client", qz::IID_IUsbImmunizerClient);
    ASSERT_NE(first, nullptr);
    void* const second = create(L"usb_immunizer_client", qz::IID_IQzBaseInterface);
    EXPECT_EQ(first, second);

    // Either interface pointer gives one creation back.
    void* const immunizer = create(L"usb_immunizer_client", qz::IID_IUsbImmunizer);
    EXPECT_NE(immunizer, first);
    EXPECT_EQ(immunizer,
              static_cast<IUsbImmunizer*>(static_cast<qzusbizclient_impl*>(static_cast<IUsbImmunizerClient*>(first))));
    QzDestroyObject(L"usb_immunizer_client", immunizer);
    QzDestroyObject(L"usb_immunizer_client", second);

    // Still alive: asking again gives the same object.
    void* const third = create(L"usb_immunizer_client", qz::IID_IServPlugin);
    EXPECT_EQ(third, first);
    QzDestroyObject(L"usb_immunizer_client", third);
    QzDestroyObject(L"usb_immunizer_client", first);
}

TEST(Factory, AFailedQueryLeavesNoInstanceBehind)
{
    EXPECT_EQ(create(L"usb_immunizer_proxy", qz::IID_IUsbImmunizerClient, ERROR_NOT_FOUND), nullptr);
    EXPECT_EQ(create(L"usb_immunizer_client", qz::IID_IUsbImmunizerProxy, ERROR_NOT_FOUND), nullptr);

    // A failed query while the object exists keeps the existing count.
    void* const proxy = create(L"usb_immunizer_proxy", qz::IID_IUsbImmunizerProxy);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(create(L"usb_immunizer_proxy", qz::IID_IUsbImmunizerClient, ERROR_NOT_FOUND), nullptr);
    EXPECT_EQ(create(L"usb_immunizer_proxy", qz::IID_IQzBaseInterface), proxy);
    QzDestroyObject(L"usb_immunizer_proxy", proxy);
    QzDestroyObject(L"usb_immunizer_proxy", proxy);
}

// Counts its constructions and deletions, so that the declaration's ownership shows.
class probe_object final : public IQzBaseInterface, public IUsbImmunizer {
public:
    static inline int constructed = 0;
    static inline int deleted = 0;
    static inline bool was_zero_filled = false;

    probe_object() noexcept
    {
        // A volatile read: the compiler may not assume anything about the member.
        const volatile int* const raw = &untouched_;
        was_zero_filled = *raw == 0;
        ++constructed;
        // Gives a racing creation the chance to see no instance yet.
        std::this_thread::yield();
    }
    void* GetInterface(const qz::interface_id* iid) noexcept override
    {
        return qz::same_id(*iid, qz::IID_IQzBaseInterface) ? static_cast<IQzBaseInterface*>(this) : nullptr;
    }
    void* DeletingDestructor(unsigned int flags) noexcept override
    {
        std::this_thread::yield();
        ++deleted;
        this->~probe_object();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }
    uint32_t GetDriveInfo(const wchar_t*, drive_info*) noexcept override { return 0; }
    uint32_t ImmunizeDrive(const wchar_t*) noexcept override { return 0; }

private:
    int untouched_;  // deliberately not initialised: the allocation is zero-filled
};

TEST(ExportedSingletonDeclaration, OwnsOneInstanceAndDeletesItAtUnregistration)
{
    probe_object::constructed = probe_object::deleted = 0;
    {
        ExportedSingletonDeclaration<probe_object> declaration(L"probe_object");
        // A block of the object's size left dirty just before: the heap hands
        // it out again, so the fill shows (fresh memory is zero anyway).
        void* const dirty = ::operator new(sizeof(probe_object));
        std::memset(dirty, 0xA5, sizeof(probe_object));
        ::operator delete(dirty);
        void* const first = create(L"probe_object", qz::IID_IQzBaseInterface);
        void* const second = create(L"probe_object", qz::IID_IQzBaseInterface);
        EXPECT_EQ(first, second);
        EXPECT_EQ(probe_object::constructed, 1);
        EXPECT_TRUE(probe_object::was_zero_filled);
        EXPECT_TRUE(declaration.HasObjects());
        EXPECT_EQ(declaration.count(), 2);

        QzDestroyObject(L"probe_object", first);
        EXPECT_EQ(probe_object::deleted, 0);
        QzDestroyObject(L"probe_object", second);
        EXPECT_EQ(probe_object::deleted, 1);
        EXPECT_FALSE(declaration.HasObjects());

        // A new creation builds a new instance, which the module's unload deletes.
        ASSERT_NE(create(L"probe_object", qz::IID_IQzBaseInterface), nullptr);
        EXPECT_EQ(probe_object::constructed, 2);
    }
    EXPECT_EQ(probe_object::deleted, 2);
    EXPECT_EQ(create(L"probe_object", qz::IID_IQzBaseInterface, ERROR_NOT_FOUND), nullptr);
}

// Hosts call the factory from any thread: the count and the one instance hold
// when creations and give-backs of one name run at once.
TEST(ExportedSingletonDeclaration, ConcurrentCreationsShareOneInstanceAndKeepTheCount)
{
    probe_object::constructed = probe_object::deleted = 0;
    ExportedSingletonDeclaration<probe_object> declaration(L"probe_object");
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    const auto race = [](void* expected) {
        std::atomic<int> mismatches{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (int round = 0; round < rounds; ++round) {
                    void* object = nullptr;
                    if (QzCreateObject(L"probe_object", &qz::IID_IQzBaseInterface, &object) != 0 || !object ||
                        (expected && object != expected))
                        ++mismatches;
                    QzDestroyObject(L"probe_object", object);
                }
            });
        for (std::thread& worker : workers) worker.join();
        return mismatches.load();
    };

    // While the host holds one creation, every other one gets that instance.
    void* const held = create(L"probe_object", qz::IID_IQzBaseInterface);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(race(held), 0);
    EXPECT_EQ(declaration.count(), 1);
    EXPECT_EQ(probe_object::constructed, 1);
    EXPECT_EQ(probe_object::deleted, 0);
    QzDestroyObject(L"probe_object", held);
    EXPECT_EQ(probe_object::deleted, 1);

    // Without one, instances come and go, and none is left over.
    EXPECT_EQ(race(nullptr), 0);
    EXPECT_EQ(declaration.count(), 0);
    EXPECT_FALSE(declaration.HasObjects());
    EXPECT_EQ(probe_object::constructed, probe_object::deleted);
}

// A query the object does not answer gives the creation back at once: an
// instance made only for that call is deleted again.
TEST(ExportedSingletonDeclaration, AnUnansweredQueryDeletesTheInstanceItMade)
{
    probe_object::constructed = probe_object::deleted = 0;
    ExportedSingletonDeclaration<probe_object> declaration(L"probe_object");
    EXPECT_EQ(create(L"probe_object", qz::IID_IServPlugin, ERROR_NOT_FOUND), nullptr);
    EXPECT_EQ(probe_object::constructed, 1);
    EXPECT_EQ(probe_object::deleted, 1);
    EXPECT_FALSE(declaration.HasObjects());
}

TEST(ExportedSingletonDeclaration, ADuplicateNameKeepsTheFirstRegistration)
{
    probe_object::constructed = probe_object::deleted = 0;
    void* const client = create(L"usb_immunizer_client", qz::IID_IQzBaseInterface);
    {
        ExportedSingletonDeclaration<probe_object> duplicate(L"usb_immunizer_client");
        EXPECT_EQ(create(L"usb_immunizer_client", qz::IID_IQzBaseInterface), client);
        QzDestroyObject(L"usb_immunizer_client", client);
        EXPECT_EQ(probe_object::constructed, 0);
    }
    // The duplicate's unregistration left the real entry alone.
    EXPECT_EQ(create(L"usb_immunizer_client", qz::IID_IQzBaseInterface), client);
    QzDestroyObject(L"usb_immunizer_client", client);
    QzDestroyObject(L"usb_immunizer_client", client);
}

TEST(ObjectRegistry, NamesOrderByUnsignedCodeUnits)
{
    const qz::framework::code_unit_less less;
    EXPECT_TRUE(less(L"abc", L"abd"));
    EXPECT_TRUE(less(L"ab", L"abc"));  // a proper prefix first
    EXPECT_FALSE(less(L"abc", L"abc"));
    EXPECT_TRUE(less(L"Z", L"a"));
    const wchar_t high[] = {static_cast<wchar_t>(0xFFFF), 0};
    EXPECT_TRUE(less(L"z", high));  // code units are unsigned
}

}  // namespace
