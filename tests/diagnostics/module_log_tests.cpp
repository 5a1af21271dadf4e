// qzusbizcomm.dll copied into folders of its own, with and without jurnix.dll
// beside it: where it finds the logging library, what its objects write there,
// and how it lets go of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/win32.h"
#include "jurnix_capture.h"
#include "module_copies.h"
#include "qzusbizcomm/interfaces.h"

namespace {

using qz::testing::copy_folder;
using qz::testing::module_library;

// Every operation the host can reach, called once; results depend on set-up
// that is absent here and are not looked at.
void call_every_operation(IServPlugin* plugin)
{
    plugin->Init(nullptr);
    EXPECT_EQ(plugin->Start(), 0u);
    auto* const immunizer = static_cast<IUsbImmunizer*>(plugin->GetInterface(&qz::IID_IUsbImmunizer));
    // A fatal assertion returns from this helper alone: with no immunizer interface the calling
    // test would carry on, and Stop and UnInit would not have been called.
    ASSERT_NE(immunizer, nullptr);
    immunizer->GetDriveInfo(nullptr, nullptr);
    immunizer->ImmunizeDrive(nullptr);
    plugin->Stop();
    // Balances the Init above. An object that stays initialised keeps the module, so UnInit has to
    // come before the caller gives the object back.
    plugin->UnInit();
}

// Pairs the name the factory is asked for with the class name that the object puts before "::" in
// the function names of its log records.
struct object_case {
    const wchar_t* name;
    const wchar_t* class_name;
};
const object_case both_objects[] = {{L"usb_immunizer_client", L"qzusbizclient_impl"},
                                    {L"usb_immunizer_proxy", L"qzusbizproxy_impl"}};

// What the library is called with after LogInit when an object is given back. Tests compare the
// whole vector, so the order counts as much as the names.
const std::vector<std::wstring> tear_down = {L"LogDeinit", L"LogUninitBrevimo",
                                             L"LogRemoveModule(logging::CLogDLL::~CLogDLL)"};

TEST(ModuleLogging, BindsTheLibraryBesideItWhileAnObjectExists)
{
    // The lookup by bare name finds a jurnix.dll from whatever folder. One already in the process
    // would be used in place of the copy, as the next test shows, and the records expected here
    // would go elsewhere.
    ASSERT_EQ(::GetModuleHandleW(L"jurnix.dll"), nullptr) << "no jurnix.dll loaded before";
    const copy_folder folder({L"qzusbizcomm.dll", L"jurnix.dll"});
    ASSERT_TRUE(folder.ready());
    // Declared after the folder, so that it is destroyed before the folder its file lies in.
    const module_library module(folder.path(L"qzusbizcomm.dll"));
    ASSERT_TRUE(module.ready());

    for (const object_case& object : both_objects) {
        SCOPED_TRACE(testing::Message() << object.name);
        {
            qz::testing::library_object plugin = module.create(object.name);
            ASSERT_TRUE(plugin);
            // Attached after the fact: what the library received since it was loaded.
            const jurnix::capture capture(folder.path(L"jurnix.dll").c_str(), jurnix::capture::attach);
            ASSERT_TRUE(capture.ready());
            EXPECT_EQ(capture.call_names(), std::vector<std::wstring>{L"LogInit"});

            call_every_operation(plugin.get());
            const std::wstring prefix = std::wstring(object.class_name) + L"::";
            std::vector<std::wstring> answered;
            // Kind 0 leaves out the entry (1) and exit (0xFFFF) traces checked further down. The
            // first two answers expected were logged while module.create made the object, the
            // third by the query in call_every_operation.
            for (const jurnix::record& r : capture.records_of(prefix + L"GetInterface"))
                if (r.kind == 0) answered.push_back(r.text + L"@" + std::to_wstring(r.level));
            EXPECT_EQ(answered,
                      (std::vector<std::wstring>{L"IQzBaseInterface@16", L"IServPlugin@16", L"IUsbImmunizer@16"}));
            for (const wchar_t* operation :
                 {L"Init", L"Start", L"GetDriveInfo", L"ImmunizeDrive", L"Stop", L"UnInit"}) {
                const std::wstring function = prefix + operation;
                const auto records = capture.records_of(function);
                // Entry and exit make two; an operation may log more in between. Fatal, because
                // front() and back() must not be called on an empty vector.
                ASSERT_GE(records.size(), 2u) << function;
                EXPECT_EQ(records.front().kind, 1);
                EXPECT_EQ(records.front().text, L"-> " + function + L"()");
                EXPECT_EQ(records.back().kind, 0xFFFF);
                // rfind with position 0 matches at the start of the text or not at all, so this is
                // a prefix test; whatever follows the bracket is left open.
                EXPECT_EQ(records.back().text.rfind(L"<- " + function + L"() [", 0), 0u) << records.back().text;
                EXPECT_EQ(records.front().level, 32) << function;
                EXPECT_EQ(records.back().level, 32) << function;
            }
            // Start and Stop do nothing but trace themselves.
            EXPECT_EQ(capture.records_of(prefix + L"Start").size(), 2u);
            EXPECT_EQ(capture.records_of(prefix + L"Stop").size(), 2u);
            for (const jurnix::record& r : capture.records()) EXPECT_EQ(r.module, module.handle()) << r.function;

            plugin.reset();
            auto calls = capture.call_names();
            // Skips the LogInit seen earlier; the rest must be the tear-down and nothing more.
            EXPECT_EQ(std::vector<std::wstring>(calls.begin() + 1, calls.end()), tear_down);

            qz::testing::library_object again = module.create(object.name);
            ASSERT_TRUE(again);
            calls = capture.call_names();
            // The same capture keeps counting over both lives of the object: 1 LogInit + 3
            // tear-down calls + 1 new LogInit = 5, and 3 more after the second reset make 8.
            ASSERT_EQ(calls.size(), 5u);
            EXPECT_EQ(calls.back(), L"LogInit");
            again.reset();
            EXPECT_EQ(capture.call_names().size(), 8u);
        }
        // Stands outside the inner block so that the capture and both object holders are gone by
        // now, while the module itself is still loaded.
        EXPECT_EQ(::GetModuleHandleW(folder.path(L"jurnix.dll").c_str()), nullptr) << "freed by the module";
    }
}

TEST(ModuleLogging, UsesAJurnixAlreadyLoadedFromAnotherFolder)
{
    // Has to come first: the library must already be in the process when the module looks for one.
    // It is also destroyed last, after the object and the module that log to it.
    const jurnix::capture capture;  // the build's own jurnix.dll, from the bin folder
    ASSERT_TRUE(capture.ready());
    const copy_folder folder({L"qzusbizcomm.dll", L"jurnix.dll"});
    ASSERT_TRUE(folder.ready());
    const module_library module(folder.path(L"qzusbizcomm.dll"));
    ASSERT_TRUE(module.ready());

    qz::testing::library_object plugin = module.create(L"usb_immunizer_client");
    ASSERT_TRUE(plugin);
    // Asked for by full path, since the bare name would find the capture's own jurnix.dll.
    EXPECT_EQ(::GetModuleHandleW(folder.path(L"jurnix.dll").c_str()), nullptr) << "nothing beside it is opened";
    plugin->Start();
    plugin.reset();

    EXPECT_EQ(capture.records_of(L"qzusbizclient_impl::Start").size(), 2u);
    const auto calls = capture.call_names();
    // One LogInit and the three tear-down calls; read after the reset, or the tear-down would not
    // be there yet.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls.front(), L"LogInit");
}

TEST(ModuleLogging, WorksWithoutAnyJurnix)
{
    ASSERT_EQ(::GetModuleHandleW(L"jurnix.dll"), nullptr);
    const copy_folder folder({L"qzusbizcomm.dll"});
    ASSERT_TRUE(folder.ready());
    const module_library module(folder.path(L"qzusbizcomm.dll"));
    ASSERT_TRUE(module.ready());

    for (const object_case& object : both_objects) {
        const qz::testing::library_object plugin = module.create(object.name);
        ASSERT_TRUE(plugin) << object.name;
        // Runs Start before any Init; call_every_operation then runs it again after one.
        EXPECT_EQ(plugin->Start(), 0u);
        call_every_operation(plugin.get());
        // Asked while the object still exists, because that is when the module would hold a
        // logging library.
        EXPECT_EQ(::GetModuleHandleW(L"jurnix.dll"), nullptr);
    }
}

}  // namespace
