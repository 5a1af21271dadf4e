// The built DLL, loaded as a host loads it and used only through its exports.
#include <gtest/gtest.h>

#include "framework/unique_resource.h"
#include "framework/win32.h"
#include "qzusbizcomm/interfaces.h"

namespace {

// Loads the DLL anew for each test and looks both functions up by name, so that nothing is linked
// against the module.
class LoadedModule : public testing::Test {
protected:
    void SetUp() override
    {
        module_.reset(::LoadLibraryW(L"qzusbizcomm.dll"));
        ASSERT_TRUE(module_) << "qzusbizcomm.dll beside the test, error " << ::GetLastError();
        create_ = qz::framework::proc<QzCreateObjectFn>(module_, "QzCreateObject");
        destroy_ = qz::framework::proc<QzDestroyObjectFn>(module_, "QzDestroyObject");
        // A fatal failure in SetUp keeps the test body from running, so the tests may call both
        // pointers unchecked.
        ASSERT_NE(create_, nullptr);
        ASSERT_NE(destroy_, nullptr);
    }

    // Owns the load. The two pointers below lead into the module and are valid only while it stays
    // loaded.
    qz::framework::unique_module module_;
    QzCreateObjectFn create_ = nullptr;
    QzDestroyObjectFn destroy_ = nullptr;
};

TEST_F(LoadedModule, HandsOutBothObjectsThroughItsExports)
{
    for (const wchar_t* name : {L"usb_immunizer_client", L"usb_immunizer_proxy"}) {
        void* plugin = nullptr;
        ASSERT_EQ(create_(name, &qz::IID_IServPlugin, &plugin), 0u);
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(static_cast<IServPlugin*>(plugin)->Start(), 0u);
        static_cast<IServPlugin*>(plugin)->Stop();

        void* immunizer = nullptr;
        // A second creation of the same named object, so two give-backs must follow, each through
        // the pointer its creation returned.
        ASSERT_EQ(create_(name, &qz::IID_IUsbImmunizer, &immunizer), 0u);
        EXPECT_NE(immunizer, plugin);
        destroy_(name, immunizer);
        destroy_(name, plugin);
    }
    // A value that is neither null nor a real object, so that the check below shows the failed
    // call cleared it.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(create_(L"USB_IMMUNIZER_CLIENT", &qz::IID_IQzBaseInterface, &object), uint32_t{ERROR_NOT_FOUND});
    EXPECT_EQ(object, nullptr);
}

TEST_F(LoadedModule, ExportsOnlyTheFactory)
{
    EXPECT_EQ(::GetProcAddress(module_.get(), "DllMain"), nullptr);
    // The C++-mangled spelling of QzCreateObject: the function must be found under its plain name
    // alone.
    EXPECT_EQ(::GetProcAddress(module_.get(), "_Z14QzCreateObjectPKwPKN2qz12interface_idEPPv"), nullptr);
}

TEST_F(LoadedModule, UnloadingDeletesObjectsThatWereNeverInitialised)
{
    // Only an initialised object keeps the module: these two are deleted with it.
    void* client = nullptr;
    void* proxy = nullptr;
    ASSERT_EQ(create_(L"usb_immunizer_client", &qz::IID_IQzBaseInterface, &client), 0u);
    ASSERT_EQ(create_(L"usb_immunizer_proxy", &qz::IID_IServPlugin, &proxy), 0u);
    static_cast<IServPlugin*>(proxy)->UnInit();  // an UnInit without an Init keeps nothing either
    // release() gives up ownership, so the fixture does not free the module a second time. The
    // lookup that follows shows that no reference to it was left.
    ASSERT_TRUE(::FreeLibrary(module_.release()));
    EXPECT_EQ(::GetModuleHandleW(L"qzusbizcomm.dll"), nullptr);
}

}  // namespace
