#include "plugin/trigger_plugin.h"

#include <atomic>

namespace brackenfold {

namespace {

std::atomic<TriggerPlugin*> Instance{nullptr};

// Creates the instance when the library is loaded and destroys it when the
// library is unloaded (or the process exits).
struct PluginLifetime {
    PluginLifetime() { Instance.store(new TriggerPlugin); }
    ~PluginLifetime() {
        TriggerPlugin* instance = Instance.exchange(nullptr);
        delete instance;
    }
};

PluginLifetime TheLifetime;

}  // namespace

TriggerPlugin::TriggerPlugin() = default;

TriggerPlugin::~TriggerPlugin() {
    // Nothing else can reach an instance that is being destroyed.
    InstanceLock.AssertHeld();
    ClearTriggers();
}

TriggerPlugin* ThePlugin() { return Instance.load(std::memory_order_acquire); }

TriggerPlugin* ReplacePluginInstanceForTesting(TriggerPlugin* instance) {
    return Instance.exchange(instance);
}

}  // namespace brackenfold
