// GetInterface of both object classes.
#include <gtest/gtest.h>

#include "immunizer/qzusbizclient_impl.h"
#include "immunizer/qzusbizproxy_impl.h"
#include "qzusbizcomm/exports.h"

namespace {

struct object_case {
    const wchar_t* name;
    const qz::interface_id* primary_iid;  // the class's own primary interface
    const qz::interface_id* foreign_iid;  // the other class's primary interface
};

// Runs each test once per object class, on an object created through the factory and given back
// afterwards.
class InterfaceQuery : public testing::TestWithParam<object_case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QzCreateObject(GetParam().name, &qz::IID_IQzBaseInterface, &primary_), 0u);
        // A cast from void* is right only for the type the pointer was made from, so SetUp must
        // ask for IQzBaseInterface and no other interface.
        base_ = static_cast<IQzBaseInterface*>(primary_);
    }
    // Gives back the one creation made in SetUp. The GetInterface calls in the tests add none, so
    // nothing else has to be returned.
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
    // This interface is a separate base of the object with an address of its own, whereas the
    // three identifiers above share the primary one.
    EXPECT_NE(immunizer, primary_);
    EXPECT_EQ(base_->GetInterface(&qz::IID_IUsbImmunizer), immunizer);  // no state, no counts
}

TEST_P(InterfaceQuery, RefusesForeignAndNearMissIdentifiers)
{
    EXPECT_EQ(base_->GetInterface(GetParam().foreign_iid), nullptr);

    qz::interface_id first_half_only = qz::IID_IUsbImmunizer;
    // Flips one bit in the last byte. The first eight bytes still match, so a comparison that
    // stopped there would wrongly answer.
    first_half_only.data4[7] ^= 0x01;
    EXPECT_EQ(base_->GetInterface(&first_half_only), nullptr);

    qz::interface_id second_half_only = qz::IID_IServPlugin;
    // The opposite case: the top bit of the first field differs and the last eight bytes match.
    second_half_only.data1 ^= 0x80000000u;
    EXPECT_EQ(base_->GetInterface(&second_half_only), nullptr);
    EXPECT_EQ(base_->GetInterface(nullptr), nullptr);
}

// The two rows mirror each other: what one class answers as its primary interface the other must
// refuse.
INSTANTIATE_TEST_SUITE_P(
    BothObjects, InterfaceQuery,
    testing::Values(object_case{L"usb_immunizer_client", &qz::IID_IUsbImmunizerClient, &qz::IID_IUsbImmunizerProxy},
                    object_case{L"usb_immunizer_proxy", &qz::IID_IUsbImmunizerProxy, &qz::IID_IUsbImmunizerClient}));

}  // namespace
