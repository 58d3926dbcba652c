// TriggerEngine: the two trigger tables, the rules that switch soft and time
// triggers, and the worker loop that drives expiry and the time windows. It
// knows no document format: every switch leaves through the TriggerEventSink
// that it was given.
//
// Threads: InstanceLock guards both tables. Operations marked REQUIRES run
// with it held by the caller and take no lock themselves; those marked
// EXCLUDES take it themselves and must be called without it. Events are
// handed to the sink on the caller's thread, with the lock held exclusively.
#ifndef BRACKENFOLD_TRIGGERS_TRIGGER_ENGINE_H
#define BRACKENFOLD_TRIGGERS_TRIGGER_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "support/calendar_time.h"
#include "port/shared_mutex.h"
#include "support/thread_trigger.h"
#include "triggers/trigger_tables.h"

namespace brackenfold {

constexpr int32_t WorkerLoopPeriod = 250;     // ms of sleep after every cycle
constexpr int64_t SoftTriggerTimeout = 5000;  // ms without a refresh before expiry

enum class TriggerKind { Soft, Time };

// Where the engine reports each switch of a trigger: number switched on with
// alarm (not 0; for time triggers 1) or off (0) at the UTC time t. Called with
// the engine's InstanceLock held exclusively; it must not call back into the
// engine. Its outcome is not looked at: the switch stands.
class TriggerEventSink {
  public:
    virtual void SendTriggerEvent(TriggerKind kind, uint32_t number, int32_t alarm,
                                  CalendarTime t) = 0;

  protected:
    ~TriggerEventSink() = default;
};

class TriggerEngine {
  public:
    // events must outlive the engine.
    explicit TriggerEngine(TriggerEventSink* events) : events_(events) {}
    // Clears the time table, then the soft table.
    ~TriggerEngine();
    TriggerEngine(const TriggerEngine&) = delete;
    TriggerEngine& operator=(const TriggerEngine&) = delete;

    // ---- Trigger rules ----

    // Switches, refreshes or ignores the soft trigger of number; one clock
    // reading serves the stamp and the event. Never inserts an entry.
    void UpdateSoftTrigger(uint32_t number, int32_t alarm) REQUIRES(InstanceLock);
    // UpdateSoftTrigger(number, alarm) for the cases that switch nothing,
    // under a shared hold: a refresh of a trigger that is on sets its
    // LastAlarmTime to the clock (read after the stamp it replaces, so that of
    // concurrent refreshes the latest stands); an alarm 0 for a trigger that
    // is off, and any alarm for a number not configured, do nothing. Sends
    // nothing. Returns false, having done nothing, when the alarm switches
    // the trigger: that needs UpdateSoftTrigger under the exclusive hold.
    bool RefreshSoftTrigger(uint32_t number, int32_t alarm) REQUIRES_SHARED(InstanceLock);
    // Records and reports a change of a time trigger's Active state. Never inserts.
    void UpdateTimeTrigger(uint32_t number, int32_t active) REQUIRES(InstanceLock);

    // ---- Table changes, the configuration's only way to the tables ----

    // Access with insertion: creates the soft trigger (off) or renames it;
    // a trigger that is on stays on.
    void SetSoftTrigger(uint32_t number, std::string name) REQUIRES(InstanceLock);
    // UpdateSoftTrigger(number, 0), which reports a trigger that is on as
    // off, then erases the entry; nothing for a number not configured.
    void DeleteSoftTrigger(uint32_t number) REQUIRES(InstanceLock);
    // Creates the time trigger (inactive) or sets all four fields of an
    // existing one, whose Active stays as it is.
    void SetTimeTrigger(uint32_t number, std::string name, int32_t start, int32_t end, int32_t days)
        REQUIRES(InstanceLock);
    // UpdateTimeTrigger(number, 0), then erases the entry.
    void DeleteTimeTrigger(uint32_t number) REQUIRES(InstanceLock);
    // Empties both tables without events.
    void ClearTriggers() REQUIRES(InstanceLock);

    // ---- Reading the tables ----

    // visit(number, name, record) for each trigger of the table, in
    // ascending unsigned number order. visit must not change the tables.
    template <typename Visit>
    void ForEachSoftTrigger(Visit visit) REQUIRES(InstanceLock) {
        softTriggers_.ForEach([&visit](const std::string& name, const SoftTriggerRecord& record) {
            visit(record.Number, name, record);
        });
    }
    template <typename Visit>
    void ForEachTimeTrigger(Visit visit) REQUIRES(InstanceLock) {
        timeTriggers_.ForEach([&visit](const std::string& name, const TimeTriggerRecord& record) {
            visit(record.Number, name, record);
        });
    }
    // Copies of one entry; false when the number is not configured.
    bool FindSoftTrigger(uint32_t number, SoftTriggerEntry* entry) const
        REQUIRES_SHARED(InstanceLock);
    bool FindTimeTrigger(uint32_t number, TimeTriggerEntry* entry) const
        REQUIRES_SHARED(InstanceLock);
    size_t SoftTriggerCount() const REQUIRES_SHARED(InstanceLock) { return softTriggers_.Size(); }
    size_t TimeTriggerCount() const REQUIRES_SHARED(InstanceLock) { return timeTriggers_.Size(); }

    // ---- Worker loop ----

    // Runs until StopRequested is seen, then fires LoopFinished; returns 0.
    int32_t RunWorkerLoop() EXCLUDES(InstanceLock);
    // Clears Enabled, sets StopRequested and returns once the loop has fired
    // LoopFinished; returns at once when no loop was ever started.
    void StopWorkerLoop() EXCLUDES(InstanceLock);
    // One pass with now (UTC) and the local offset deciding expiry and the
    // windows: soft expiry first, then the time triggers. Each change that it
    // reports reads the clock again for its event's time, so an event may
    // carry a time a little later than now. The loop calls it with
    // CalendarNow(true) and LocalUtcOffsetMinutes().
    void RunPass(CalendarTime now, int32_t utcOffsetMinutes) REQUIRES(InstanceLock);

    // ---- Fields ----

    // Writer-preferring reader-writer lock over both tables. Exclusive: every
    // change that sends an event, every pass, every configuration step.
    // Shared: only RefreshSoftTrigger and lookups.
    SharedMutex InstanceLock;
    ThreadTrigger LoopFinished{false, false};
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> Enabled{false};
    // Set when RunWorkerLoop is entered, so that Close never waits for a loop
    // that the host did not start.
    std::atomic<bool> LoopStarted{false};

  private:
    // The switch of UpdateSoftTrigger and UpdateTimeTrigger on a record that
    // the caller has found.
    void SwitchSoftTrigger(SoftTriggerRecord& record, int32_t alarm) REQUIRES(InstanceLock);
    void SwitchTimeTrigger(TimeTriggerRecord& record, int32_t active) REQUIRES(InstanceLock);

    TriggerEventSink* const events_;
    SoftTriggerTable softTriggers_ GUARDED_BY(InstanceLock);
    TimeTriggerTable timeTriggers_ GUARDED_BY(InstanceLock);
};

}  // namespace brackenfold

#endif
