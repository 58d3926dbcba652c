// The module's eight exports. Each forwards to the single instance and
// returns 0; the outcome goes into the second record. No exception leaves an
// export: a failure to allocate inside the module ends the process through
// the fatal path instead of unwinding into the host.
#include <new>

#include "brackenfold/host_interface.h"
#include "config/alarm_input.h"
#include "log/send_log.h"
#include "plugin/trigger_plugin.h"
#include "support/fatal_error.h"

using brackenfold::ModuleId;
using brackenfold::MutexLock;
using brackenfold::ThePlugin;
using brackenfold::TriggerPlugin;

namespace {

// Runs body; memory exhaustion inside the C++ runtime or TinyXML takes the
// module's fatal path (0xC0005) instead of unwinding into the host.
template <typename Body>
void RunGuarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
        brackenfold::RaiseNotEnoughMemory();
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(LoadRequest* request,
                                                    PluginDescriptor* descriptor) noexcept {
    ThePlugin()->Channel.SetCallback(request->HostCallback);
    descriptor->ModuleId = ModuleId;
    descriptor->Field12 = 0;
    descriptor->Field16 = 0;
    descriptor->Field20 = brackenfold::DescriptorConstant;
    descriptor->Field24 = 0;
    descriptor->Field28 = 0;
    descriptor->Field32 = 0;
    descriptor->Field36 = brackenfold::HostRecordConstant;
    descriptor->Field40 = 0;
    descriptor->Flag52 = 1;
    descriptor->Flag53 = 0;
    descriptor->Flag54 = 0;
    descriptor->Flag55 = 1;
    descriptor->Flag56 = 0;
    descriptor->Flag57 = 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t Unload(void*, UnloadReply* reply) noexcept {
    reply->Result = 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t Open(void*, OpenReply* reply) noexcept {
    TriggerPlugin* plugin = ThePlugin();
    RunGuarded([plugin] {
        plugin->AnnounceModule();
        // Log records made under the lock go out after it is released.
        brackenfold::DeferLogRecords deferred;
        MutexLock lock(&plugin->Engine.InstanceLock);
        plugin->Configuration.LoadConfigurationFile(plugin->Engine);
        plugin->Configuration.PublishConfiguration(plugin->Engine);
    });
    plugin->Engine.Enabled.store(true);
    reply->Result = 0;
    reply->Result2 = 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t Close(void*, CloseReply* reply) noexcept {
    TriggerPlugin* plugin = ThePlugin();
    plugin->Engine.StopWorkerLoop();
    // Tables that no Open filled from the file would empty it.
    if (plugin->Configuration.IsLoaded()) {
        RunGuarded([plugin] {
            brackenfold::DeferLogRecords deferred;
            MutexLock lock(&plugin->Engine.InstanceLock);
            plugin->Configuration.SaveConfigurationFile(plugin->Engine);
        });
    }
    reply->Result = 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t Read(void*, ReadReply* reply) noexcept {
    reply->Result = -1;
    return 0;
}

__attribute__((visibility("default"))) int32_t Write(WriteRequest* request,
                                                     WriteReply* reply) noexcept {
    if (request->Refuse != 0) {
        reply->Result = -1;
        return 0;
    }
    if (request->SenderId == ModuleId) return 0;
    if (request->Data != nullptr && request->Length != 0) {
        RunGuarded([request] {
            brackenfold::ApplyAlarmDocument(ThePlugin()->Engine, request->Data, request->Length);
        });
    }
    reply->Result = 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t Seek(void*, SeekReply* reply) noexcept {
    reply->Result = -1;
    return 0;
}

__attribute__((visibility("default"))) int32_t IOCTL(IoctlRequest* request,
                                                     IoctlReply* reply) noexcept {
    switch (request->Command) {
        case BRACKENFOLD_IOCTL_RUN_WORKER_LOOP:
            RunGuarded([reply] { reply->Result = ThePlugin()->Engine.RunWorkerLoop(); });
            break;
        case BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION:
            if (request->Data != nullptr && request->Length != 0) {
                RunGuarded([request] {
                    TriggerPlugin* plugin = ThePlugin();
                    plugin->Configuration.UpdateConfiguration(plugin->Engine, request->Data,
                                                              request->Length);
                });
            }
            reply->Result = 0;
            break;
        default:
            reply->Result = -1;
            break;
    }
    return 0;
}

}  // extern "C"
