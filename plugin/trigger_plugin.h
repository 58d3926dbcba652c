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
#include "support/mutex.h"
#include "support/thread_trigger.h"
#include "triggers/trigger_tables.h"

class TiXmlDocument;

namespace brackenfold {

constexpr int32_t ModuleId = BRACKENFOLD_MODULE_ID;
constexpr int32_t MessageKindTriggerEvent = BRACKENFOLD_KIND_TRIGGER_EVENT;
constexpr int32_t MessageKindLogRecord = BRACKENFOLD_KIND_LOG_RECORD;
constexpr int32_t MessageKindConfiguration = BRACKENFOLD_KIND_CONFIGURATION;
// The constant at offset 28 of every HostMessage and offset 36 of the descriptor.
constexpr int32_t HostRecordConstant = 0x1000010;
constexpr const char* ModuleName = "Brackenfold";
constexpr const char* ConfigurationFileName = "Brackenfold.xml";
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
    // Records and reports a change of a time trigger's Active state. Never inserts.
    void UpdateTimeTrigger(uint32_t number, int32_t active) REQUIRES(InstanceLock);
    // Builds the trigger-event document of section ("SoftTriggers" or
    // "TimeTriggers") and sends it as kind 4; t is a UTC CalendarTime.
    void SendTriggerEvent(const char* section, uint32_t number, int32_t alarm, CalendarTime t);

    // ---- Worker loop (triggers/worker_loop.cc) ----

    // Runs until StopRequested is seen, then fires LoopFinished; returns 0.
    int32_t RunWorkerLoop() EXCLUDES(InstanceLock);
    // Clears Enabled, sets StopRequested and returns once the loop has fired
    // LoopFinished; returns at once when no loop was ever started.
    void StopWorkerLoop() EXCLUDES(InstanceLock);
    // One pass at the given UTC time and local offset: expiry, then windows.
    // The loop calls it with CalendarNow(true) and LocalUtcOffsetMinutes().
    void RunPass(CalendarTime now, int32_t utcOffsetMinutes) REQUIRES(InstanceLock);

    // ---- Configuration (config/) ----

    // Replaces document's content with the configuration of both tables.
    void BuildConfiguration(TiXmlDocument* document) REQUIRES(InstanceLock);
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

    Mutex InstanceLock;
    ThreadTrigger LoopFinished{false, false};
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> Enabled{false};
    SoftTriggerTable SoftTriggers GUARDED_BY(InstanceLock);
    TimeTriggerTable TimeTriggers GUARDED_BY(InstanceLock);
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
};

// The process-wide instance; null only before construction and after destruction.
TriggerPlugin* ThePlugin();

// Test seam: replaces the process-wide instance pointer; returns the old one.
// The caller keeps ownership of both objects.
TriggerPlugin* ReplacePluginInstanceForTesting(TriggerPlugin* instance);

}  // namespace brackenfold

#endif
