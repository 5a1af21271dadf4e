// Costs of the module's own work next to the floor of the same job done bare,
// in one run; the ratios are printed at the end. No timing is asserted anywhere.
//   ./run bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "diagnostics/log_dll.h"
#include "diagnostics/log_record.h"
#include "module_service/module_specific_zorva_client.h"
#include "round_trip.h"
#include "scripted_module_service.h"
#include "shared_state_bench.h"

// Allocations of the whole process, counted in its allocator: the module and
// the testbed libraries link their C++ runtimes statically, and every one of
// them allocates through malloc, which this program provides (forwarding to
// the C library's own).
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* memory);
}

namespace {
std::atomic<uint64_t> allocations{0};
void counted() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(size_t size) noexcept
{
    counted();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept
{
    counted();
    return __libc_calloc(count, size);
}
void* realloc(void* memory, size_t size) noexcept
{
    counted();
    return __libc_realloc(memory, size);
}
void* memalign(size_t alignment, size_t size) noexcept
{
    counted();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** memory, size_t alignment, size_t size) noexcept
{
    void* const block = memalign(alignment, size);
    if (!block) return 12;  // ENOMEM
    *memory = block;
    return 0;
}
void free(void* memory) noexcept { __libc_free(memory); }
}  // extern "C"

namespace {

using logging::log_level;

constexpr wchar_t traced_function[] = L"qzusbizclient_impl::GetDriveInfo";

// Reports allocations per iteration of the benchmark it lives in.
class allocation_count {
public:
    explicit allocation_count(benchmark::State& state) : state_(state), start_(allocations.load()) {}
    ~allocation_count()
    {
        state_.counters["allocs"] =
            benchmark::Counter(static_cast<double>(allocations.load() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    uint64_t start_;
};

// Logging is on while a reference to the binding is held; the discarding
// jurnix.dll beside this program takes the records.
class logging_on {
public:
    logging_on() { binding_.acquire(); }
    bool bound() const { return binding_ && binding_->module; }

private:
    logging::log_dll_ref binding_;
};

void BM_TraceLoggingOff(benchmark::State& state)
{
    const allocation_count count(state);
    for (auto _ : state) {
        const logging::call_trace trace(traced_function);
        benchmark::DoNotOptimize(&trace);
    }
}

// What a trace must do at least: read the tick and copy the name twice, bounded.
void BM_TraceFloor(benchmark::State& state)
{
    wchar_t first[logging::call_trace::buffer_size];
    wchar_t second[logging::call_trace::buffer_size];
    for (auto _ : state) {
        DWORD start = ::timeGetTime();
        benchmark::DoNotOptimize(start);
        const wchar_t* const name = traced_function;
        benchmark::DoNotOptimize(name);
        size_t length = 0;
        while (length < logging::call_trace::buffer_size - 3 && name[length]) ++length;
        std::wmemcpy(first, name, length);
        first[length] = L'(';
        first[length + 1] = L')';
        first[length + 2] = L'\0';
        std::wmemcpy(second, name, length);
        second[length] = L'\0';
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
        benchmark::ClobberMemory();
    }
}

void BM_TraceLoggingOn(benchmark::State& state)
{
    const logging_on on;
    if (!on.bound()) state.SkipWithError("no jurnix.dll beside the program");
    const allocation_count count(state);
    for (auto _ : state) {
        const logging::call_trace trace(traced_function);
        benchmark::DoNotOptimize(&trace);
    }
}

void BM_FormattedRecordLoggingOn(benchmark::State& state)
{
    const logging_on on;
    if (!on.bound()) state.SkipWithError("no jurnix.dll beside the program");
    const allocation_count count(state);
    for (auto _ : state)
        logging::write_record(log_level::warning, traced_function, L"reply has error code: %d", int32_t{1236});
}

void BM_StreamedRecordLoggingOn(benchmark::State& state)
{
    const logging_on on;
    if (!on.bound()) state.SkipWithError("no jurnix.dll beside the program");
    const allocation_count count(state);
    for (auto _ : state)
        logging::logger_stream(log_level::info, traced_function)
            << "Drive: " << std::string("E:\\") << " immunize ret: " << 0;
}

constexpr char drive_info_answer[] = R"({"data":{"removable":true,"immunized":false}})";

// module_execute_sync of get_drive_info against a service that answers at once.
void BM_ModuleExecuteSync(benchmark::State& state)
{
    struct quiet_observer final : zorva::module_specific_zorva_client_observer {
        void on_module_connection_changed(const std::string&, bool) override {}
        void on_module_event(const std::string&, const std::string&, const zorva::module_result&) override {}
    } observer;  // the connection events are read only with an observer
    qz_fuzz::scripted_module_service service;
    zorva::module_specific_zorva_client client;
    if (client.init(service.table, "usb_immunizer", &observer) != 0) state.SkipWithError("no instance");
    service.connect_module();
    service.answer(0, drive_info_answer);
    const allocation_count count(state);
    for (auto _ : state) {
        zorva::module_result answer = client.module_execute_sync("get_drive_info", zorva::json{{"path", "E:\\"}}, 5000);
        if (!answer) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(answer);
    }
}

// The same request and response with nlohmann/json alone.
void BM_JsonFloor(benchmark::State& state)
{
    const allocation_count count(state);
    for (auto _ : state) {
        zorva::json request = zorva::json::object();
        request["data"] = zorva::json{{"path", "E:\\"}};
        std::string text = request.dump();
        benchmark::DoNotOptimize(text);
        zorva::json response = zorva::json::parse(drive_info_answer, nullptr, false);
        zorva::json data = std::move(response["data"]);
        benchmark::DoNotOptimize(data);
    }
}

// Set up by main before any benchmark runs.
qz_bench::round_trip_ptr trip;

constexpr int caller_counts[] = {1, 8, 32};
constexpr int rounds = 5;

// One round of one path at one caller count. The path that serves the channel
// is switched before the timed loop, which every thread enters together.
void round_trip(benchmark::State& state, bool module)
{
    if (!trip) {
        state.SkipWithError("the round trip is not set up");
        return;
    }
    if (state.thread_index() == 0) qz_bench::serve_with_module(*trip, module);
    const uint64_t start = allocations.load();
    for (auto _ : state)
        if (!(module ? qz_bench::module_round_trip(*trip) : qz_bench::bare_round_trip(*trip)))
            state.SkipWithError(module ? "GetDriveInfo failed" : "the bare request failed");
    if (state.thread_index() == 0)
        state.counters["allocs"] =
            benchmark::Counter(static_cast<double>(allocations.load() - start), benchmark::Counter::kAvgIterations);
}

std::string round_trip_name(bool module, int callers, int round)
{
    return std::string("BM_RoundTrip") + (module ? "Module" : "Bare") + "/callers:" + std::to_string(callers) +
           "/round:" + std::to_string(round);
}

// Module and bare path side by side: at each caller count, one round of each
// in turn (the first of the pair alternating), several rounds.
void register_round_trips()
{
    for (int round = 0; round < rounds; ++round)
        for (const int callers : caller_counts)
            for (const bool module : {round % 2 == 0, round % 2 != 0})
                benchmark::RegisterBenchmark(round_trip_name(module, callers, round).c_str(),
                                             [module](benchmark::State& state) { round_trip(state, module); })
                    ->Threads(callers)
                    ->UseRealTime();
}

BENCHMARK(BM_TraceLoggingOff);
BENCHMARK(BM_TraceFloor);
BENCHMARK(BM_TraceLoggingOn);
BENCHMARK(BM_FormattedRecordLoggingOn);
BENCHMARK(BM_StreamedRecordLoggingOn);
BENCHMARK(BM_ModuleExecuteSync);
BENCHMARK(BM_JsonFloor);

double median(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps every result for the ratio table.
class ratio_reporter final : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            results_[run.benchmark_name()] = {run.GetAdjustedRealTime(), allocs(run)};
        }
    }

    void table(const char* logging_library) const
    {
        struct row {
            const char* what;
            const char* measured;
            const char* floor;
        };
        const row rows[] = {
            {"traced call, logging off / floor", "BM_TraceLoggingOff", "BM_TraceFloor"},
            {"traced call, logging on / off", "BM_TraceLoggingOn", "BM_TraceLoggingOff"},
            {"streamed / formatted record, logging on", "BM_StreamedRecordLoggingOn", "BM_FormattedRecordLoggingOn"},
            {"module_execute_sync(get_drive_info) / JSON floor", "BM_ModuleExecuteSync", "BM_JsonFloor"},
        };
        std::printf("\nlogging library: %s\n", logging_library);
        std::printf("%-50s %12s %12s %8s %10s %12s\n", "ratio", "measured ns", "floor ns", "ratio", "allocs",
                    "floor allocs");
        for (const row& r : rows) {
            const auto m = results_.find(r.measured);
            const auto f = results_.find(r.floor);
            if (m == results_.end() || f == results_.end()) {
                std::printf("%-50s %12s\n", r.what, "(not run)");
                continue;
            }
            print(r.what, m->second.ns, f->second.ns, m->second.allocs, f->second.allocs);
        }
        // Medians over the rounds; the allocations are the whole process's.
        for (const int callers : caller_counts) {
            std::vector<double> module_ns, bare_ns, module_allocs, bare_allocs;
            for (int round = 0; round < rounds; ++round) {
                // As Google Benchmark names a run of real time on several threads.
                const std::string suffix = "/real_time/threads:" + std::to_string(callers);
                const auto m = results_.find(round_trip_name(true, callers, round) + suffix);
                const auto f = results_.find(round_trip_name(false, callers, round) + suffix);
                if (m == results_.end() || f == results_.end()) continue;
                module_ns.push_back(m->second.ns);
                bare_ns.push_back(f->second.ns);
                module_allocs.push_back(m->second.allocs);
                bare_allocs.push_back(f->second.allocs);
            }
            const std::string what = "GetDriveInfo round trip, " + std::to_string(callers) + " callers / bare path";
            if (module_ns.empty()) {
                std::printf("%-50s %12s\n", what.c_str(), "(not run)");
                continue;
            }
            print(what.c_str(), median(module_ns), median(bare_ns), median(module_allocs), median(bare_allocs));
        }
        for (const qz_bench::shared_state_pair& pair : qz_bench::shared_state_pairs) {
            std::vector<double> measured_ns, plain_ns;
            for (int round = 0; round < rounds; ++round) {
                const auto m = results_.find(qz_bench::shared_state_name(pair.measured, round));
                const auto f = results_.find(qz_bench::shared_state_name(pair.plain, round));
                if (m == results_.end() || f == results_.end()) continue;
                measured_ns.push_back(m->second.ns);
                plain_ns.push_back(f->second.ns);
            }
            if (measured_ns.empty()) std::printf("%-50s %12s\n", pair.what, "(not run)");
            else print(pair.what, median(measured_ns), median(plain_ns), 0.0, 0.0);
        }
    }

private:
    struct result {
        double ns;
        double allocs;
    };
    static void print(const char* what, double measured, double floor, double allocs, double floor_allocs)
    {
        std::printf("%-50s %12.1f %12.1f %8.2f %10.2f %12.2f\n", what, measured, floor,
                    floor > 0 ? measured / floor : 0.0, allocs, floor_allocs);
    }
    static double allocs(const Run& run)
    {
        const auto found = run.counters.find("allocs");
        return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
    }
    std::map<std::string, result> results_;
};

}  // namespace

// ./qz_bench [--logging=<what lies beside it>] [Google Benchmark options]
int main(int argc, char** argv)
{
    const char* logging_library = "discarding";
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--logging=", 10) == 0) logging_library = argv[i] + 10;
        else arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    trip = qz_bench::make_round_trip();
    register_round_trips();
    qz_bench::register_shared_state(rounds);
    // Colour codes only for a terminal, never into a file or a pipe (a reporter
    // of the program's own is not told --benchmark_color).
    ratio_reporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.table(logging_library);
    trip.reset();
    benchmark::Shutdown();
    return 0;
}
