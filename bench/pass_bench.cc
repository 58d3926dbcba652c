// Row 3: one worker pass, against a scan of the same fields laid out
// contiguously, with the tables filled in key order and shuffled.
#include <map>
#include <memory>
#include <utility>

#include "bench_support.h"
#include "port/atomic.h"

namespace brackenfold_bench {

namespace {

// Wednesday 2024-01-10 12:00:00 UTC: second 43200 of the day.
const CalendarTime PassTime = DateToCalendarTime(2024, 1, 10) + 12 * 3600000LL;
const CalendarTime OneSecondBefore = PassTime - 1000;

SystemTime ClockOneSecondBefore() {
    const int64_t unixMs = OneSecondBefore - UnixEpochCalendarTime;
    return SystemTime{static_cast<time_t>(unixMs / 1000), 0};
}

// The floor's records: the fields that a pass reads, nothing else.
struct FloorSoft {
    uint32_t Number;
    alignas(8) int64_t Stamp;
};
struct FloorTime {
    uint32_t Number;
    int32_t Start, End, Days;
    bool Active;
};

// Nothing changes state at PassTime: odd soft triggers were refreshed a second
// before, even ones are off; odd windows are due and already active, even
// ones are not due. Both sides are built once per size and order and kept.
struct PassTables {
    PassTables(uint32_t count, FillOrder order) {
        MutexLock lock(&Plugin.Engine.InstanceLock);
        for (uint32_t n : Numbers(count, order)) {
            const bool odd = (n % 2) != 0;
            Plugin.Engine.SetSoftTrigger(n, SoftName(n));
            Plugin.Engine.SetTimeTrigger(n, TimeName(n), odd ? 0 : 46800, odd ? 86399 : 50400, 127);
        }
        const SystemClockSource previous = SetSystemClockSource(&ClockOneSecondBefore);
        for (uint32_t n = 1; n <= count; n += 2) Plugin.Engine.UpdateSoftTrigger(n, 1);
        SetSystemClockSource(previous);
        Plugin.Engine.RunPass(PassTime, 0);  // activates the odd windows; no callback, nothing sent

        for (uint32_t n = 1; n <= count; ++n) {
            const bool odd = (n % 2) != 0;
            Soft.push_back({n, odd ? OneSecondBefore : NoCalendarTime});
            Time.push_back({n, odd ? 0 : 46800, odd ? 86399 : 50400, 127, odd});
        }
    }
    TriggerPlugin Plugin;
    std::vector<FloorSoft> Soft;
    std::vector<FloorTime> Time;
};
std::map<std::pair<int64_t, int64_t>, std::unique_ptr<PassTables>> PassTablesBySize;

PassTables& PassTablesFor(const benchmark::State& state, FillOrder order) {
    std::unique_ptr<PassTables>& tables =
        PassTablesBySize[{state.range(0), static_cast<int64_t>(order)}];
    if (!tables)
        tables = std::make_unique<PassTables>(static_cast<uint32_t>(state.range(0)), order);
    return *tables;
}

void PassModule(benchmark::State& state, FillOrder order) {
    TriggerPlugin& plugin = PassTablesFor(state, order).Plugin;
    for (auto _ : state) {
        // The lock is part of a pass, as in the worker loop.
        MutexLock lock(&plugin.Engine.InstanceLock);
        plugin.Engine.RunPass(PassTime, 0);
    }
    state.counters["triggers"] = 2.0 * static_cast<double>(state.range(0));
}

void PassFloor(benchmark::State& state, FillOrder order) {
    const PassTables& tables = PassTablesFor(state, order);
    for (auto _ : state) {
        CalendarTime now = PassTime;
        int32_t offsetMinutes = 0;
        benchmark::DoNotOptimize(now);
        benchmark::DoNotOptimize(offsetMinutes);
        int changes = 0;
        for (const FloorSoft& record : tables.Soft) {
            const int64_t stamp = RelaxedLoad(&record.Stamp);
            if (stamp >= 0 && stamp <= MaxCalendarTime && now > stamp + SoftTriggerTimeout) {
                ++changes;
            }
        }
        const CalendarTime local = now + static_cast<int32_t>(offsetMinutes * 60000);
        const int32_t second = static_cast<int32_t>((local % MillisecondsPerDay) / 1000);
        const int32_t dayBit = 1 << ((local / MillisecondsPerDay + 1) % 7);
        for (const FloorTime& record : tables.Time) {
            const bool inside = record.Start <= record.End
                                    ? record.Start <= second && second <= record.End
                                    : second >= record.Start || second <= record.End;
            const bool due = inside && (record.Days & dayBit) != 0;
            if (due != record.Active) ++changes;
        }
        benchmark::DoNotOptimize(changes);
    }
    state.counters["triggers"] = 2.0 * static_cast<double>(state.range(0));
}

}  // namespace

void RegisterPassBenchmarks(bool smoke) {
    const std::vector<int64_t> sizes =
        smoke ? std::vector<int64_t>{1000} : std::vector<int64_t>{1000, 100000, 1000000};
    for (int64_t size : sizes) {
        for (FillOrder order : {FillOrder::Keys, FillOrder::Shuffled}) {
            // Named "pass_module/<order>/<size>".
            const std::string suffix = std::string("/") + FillOrderName(order);
            benchmark::RegisterBenchmark(("pass_module" + suffix).c_str(), PassModule, order)
                ->Arg(size);
            benchmark::RegisterBenchmark(("pass_floor" + suffix).c_str(), PassFloor, order)
                ->Arg(size);
        }
    }
}

void ReleasePassBenchmarks() { PassTablesBySize.clear(); }

}  // namespace brackenfold_bench
