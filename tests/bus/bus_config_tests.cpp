// The configuration object as the bus library reads it.
#include <gtest/gtest.h>

#include "bus/bus_config.h"
#include "bus/bus_settings.h"

namespace {

using qz::bus::bus_settings;

// Each of the four identifiers has to yield the object's own address. An identifier of another
// interface, or a null one, yields null.
TEST(BusConfig, AnswersItsFourIdentifiersOverBothHalves)
{
    const bus_settings settings;
    quoril::bus_config config(settings, {});
    for (const qz::interface_id* iid :
         {&qz::IID_IQzBaseInterface, &quoril::IID_ibus_config, &quoril::IID_ibus_config2, &quoril::IID_ibus_config3})
        EXPECT_EQ(config.GetInterface(iid), static_cast<void*>(&config));

    // Only the last byte is flipped, so the first half still equals IID_ibus_config3. A comparison
    // that looked at just that half would wrongly accept it.
    qz::interface_id second_half_differs = quoril::IID_ibus_config3;
    second_half_differs.data4[7] ^= 1;
    EXPECT_EQ(config.GetInterface(&second_half_differs), nullptr);
    EXPECT_EQ(config.GetInterface(&quoril::IID_ibus), nullptr);
    EXPECT_EQ(config.GetInterface(nullptr), nullptr);
}

TEST(BusConfig, EnumeratesTheExplorerSettings)
{
    const bus_settings settings = qz::bus::make_explorer_bus_settings();
    quoril::bus_config config(settings, {L"Desk", L""});
    EXPECT_TRUE(config.get_first_switch());
    EXPECT_TRUE(config.get_second_switch());

    uint64_t index = 0;
    const char* name = nullptr;
    // The caller owns the cursor. A call that finds an entry advances it, here from 0 to 1; a call
    // past the end returns false and leaves it where it was.
    ASSERT_TRUE(config.next_channel(&index, &name));
    EXPECT_STREQ(name, "cl.qzagent.explorer.actions");
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(config.next_channel(&index, &name));
    EXPECT_EQ(index, 1u);

    index = 0;
    const char *channel = nullptr, *endpoint = nullptr, *target = nullptr, *owner = nullptr;
    int32_t kind = 0;
    quoril::config_value parameter{};
    // The explorer endpoint is of the owned form, so the short form finds nothing and must leave
    // index at 0.
    EXPECT_FALSE(config.next_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter));
    EXPECT_EQ(index, 0u);
    ASSERT_TRUE(config.next_owned_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter, &target, &owner));
    EXPECT_STREQ(channel, "cl.qzagent.explorer.actions");
    EXPECT_STREQ(endpoint, settings.endpoints[0].name.c_str());
    EXPECT_EQ(kind, 3);
    // The tag says which member of value is filled, so it is checked before the integer is read.
    EXPECT_EQ(parameter.tag, quoril::config_value::integer_tag);
    EXPECT_EQ(parameter.value.integer, 1u);
    EXPECT_STREQ(target, "cl.qzagent.explorer.actions");
    EXPECT_STREQ(owner, "qzagent");
    EXPECT_FALSE(config.next_owned_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter, &target, &owner));
    EXPECT_EQ(index, 1u);

    index = 0;
    const wchar_t* desktop = nullptr;
    ASSERT_TRUE(config.next_desktop(&index, &desktop));
    EXPECT_STREQ(desktop, L"Desk");
    ASSERT_TRUE(config.next_desktop(&index, &desktop));
    // An empty name is an entry like any other; only the false result ends the list.
    EXPECT_STREQ(desktop, L"");
    EXPECT_FALSE(config.next_desktop(&index, &desktop));
    // A cursor far beyond the two entries is refused and stays 7, neither clamped nor reset.
    index = 7;
    EXPECT_FALSE(config.next_desktop(&index, &desktop));
    EXPECT_EQ(index, 7u);
}

TEST(BusConfig, RunsEachFormAsOneSequenceAcrossEndpoints)
{
    using qz::bus::bus_endpoint;
    using qz::bus::endpoint_channel;
    using qz::bus::owned_endpoint_channel;
    bus_settings settings;
    // The owned endpoint sits between two short ones, so each enumeration has to step over
    // endpoints of the other form and carry on behind them.
    settings.endpoints.push_back(
        bus_endpoint{"short-a", std::string("text"), std::vector<endpoint_channel>{{"a1", 1}, {"a2", 2}}});
    settings.endpoints.push_back(
        bus_endpoint{"owned", int32_t{-5}, std::vector<owned_endpoint_channel>{{"o1", 7, "boss"}}});
    settings.endpoints.push_back(bus_endpoint{"short-b", int32_t{9}, std::vector<endpoint_channel>{{"b1", 3}}});
    quoril::bus_config config(settings, {});

    const char *channel = nullptr, *endpoint = nullptr, *target = nullptr, *owner = nullptr;
    int32_t kind = 0;
    quoril::config_value parameter{};
    std::vector<std::string> seen;
    uint64_t index = 0;
    while (config.next_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter))
        seen.push_back(std::string(endpoint) + "/" + channel + "/" + std::to_string(kind));
    EXPECT_EQ(seen, (std::vector<std::string>{"short-a/a1/1", "short-a/a2/2", "short-b/b1/3"}));
    // The index counts channels of one form across endpoints: a1 is 0, a2 is 1 and b1 is 2, which
    // leaves 3. The owned channel o1 takes up no number.
    EXPECT_EQ(index, 3u);

    index = 0;
    // Setting the index back to 0 restarts the sequence at short-a, whose parameter is text, while
    // the loop last handed out the integer of short-b.
    ASSERT_TRUE(config.next_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter));
    EXPECT_EQ(parameter.tag, quoril::config_value::text_tag);
    EXPECT_STREQ(parameter.value.text, "text");

    index = 0;
    ASSERT_TRUE(config.next_owned_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter, &target, &owner));
    EXPECT_STREQ(endpoint, "owned");
    EXPECT_STREQ(owner, "boss");
    // A negative integer is handed out in the low 32 bits with the high half zero.
    EXPECT_EQ(parameter.value.integer, 0xFFFFFFFBu);
    EXPECT_FALSE(config.next_owned_endpoint_channel(&index, &channel, &endpoint, &kind, &parameter, &target, &owner));
}

TEST(BusConfig, ConfigValueLayout)
{
    // The bus library reads this structure in binary form, so moving either member would break a
    // library built for these offsets.
    EXPECT_EQ(offsetof(quoril::config_value, tag), 0u);
    EXPECT_EQ(offsetof(quoril::config_value, value), 8u);
}

}  // namespace
