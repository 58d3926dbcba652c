#include "plugin/trigger_plugin.h"

#include <atomic>

#include "log/send_log.h"

namespace brackenfold {

namespace {

std::atomic<TriggerPlugin*> Instance{nullptr};

// Makes instance the process-wide one, its channel the one of log records.
TriggerPlugin* Install(TriggerPlugin* instance) {
    AttachLogChannel(instance != nullptr ? &instance->Channel : nullptr);
    return Instance.exchange(instance);
}

// Creates the instance when the library is loaded and destroys it when the
// library is unloaded (or the process exits).
struct PluginLifetime {
    PluginLifetime() { Install(new TriggerPlugin); }
    ~PluginLifetime() { delete Install(nullptr); }
};

PluginLifetime TheLifetime;

}  // namespace

TriggerPlugin* ThePlugin() { return Instance.load(std::memory_order_acquire); }

TriggerPlugin* ReplacePluginInstanceForTesting(TriggerPlugin* instance) {
    return Install(instance);
}

}  // namespace brackenfold
