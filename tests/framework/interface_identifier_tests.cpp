// Every interface identifier the module answers, asks for or hands to a peer,
// written out in its registry form as the framework publishes it: a constant
// that moves by one byte breaks every real host and peer, even when the
// module, the testbed and the tests all move with it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "qzusbizcomm/bus_interfaces.h"
#include "qzusbizcomm/interfaces.h"
#include "qzusbizcomm/product_info_interface.h"
#include "qzusbizcomm/zorva_plugin_contract.h"

namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as a GUID: the first three fields
// little-endian, then the last eight bytes in order.
std::optional<qz::interface_id> parse_registry_form(const std::string& text)
{
    // 32 hex digits, 4 dashes and 2 braces make 38 characters.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    std::string hex;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        // Index 0 is the brace, so the first eight digits are 1 to 8 and the first dash is at 9.
        // Groups of four put the others at 14, 19 and 24, and the last twelve digits end at 36.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        // Refuses both a missing dash and one in the wrong place.
        if (dash != (text[i] == '-')) return std::nullopt;
        if (!dash) {
            // The cast matters: isxdigit is undefined for a negative char.
            if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
            hex += text[i];
        }
    }
    // Works on the 32 digits without dashes, so positions count digits: 0, 8 and 12 start the
    // three number fields and 16 the byte array. Each was checked as a hex digit above, so stoull
    // cannot fail here.
    const auto field = [&](size_t first, size_t digits) { return std::stoull(hex.substr(first, digits), nullptr, 16); };
    qz::interface_id id{};
    id.data1 = static_cast<uint32_t>(field(0, 8));
    id.data2 = static_cast<uint16_t>(field(8, 4));
    id.data3 = static_cast<uint16_t>(field(12, 4));
    // Two digits a byte: i = 0 reads digits 16 and 17, i = 7 reads 30 and 31.
    for (size_t i = 0; i < 8; ++i) id.data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
    return id;
}

// Shows an identifier as it lies in memory, where little-endian order reverses the number fields:
// a data1 of 0x66551AB3 starts the text with "b3 1a 55 66". The bytes of data4 keep their written
// order.
std::string memory_bytes(const qz::interface_id& id)
{
    unsigned char bytes[16];
    std::memcpy(bytes, &id, 16);
    std::string text;
    static const char digits[] = "0123456789abcdef";
    for (const unsigned char byte : bytes) {
        if (!text.empty()) text += ' ';
        // High half first: for 0xb3 the shift gives 11, digit b, and the mask gives 3.
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// One row for each identifier. The registry form is required; memory may be null, and the
// comparison with it is then left out.
struct identifier_case {
    // Also becomes the name of the generated test, so it must be unique and hold just letters,
    // digits and underscores.
    const char* interface_name;
    const qz::interface_id* constant;
    const char* registry_form;
    const char* memory;  // the 16 bytes as published, where they are
};

class InterfaceIdentifiers : public ::testing::TestWithParam<identifier_case> {};

TEST_P(InterfaceIdentifiers, EqualThePublishedRegistryForm)
{
    const identifier_case& row = GetParam();
    const std::optional<qz::interface_id> published = parse_registry_form(row.registry_form);
    ASSERT_TRUE(published.has_value()) << row.registry_form;
    // Compared as text so that a failure prints both byte sequences. The same_id check after it
    // makes sure that the framework's own comparison agrees.
    EXPECT_EQ(memory_bytes(*row.constant), memory_bytes(*published)) << row.registry_form;
    EXPECT_TRUE(qz::same_id(*row.constant, *published));
    // A second check that does not pass through parse_registry_form, so a mistake in the parser
    // cannot hide a wrong constant.
    if (row.memory) {
        EXPECT_EQ(memory_bytes(*row.constant), row.memory);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryOne, InterfaceIdentifiers,
    ::testing::Values(
        identifier_case{"IQzBaseInterface", &qz::IID_IQzBaseInterface, "{66551AB3-FCA3-BC90-5F42-C5F792E24B51}",
                        "b3 1a 55 66 a3 fc 90 bc 5f 42 c5 f7 92 e2 4b 51"},
        identifier_case{"IServPlugin", &qz::IID_IServPlugin, "{414E2323-04D0-9833-7641-887C5D8252E9}",
                        "23 23 4e 41 d0 04 33 98 76 41 88 7c 5d 82 52 e9"},
        identifier_case{"IUsbImmunizerClient", &qz::IID_IUsbImmunizerClient, "{4D025FE6-64B9-B014-784A-A99D277DDC97}",
                        "e6 5f 02 4d b9 64 14 b0 78 4a a9 9d 27 7d dc 97"},
        identifier_case{"IUsbImmunizerProxy", &qz::IID_IUsbImmunizerProxy, "{17F27D6E-37D8-A2A5-B24E-A026D207C896}",
                        "6e 7d f2 17 d8 37 a5 a2 b2 4e a0 26 d2 07 c8 96"},
        identifier_case{"IUsbImmunizer", &qz::IID_IUsbImmunizer, "{77F5F620-B8B3-9E2E-E747-3DE7B3B91454}",
                        "20 f6 f5 77 b3 b8 2e 9e e7 47 3d e7 b3 b9 14 54"},
        identifier_case{"iquoril", &quoril::IID_iquoril, "{B06721F0-7355-AA61-DF48-22BA12BD27FE}",
                        "f0 21 67 b0 55 73 61 aa df 48 22 ba 12 bd 27 fe"},
        identifier_case{"ibus", &quoril::IID_ibus, "{A4E72244-5151-8154-2143-52164FEF7FD1}",
                        "44 22 e7 a4 51 51 54 81 21 43 52 16 4f ef 7f d1"},
        identifier_case{"ibus_config", &quoril::IID_ibus_config, "{EE184D08-0E7E-A7E8-D94E-426BE7B3EEF4}", nullptr},
        identifier_case{"ibus_config2", &quoril::IID_ibus_config2, "{33A5E9D8-D40F-A1E1-5A47-070684EB6757}", nullptr},
        identifier_case{"ibus_config3", &quoril::IID_ibus_config3, "{0B39B462-B2FF-9F95-5049-343405B943A2}", nullptr},
        identifier_case{"iproduct_info", &qz::bus::IID_iproduct_info, "{5666C9D0-9724-666B-6646-08613DC966F6}",
                        "d0 c9 66 56 24 97 6b 66 66 46 08 61 3d c9 66 f6"},
        identifier_case{"ZorvaClientPlugin", &zorva::IID_ZorvaClientPlugin, "{25034A93-0E73-88AF-444F-7017DF4DDB9A}",
                        nullptr}),
    [](const ::testing::TestParamInfo<identifier_case>& info) { return std::string(info.param.interface_name); });

}  // namespace
