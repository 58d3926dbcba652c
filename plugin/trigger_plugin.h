// TriggerPlugin: the module's single instance and every operation of it.
//
// One instance exists while the library is loaded (created by the library's
// static initialisation, destroyed when it is unloaded); ThePlugin() reaches
// it. Its operations are defined by subsystem: host messages in plugin/,
// trigger rules and the worker loop in triggers/, the configuration and the
// alarm input in config/.
//
// Threads: InstanceLock guards both tables. Operations marked REQUIRES run
// with it held by the caller and take no lock themselves; those marked
// EXCLUDES take it themselves and must be called without it. Events that are
// sent under the lock reach HostCallback with the lock held.
#ifndef BRACKENFOLD_PLUGIN_TRIGGER_PLUGIN_H
#define BRACKENFOLD_PLUGIN_TRIGGER_PLUGIN_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "brackenfold/host_interface.h"
#include "config/configuration_store.h"
#include "support/calendar_time.h"
#include "support/module_constants.h"
#include "support/shared_mutex.h"
#include "support/thread_trigger.h"
#include "triggers/trigger_tables.h"

class TiXmlDocument;

namespace brackenfold {

static_assert(ModuleId == BRACKENFOLD_MODULE_ID &&
                  MessageKindTriggerEvent == BRACKENFOLD_KIND_TRIGGER_EVENT &&
                  MessageKindLogRecord == BRACKENFOLD_KIND_LOG_RECORD &&
                  MessageKindConfiguration == BRACKENFOLD_KIND_CONFIGURATION,
              "the public header and the module agree");
// The constant at offset 28 of every HostMessage and offset 36 of the descriptor.
constexpr int32_t HostRecordConstant = 0x1000010;
// The constant at offset 20 of the descriptor.
constexpr int32_t DescriptorConstant = 0x3000010;
constexpr int32_t WorkerLoopPeriod = 250;     // ms of sleep after every cycle
constexpr int64_t SoftTriggerTimeout = 5000;  // ms without a refresh before expiry

class TriggerPlugin {
  public:
    TriggerPlugin();
    // Clears the time table, then the soft table; then LoopFinished and
    // InstanceLock are destroyed with the object.
    ~TriggerPlugin();
    TriggerPlugin(const TriggerPlugin&) = delete;
    TriggerPlugin& operator=(const TriggerPlugin&) = delete;

    // ---- Host messages (plugin/host_messages.cc) ----

    // Prints document compactly and hands it to HostCallback as a message of
    // kind; the callback's result and Status are ignored. Nothing is sent
    // while no Load has set HostCallback. Takes no lock.
    void SendDocument(const TiXmlDocument& document, int32_t kind);
    // The same for a document already printed compactly; text must stay
    // alive for the call.
    void SendText(const std::string& text, int32_t kind);
    // Sends the module announcement (kind 256). Called without the lock.
    void AnnounceModule();

    // ---- Trigger rules (triggers/) ----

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
    // Builds the trigger-event document of section ("SoftTriggers" or
    // "TimeTriggers") and sends it as kind 4; t is a UTC CalendarTime.
    void SendTriggerEvent(const char* section, uint32_t number, int32_t alarm, CalendarTime t);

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

    // ---- Reading the tables ----

    // visit(number, name, record) for each trigger of the table, in
    // ascending unsigned number order. visit must not change the tables.
    template <typename Visit>
    void ForEachSoftTrigger(Visit visit) REQUIRES(InstanceLock) {
        SoftTriggers.ForEach([&visit](const std::string& name, const SoftTriggerRecord& record) {
            visit(record.Number, name, record);
        });
    }
    template <typename Visit>
    void ForEachTimeTrigger(Visit visit) REQUIRES(InstanceLock) {
        TimeTriggers.ForEach([&visit](const std::string& name, const TimeTriggerRecord& record) {
            visit(record.Number, name, record);
        });
    }
    // Copies of one entry; false when the number is not configured.
    bool FindSoftTrigger(uint32_t number, SoftTriggerEntry* entry) const
        REQUIRES_SHARED(InstanceLock);
    bool FindTimeTrigger(uint32_t number, TimeTriggerEntry* entry) const
        REQUIRES_SHARED(InstanceLock);
    size_t SoftTriggerCount() const REQUIRES_SHARED(InstanceLock) { return SoftTriggers.Size(); }
    size_t TimeTriggerCount() const REQUIRES_SHARED(InstanceLock) { return TimeTriggers.Size(); }
    // Empties both tables without events.
    void ClearTriggers() REQUIRES(InstanceLock);

