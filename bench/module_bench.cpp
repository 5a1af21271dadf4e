// Costs of the module's own work next to the floor of the same job done bare,
// in one run; the ratios are printed at the end. No timing is asserted anywhere.
//   ./run bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "diagnostics/log_dll.h"
#include "diagnostics/log_record.h"
#include "module_service/module_specific_zorva_client.h"
#include "round_trip.h"
#include "scripted_module_service.h"

// Allocations of this program (the module's code is linked in; the libraries
// have runtimes of their own), counted while a benchmark runs.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* const memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using logging::log_level;

constexpr wchar_t traced_function[] = L"qzusbizclient_impl::GetDriveInfo";

// Reports allocations per iteration of the benchmark it lives in.
class allocation_count {
public:
    explicit allocation_count(benchmark::State& state) : state_(state), start_(allocations.load()) {}
    ~allocation_count()
    {
        state_.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - start_),
                                                       benchmark::Counter::kAvgIterations);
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
        logging::logger_stream(log_level::info, traced_function) << "Drive: " << std::string("E:\\")
                                                                 << " immunize ret: " << 0;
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

// The two paths take turns serving the channel; the switch is made before the
// timed loop, which every thread enters together.
void BM_RoundTripModule(benchmark::State& state)
{
    if (!trip) state.SkipWithError("the round trip is not set up");
    else if (state.thread_index() == 0) qz_bench::serve_with_module(*trip, true);
    for (auto _ : state)
        if (!qz_bench::module_round_trip(*trip)) state.SkipWithError("GetDriveInfo failed");
}

void BM_RoundTripBare(benchmark::State& state)
{
    if (!trip) state.SkipWithError("the round trip is not set up");
    else if (state.thread_index() == 0) qz_bench::serve_with_module(*trip, false);
    for (auto _ : state)
        if (!qz_bench::bare_round_trip(*trip)) state.SkipWithError("the bare request failed");
}

BENCHMARK(BM_TraceLoggingOff);
BENCHMARK(BM_TraceFloor);
BENCHMARK(BM_TraceLoggingOn);
BENCHMARK(BM_FormattedRecordLoggingOn);
BENCHMARK(BM_StreamedRecordLoggingOn);
BENCHMARK(BM_ModuleExecuteSync);
BENCHMARK(BM_JsonFloor);
BENCHMARK(BM_RoundTripModule)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_RoundTripBare)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// Keeps every result for the ratio table.
class ratio_reporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            results_[run.benchmark_name()] = {run.GetAdjustedRealTime(), allocs(run)};
        }
    }

    void table() const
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
        std::printf("\n%-50s %12s %12s %8s %10s %10s\n", "ratio", "measured ns", "floor ns", "ratio", "allocs",
                    "floor allocs");
        for (const row& r : rows) {
            const auto m = results_.find(r.measured);
            const auto f = results_.find(r.floor);
            if (m == results_.end() || f == results_.end()) {
                std::printf("%-50s %12s\n", r.what, "(not run)");
                continue;
            }
            std::printf("%-50s %12.1f %12.1f %8.2f %10.2f %10.2f\n", r.what, m->second.ns, f->second.ns,
                        f->second.ns > 0 ? m->second.ns / f->second.ns : 0.0, m->second.allocs, f->second.allocs);
        }
        for (const char* threads : {"1", "8", "32"}) {
            const std::string suffix = std::string("/real_time/threads:") + threads;
            const auto m = results_.find("BM_RoundTripModule" + suffix);
            const auto f = results_.find("BM_RoundTripBare" + suffix);
            const std::string what = std::string("GetDriveInfo round trip, ") + threads + " callers / bare path";
            if (m == results_.end() || f == results_.end()) {
                std::printf("%-50s %12s\n", what.c_str(), "(not run)");
                continue;
            }
            std::printf("%-50s %12.1f %12.1f %8.2f\n", what.c_str(), m->second.ns, f->second.ns,
                        f->second.ns > 0 ? m->second.ns / f->second.ns : 0.0);
        }
    }

private:
    struct result {
        double ns;
        double allocs;
    };
    static double allocs(const Run& run)
    {
        const auto found = run.counters.find("allocs");
        return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
    }
    std::map<std::string, result> results_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    trip = qz_bench::make_round_trip();
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.table();
    trip.reset();
    benchmark::Shutdown();
    return 0;
}
