#include "plugin/trigger_plugin.h"

namespace brackenfold {

namespace {

bool IsInsideWindow(const TimeTriggerEntry& entry, int32_t second) {
    if (entry.Start <= entry.End) return entry.Start <= second && second <= entry.End;
    return second >= entry.Start || second <= entry.End;
}

}  // namespace

int32_t TriggerPlugin::RunWorkerLoop() {
    LoopStarted.store(true);
    if (!StopRequested.load()) {
        for (;;) {
            if (Enabled.load()) {
                MutexLock lock(&InstanceLock);
                RunPass(CalendarNow(true), LocalUtcOffsetMinutes());
            }
            SleepMilliseconds(WorkerLoopPeriod);
            if (StopRequested.load()) break;
        }
    }
    LoopFinished.Fire();
    return 0;
}

void TriggerPlugin::StopWorkerLoop() {
    Enabled.store(false);
    StopRequested.store(true);
    // A loop that was never entered would never fire; the ordering of the two
    // seq_cst flags guarantees that a loop entered concurrently sees the stop.
    if (LoopStarted.load()) LoopFinished.Wait();
}

void TriggerPlugin::RunPass(CalendarTime now, int32_t utcOffsetMinutes) {
    for (auto& [number, entry] : SoftTriggers) {
        if (IsValidCalendarTime(entry.LastAlarmTime) &&
            now > entry.LastAlarmTime + SoftTriggerTimeout) {
            UpdateSoftTrigger(number, 0);
        }
    }

    // The product is formed in 32 bits, as the offset in minutes always fits.
    const int64_t offset = static_cast<int32_t>(utcOffsetMinutes * 60000);
    const CalendarTime local = now + offset;
    const int32_t second = static_cast<int32_t>((local % MillisecondsPerDay) / 1000);
    const int32_t dayBit = 1 << CalendarWeekday(local);

    for (auto& [number, entry] : TimeTriggers) {
        const bool due = IsInsideWindow(entry, second) && (entry.Days & dayBit) != 0;
        // An entry already active would be left unchanged by the update, so
        // the lookup inside it is skipped to keep the pass linear.
        if (due) {
            if (!entry.Active) UpdateTimeTrigger(number, 1);
        } else if (entry.Active) {
            UpdateTimeTrigger(number, 0);
        }
    }
}

}  // namespace brackenfold
