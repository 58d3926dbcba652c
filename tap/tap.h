// The tap: stands in the host's place of the module, forwards every export
// to the real module unchanged and writes what crosses to the trace
// (tap/trace_format.h): each call with its payload, each return with the
// reply record's bytes, each message with the host's reply, and the
// configuration file at Open.
//
// One Tap per load of the tap library (TheTap()). Thread-safe as the module
// is: the exports may be called on the threads on which the host calls the
// module's, and the callback may be entered from several threads at once,
// also while the module holds its instance lock; it takes only the trace's
// locks, for the copy of a record, and never calls into the module.
#ifndef BRACKENFOLD_TAP_TAP_H
#define BRACKENFOLD_TAP_TAP_H

#include <atomic>
#include <string>

#include "brackenfold/host_interface.h"
#include "tap/real_module.h"
#include "tap/trace_writer.h"

namespace brackenfold_tap {

// Where the trace goes: BRACKENFOLD_TAP_TRACE when set and not empty,
// otherwise Brackenfold.trace in the working directory.
std::string TracePath();

class Tap {
  public:
    Tap() = default;
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // The first Load starts the trace and loads the real module; a module
    // that cannot be loaded is reported on standard error in one line, and
    // then Load, and every later export, writes nothing into the host's
    // records and returns 0. Each later Load tries the module again.
    int32_t Load(LoadRequest* request, PluginDescriptor* descriptor);
    int32_t Unload(void* ignored, UnloadReply* reply);
    int32_t Open(void* ignored, OpenReply* reply);
    int32_t Close(void* ignored, CloseReply* reply);
    int32_t Read(void* ignored, ReadReply* reply);
    int32_t Write(WriteRequest* request, WriteReply* reply);
    int32_t Seek(void* ignored, SeekReply* reply);
    int32_t Ioctl(IoctlRequest* request, IoctlReply* reply);

    // What the module gets as its HostCallback: forwards to the host's and
    // records the message when the host's has returned.
    static int32_t Callback(HostMessage* message, HostReply* reply);

  private:
    void RecordCall(const char* name, const TraceTime& time);
    template <typename Reply>
    void RecordReturn(const char* name, int32_t result, const Reply* reply);
    void RecordConfigurationFile();

    RealModule module_;
    TraceWriter trace_;
    std::atomic<HostCallbackFn> hostCallback_{nullptr};
};

Tap* TheTap();

}  // namespace brackenfold_tap

#endif
