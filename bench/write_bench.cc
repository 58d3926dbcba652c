// Rows 1, 2 and 5: alarm documents through Write, on one thread and on many.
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

Instance* SharedInstance = nullptr;
std::vector<std::string> WriterPayloads;  // [n - 1]: refresh of trigger n

// One instance and one loop for every run: stopping a loop costs up to a
// 250 ms sleep, and a loop runs only once per instance.
void StartSharedInstance(const benchmark::State&) {
    if (SharedInstance != nullptr) return;
    SharedInstance = new Instance;
    Configure(SharedInstance->Plugin(), WriterTriggers, WriterTriggers);
    for (uint32_t n = 1; n <= WriterTriggers; ++n) WriterPayloads.push_back(AlarmPayload(n, "1"));
    for (const std::string& payload : WriterPayloads) CallWrite(payload);  // all on
    SharedInstance->StartWorkerLoop();
}

template <typename Send>
void CycleOwnTriggers(benchmark::State& state, Send send) {
    const size_t first = static_cast<size_t>(state.thread_index()) * TriggersPerThread;
    size_t next = 0;
    for (auto _ : state) {
        send(WriterPayloads[first + next]);
        if (++next == TriggersPerThread) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void WriteThreadsModule(benchmark::State& state) {
    CycleOwnTriggers(state, [](const std::string& payload) { CallWrite(payload); });
}

// How far TinyXML, the allocator and a shared stamp table alone scale on the
// same payloads.
void WriteThreadsFloor(benchmark::State& state) {
    CycleOwnTriggers(state, [](const std::string& payload) { ParseAndWalk(payload, StampAlarm); });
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
            ->Setup(StartSharedInstance)
            ->UseRealTime();
    benchmark::internal::Benchmark* floor =
        RegisterBenchmark("write_threads_floor", WriteThreadsFloor)
            ->Setup(StartSharedInstance)
            ->UseRealTime();
    for (int n : smoke ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8}) {
        threads->Threads(n);
        floor->Threads(n);
    }
}

void ReleaseWriteBenchmarks() {
    delete SharedInstance;
    SharedInstance = nullptr;
}

}  // namespace brackenfold_bench
