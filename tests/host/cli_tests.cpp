// The command-line client (qzusbiz.exe) as people and scripts use it: its
// arguments, its exit code per outcome and its JSON answers, against a real
// agent (qzagent.exe) or none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "host_common.h"
#include "process_harness.h"

namespace {

using namespace qz_host;
using namespace qz_host_tests;
using json = nlohmann::json;

std::string named(const wchar_t* what) { return narrow(what); }

// qzusbiz with these arguments ends in CODE and SAYS this (on stdout for 0, on stderr otherwise).
struct cli_case {
    const wchar_t* arguments;
    DWORD code;
    const char* says;
};

// Runs PROGRAM with each case's arguments; a failure prints nothing on stdout.
template <size_t N>
void check_cases(const wchar_t* program, const cli_case (&cases)[N])
{
    for (const auto& c : cases) {
        SCOPED_TRACE(named(c.arguments));
        const cli_result result = run_program(program, c.arguments);
        EXPECT_EQ(result.code, c.code) << result.out << result.err << " (start error " << result.start_error << ")";
        EXPECT_TRUE(contains(c.code == 0 ? result.out : result.err, c.says)) << result.out << result.err;
        if (c.code != 0) {
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST(CommandLine, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    // No agent runs: an argument that reached it would end in 1236 instead.
    const cli_case cases[] = {
        {L"", ERROR_INVALID_PARAMETER, "no command given (see qzusbiz --help)"},
        {L"frob", ERROR_INVALID_PARAMETER, "unknown command \"frob\""},
        {L"--frob", ERROR_INVALID_PARAMETER, "unknown option --frob"},
        {L"info", ERROR_INVALID_PARAMETER, "info needs a drive such as E:\\ (see qzusbiz info --help)"},
        {L"info -x", ERROR_INVALID_PARAMETER, "unknown option -x"},
        {L"info -- -x", ERROR_INVALID_PARAMETER, "info needs a drive such as E:\\, not \"-x\""},
        {L"info C: D:", ERROR_INVALID_PARAMETER, "unexpected argument \"D:\""},
        {L"immunize", ERROR_INVALID_PARAMETER, "immunize needs a drive"},
        {L"bench --drive", ERROR_INVALID_PARAMETER, "--drive needs a drive such as E:\\ (see qzusbiz bench --help)"},
        {L"bench --drive --requests 3", ERROR_INVALID_PARAMETER,
         "--drive needs a drive such as E:\\, not \"--requests\""},
        {L"bench --threads 257", ERROR_INVALID_PARAMETER, "--threads needs a number from 1 to 256"},
        {L"bench --requests 0", ERROR_INVALID_PARAMETER, "--requests needs a number of 1 or more"},
        {L"watch --timeout soon", ERROR_INVALID_PARAMETER, "--timeout needs a number of seconds"},
        {L"watch --count", ERROR_INVALID_PARAMETER, "--count needs a number"},
        {L"status --json=ugly", ERROR_INVALID_PARAMETER, "--json needs short or pretty"},
        {L"help frob", ERROR_INVALID_PARAMETER, "no command \"frob\""},
        {L"--cancel-event nosuchevent status", ERROR_INVALID_PARAMETER, "--cancel-event names no event"},
        {L"--help", 0, "Usage: qzusbiz [OPTIONS] [SUBCOMMAND]"},
        {L"/?", 0, "Usage: qzusbiz [OPTIONS] [SUBCOMMAND]"},
        {L"info --help", 0, "Usage: qzusbiz info [OPTIONS] DRIVE"},
        {L"immunize /?", 0, "--force"},
        {L"help immunize", 0, "Usage: qzusbiz immunize [OPTIONS] DRIVE"},
        {L"watch C: --help", 0, "Usage: qzusbiz watch"},
        {L"--version", 0, "qzusbiz " QZ_VERSION "\n"},
    };
    check_cases(L"qzusbiz.exe", cases);
}

TEST(CommandLine, TheAgentsArgumentsAreCheckedBeforeItServes)
{
    const cli_case cases[] = {
        {L"--frob", ERROR_INVALID_PARAMETER, "unknown option --frob (see qzagent --help)"},
        {L"frob", ERROR_INVALID_PARAMETER, "unknown command \"frob\""},
        {L"--log", ERROR_INVALID_PARAMETER, "--log needs a file name"},
        {L"--log --hold", ERROR_INVALID_PARAMETER, "--log needs a file name, not \"--hold\""},
        {L"--hold get_drive_info", ERROR_INVALID_PARAMETER, "--hold requires --held-event"},
        {L"--log-level loud", ERROR_INVALID_PARAMETER, "--log-level needs error, warning, info or trace, not \"loud\""},
        {L"--log-level", ERROR_INVALID_PARAMETER, "--log-level needs error, warning, info or trace"},
        // A log it cannot write is refused before anything is served.
        {L"--log C:\\no\\such\\folder\\qzagent.log", ERROR_PATH_NOT_FOUND, "cannot write the log file"},
        {L"--log C:\\windows", ERROR_ACCESS_DENIED, "cannot write the log file C:\\windows"},
        {L"stop", ERROR_SERVICE_NOT_ACTIVE, "no agent is running for this user"},
        {L"--help", 0, "Usage: qzagent [OPTIONS] [SUBCOMMAND]"},
        {L"stop /?", 0, "Usage: qzagent stop"},
        {L"help stop", 0, "Usage: qzagent stop"},
        {L"--version", 0, "qzagent " QZ_VERSION "\n"},
    };
    check_cases(L"qzagent.exe", cases);
    EXPECT_FALSE(agent_pipe_exists());
}

TEST(CommandLine, WithoutAnAgentEveryCommandSaysSo)
{
    const cli_case cases[] = {
        {L"info C:", not_sent, "the agent is not running for this user"},
        {L"autorun", not_sent, "the agent is not running for this user"},
        {L"watch", not_sent, "the agent is not running for this user"},
        {L"bench --requests 20", not_sent, "the agent is not running for this user"},
        // The guard is the client program's own: it refuses before asking anyone.
        {L"immunize Z:\\", ERROR_REQUEST_REFUSED, "is fixed, not removable"},
        {L"immunize C:", ERROR_REQUEST_REFUSED, "add --force"},
        {L"info Q:", ERROR_INVALID_DRIVE, "no such drive here"},
    };
    // Nothing on stdout: no throughput from a bench without answers either.
    check_cases(L"qzusbiz.exe", cases);
    const cli_result status = qzusbiz(L"status --json");
    EXPECT_EQ(status.code, not_sent);
    const json answer = json::parse(status.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << status.out;
    EXPECT_EQ(answer.value("running", true), false);
    EXPECT_EQ(answer.value("pipe", ""), channel_endpoint());
}

// One case of a request the agent takes and does not answer in time: held by
// its module service (--hold), cancelled or left to time out.
struct held_case {
    const char* outcome;
    const wchar_t* held_method;
    const wchar_t* arguments;
    bool cancel;
    DWORD code;
    const char* says;
};

TEST(CommandLine, ARequestTheAgentHoldsEndsInItsOwnCode)
{
    const held_case cases[] = {
        {"late answer", L"get_drive_info", L"info C:\\", false, ERROR_TIMEOUT, "the agent runs but gave no answer"},
        {"late answer on the channel", L"get_autorun_feature_info", L"autorun", false, ERROR_TIMEOUT,
         "the agent runs but gave no answer"},
        {"cancelled", L"get_drive_info", L"info C:\\", true, ERROR_CANCELLED, "info C:\\ failed: error 1223"},
        {"cancelled immunize", L"immunize_drive", L"immunize --force C:\\", true, ERROR_CANCELLED,
         "a request the agent already had may still be carried out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        const std::wstring held_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".cli.held";
        const handle held(::CreateEventW(nullptr, TRUE, FALSE, held_name.c_str()));
        const std::wstring cancel_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".cli.cancel";
        const handle cancel(::CreateEventW(nullptr, TRUE, FALSE, cancel_name.c_str()));
        agent running(std::wstring(L"--hold ") + c.held_method + L" --held-event " + held_name);
        ASSERT_TRUE(running.ready()) << running.out();

        const program client(L"qzusbiz.exe", L"--cancel-event " + cancel_name + L" " + c.arguments);
        ASSERT_TRUE(client.process);
        // Cancelled only once the request is in the agent's hands.
        const bool was_held = ::WaitForSingleObject(held.get(), generous_ms) == WAIT_OBJECT_0;
        EXPECT_TRUE(was_held);
        if (c.cancel) ::SetEvent(cancel.get());
        EXPECT_EQ(client.wait(), c.code) << client.err();
        EXPECT_TRUE(contains(client.err(), c.says)) << client.err();
        EXPECT_EQ(client.out(), "");
    }
}

TEST(CommandLine, WatchEndsInACodeWhenNoPostComesOrTheAgentStops)
{
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    const cli_result quiet = qzusbiz(L"watch --count 1 --timeout 1");
    EXPECT_EQ(quiet.code, DWORD{ERROR_TIMEOUT}) << quiet.err;
    EXPECT_TRUE(contains(quiet.err, "watch (0 posts within 1 s) failed: error 1460")) << quiet.err;

    const program watching(L"qzusbiz.exe", L"watch");
    ASSERT_TRUE(wait_for_text(watching.err_file, "watching ")) << watching.err();
    EXPECT_EQ(running.stop(), 0u);
    EXPECT_EQ(watching.wait(), DWORD{ERROR_BROKEN_PIPE}) << watching.err();
    EXPECT_TRUE(contains(watching.err(), "the agent stopped")) << watching.err();
}

TEST(CommandLine, JsonAnswersParseBack)
{
    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");
    agent running(L"--log-level warning");
    ASSERT_TRUE(running.ready()) << running.out();

    const cli_result status = qzusbiz(L"status --json=pretty");
    ASSERT_EQ(status.code, 0u) << status.err;
    const json agent_status = json::parse(status.out, nullptr, false);
    ASSERT_TRUE(agent_status.is_object()) << status.out;
    EXPECT_EQ(agent_status.value("running", false), true);
    EXPECT_EQ(agent_status.value("pid", 0u), running.pid());
    EXPECT_EQ(agent_status.value("pipe", ""), channel_endpoint());
    EXPECT_EQ(agent_status.value("channel", ""), channel_name);
    EXPECT_EQ(agent_status.value("log_file", ""), narrow(running.log_file()));
    EXPECT_EQ(agent_status.value("log_level", ""), "warning");
    EXPECT_EQ(agent_status.value("requests", json::array()).size(), std::size(channel_requests) + 1);
    EXPECT_EQ(agent_status.value("posts", json::array()), json(channel_posts));

    const program watching(L"qzusbiz.exe", L"watch --json --count 1 --timeout 60");
    ASSERT_TRUE(wait_for_text(watching.err_file, "watching ")) << watching.err();
    const cli_result immunized = qzusbiz(L"immunize --json --force C:");
    EXPECT_EQ(immunized.code, 0u) << immunized.err;
    EXPECT_EQ(json::parse(immunized.out, nullptr, false), json({{"drive", "C:\\"}, {"immunized", true}}));
    EXPECT_EQ(watching.wait(), 0u) << watching.err();
    // One post, one line; the banner stays on stderr.
    const std::string line = watching.out();
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    const json post = json::parse(line, nullptr, false);
    ASSERT_TRUE(post.is_object()) << line;
    EXPECT_EQ(post.value("method", ""), "drive_immunized");
    EXPECT_EQ(post.value("path", ""), "C:\\");
    EXPECT_EQ(post.value("time", "").size(), std::string("2026-12-23T16:59:11.493Z").size()) << line;

    const cli_result info = qzusbiz(L"info --json C:\\");
    EXPECT_EQ(info.code, 0u) << info.err;
    EXPECT_EQ(json::parse(info.out, nullptr, false),
              json({{"drive", "C:\\"}, {"removable", false}, {"immunized", true}}));
    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");

    const cli_result refused = qzusbiz(L"info --json C:\\windows");
    EXPECT_EQ(refused.code, uint32_t{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(refused.out, "") << "a failure has no answer to print";
    EXPECT_TRUE(contains(refused.err, "the agent answered error 87")) << refused.err;

    const cli_result bench = qzusbiz(L"bench --json --requests 20 --threads 2");
    EXPECT_EQ(bench.code, 0u) << bench.err;
    const json figures = json::parse(bench.out, nullptr, false);
    ASSERT_TRUE(figures.is_object()) << bench.out;
    EXPECT_EQ(figures.value("requests", 0), 20);
    EXPECT_EQ(figures.value("failures", -1), 0);
    EXPECT_GT(figures.value("requests_per_second", 0.0), 0.0);
    EXPECT_TRUE(figures.contains("latency_ms")) << bench.out;

    // Every request refused: the failures are told, and no throughput of answers there were none of.
    const cli_result refused_bench = qzusbiz(L"bench --requests 6 --threads 2 --drive C:\\windows");
    EXPECT_EQ(refused_bench.code, uint32_t{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(refused_bench.out, "bench: 6 requests on 2 threads, failures 6\n");
    EXPECT_TRUE(contains(refused_bench.err, "the agent answered error 87")) << refused_bench.err;

    const cli_result autorun = qzusbiz(L"autorun --json");
    EXPECT_EQ(autorun.code, 0u) << autorun.err;
    const json feature = json::parse(autorun.out, nullptr, false);
    EXPECT_TRUE(feature.value("autorun", "") == "enabled" || feature.value("autorun", "") == "disabled") << autorun.out;
    EXPECT_EQ(running.stop(), 0u);
}

}  // namespace
