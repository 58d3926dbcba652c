// Turns SIGINT and SIGTERM, or a failure that the host itself finds, into a
// stop request that the command loop can poll, wait on with a time limit, or
// watch through a file descriptor.
#ifndef BRACKENFOLD_HOST_HOST_SIGNALS_H
#define BRACKENFOLD_HOST_HOST_SIGNALS_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace brackenfold_host {

// One per process. Start takes over those of SIGINT and SIGTERM that the
// process did not inherit as ignored; an ignored one stays ignored (a job
// started with & or nohup is not meant to hear it). It blocks them in the
// calling thread, so it must run before any other thread is created (threads
// inherit the mask); a thread of its own then takes them with sigwait, so no
// code runs in signal context. A second signal while a stop is already under
// way ends the process at once by that signal (DieBySignal). All members but
// Start are thread-safe.
class StopSignal {
  public:
    StopSignal() = default;
    // Ends the waiting thread. The signals stay blocked: a caller that stops
    // for a signal dies by it through DieBySignal.
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool Start(std::string* error);
    bool Requested() const { return requested_.load(); }
    // Requests a stop for a reason of the host's own (no signal). A stop
    // request also interrupts the virtual clock's sleeps.
    void RequestStop() { Request(0); }
    // The signal that requested the stop (SIGINT or SIGTERM); 0 when none did.
    int SignalNumber() const { return signal_.load(); }
    // Readable once a stop has been requested; owned by this object.
    int WakeDescriptor() const { return pipe_[0]; }
    // Sleeps for duration or until a stop is requested; false in that case.
    // On the virtual clock while it runs, otherwise on the real one.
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
    sigset_t taken_;      // the signals that Start took over; set by Start
    int wakeSignal_ = 0;  // one of them, sent to the waiter to end it; 0: no waiter
    std::thread waiter_;
};

// Ends the process by signalNumber as if it had never been caught: restores
// its default action, unblocks it in the calling thread and raises it, so a
// calling shell sees the death by that signal (128 + number in $?). Should
// the process survive (a default action that does not end it), it exits
// with 128 + signalNumber. Safe to call from any thread.
[[noreturn]] void DieBySignal(int signalNumber);

}  // namespace brackenfold_host

#endif
