// qzpeercheck: checks the framework's peers of the module (a bus library, a
// logging library, a product-information library, a module-service plug-in)
// against what the module relies on in each, rule by rule. Every rule runs in
// a child process of its own (this program again, in a hidden mode) under a
// deadline: a peer that crashes or hangs fails that rule and the run goes on.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check_support.h"

namespace qzpeercheck {
namespace {

using qz::framework::unique_handle;

// Covers a failed rule as well as an exception that reaches wmain. It has to differ from 0,
// because the parent takes a child's 0 to mean that the check ran to its end.
constexpr int exit_failed = 1;
constexpr int exit_usage = 87;  // as the Windows tools answer a bad command line

struct peer_option {
    peer_kind kind;
    const char* option;  // on the command line
    const char* name;    // in the output
    const wchar_t* default_file;
};
// A peer's place in this array is also its place in the paths of run(), and the order in which the
// peers are checked and printed.
constexpr peer_option peer_options[] = {
    {peer_kind::bus, "--bus", "bus", L"quoril.dll"},
    {peer_kind::logging, "--logging", "logging", L"jurnix.dll"},
    {peer_kind::product_info, "--product-info", "product information", L"kelvaro.dll"},
    {peer_kind::module_service, "--module-service", "module service", L"ZorvaClientPlugin.dll"},
};

// The parent and each child build this same list for themselves. Only the rule's id crosses
// between them, and run_one uses it to find the check again.
std::vector<rule> all_rules()
{
    std::vector<rule> rules;
    for (auto* group : {&bus_rules, &logging_rules, &product_info_rules, &module_service_rules})
        for (const rule& each : group()) rules.push_back(each);
    return rules;
}

std::wstring program_path()
{
    // Room for the longest path Windows allows, so the name is not cut off. The returned length
    // leaves out the terminator and is 0 on failure, which makes the result an empty string.
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

std::wstring beside_program(const wchar_t* file)
{
    std::wstring path = program_path();
    path.erase(path.find_last_of(L"\\/") + 1);
    return path + file;
}

// The child's side: one rule, its steps and then its result on stdout.
LONG WINAPI end_on_crash(EXCEPTION_POINTERS* exception)
{
    // No debugger, no dialog: the parent reads the exception code as the exit code.
    ::TerminateProcess(::GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    // Reached only if the process could not be ended above. The filter has to return a value in
    // any case.
    return EXCEPTION_EXECUTE_HANDLER;
}

// Error dialogs are switched off before the library is touched, because a message box would keep
// the child waiting until the deadline and turn a plain crash or a missing file into a hang.
int run_one(const std::string& id, const std::wstring& library)
{
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(&end_on_crash);
    // Begins as a failure, so an id that matches no rule still gives the parent a result line to
    // read.
    outcome result{verdict::fail, "no such rule: " + id};
    for (const rule& each : all_rules())
        if (id == each.id) {
            // Turns a C++ exception into a failed result. An access violation is no C++ exception,
            // so it goes to end_on_crash and ends the process.
            try {
                result = each.check(library);
            } catch (const std::exception& e) {
                result = {verdict::fail, std::string("the check failed: ") + e.what()};
            }
        }
    // The result is one line with a tab between verdict and evidence, so those characters inside
    // the evidence would break the parent's reading. Text from a peer can hold them: "a", tab, "b"
    // becomes "a b".
    for (char& c : result.evidence)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    const std::string line = "= " + std::string(verdict_name(result.result)) + "\t" + result.evidence + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    // A failed verdict still ends with 0, because the verdict travels in the text. The parent
    // takes any other code as a sign that the process itself went wrong.
    return 0;
}

// The parent's side: a rule in a child process, bounded by the deadline.
struct child_output {
    std::string text;
    // The text after the last "@ " mark, up to the end of its line: "@ LogInit" followed by "@
    // LogWrite" gives "LogWrite". This names the place where a crashed or hung child was, and is
    // empty when it died before its first step.
    std::string last_step() const
    {
        std::string last;
        size_t at = 0;
        while ((at = text.find("@ ", at)) != std::string::npos) {
            const size_t end = text.find('\n', at);
            last = text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
            // Goes on from the end of the line just read. A last line without its newline is still
            // used, and moving to the end of the text then stops the search.
            at = end == std::string::npos ? text.size() : end;
        }
        return last;
    }
    // Finds the child's final line and splits it, or gives nothing when the line is missing, cut
    // short or has an unknown verdict. A child that died while writing is thus not taken for one
    // that answered.
    std::optional<outcome> result() const
    {
        const size_t at = text.rfind("= ");
        if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return std::nullopt;
        const size_t tab = text.find('\t', at);
        const size_t end = text.find('\n', at);
        if (tab == std::string::npos || end == std::string::npos) return std::nullopt;
        // For "= pass", a tab, "ok" and a newline, at is 0, tab is 6 and end is 9: the name is the
        // 4 characters from 2, the evidence the 2 characters from 7.
        const std::string name = text.substr(at + 2, tab - at - 2);
        for (verdict v : {verdict::pass, verdict::fail, verdict::not_applicable, verdict::reported})
            if (name == verdict_name(v)) return outcome{v, text.substr(tab + 1, end - tab - 1)};
        return std::nullopt;
    }
};

outcome run_in_child(const rule& each, const std::wstring& library, DWORD deadline_ms)
{
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    unique_handle read_end, write_end;
    // Both ends are created inheritable because the child needs the write end. The read end is
    // then taken out of inheritance, so the child receives only its own side of the pipe.
    if (!::CreatePipe(read_end.put(), write_end.put(), &inherit, 0))
        return {verdict::fail, "no pipe for the child (error " + std::to_string(::GetLastError()) + ")"};
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    // The child gets NUL for input and for errors. Whatever a peer writes to stderr therefore
    // stays out of the table or JSON this program prints.
    const unique_handle nothing(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // Without this flag the three handles below would be ignored. They also depend on the TRUE for
    // inheriting handles in the CreateProcessW call.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing.get();
    startup.hStdOutput = write_end.get();
    startup.hStdError = nothing.get();
    // The paths are quoted because they may hold spaces, while the rule ids hold none. It has to
    // be a modifiable string, since CreateProcessW may write into the buffer it is given.
    std::wstring command =
        L"\"" + program_path() + L"\" --run-check " + testbed::utf16(each.id) + L" --peer \"" + library + L"\"";
    PROCESS_INFORMATION info{};
    // Wine's process creation fails now and then with ERROR_INTERNAL_ERROR on a
    // loaded machine before the program runs at all: that says nothing about the peer.
    DWORD start_error = 0;
    // At most five tries with 200 ms after each failed one, so a machine that keeps failing costs
    // about a second. Success and any other error leave the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        start_error =
            ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)
                ? 0
                : ::GetLastError();
        if (start_error != ERROR_INTERNAL_ERROR) break;
        ::Sleep(200);
    }
    if (start_error != 0)
        return {verdict::fail, "the child process did not start (error " + std::to_string(start_error) + ")"};
    const unique_handle process(info.hProcess), thread(info.hThread);
    write_end.reset();  // the child's copy alone keeps the pipe open: its end is our end of file

    // Only the reader thread writes to this until it is joined, and only this thread reads it
    // afterwards, so it needs no lock.
    child_output output;
    // The pipe has to be emptied while the child runs. Its buffer is small, so a child with much
    // to write would otherwise block in its write and be reported as hung.
    std::thread reader([&] {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(read_end.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0)
            output.text.append(buffer, got);
    });
    const bool ended = ::WaitForSingleObject(process.get(), deadline_ms) == WAIT_OBJECT_0;
    // Ending a process is not immediate, so this waits until it is really gone. Its end of the
    // pipe is closed by then, without which the join below might not return.
    if (!ended) {
        ::TerminateProcess(process.get(), ERROR_TIMEOUT);
        ::WaitForSingleObject(process.get(), INFINITE);
    }
    reader.join();
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    const std::string where = output.last_step().empty() ? "" : " in " + output.last_step();
    if (!ended) return {verdict::fail, "no answer within " + std::to_string(deadline_ms / 1000) + " s: hung" + where};
    // Both are needed: a child that printed its result and then crashed on the way out, for
    // instance while a library was being unloaded, fails the rule in spite of a good verdict.
    if (const std::optional<outcome> result = output.result(); result && code == 0) return *result;
    // After a crash this code is the exception code that end_on_crash passed on, so an access
    // violation shows as C0000005 in hex, followed by the step it happened in.
    return {verdict::fail, "the process ended with " + hex(code) + where};
}

struct row {
    // Points into the rules vector in run(), which must stay alive and unchanged for as long as
    // the rows are used.
    const rule* checked;
    const char* peer;
    std::wstring library;
    outcome result;
};

void print_table(const std::vector<row>& rows, const std::vector<std::pair<const char*, std::wstring>>& peers)
{
    for (const auto& [name, path] : peers)
        std::printf("%-20s %s\n", (std::string(name) + ":").c_str(), testbed::utf8(path).c_str());
    // At least 4, the length of the heading "rule", then as wide as the longest id. The result
    // column is fixed at 14, the length of "not applicable".
    size_t width = 4;
    for (const row& r : rows) width = std::max(width, std::string(r.checked->id).size());
    std::printf("\n%-*s | %-14s | %s\n", static_cast<int>(width), "rule", "result", "evidence");
    for (const row& r : rows) {
        const std::string result = verdict_name(r.result.result);
        std::printf("%-*s | %-14s | %s\n", static_cast<int>(width), r.checked->id, result.c_str(),
                    r.result.evidence.c_str());
    }
}

void print_json(const std::vector<row>& rows, const std::vector<std::pair<const char*, std::wstring>>& peers,
                bool passed)
{
    nlohmann::json out{{"passed", passed}, {"peers", nlohmann::json::object()}, {"rules", nlohmann::json::array()}};
    for (const auto& [name, path] : peers) out["peers"][name] = testbed::utf8(path);
    for (const row& r : rows)
        out["rules"].push_back({{"rule", r.checked->id},
                                {"peer", r.peer},
                                {"required", r.checked->required},
                                {"result", verdict_name(r.result.result)},
                                {"evidence", r.result.evidence}});
    // Evidence can carry text from a peer that is not valid UTF-8. With the replace handler such
    // bytes become replacement characters, where the default would throw and lose the whole
    // report.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int run(int argc, wchar_t** argv)
{
    CLI::App app("Checks the framework's peers of qzusbizcomm.dll against what the module relies on in each:\n"
                 "exports, interface identifiers, what each slot returns for good and bad arguments, reference\n"
                 "counting, threads of deliveries and events, replies within timeouts, and the order of the\n"
                 "module's tear-down. Each rule runs in a process of its own under a deadline; a peer that\n"
                 "crashes or hangs fails that rule and the run goes on. Without a peer option the testbed's four\n"
                 "libraries beside this program are checked; with one or more, only those.\n"
                 "Output: one line per rule, \"rule | result | evidence\"; a result is pass, fail, not applicable\n"
                 "or reported (the module does not rely on it; it fails only when the peer crashed or hung in it).\n"
                 "Exit code: 0 when every required rule passed and none failed, 1 otherwise, 87 for a bad\n"
                 "command line.",
                 "qzpeercheck");
    app.set_version_flag("--version", std::string("qzpeercheck ") + QZ_VERSION);
    // One path for each entry of peer_options, under the same index. An empty one means that the
    // option was not given.
    std::string paths[std::size(peer_options)];
    for (size_t i = 0; i < std::size(peer_options); ++i)
        app.add_option(peer_options[i].option, paths[i],
                       std::string("the ") + peer_options[i].name + " library to check (the testbed's is " +
                           testbed::utf8(peer_options[i].default_file) + " beside this program)")
            ->type_name("PATH");
    bool json = false;
    app.add_flag("--json", json, "the results as one JSON object instead of the table");
    // The range check below keeps this between 1 and 3600, so the later conversion to milliseconds
    // is at most 3,600,000 and fits a DWORD.
    unsigned seconds = 60;
    app.add_option("--timeout", seconds, "the deadline of each rule's process, in seconds (default 60)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1u, 3600u));
    std::string run_check, peer;
    app.add_option("--run-check", run_check)->group("");  // the child's mode
    // The empty group name keeps both options out of the help text. They are meant for
    // run_in_child, which builds a command line with exactly these two.
    app.add_option("--peer", peer)->group("");

    std::vector<std::string> arguments;
    // CLI11 takes its arguments from the back of the vector, so they go in last first: "--json
    // --timeout 5" is stored as "5", "--timeout", "--json". The loop stops before argv[0], the
    // program's name.
    for (int i = argc - 1; i > 0; --i) arguments.push_back(testbed::utf8(argv[i]));
    try {
        // Success, thrown for --help and --version, is itself a kind of ParseError, so its handler
        // has to stand first or a request for help would end with 87.
        app.parse(arguments);
    } catch (const CLI::Success& done) {
        return app.exit(done);
    } catch (const CLI::ParseError& error) {
        // Called only to print the message. The code it returns is dropped in favour of
        // exit_usage.
        app.exit(error);
        return exit_usage;
    }
    // The child leaves here, before any peer is chosen. Going on would make it start children of
    // its own.
    if (!run_check.empty()) return run_one(run_check, testbed::utf16(peer));

    // A single given path is enough to limit the run to the peers that were named. Otherwise every
    // peer is checked with its default file.
    bool any_given = false;
    for (const std::string& path : paths) any_given = any_given || !path.empty();
    std::vector<std::pair<const char*, std::wstring>> peers;
    std::vector<row> rows;
    // Must be complete before the loop, since each row keeps a pointer to one of its elements.
    const std::vector<rule> rules = all_rules();
    for (size_t i = 0; i < std::size(peer_options); ++i) {
        if (any_given && paths[i].empty()) continue;
        const std::wstring library =
            paths[i].empty() ? beside_program(peer_options[i].default_file) : testbed::utf16(paths[i]);
        peers.emplace_back(peer_options[i].name, library);
        // The rules run one after another, each waiting for its child to end. With N rules and
        // none answering, the run takes about N times the deadline.
        for (const rule& each : rules)
            if (each.peer == peer_options[i].kind)
                rows.push_back({&each, peer_options[i].name, library, run_in_child(each, library, seconds * 1000)});
    }
    // Only required rules can fail by what they find; a reported one fails only
    // when the peer crashed or hung in it, which no peer of the module may do.
    bool passed = true;
    // Only a fail verdict counts against the run. A rule that was not applicable or only reported
    // leaves the exit code at 0.
    for (const row& r : rows) passed = passed && r.result.result != verdict::fail;
    if (json) print_json(rows, peers, passed);
    else print_table(rows, peers);
    return passed ? 0 : exit_failed;
}

}  // namespace
}  // namespace qzpeercheck

// The wide entry point keeps library paths intact that the ANSI code page cannot express.
int wmain(int argc, wchar_t** argv)
{
    // Catches what run() lets through, such as running out of memory. In a child the message goes
    // to NUL, and the parent sees just the exit code 1 and no result line, which fails the rule.
    try {
        return qzpeercheck::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzpeercheck: %s\n", e.what());
        return qzpeercheck::exit_failed;
    }
}
