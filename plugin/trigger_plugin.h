// TriggerPlugin: the module's single instance.
//
// One instance exists while the library is loaded (created by the library's
// static initialisation, destroyed when it is unloaded); ThePlugin() reaches
// it. It owns one object of each layer and wires them at construction: the
// channel to the host, the sink that turns the engine's switches into
// trigger-event documents on that channel, the trigger engine with its tables
// and InstanceLock, and the configuration lifecycle. The layers below never
// see the instance; logging reaches the host through the channel that the
// instance attaches when it becomes the process-wide one. This is the one
// place where the single instance meets the layers.
//
// Threads: as each member says; the engine's InstanceLock guards the tables
// and the configuration steps.
#ifndef BRACKENFOLD_PLUGIN_TRIGGER_PLUGIN_H
#define BRACKENFOLD_PLUGIN_TRIGGER_PLUGIN_H

#include "brackenfold/host_interface.h"
#include "channel/host_channel.h"
#include "config/configuration_lifecycle.h"
#include "config/trigger_event_document.h"
#include "support/module_constants.h"
#include "triggers/trigger_engine.h"

namespace brackenfold {

static_assert(ModuleId == BRACKENFOLD_MODULE_ID &&
                  MessageKindTriggerEvent == BRACKENFOLD_KIND_TRIGGER_EVENT &&
                  MessageKindLogRecord == BRACKENFOLD_KIND_LOG_RECORD &&
                  MessageKindConfiguration == BRACKENFOLD_KIND_CONFIGURATION,
              "the public header and the module agree");

class TriggerPlugin {
  public:
    TriggerPlugin() = default;
    TriggerPlugin(const TriggerPlugin&) = delete;
    TriggerPlugin& operator=(const TriggerPlugin&) = delete;

    // Sends the module announcement (kind 256). Called without the lock.
    void AnnounceModule();

    // Members in the order of construction: each refers only to those above.
    // Load replaces the callback before any other call.
    HostChannel Channel;
    TriggerEventDocuments Events{&Channel};
    TriggerEngine Engine{&Events};
    ConfigurationLifecycle Configuration{&Channel};
};

// The process-wide instance; null only before construction and after destruction.
TriggerPlugin* ThePlugin();

// Test seam: replaces the process-wide instance pointer, and the channel that
// log records go to with the new instance's (none for null); returns the old
// instance. The caller keeps ownership of both objects.
TriggerPlugin* ReplacePluginInstanceForTesting(TriggerPlugin* instance);

}  // namespace brackenfold

#endif
