// When the configuration is loaded, saved and reported: the configuration
// file at Open, updates through IOCTL command 2, the save at Close.
//
// Threads: the operations marked REQUIRES run with the engine's InstanceLock
// held exclusively by the caller; UpdateConfiguration takes it itself. The
// store is used only under that lock. Log records made under the lock reach
// the host after it is released (the callers hold them back).
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_LIFECYCLE_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_LIFECYCLE_H

#include <stdint.h>

#include <atomic>

#include "channel/host_channel.h"
#include "config/configuration_store.h"
#include "triggers/trigger_engine.h"

namespace brackenfold {

class ConfigurationLifecycle {
  public:
    // channel (for the report) must outlive the object; the file is
    // ConfigurationFileName in the working directory.
    explicit ConfigurationLifecycle(const HostChannel* channel);
    ConfigurationLifecycle(const ConfigurationLifecycle&) = delete;
    ConfigurationLifecycle& operator=(const ConfigurationLifecycle&) = delete;

    // Loads and applies the configuration file through the store, which logs
    // what the operator must know and decides whether saves may replace it.
    // Marks the configuration loaded.
    void LoadConfigurationFile(TriggerEngine& engine) REQUIRES(engine.InstanceLock);
    // Builds the configuration, saves it to the file and sends the report.
    void PublishConfiguration(TriggerEngine& engine) REQUIRES(engine.InstanceLock);
    // Builds the configuration and saves it; sends nothing but log records.
    void SaveConfigurationFile(TriggerEngine& engine) REQUIRES(engine.InstanceLock);
    // Parses an update (exactly length bytes, a NUL ends it early), applies
    // it and publishes it when accepted; logs "update config parse error
    // <description>" when it does not parse. Ignored before the first
    // LoadConfigurationFile.
    void UpdateConfiguration(TriggerEngine& engine, const char* text, uint32_t length)
        EXCLUDES(engine.InstanceLock);

    // Set once an Open has loaded the configuration file: before, the tables
    // never held the file, and saving them would empty it.
    bool IsLoaded() const { return loaded_.load(); }

  private:
    // Saves file unless the next Open could not load it, which is logged.
    void SaveIfLoadable(TriggerEngine& engine, const std::string& file)
        REQUIRES(engine.InstanceLock);

    const HostChannel* const channel_;
    ConfigurationStore store_;
    std::atomic<bool> loaded_{false};
};

}  // namespace brackenfold

#endif
