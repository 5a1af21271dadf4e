// The command-line client (qzusbiz.exe) as people and scripts use it: its
// arguments, its exit code per outcome and its JSON answers, against a real
// agent (qzagent.exe) or none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host_common.h"
#include "process_harness.h"

namespace {

using namespace qz_host;
using namespace qz_host_tests;
using json = nlohmann::json;

std::string named(const wchar_t* what) { return testbed::utf8(what); }

// qzusbiz with these arguments ends in CODE and SAYS this (on stdout for 0, on stderr otherwise).
struct cli_case {
    const wchar_t* arguments;
    DWORD code;
    const char* says;
};

// Runs PROGRAM with each case's arguments; a failure prints nothing on stdout
// (but its JSON document when --json was asked for).
template <size_t N>
void check_cases(const wchar_t* program, const cli_case (&cases)[N])
{
    // The array is taken by reference so that N is deduced from the table; a new case needs no
    // count to be changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(named(c.arguments));
        const cli_result result = run_program(program, c.arguments);
        // Only reported, not asserted, so one failing case does not keep the rest from running.
        // The start error is printed with it because a program that did not start has no output to
        // explain itself.
        EXPECT_EQ(result.code, c.code) << result.out << result.err << " (start error " << result.start_error << ")";
        // The text may stand anywhere in the stream, so cases give just the telling part of a
        // message, such as "immunize needs a drive".
        EXPECT_TRUE(contains(c.code == 0 ? result.out : result.err, c.says)) << result.out << result.err;
        // A plain substring search, so "--json=ugly" counts as asking for JSON too, and that
        // case's stdout is left unchecked here.
        if (c.code != 0 && !contains(named(c.arguments), "--json")) {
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
        {L"frob --json", ERROR_INVALID_PARAMETER, "unknown command \"frob\""},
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
    // Each case starts a new process, so no case depends on the one before it.
    check_cases(L"qzusbiz.exe", cases);
}

TEST(CommandLine, TheAgentsArgumentsAreCheckedBeforeItServes)
{
    // In "--log --hold" the second option stands where the value belongs and must be named in the
    // message, not taken as a file name. "--log" alone has nothing to name, so its message is the
    // shorter one.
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
    // Checked after the whole table: none of these runs may leave a serving agent behind, which
    // would also upset the tests that count on there being none.
    EXPECT_FALSE(agent_pipe_exists());
}

TEST(CommandLine, WithoutAnAgentEveryCommandSaysSo)
{
    // These cases rest on the machine's drives: Z: has to be a fixed drive, C: has to be one that
    // needs --force, and Q: must not exist. The last three end in their own codes and not in
    // not_sent, which shows that the drive is looked at before the agent is called.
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
    // Run apart from the table because this failure still writes a document to stdout, and its
    // contents are checked below.
    const cli_result status = qzusbiz(L"status --json");
    EXPECT_EQ(status.code, not_sent);
    // With exceptions turned off, text that is no JSON gives a discarded value, which the
    // is_object() check then reports together with the raw output.
    const json answer = json::parse(status.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << status.out;
    // The default is the opposite of what is expected, so a document without "running" fails as
    // well.
    EXPECT_EQ(answer.value("running", true), false);
    EXPECT_EQ(answer.value("pipe", ""), channel_endpoint());
}

// One case of a request the agent takes and does not answer in time: held by
// its module service (--hold), cancelled or left to time out.
struct held_case {
    // Names the case in failure messages; it is not passed to either program.
    const char* outcome;
    // The request the agent is told to hold through --hold. It has to be the one that the
    // arguments below cause, or the held event is never set.
    const wchar_t* held_method;
    const wchar_t* arguments;
    // True sets the cancel event once the request is held. False leaves it alone, and the client
    // must then give up by itself with ERROR_TIMEOUT.
    bool cancel;
    DWORD code;
    const char* says;
};

TEST(CommandLine, ARequestTheAgentHoldsEndsInItsOwnCode)
{
    // The two immunize and info cancellations differ in their text: for an immunize, the user must
    // learn that the agent may still do the work, since cancelling ends only the client's wait.
    const held_case cases[] = {
        {"late answer", L"get_drive_info", L"info C:\\", false, ERROR_TIMEOUT, "the agent runs but gave no answer"},
        {"late answer on the channel", L"get_autorun_feature_info", L"autorun", false, ERROR_TIMEOUT,
         "the agent runs but gave no answer"},
        {"cancelled", L"get_drive_info", L"info C:\\", true, ERROR_CANCELLED, "info C:\\ cancelled: error 1223"},
        {"cancelled immunize", L"immunize_drive", L"immunize --force C:\\", true, ERROR_CANCELLED,
         "the agent may still carry out the request it was sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // Each turn uses the same names. CreateEventW opens an existing event of that name with
        // its state as it is, so the handles are local to the loop body and closed before the next
        // turn makes them anew.
        const std::wstring held_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".cli.held";
        const handle held(::CreateEventW(nullptr, TRUE, FALSE, held_name.c_str()));
        const std::wstring cancel_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".cli.cancel";
        // Made before the client starts, since --cancel-event with a name that no event has is
        // refused as an invalid parameter. It is passed in every case, though only some cases set
        // it.
        const handle cancel(::CreateEventW(nullptr, TRUE, FALSE, cancel_name.c_str()));
        // Declared after the events and before the client, so at the end of a turn the client goes
        // first, then the agent, then the events they use.
        agent running(std::wstring(L"--hold ") + c.held_method + L" --held-event " + held_name);
        ASSERT_TRUE(running.ready()) << running.out();

        const program client(L"qzusbiz.exe", L"--cancel-event " + cancel_name + L" " + c.arguments);
        ASSERT_TRUE(client.process);
        // Cancelled only once the request is in the agent's hands.
        const bool was_held = ::WaitForSingleObject(held.get(), generous_ms) == WAIT_OBJECT_0;
        // An EXPECT, so that a case which was never held still goes on to cancel and collect the
        // client, and its output shows what happened instead.
        EXPECT_TRUE(was_held);
        if (c.cancel) ::SetEvent(cancel.get());
        // For the cases that are not cancelled, this wait lasts as long as the client's own time
        // limit for an answer.
        EXPECT_EQ(client.wait(), c.code) << client.err();
        EXPECT_TRUE(contains(client.err(), c.says)) << client.err();
        EXPECT_EQ(client.out(), "");
    }
}

TEST(CommandLine, WatchEndsInACodeWhenNoPostComesOrTheAgentStops)
{
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    // Nothing is immunized meanwhile, so the one post asked for never comes and the limit of 1 s
    // decides: ERROR_TIMEOUT is 1460, and the message counts 0 posts.
    const cli_result quiet = qzusbiz(L"watch --count 1 --timeout 1");
    EXPECT_EQ(quiet.code, DWORD{ERROR_TIMEOUT}) << quiet.err;
    EXPECT_TRUE(contains(quiet.err, "watch (0 posts within 1 s) failed: error 1460")) << quiet.err;

    const program watching(L"qzusbiz.exe", L"watch");
    // The banner on stderr tells that the watch has begun. Stopping the agent sooner could let the
    // client find no agent at all, which ends in not_sent and not in ERROR_BROKEN_PIPE.
    ASSERT_TRUE(wait_for_text(watching.err_file, "watching ")) << watching.err();
    EXPECT_EQ(running.stop(), 0u);
    EXPECT_EQ(watching.wait(), DWORD{ERROR_BROKEN_PIPE}) << watching.err();
    EXPECT_TRUE(contains(watching.err(), "the agent stopped")) << watching.err();

    // Ctrl+C (or the cancel event) ends a watch with 1223, and no request is spoken of: it sent none.
    const std::wstring cancel_name = L"Local\\" + std::to_wstring(::GetCurrentProcessId()) + L".watch.cancel";
    // The event exists before the client that is given its name, and is set only after the banner
    // has been seen, so it is a running watch that gets cancelled.
    const handle cancel(::CreateEventW(nullptr, TRUE, FALSE, cancel_name.c_str()));
    // A second agent is needed because the first was stopped above to end the other watch.
    agent again;
    ASSERT_TRUE(again.ready()) << again.out();
    const program cancelled(L"qzusbiz.exe", L"--cancel-event " + cancel_name + L" watch");
    ASSERT_TRUE(wait_for_text(cancelled.err_file, "watching ")) << cancelled.err();
    ::SetEvent(cancel.get());
    EXPECT_EQ(cancelled.wait(), DWORD{ERROR_CANCELLED}) << cancelled.err();
    EXPECT_TRUE(contains(cancelled.err(), "watch cancelled: error 1223")) << cancelled.err();
    // Guards against the wording used for a cancelled immunize, which warns of a request the agent
    // may still carry out.
    EXPECT_FALSE(contains(cancelled.err(), "request")) << cancelled.err();
}

TEST(CommandLine, WatchEndsWhenNobodyReadsItsOutput)
{
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    // Makes both pipe ends inheritable, as the child must get the write end for its stdout. The
    // read end is made private again before the child starts: a copy of it in the child would keep
    // the pipe open after the test closes its own, and the watch would never find its reader gone.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    // Not const, unlike the writer, because it is closed by hand in the middle of the test.
    handle reader(read_end);
    const handle writer(write_end);
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // As "qzusbiz watch --json | head -1": one line read, then the pipe closed.
    const program watching(L"qzusbiz.exe", L"watch --json", writer.get());
    // The banner goes to stderr, so it can be waited for without reading from the pipe under test.
    ASSERT_TRUE(wait_for_text(watching.err_file, "watching ")) << watching.err();
    // Causes the one post that the watch prints. The C:\autorun.inf folder is cleared away at the
    // end of the test; its attributes are set back first because RemoveDirectoryW refuses a
    // read-only folder.
    EXPECT_EQ(qzusbiz(L"immunize --force C:").code, 0u);
    std::string line;
    char c = 0;
    DWORD read = 0;
    // Read byte by byte to stop exactly at the line's end, as a larger read could return without a
    // whole line. A failed or empty read ends the loop too, and the check below then shows the
    // partial line.
    while (line.find('\n') == std::string::npos && ::ReadFile(reader.get(), &c, 1, &read, nullptr) && read == 1)
        line += c;
    EXPECT_TRUE(contains(line, "\"drive_immunized\"")) << line;
    reader.reset();
    // No other drive is immunized after the pipe is closed, so the watch has to end without a
    // further post to write. A reader that leaves counts as a normal end, hence code 0.
    EXPECT_EQ(watching.wait(), 0u) << watching.err();
    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");
}

// With --json, qzusbiz ends in CODE with one document on stdout: the command's
// keys (null where unknown) and "error", null exactly when it exits with 0.
struct json_case {
    const wchar_t* arguments;
    DWORD code;
    const char* error_name;  // of a failure
    // Must list every key of the document in alphabetical order, as the comparison is exact.
    std::vector<std::string> keys;
};

// Sorted because nlohmann::json keeps an object's keys in that order by default, whatever order
// they were added in. A key added to an answer has to be put in its sorted place here.
const std::vector<std::string> drive_keys{"drive", "error", "immunized", "removable"};
const std::vector<std::string> immunize_keys{"drive", "error", "immunized"};
const std::vector<std::string> autorun_keys{"enabled", "error"};
const std::vector<std::string> status_keys{"channel", "error", "instances", "listening", "log_file", "log_level",
                                           "owner",   "pid",   "pipe",      "posts",     "requests", "running"};
const std::vector<std::string> bench_keys{"error",   "failures", "latency_ms", "requests", "requests_per_second",
                                          "seconds", "threads"};
const std::vector<std::string> post_keys{"error", "method", "module", "path", "time"};

// Runs each case and compares the shape of its document, not its values. An ASSERT in here leaves
// only this function: the remaining cases are skipped, but the calling test goes on.
void check_json_cases(const std::vector<json_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(named(c.arguments));
        const cli_result result = qzusbiz(c.arguments);
        EXPECT_EQ(result.code, c.code) << result.out << result.err;
        const bool pretty = contains(named(c.arguments), "--json=pretty");
        if (!pretty) {
            // The short style is one line with one line break at its end, so scripts can read it
            // line by line. The pretty style spreads over several lines and is exempt.
            EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        }
        const json document = json::parse(result.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << result.out;
        std::vector<std::string> keys;
        for (const auto& item : document.items()) keys.push_back(item.key());
        // Compared in full, so an additional key fails just as a missing one does, on failures as
        // well as on success.
        EXPECT_EQ(keys, c.keys) << result.out;
        for (const char* flag : {"removable", "immunized", "enabled", "running"}) {
            // Null is allowed because a failed command may not know the value; anything else has
            // to be a real boolean, not 0 or "true".
            if (document.contains(flag) && !document[flag].is_null()) {
                EXPECT_TRUE(document[flag].is_boolean()) << flag << " in " << result.out;
            }
        }
        // On a document that is not const, operator[] adds a missing key as null, which would pass
        // for success. The key comparison above, made before this line, is what catches a missing
        // "error".
        const json& error = document["error"];
        if (c.code == 0) {
            EXPECT_TRUE(error.is_null()) << result.out;
            continue;
        }
        ASSERT_TRUE(error.is_object()) << result.out;
        // The code in the document has to equal the exit code. The default of 0 cannot match,
        // since cases that end in 0 have already left through the continue.
        EXPECT_EQ(error.value("code", 0u), c.code) << result.out;
        EXPECT_EQ(error.value("name", ""), c.error_name) << result.out;
        EXPECT_FALSE(error.value("message", "").empty()) << result.out;
        // Only the key is required; the hint itself may be null or empty.
        EXPECT_TRUE(error.contains("hint")) << result.out;
    }
}

TEST(CommandLine, JsonOutcomesAreOneDocumentOfOneShape)
{
    // A usage error within a known command still gives that command's keys, as "info --json"
    // without a drive shows. The last case is the exception: with the style written as a separate
    // word, the document holds nothing but "error".
    const std::vector<json_case> without_agent{
        {L"status --json", not_sent, "ERROR_CONNECTION_ABORTED", status_keys},
        {L"info --json C:", not_sent, "ERROR_CONNECTION_ABORTED", drive_keys},
        {L"info --json=pretty Q:", ERROR_INVALID_DRIVE, "ERROR_INVALID_DRIVE", drive_keys},
        {L"immunize --json C:", ERROR_REQUEST_REFUSED, "ERROR_REQUEST_REFUSED", immunize_keys},
        {L"autorun --json", not_sent, "ERROR_CONNECTION_ABORTED", autorun_keys},
        {L"bench --json --requests 3", not_sent, "ERROR_CONNECTION_ABORTED", bench_keys},
        {L"watch --json", not_sent, "ERROR_CONNECTION_ABORTED", post_keys},
        // Usage errors too; the style goes only with "=", so "pretty" is never taken for the drive.
        {L"info --json", ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", drive_keys},
        {L"info --json=ugly C:", ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", drive_keys},
        {L"info --json pretty E:\\", ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", {"error"}},
    };
    check_json_cases(without_agent);
    // Run once more for its stderr, which the table does not look at: the message has to tell the
    // right spelling.
    const cli_result styled = qzusbiz(L"info --json pretty E:\\");
    EXPECT_TRUE(contains(styled.err, "--json takes its style as --json=pretty")) << styled.err;

    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");
    // Started only now, because the cases above expect to find no agent.
    agent running;
    ASSERT_TRUE(running.ready()) << running.out();
    // C:\windows exists but is a folder and not a drive, so it serves as an argument that is
    // refused with ERROR_INVALID_PARAMETER while the agent is running.
    const std::vector<json_case> with_agent{
        {L"status --json", 0, "", status_keys},
        {L"info --json C:", 0, "", drive_keys},
        {L"autorun --json", 0, "", autorun_keys},
        {L"bench --json --requests 4 --threads 2", 0, "", bench_keys},
        {L"info --json C:\\windows", ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", drive_keys},
        {L"disable-autorun --json", ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", autorun_keys},
        {L"bench --json --requests 4 --threads 2 --drive C:\\windows", ERROR_INVALID_PARAMETER,
         "ERROR_INVALID_PARAMETER", bench_keys},
    };
    check_json_cases(with_agent);
    // A bench whose every request failed tells its figures beside the error.
    const json refused = json::parse(qzusbiz(L"bench --json --requests 4 --drive C:\\windows").out, nullptr, false);
    // All 4 requests are counted as failures. The default of 0 makes a missing count fail the
    // test.
    EXPECT_EQ(refused.value("failures", 0), 4) << refused.dump();
}

TEST(CommandLine, JsonAnswersParseBack)
{
    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");
    // A level given on purpose, so that the status below can be seen to report the agent's actual
    // setting.
    agent running(L"--log-level warning");
    ASSERT_TRUE(running.ready()) << running.out();

    const cli_result status = qzusbiz(L"status --json=pretty");
    ASSERT_EQ(status.code, 0u) << status.err;
    const json agent_status = json::parse(status.out, nullptr, false);
    ASSERT_TRUE(agent_status.is_object()) << status.out;
    EXPECT_EQ(agent_status.value("running", false), true);
    // Compared with the process the harness started, which shows that the answer comes from this
    // agent and not from another one.
    EXPECT_EQ(agent_status.value("pid", 0u), running.pid());
    EXPECT_EQ(agent_status.value("pipe", ""), channel_endpoint());
    EXPECT_EQ(agent_status.value("channel", ""), channel_name);
    EXPECT_EQ(agent_status.value("log_file", ""), testbed::utf8(running.log_file()));
    EXPECT_EQ(agent_status.value("log_level", ""), "warning");
    // The agent reports one request more than channel_requests lists, so the sizes are compared
    // with that one added.
    EXPECT_EQ(agent_status.value("requests", json::array()).size(), std::size(channel_requests) + 1);
    // Compared as whole arrays: the order of the posts counts too.
    EXPECT_EQ(agent_status.value("posts", json::array()), json(channel_posts));

    const program watching(L"qzusbiz.exe", L"watch --json --count 1 --timeout 60");
    // The immunize below must come after the watch has begun, as its post is the one the watch
    // waits for. With --count 1 that single post ends it; the 60 s are only an upper limit.
    ASSERT_TRUE(wait_for_text(watching.err_file, "watching ")) << watching.err();
    const cli_result immunized = qzusbiz(L"immunize --json --force C:");
    EXPECT_EQ(immunized.code, 0u) << immunized.err;
    // The argument was "C:" and the answer names "C:\", so the drive is reported as a root
    // whichever way it was typed.
    EXPECT_EQ(json::parse(immunized.out, nullptr, false),
              json({{"drive", "C:\\"}, {"immunized", true}, {"error", nullptr}}));
    EXPECT_EQ(watching.wait(), 0u) << watching.err();
    // One post, one line; the banner stays on stderr.
    const std::string line = watching.out();
    // An ASSERT, since the parse below takes the whole output as one document and would fail on
    // two lines.
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    const json post = json::parse(line, nullptr, false);
    ASSERT_TRUE(post.is_object()) << line;
    EXPECT_EQ(post.value("method", ""), "drive_immunized");
    EXPECT_EQ(post.value("path", ""), "C:\\");
    // Only the length is compared, 24 characters with milliseconds and the closing Z, because the
    // time itself changes with each run.
    EXPECT_EQ(post.value("time", "").size(), std::string("2026-12-23T16:59:11.493Z").size()) << line;

    // Asked before the autorun.inf folder is removed, as "immunized" is expected to be true here.
    const cli_result info = qzusbiz(L"info --json C:\\");
    EXPECT_EQ(info.code, 0u) << info.err;
    EXPECT_EQ(json::parse(info.out, nullptr, false),
              json({{"drive", "C:\\"}, {"removable", false}, {"immunized", true}, {"error", nullptr}}));
    ::SetFileAttributesW(L"C:\\autorun.inf", FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(L"C:\\autorun.inf");

    const cli_result refused = qzusbiz(L"info --json C:\\windows");
    EXPECT_EQ(refused.code, uint32_t{ERROR_INVALID_PARAMETER});
    // "removable" has to be null, not false: a refused request leaves it unknown. The default is
    // null as well, so that the key is present at all is checked by the JSON table of the test
    // above.
    EXPECT_EQ(json::parse(refused.out, nullptr, false).value("removable", json()), json()) << refused.out;
    EXPECT_TRUE(contains(refused.err, "the agent answered error 87")) << refused.err;

    const cli_result bench = qzusbiz(L"bench --json --requests 20 --threads 2");
    EXPECT_EQ(bench.code, 0u) << bench.err;
    const json figures = json::parse(bench.out, nullptr, false);
    ASSERT_TRUE(figures.is_object()) << bench.out;
    EXPECT_EQ(figures.value("requests", 0), 20);
    // The default is -1 because 0 is the expected count; with a default of 0 a missing key would
    // pass.
    EXPECT_EQ(figures.value("failures", -1), 0);
    EXPECT_GT(figures.value("requests_per_second", 0.0), 0.0);
    EXPECT_TRUE(figures.contains("latency_ms")) << bench.out;

    // Every request refused: the failures are told, and no throughput of answers there were none of.
    const cli_result refused_bench = qzusbiz(L"bench --requests 6 --threads 2 --drive C:\\windows");
    EXPECT_EQ(refused_bench.code, uint32_t{ERROR_INVALID_PARAMETER});
    // The whole text is compared, so a line with throughput or latency would fail. Unlike a bench
    // that finds no agent, which prints nothing, this one had answers, and so its count goes to
    // stdout even though it ends in an error.
    EXPECT_EQ(refused_bench.out, "bench: 6 requests on 2 threads, failures 6\n");
    EXPECT_TRUE(contains(refused_bench.err, "the agent answered error 87")) << refused_bench.err;

    const cli_result autorun = qzusbiz(L"autorun --json");
    EXPECT_EQ(autorun.code, 0u) << autorun.err;
    const json feature = json::parse(autorun.out, nullptr, false);
    // Just the type is checked; whether autorun is enabled is up to the machine.
    EXPECT_TRUE(feature["enabled"].is_boolean()) << autorun.out;
    // After refused requests and a finished watch, the agent still has to stop with code 0.
    EXPECT_EQ(running.stop(), 0u);
}

}  // namespace
