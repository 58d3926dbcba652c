#include "port/atomic.h"
#include "triggers/time_window.h"
#include "triggers/trigger_engine.h"

namespace brackenfold {

int32_t TriggerEngine::RunWorkerLoop() {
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

void TriggerEngine::StopWorkerLoop() {
    Enabled.store(false);
    StopRequested.store(true);
    // A loop that was never entered would never fire; the ordering of the two
    // seq_cst flags guarantees that a loop entered concurrently sees the stop.
    if (LoopStarted.load()) LoopFinished.Wait();
}

void TriggerEngine::RunPass(CalendarTime now, int32_t utcOffsetMinutes) {
    // Both walks read the contiguous index, not the trees; a switch reads the
    // clock again for its event.
    for (SoftTriggerRecord& record : softTriggers_.Records()) {
        const CalendarTime stamp = RelaxedLoad(&record.LastAlarmTime);
        if (IsValidCalendarTime(stamp) && now > stamp + SoftTriggerTimeout) {
            SwitchSoftTrigger(record, 0);
        }
    }

    int32_t second = 0;
    int32_t weekday = 0;
    LocalSecondAndWeekday(now, utcOffsetMinutes, &second, &weekday);

    for (TimeTriggerRecord& record : timeTriggers_.Records()) {
        // A due trigger that is already active, and one not due that is
        // inactive, would be left unchanged by the switch: skip the call.
        const bool due = IsTimeTriggerDue(record, second, weekday);
        if (due != record.Active) SwitchTimeTrigger(record, due ? 1 : 0);
    }
}

}  // namespace brackenfold
