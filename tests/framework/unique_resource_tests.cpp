// The owners of platform resources and factory objects, the rollback guard and
// the turning of exceptions into result codes.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "factory_owners.h"
#include "framework/failure.h"
#include "framework/unique_resource.h"

namespace {

using qz::framework::unique_resource;

// Records every close in the log it points to.
struct logged_close {
    using handle = int;
    // Zero stands for no handle here, so the tests use handles from 1 up; a 0 would count as empty
    // and never reach the log.
    static constexpr handle none() noexcept { return 0; }
    static bool is_none(handle value) noexcept { return value == 0; }
    void close(handle value) const noexcept { closed->push_back(value); }
    // Not owned: the log must outlive each owner that closes into it. The null default has to be
    // replaced before a close, which dereferences it.
    std::vector<int>* closed = nullptr;
};
using logged = unique_resource<logged_close>;

TEST(UniqueResource, ClosesEveryHandleExactlyOnceAcrossMovesAndResets)
{
    // Declared outside the inner scope, so the owners' destructors can still append to it and the
    // last check can read what they wrote.
    std::vector<int> closed;
    const logged_close policy{&closed};
    {
        logged first(1, policy);
        logged second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), 1);

        logged third(3, policy);
        third = std::move(second);  // 3 closes, 1 moves over
        EXPECT_EQ(closed, std::vector<int>{3});

        logged fourth(4, policy);
        // release empties the owner, so the reset(5) that follows finds nothing to close and 4
        // never shows up in the log.
        EXPECT_EQ(fourth.release(), 4);  // handed over: never closed here
        fourth.reset(5);
        fourth.reset(6);    // 5 closes
        *fourth.put() = 7;  // 6 closes before the out-parameter is written
        EXPECT_EQ(closed, (std::vector<int>{3, 5, 6}));
    }
    // Scope end: 7 (fourth), then 1 (third); the moved-from owners close nothing.
    EXPECT_EQ(closed, (std::vector<int>{3, 5, 6, 7, 1}));
}

TEST(UniqueResource, KernelHandleOwnerTakesNullAndInvalidForNone)
{
    // Win32 has two failure values: CreateEventW returns null, CreateFileW returns
    // INVALID_HANDLE_VALUE. The owner has to read both as empty.
    EXPECT_FALSE(qz::framework::unique_handle(nullptr));
    EXPECT_FALSE(qz::framework::unique_handle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(qz::framework::unique_handle(INVALID_HANDLE_VALUE).get(), nullptr) << "held as none";

    // The raw value is kept beside the owner so that it can still be probed once the owner is
    // gone.
    HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        const qz::framework::unique_handle event(raw);
        EXPECT_TRUE(event);
    }
#if defined(_WIN32)
    DWORD flags = 0;
    // Windows may give a closed handle value out again, so nothing that opens a handle should come
    // between the end of the scope and this probe.
    EXPECT_FALSE(::GetHandleInformation(raw, &flags)) << "closed with its owner";
#endif
}

TEST(UniqueResource, ModuleOwnerFreesTheLibraryAndFindsTypedExports)
{
    // GetModuleHandleW takes no reference, so these probes do not keep the module loaded. Were it
    // loaded already, the null check at the end would fail whatever the owner did.
    ASSERT_EQ(::GetModuleHandleW(L"qzusbizcomm.dll"), nullptr) << "the test itself does not load the module";
    qz::framework::unique_module module(::LoadLibraryW(L"qzusbizcomm.dll"));
    ASSERT_TRUE(module) << "qzusbizcomm.dll beside the test, error " << ::GetLastError();
    EXPECT_NE(qz::framework::proc<QzCreateObjectFn>(module, "QzCreateObject"), nullptr);
    EXPECT_EQ(qz::framework::proc<QzCreateObjectFn>(module, "QzNoSuchExport"), nullptr);

    qz::framework::unique_module moved = std::move(module);
    EXPECT_NE(::GetModuleHandleW(L"qzusbizcomm.dll"), nullptr) << "a move frees nothing";
    // One LoadLibraryW, so this one free unloads the module; the moved-from owner frees nothing at
    // scope end.
    moved.reset();
    EXPECT_EQ(::GetModuleHandleW(L"qzusbizcomm.dll"), nullptr);
}

// Counts its references as a bus message does; made with one.
struct counted {
    void add_ref() noexcept { ++references; }
    // Only counts and never deletes, so the objects can live on the stack and be read after their
    // last reference has gone.
    void release() noexcept { --references; }
    // The one reference an object is made with is the one its first owner takes over.
    int references = 1;
};

TEST(CountedReference, EachCopyHoldsAReferenceOfItsOwn)
{
    using qz::framework::unique_reference;
    using testbed::counted_reference;
    counted first, second;
    {
        counted_reference<counted> held{unique_reference<counted>(&first)};
        EXPECT_EQ(first.references, 1) << "what was owned is taken over, not added to";
        counted_reference<counted> copy(held);
        EXPECT_EQ(first.references, 2);

        counted_reference<counted> other{unique_reference<counted>(&second)};
        other = copy;  // second's reference goes back, first gains one
        EXPECT_EQ(second.references, 0);
        EXPECT_EQ(first.references, 3);
        // The alias makes the next line a self-assignment without spelling it as one, which
        // compilers may warn about.
        auto& same = other;
        other = same;
        EXPECT_EQ(first.references, 3) << "assigned to itself: neither gained nor lost";

        // The three references are now those of held, other and moved. The reset of held leaves 2,
        // and the scope end takes those of moved and other, down to 0.
        const counted_reference<counted> moved(std::move(copy));
        EXPECT_FALSE(copy);
        EXPECT_EQ(first.references, 3) << "a move takes no reference";
        held.reset();
        EXPECT_EQ(first.references, 2);
    }
    EXPECT_EQ(first.references, 0);
}