    // ---- Worker loop (triggers/worker_loop.cc) ----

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

    // ---- Configuration (config/) ----

    // The configuration document of both tables, in its two printed forms:
    // *file byte for byte as TiXmlDocument::SaveFile prints it (four spaces
    // per depth, one node per line, a line end after the last), *report,
    // unless null, as SendDocument prints it compactly. Printed straight from
    // the tables, without building the tree.
    void BuildConfiguration(std::string* file, std::string* report) REQUIRES(InstanceLock);
    // Merges document into the tables; true when a section for the module held
    // at least one "Input". fromFile skips the "Delta" test.
    bool ApplyConfiguration(const TiXmlDocument& document, bool fromFile) REQUIRES(InstanceLock);
    // Loads and applies the configuration file through Store, which logs
    // what the operator must know and decides whether saves may replace it.
    void LoadConfigurationFile() REQUIRES(InstanceLock);
    // Builds the configuration, saves it to the file and sends the report.
    void PublishConfiguration() REQUIRES(InstanceLock);
    // Builds the configuration and saves it; sends nothing but a save-error log.
    void SaveConfigurationFile() REQUIRES(InstanceLock);
    // Parses an update (exactly length bytes, a NUL ends it early), applies
    // it and publishes it when accepted. Ignored before the first Open.
    void UpdateConfiguration(const char* text, uint32_t length) EXCLUDES(InstanceLock);
    // Parses an alarm document and hands each alarm to UpdateSoftTrigger,
    // taking the lock once per alarm.
    void ApplyAlarmDocument(const char* text, uint32_t length) EXCLUDES(InstanceLock);

    // ---- Fields ----

    // Writer-preferring reader-writer lock over both tables. Exclusive: every
    // change that sends an event, every pass, every configuration step.
    // Shared: only RefreshSoftTrigger and lookups.
    SharedMutex InstanceLock;
    ThreadTrigger LoopFinished{false, false};
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> Enabled{false};
    // The configuration file: what Open found and whether saves may replace it.
    ConfigurationStore Store GUARDED_BY(InstanceLock){SystemFileSystem(), ConfigurationFileName};
    // Written by Load before any other call; read without the lock.
    std::atomic<HostCallbackFn> HostCallback{nullptr};
    // Set when RunWorkerLoop is entered, so that Close never waits for a loop
    // that the host did not start.
    std::atomic<bool> LoopStarted{false};
    // Set once an Open has loaded the configuration file; updates that come
    // earlier would save empty tables over the user's file and are ignored.
    std::atomic<bool> ConfigurationLoaded{false};

  private:
    // The switch of UpdateSoftTrigger and UpdateTimeTrigger on a record that
    // the caller has found.
    void SwitchSoftTrigger(SoftTriggerRecord& record, int32_t alarm) REQUIRES(InstanceLock);
    void SwitchTimeTrigger(TimeTriggerRecord& record, int32_t active) REQUIRES(InstanceLock);

    SoftTriggerTable SoftTriggers GUARDED_BY(InstanceLock);
    TimeTriggerTable TimeTriggers GUARDED_BY(InstanceLock);
};

// The process-wide instance; null only before construction and after destruction.
TriggerPlugin* ThePlugin();

// Test seam: replaces the process-wide instance pointer; returns the old one.
// The caller keeps ownership of both objects.
TriggerPlugin* ReplacePluginInstanceForTesting(TriggerPlugin* instance);

}  // namespace brackenfold

#endif
