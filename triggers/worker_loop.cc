#include "plugin/trigger_plugin.h"
#include "triggers/time_window.h"

namespace brackenfold {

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

    int32_t second = 0;
    int32_t weekday = 0;
    LocalSecondAndWeekday(now, utcOffsetMinutes, &second, &weekday);

    for (auto& [number, entry] : TimeTriggers) {
        const bool due = IsTimeTriggerDue(entry, second, weekday);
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