TEST(FactoryObject, GivesTheObjectBackBeforeItFreesTheLibrary)
{
    {
        testbed::factory_object<IUsbImmunizerClient> client(L"qzusbizcomm.dll", L"usb_immunizer_client",
                                                            qz::IID_IUsbImmunizerClient);
        ASSERT_TRUE(client) << client.status();
        EXPECT_EQ(client->Start(), 0u);
        // The move carries both the object and its hold on the library, so client has nothing to
        // give back when it is destroyed.
        const testbed::factory_object<IUsbImmunizerClient> owner = std::move(client);
        EXPECT_FALSE(client);
        // Without a query, the pointer the factory made and the interface in use are the same.
        EXPECT_EQ(owner.object(), owner.get());

        // Queried after creation: the other interface, while what was created goes back.
        const testbed::factory_object<IUsbImmunizer> immunizer(L"qzusbizcomm.dll", L"usb_immunizer_client",
                                                               qz::IID_IQzBaseInterface, &qz::IID_IUsbImmunizer);
        ASSERT_TRUE(immunizer) << immunizer.status();
        // With a query they differ, so the two pointers have to be kept apart: object() is the one
        // the factory made, get() the one to call through.
        EXPECT_NE(immunizer.object(), static_cast<void*>(immunizer.get()));
    }
    // Freed first, the library would take the destroy export with it: this would crash.
    EXPECT_EQ(::GetModuleHandleW(L"qzusbizcomm.dll"), nullptr);
}

TEST(FactoryObject, AFailedStepLeavesNothingAcquired)
{
    struct failing_case {
        const char* what;
        const wchar_t* library;
        const wchar_t* name;
        const qz::interface_id* iid;
        // Null when the case stops at creation; otherwise the interface asked of the object after
        // it was made.
        const qz::interface_id* query;
    };
    const failing_case cases[] = {
        {"no library", L"no_such_library.dll", L"usb_immunizer_client", &qz::IID_IServPlugin, nullptr},
        {"no such object", L"qzusbizcomm.dll", L"no_such_object", &qz::IID_IServPlugin, nullptr},
        {"interface not offered", L"qzusbizcomm.dll", L"usb_immunizer_client", &qz::IID_IUsbImmunizerProxy, nullptr},
        // Made, then given back: the proxy's identifier is not the client's.
        {"query not answered", L"qzusbizcomm.dll", L"usb_immunizer_client", &qz::IID_IQzBaseInterface,
         &qz::IID_IUsbImmunizerProxy},
    };
    for (const failing_case& test : cases) {
        SCOPED_TRACE(test.what);
        // The owner is typed IServPlugin whatever identifier the case asks for. That is harmless
        // here, as each case ends empty and nothing is called through it.
        const testbed::factory_object<IServPlugin> object(test.library, test.name, *test.iid, test.query);
        EXPECT_FALSE(object);
        EXPECT_EQ(object.object(), nullptr);
        // Compared as a std::wstring, because comparing two wchar_t pointers would compare
        // addresses, not text.
        if (test.library == std::wstring(L"no_such_library.dll")) EXPECT_NE(object.status(), 0u) << "the load's error";
        else EXPECT_EQ(object.status(), qz::result::not_found);
        // Checked while object is still in scope, so the failed construction itself must have let
        // the library go, not the destructor.
        EXPECT_EQ(::GetModuleHandleW(L"qzusbizcomm.dll"), nullptr);
    }
}

TEST(Failure, ScopeGuardRollsBackUnlessDismissed)
{
    int rollbacks = 0;
    {
        qz::framework::scope_guard rollback([&] { ++rollbacks; });
    }
    EXPECT_EQ(rollbacks, 1);
    {
        qz::framework::scope_guard rollback([&] { ++rollbacks; });
        rollback.dismiss();
    }
    // Still 1, from the first guard: the dismissed one added nothing at its scope end.
    EXPECT_EQ(rollbacks, 1);
}

TEST(Failure, ExceptionsBecomeResultCodes)
{
    using qz::framework::code_of;
    // Without an exception the callable's own result passes through unchanged.
    EXPECT_EQ(code_of([] { return 1236u; }), 1236u);
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    EXPECT_EQ(code_of([]() -> uint32_t { throw std::bad_alloc(); }), qz::result::out_of_memory);
    EXPECT_EQ(code_of([]() -> uint32_t { throw std::length_error("too long"); }), qz::result::invalid_data);
    // An int is not a std::exception, so no type-specific mapping fits and the fallback given as
    // the second argument comes back.
    EXPECT_EQ(code_of([]() -> uint32_t { throw 42; }, qz::result::not_found), qz::result::not_found);
}

}  // namespace
