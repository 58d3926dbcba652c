// Rows 1, 2, 5 and 11: alarm documents through Write, on one thread and on
// many, and the wait of an update beside many writers.
#include <algorithm>
#include <chrono>

#include "bench_support.h"
#include "port/atomic.h"

namespace brackenfold_bench {

namespace {

// Each writer thread cycles through triggers of its own, as a host with one
// thread per camera group would.
constexpr int MaxWriterThreads = 8;
constexpr uint32_t TriggersPerThread = 125;
constexpr uint32_t WriterTriggers = MaxWriterThreads * TriggersPerThread;

const std::string RefreshPayload = AlarmPayload(3, "1");
const std::string OnOffPayload = AlarmPayload(3, "10");

// The floor's stand-in for the module's table: one stamp per number,
// contiguous and shared by every thread, written as the module writes its
// refresh stamps.
std::vector<int64_t> FloorStamps(WriterTriggers + 1, NoCalendarTime);

void StampAlarm(int number, int alarm) {
    if (alarm != 0 && number >= 0 && static_cast<uint32_t>(number) <= WriterTriggers) {
        RelaxedStore(&FloorStamps[number], CalendarNow(true));
    }
}

void WriteRefreshModule(benchmark::State& state) {
    Instance instance;
    Configure(instance.Plugin(), 8, 0);
    CallWrite(RefreshPayload);  // switches trigger 3 on; every later call only refreshes it
    for (auto _ : state) CallWrite(RefreshPayload);
}

void WriteRefreshFloor(benchmark::State& state) {
    for (auto _ : state) ParseAndWalk(RefreshPayload, StampAlarm);
}

void WriteOnOffModule(benchmark::State& state) {
    Instance instance;
    Configure(instance.Plugin(), 8, 0);
    for (auto _ : state) CallWrite(OnOffPayload);
}

void WriteOnOffFloor(benchmark::State& state) {
    for (auto _ : state) ParseAndWalk(OnOffPayload, BuildAndPrintEvent);
}

// A configured instance with its worker loop, kept for every run of its rows
// (stopping a loop costs up to a 250 ms sleep) and made the process-wide
// instance by each run's setup. Thread t cycles through the payloads
// [t * TriggersPerThread, (t + 1) * TriggersPerThread): triggers of its own,
// all on.
struct SharedRow {
    uint32_t Soft, Time;
    uint32_t Stride;  // between the numbers of the triggers that are written
    Instance* Running = nullptr;
    std::vector<std::string> Payloads;
};

SharedRow FewTriggers{WriterTriggers, WriterTriggers, 1, nullptr, {}};
// 100,000 + 100,000, the triggers written spread over the whole table, as a
// host with many cameras and few alarms at a time sees them.
constexpr int MaxLargeThreads = 16;
constexpr uint32_t LargeTriggers = 100000;
SharedRow ManyTriggers{LargeTriggers, LargeTriggers, 49, nullptr, {}};

// The floor's stand-in for the module's table: one stamp per number,
// contiguous and shared by every thread, written as the module writes its
// refresh stamps.
std::vector<int64_t> LargeFloorStamps(LargeTriggers + 1, NoCalendarTime);

// The process-wide instance before the first row was made, put back at the end.
TriggerPlugin* OriginalInstance = nullptr;
bool OriginalKnown = false;

void StartRow(SharedRow* row, int threads) {
    if (row->Running == nullptr) {
        if (!OriginalKnown) {
            OriginalInstance = ReplacePluginInstanceForTesting(nullptr);
            ReplacePluginInstanceForTesting(OriginalInstance);
            OriginalKnown = true;
        }
        row->Running = new Instance;
        Configure(row->Running->Plugin(), row->Soft, row->Time);
        for (int n = 0; n < threads * static_cast<int>(TriggersPerThread); ++n) {
            const uint32_t number = 1 + (static_cast<uint32_t>(n) * row->Stride) % row->Soft;
            row->Payloads.push_back(AlarmPayload(number, "1"));
        }
        for (const std::string& payload : row->Payloads) CallWrite(payload);  // all on
        row->Running->StartWorkerLoop();
    }
    ReplacePluginInstanceForTesting(&row->Running->Plugin());
}

void StartFewTriggers(const benchmark::State&) { StartRow(&FewTriggers, MaxWriterThreads); }
void StartManyTriggers(const benchmark::State&) { StartRow(&ManyTriggers, MaxLargeThreads); }

template <typename Send>
void CycleOwnTriggers(benchmark::State& state, const SharedRow& row, Send send) {
    const size_t first = static_cast<size_t>(state.thread_index()) * TriggersPerThread;
    size_t next = 0;
    for (auto _ : state) {
        send(row.Payloads[first + next]);
        if (++next == TriggersPerThread) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void WriteThreadsModule(benchmark::State& state) {
    CycleOwnTriggers(state, FewTriggers, [](const std::string& payload) { CallWrite(payload); });
}

// How far TinyXML, the allocator and a shared stamp table alone scale on the
// same payloads.
void WriteThreadsFloor(benchmark::State& state) {
    CycleOwnTriggers(state, FewTriggers,
                     [](const std::string& payload) { ParseAndWalk(payload, StampAlarm); });
}

void WriteLargeModule(benchmark::State& state) {
    CycleOwnTriggers(state, ManyTriggers, [](const std::string& payload) { CallWrite(payload); });
}

void StampLargeAlarm(int number, int alarm) {
    if (alarm != 0 && number >= 0 && static_cast<uint32_t>(number) <= LargeTriggers) {
        RelaxedStore(&LargeFloorStamps[number], CalendarNow(true));
    }
}

void WriteLargeFloor(benchmark::State& state) {
    CycleOwnTriggers(state, ManyTriggers,
                     [](const std::string& payload) { ParseAndWalk(payload, StampLargeAlarm); });
}

// Row 11: IOCTL 2 updates (a time trigger renamed back and forth) on the
// instance of row 5, each timed, while writers threads refresh their
// triggers as in row 5 (none for the floor). The update waits for the
// writers inside the lock; the counters are the longest and the median time
// of an update, in microseconds.
void UpdateBesideWriters(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([t, &stop] {
            const size_t first = static_cast<size_t>(t) * TriggersPerThread;
            for (size_t next = 0; !stop.load(std::memory_order_relaxed);) {
                CallWrite(FewTriggers.Payloads[first + next]);
                if (++next == TriggersPerThread) next = 0;
            }
        });
    }
    const std::string names[2] = {
        "<Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\"><Input Number=\"1\" Name=\"A\" "
        "Start=\"0\" End=\"10\" Days=\"1\" /></TimeTriggers></Kelm>",
        "<Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\"><Input Number=\"1\" Name=\"B\" "
        "Start=\"0\" End=\"10\" Days=\"1\" /></TimeTriggers></Kelm>"};
    std::vector<double> micros;
    for (auto _ : state) {
        const std::string& payload = names[micros.size() % 2];
        IoctlRequest request{};
        request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
        request.Length = static_cast<uint32_t>(payload.size());
        request.Data = payload.data();
        IoctlReply reply{};
        const auto start = std::chrono::steady_clock::now();
        IOCTL(&request, &reply);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    std::sort(micros.begin(), micros.end());
    state.counters["max_us"] = micros.empty() ? 0 : micros.back();
    state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
}

}  // namespace

void RegisterWriteBenchmarks(bool smoke) {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("write_refresh_module", WriteRefreshModule);
    RegisterBenchmark("write_refresh_floor", WriteRefreshFloor);
    RegisterBenchmark("write_on_off_module", WriteOnOffModule);
    RegisterBenchmark("write_on_off_floor", WriteOnOffFloor);

    benchmark::internal::Benchmark* threads =
        RegisterBenchmark("write_threads_module", WriteThreadsModule)
            ->Setup(StartFewTriggers)
            ->UseRealTime();
    benchmark::internal::Benchmark* floor =
        RegisterBenchmark("write_threads_floor", WriteThreadsFloor)
            ->Setup(StartFewTriggers)
            ->UseRealTime();
    for (int n : smoke ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8}) {
        threads->Threads(n);
        floor->Threads(n);
    }
    benchmark::internal::Benchmark* large =
        RegisterBenchmark("write_large_module", WriteLargeModule)
            ->Setup(StartManyTriggers)
            ->UseRealTime();
    benchmark::internal::Benchmark* largeFloor =
        RegisterBenchmark("write_large_floor", WriteLargeFloor)
            ->Setup(StartManyTriggers)
            ->UseRealTime();
    for (int n : smoke ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8, 16}) {
        large->Threads(n);
        largeFloor->Threads(n);
    }
    for (int writers : smoke ? std::vector<int>{0, 2} : std::vector<int>{0, 8}) {
        RegisterBenchmark("update_beside_writers", UpdateBesideWriters)
            ->Setup(StartFewTriggers)
            ->Arg(writers)
            ->Unit(benchmark::kMicrosecond);
    }
}

void ReleaseWriteBenchmarks() {
    for (SharedRow* row : {&ManyTriggers, &FewTriggers}) {
        if (row->Running == nullptr) continue;
        ReplacePluginInstanceForTesting(&row->Running->Plugin());
        delete row->Running;
        row->Running = nullptr;
    }
    if (OriginalKnown) ReplacePluginInstanceForTesting(OriginalInstance);
}

}  // namespace brackenfold_bench
