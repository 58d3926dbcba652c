#include "host/host_session.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "host/message_recorder.h"
#include "host/virtual_clock.h"

namespace brackenfold_host {

namespace {

// A zeroed record: the host-owned bytes carry nothing that the module may read.
template <typename Record>
Record HostRecord() {
    Record record;
    memset(&record, 0, sizeof record);
    return record;
}

}  // namespace

HostSession::HostSession(std::unique_ptr<LoadedModule> module) : module_(std::move(module)) {}

HostSession::~HostSession() { Shutdown(); }

bool HostSession::Start(std::string* error) {
    Load();
    Open();
    LoadedModule* module = module_.get();
    // The loop thread takes part in the virtual clock from before the call;
    // Start returns only once it does, so no time passes before the loop runs.
    std::mutex mutex;
    std::condition_variable changed;
    bool joined = false;
    try {
        loop_ = std::thread([module, &mutex, &changed, &joined] {
            VirtualClock::Participant participant;
            {
                // Notified under the lock: Start's locals end as soon as it sees joined.
                std::lock_guard<std::mutex> lock(mutex);
                joined = true;
                changed.notify_all();
            }
            IoctlRequest request = HostRecord<IoctlRequest>();
            request.Command = BRACKENFOLD_IOCTL_RUN_WORKER_LOOP;
            IoctlReply reply = HostRecord<IoctlReply>();
            module->IOCTL(&request, &reply);
        });
    } catch (const std::system_error& failure) {
        *error = std::string("cannot start the thread of the worker loop: ") +
                 strerror(failure.code().value());
        // The module is open: its Close saves the configuration as at any end.
        Close();
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&joined] { return joined; });
    return true;
}

void HostSession::Load() {
    LoadRequest request = HostRecord<LoadRequest>();
    request.HostCallback = &MessageRecorder::Callback;
    PluginDescriptor descriptor = HostRecord<PluginDescriptor>();
    ++exportCalls_;
    module_->Load(&request, &descriptor);
}

void HostSession::Open() {
    OpenReply reply = HostRecord<OpenReply>();
    ++exportCalls_;
    module_->Open(nullptr, &reply);
    open_ = true;
}

void HostSession::Close() {
    CloseReply reply = HostRecord<CloseReply>();
    ++exportCalls_;
    // Close waits for the worker loop to end, which takes the loop's time.
    VirtualClock::Idle idle;
    module_->Close(nullptr, &reply);
    open_ = false;
    if (loop_.joinable()) loop_.join();
}

int32_t HostSession::Write(const std::string& payload) {
    WriteRequest request = HostRecord<WriteRequest>();
    request.Refuse = 0;
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    request.SenderId = HostSenderId;
    WriteReply reply = HostRecord<WriteReply>();
    ++exportCalls_;
    module_->Write(&request, &reply);
    return reply.Result;
}

int32_t HostSession::Update(const std::string& payload) {
    IoctlRequest request = HostRecord<IoctlRequest>();
    request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    IoctlReply reply = HostRecord<IoctlReply>();
    ++exportCalls_;
    module_->IOCTL(&request, &reply);
    return reply.Result;
}

void HostSession::Shutdown() {
    if (module_ == nullptr) return;
    // A loop that is still running means the module is open; Close ends it.
    if (open_ || loop_.joinable()) Close();
    UnloadReply reply = HostRecord<UnloadReply>();
    module_->Unload(nullptr, &reply);
    module_.reset();
}

}  // namespace brackenfold_host
