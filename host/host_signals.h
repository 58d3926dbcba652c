// Turns SIGINT and SIGTERM, or a failure that the host itself finds, into a
// stop request that the command loop can poll, wait on with a time limit, or
// watch through a file descriptor.
#ifndef BRACKENFOLD_HOST_HOST_SIGNALS_H
#define BRACKENFOLD_HOST_HOST_SIGNALS_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace brackenfold_host {

// One per process. Start blocks the two signals in the calling thread, so it
// must run before any other thread is created (threads inherit the mask); a
// thread of its own then takes them with sigwait, so no code runs in signal
// context. A second signal while a stop is already under way ends the
// process at once with status 130. All members but Start are thread-safe.
class StopSignal {
  public:
    StopSignal() = default;
    // Ends the waiting thread.
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool Start(std::string* error);
    bool Requested() const { return requested_.load(); }
    // Requests a stop for a reason of the host's own (no signal).
    void RequestStop() { Request(0); }
    // The signal that requested the stop (SIGINT or SIGTERM); 0 when none did.
    int SignalNumber() const { return signal_.load(); }
    // Readable once a stop has been requested; owned by this object.
    int WakeDescriptor() const { return pipe_[0]; }
    // Sleeps for duration or until a stop is requested; false in that case.
    bool SleepFor(std::chrono::milliseconds duration);

  private:
    void WaitForSignals();
    void Request(int signalNumber);

    std::atomic<bool> requested_{false};
    std::atomic<int> signal_{0};
    std::atomic<bool> finishing_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int pipe_[2] = {-1, -1};
    std::thread waiter_;
};

}  // namespace brackenfold_host

#endif
