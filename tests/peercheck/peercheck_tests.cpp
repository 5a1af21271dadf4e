// qzpeercheck.exe run as a program: the testbed's peers pass every required
// rule, and a build of one of them with one fault fails that fault's rule only.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "process_harness.h"

namespace {

using nlohmann::json;
using qz_host_tests::contains;
using qz_host_tests::program;

// code stays STILL_ACTIVE (259) when the program did not start or outlived the wait, so a
// comparison with 0, 1 or 87 then fails.
struct run_result {
    DWORD code;
    std::string out;
};

// A run takes one child process per rule; a hung rule waits out its deadline.
run_result peercheck(const std::wstring& arguments)
{
    const program p(L"qzpeercheck.exe", arguments);
    constexpr DWORD run_bound_ms = 10 * 60 * 1000;
    DWORD code = STILL_ACTIVE;
    // The exit code is read only once the wait reports the process as ended; a timeout leaves the
    // initial value in place.
    if (p.process && ::WaitForSingleObject(p.process.get(), run_bound_ms) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(p.process.get(), &code);
    return {code, p.out()};
}

json parsed(const run_result& run)
{
    // With exceptions turned off, text that is not JSON comes back as a discarded value, which is
    // not an object, so the check below fails and prints the raw output.
    json result = json::parse(run.out, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.out;
    return result.is_object() ? result : json{{"rules", json::array()}, {"peers", json::object()}};
}

TEST(PeerCheck, TestbedPeersPassEveryRequiredRule)
{
    const run_result run = peercheck(L"--json");
    ASSERT_EQ(run.code, 0u) << run.out;
    const json result = parsed(run);
    EXPECT_EQ(result["passed"], true);
    EXPECT_EQ(result["peers"].size(), 4u);
    // Gathered from the rules themselves, so a peer that is listed under "peers" but has no rule
    // run against it shows up as a count below 4.
    std::set<std::string> peers;
    for (const json& rule : result["rules"]) {
        peers.insert(rule["peer"].get<std::string>());
        // A rule that is not required must say "reported"; even "pass" is a mismatch there.
        EXPECT_EQ(rule["result"], rule["required"] == true ? "pass" : "reported") << rule.dump();
        EXPECT_FALSE(rule["evidence"].get<std::string>().empty()) << rule.dump();
    }
    EXPECT_EQ(peers.size(), 4u) << run.out;

    // The table: one line per rule, the same results.
    const run_result table = peercheck(L"");
    EXPECT_EQ(table.code, 0u);
    EXPECT_TRUE(contains(table.out, "| result ")) << table.out;
    // The trailing space stops a rule name from matching as the mere beginning of a longer one.
    for (const json& rule : result["rules"])
        EXPECT_TRUE(contains(table.out, rule["rule"].get<std::string>() + " ")) << rule["rule"];

    // A zero timeout is refused with 87, the Win32 code ERROR_INVALID_PARAMETER.
    EXPECT_EQ(peercheck(L"--timeout 0").code, 87u);
}

struct faulty_peer {
    // Also becomes the test's name suffix, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const wchar_t* fault;   // the build in bin/peerfaults/
    const wchar_t* option;  // which peer it is
    const wchar_t* file;
    const char* broken_rule;
    const char* evidence;  // part of what the broken rule says
};

const faulty_peer faulty_peers[] = {
    {L"wrong_id", L"--bus", L"quoril.dll", "bus.process_interface", "QzGetInterface(iquoril) returned null"},
    {L"missing_export", L"--logging", L"jurnix.dll", "logging.exports", "no export LogIsEnabled"},
    {L"wrong_code", L"--bus", L"quoril.dll", "bus.messages", "set_string returned 87"},
    {L"message_kept", L"--bus", L"quoril.dll", "bus.message_references", "they are not freed"},
    {L"inline_delivery", L"--bus", L"quoril.dll", "bus.delivery_thread", "on the subscriber's own thread"},
    {L"hang", L"--module-service", L"ZorvaClientPlugin.dll", "module_service.execute_sync", "hung in execute_sync"},
    {L"crash", L"--product-info", L"kelvaro.dll", "product_info.lookup", "0xC0000005 in get_text"},
};

class FaultyPeer : public testing::TestWithParam<faulty_peer> {};

TEST_P(FaultyPeer, FailsTheRuleItBreaksAndNoOther)
{
    const faulty_peer& peer = GetParam();
    // The first row gives peerfaults\wrong_id\quoril.dll under the executable's directory.
    const std::wstring library = qz_host::exe_directory() + L"peerfaults\\" + peer.fault + L"\\" + peer.file;
    // The deadline stays above the checks' own waits for the peer.
    const run_result run = peercheck(std::wstring(peer.option) + L" \"" + library + L"\" --json --timeout 20");
    EXPECT_EQ(run.code, 1u) << run.out;
    const json result = parsed(run);
    EXPECT_EQ(result["passed"], false);
    // The option names a single library, so the report covers that peer alone, not the four of a
    // full run.
    EXPECT_EQ(result["peers"].size(), 1u);
    bool seen = false;
    for (const json& rule : result["rules"]) {
        const std::string name = rule["rule"].get<std::string>();
        // Other rules may pass or be merely reported; only "fail" would mean that the fault
        // spilled over.
        if (name != peer.broken_rule) {
            EXPECT_NE(rule["result"], "fail") << rule.dump();
            continue;
        }
        seen = true;
        EXPECT_EQ(rule["result"], "fail") << rule.dump();
        EXPECT_TRUE(contains(rule["evidence"].get<std::string>(), peer.evidence)) << rule.dump();
    }
    // Without this, a report that left out the broken rule would get through the loop unnoticed.
    EXPECT_TRUE(seen) << run.out;
}

INSTANTIATE_TEST_SUITE_P(PeerCheck, FaultyPeer, testing::ValuesIn(faulty_peers),
                         [](const testing::TestParamInfo<faulty_peer>& info) {
                             return testbed::utf8(info.param.fault);
                         });

}  // namespace
