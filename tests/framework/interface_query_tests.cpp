// GetInterface of both object classes.
#include <gtest/gtest.h>

#include <cstring>

#include "qzusbizcomm/exports.h"
#include "immunizer/qzusbizclient_impl.h"
#include "immunizer/qzusbizproxy_impl.h"

namespace {

struct object_case {
    const wchar_t* name;
    const qz::interface_id* primary_iid;  // the class's own primary interface
    const qz::interface_id* foreign_iid;  // the other class's primary interface
};

class InterfaceQuery : public testing::TestWithParam<object_case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QzCreateObject(GetParam().name, &qz::IID_IQzBaseInterface, &primary_), 0u);
        base_ = static_cast<IQzBaseInterface*>(primary_);
    }
    void TearDown() override { QzDestroyObject(GetParam().name, primary_); }

    void* primary_ = nullptr;
    IQzBaseInterface* base_ = nullptr;
};

TEST_P(InterfaceQuery, AnswersItsFourIdentifiers)
{
    EXPECT_EQ(base_->GetInterface(&qz::IID_IQzBaseInterface), primary_);
    EXPECT_EQ(base_->GetInterface(&qz::IID_IServPlugin), primary_);
    EXPECT_EQ(base_->GetInterface(GetParam().primary_iid), primary_);
    void* const immunizer = base_->GetInterface(&qz::IID_IUsbImmunizer);
    EXPECT_NE(immunizer, nullptr);
    EXPECT_NE(immunizer, primary_);
    EXPECT_EQ(base_->GetInterface(&qz::IID_IUsbImmunizer), immunizer);  // no state, no counts
}

TEST_P(InterfaceQuery, RefusesForeignAndNearMissIdentifiers)
{
    EXPECT_EQ(base_->GetInterface(GetParam().foreign_iid), nullptr);

    qz::interface_id first_half_only = qz::IID_IUsbImmunizer;
    first_half_only.data4[7] ^= 0x01;
    EXPECT_EQ(base_->GetInterface(&first_half_only), nullptr);

    qz::interface_id second_half_only = qz::IID_IServPlugin;
    second_half_only.data1 ^= 0x80000000u;
    EXPECT_EQ(base_->GetInterface(&second_half_only), nullptr);
    EXPECT_EQ(base_->GetInterface(nullptr), nullptr);
}

TEST_P(InterfaceQuery, LifecycleOperationsAreCallableThroughThePrimaryInterface)
{
    auto* const plugin = static_cast<IServPlugin*>(primary_);
    EXPECT_EQ(plugin->Start(), 0u);
    plugin->Stop();
}

INSTANTIATE_TEST_SUITE_P(BothObjects, InterfaceQuery,
                         testing::Values(object_case{L"usb_immunizer_client", &qz::IID_IUsbImmunizerClient,
                                                     &qz::IID_IUsbImmunizerProxy},
                                         object_case{L"usb_immunizer_proxy", &qz::IID_IUsbImmunizerProxy,
                                                     &qz::IID_IUsbImmunizerClient}));

TEST(InterfaceIdentifiers, HaveTheirRegistryFormBytesInMemoryOrder)
{
    const unsigned char expected[16] = {0xb3, 0x1a, 0x55, 0x66, 0xa3, 0xfc, 0x90, 0xbc,
                                        0x5f, 0x42, 0xc5, 0xf7, 0x92, 0xe2, 0x4b, 0x51};
    EXPECT_EQ(std::memcmp(&qz::IID_IQzBaseInterface, expected, 16), 0);
    const unsigned char immunizer[16] = {0x20, 0xf6, 0xf5, 0x77, 0xb3, 0xb8, 0x2e, 0x9e,
                                         0xe7, 0x47, 0x3d, 0xe7, 0xb3, 0xb9, 0x14, 0x54};
    EXPECT_EQ(std::memcmp(&qz::IID_IUsbImmunizer, immunizer, 16), 0);
}

}  // namespace
