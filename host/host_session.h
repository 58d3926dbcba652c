// Plays the host around one loaded module: the calling order of Load, Open,
// the worker loop on a thread of its own, Write and IOCTL traffic, Close on
// another thread than the loop's, Unload and unloading the library.
#ifndef BRACKENFOLD_HOST_HOST_SESSION_H
#define BRACKENFOLD_HOST_HOST_SESSION_H

#include <stdint.h>

#include <memory>
#include <string>
#include <thread>

#include "host/module_loader.h"

namespace brackenfold_host {

// The SenderId of the host's own Write requests: anything but the module's id.
constexpr int32_t HostSenderId = 1;

// Not thread-safe: every member is called from one thread (the command
// thread), which is never the loop thread. The module's messages go to
// MessageRecorder::Callback, on whatever thread the module sends them.
class HostSession {
  public:
    // Takes the module; nothing is called yet.
    explicit HostSession(std::unique_ptr<LoadedModule> module);
    // Shuts down if Shutdown was not called.
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Load, Open, then IOCTL command 1 on the loop thread. False, with the
    // module closed again and *error set, when that thread cannot be started.
    bool Start(std::string* error);
    // The exports, one call each. Close also joins the loop thread, which
    // has ended by the time Close returns.
    void Load();
    void Open();
    void Close();
    // Write with the payload; returns the WriteReply's Result.
    int32_t Write(const std::string& payload);
    // IOCTL command 2 with the payload; returns the IoctlReply's Result.
    int32_t Update(const std::string& payload);
    // Close when the module is open, join the loop, Unload, unload the library.
    void Shutdown();
    // How many calls of the exports this session has made so far.
    uint64_t ExportCalls() const { return exportCalls_; }

  private:
    std::unique_ptr<LoadedModule> module_;
    std::thread loop_;
    bool open_ = false;
    uint64_t exportCalls_ = 0;
};

}  // namespace brackenfold_host

#endif
