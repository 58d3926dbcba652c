// A clock that the stand-in host owns (--virtual-clock, --replay). The host
// program defines the C library's clock and sleep entry points that the
// module calls (host/clock_entry_points.cc); while the virtual clock runs
// they read and wait on this clock, otherwise they forward to the C library.
//
// Time moves only when every participant is asleep: a participant is a thread
// of the host that takes part in the run (the command thread, the thread on
// which the worker loop runs, each replay thread). When the last one goes to
// sleep, the clock jumps to the earliest deadline among the sleepers and
// wakes those that are due. A busy participant (running a command, blocked
// reading standard input) holds time still, so a run is the same however
// fast the machine is. Threads that are not participants (none of the
// module's own, today) sleep until the clock reaches their deadline.
//
// Timed waits on condition variables (pthread_cond_timedwait and what
// std::condition_variable::wait_for becomes) are not made virtual: while the
// clock runs, nothing in the host or the module waits with a time limit, and
// the host's own sleep (StopSignal::SleepFor) sleeps on this clock.
//
// Thread-safe: every member may be called from any thread.
#ifndef BRACKENFOLD_HOST_VIRTUAL_CLOCK_H
#define BRACKENFOLD_HOST_VIRTUAL_CLOCK_H

#include <stdint.h>

#include <functional>

namespace brackenfold_host {

class VirtualClock {
  public:
    // The one clock of the process, read by the C library entry points.
    static VirtualClock& Instance();

    // Starts the virtual clock: CLOCK_REALTIME reads startRealNs, and
    // CLOCK_MONOTONIC startMonotonicNs, and both move together from then on.
    // Called once, before the module is loaded.
    void Start(int64_t startRealNs, int64_t startMonotonicNs);
    bool Running() const;

    int64_t RealNanoseconds() const;
    int64_t MonotonicNanoseconds() const;

    // Marks the calling thread a participant for the object's lifetime
    // (nested objects on one thread count once). Create it on the new thread
    // before the thread that starts it goes on, or time may pass before the
    // new thread takes part.
    class Participant {
      public:
        Participant();
        ~Participant();
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;
    };

    // Sleeps the calling thread until CLOCK_MONOTONIC reaches deadlineNs
    // (INT64_MAX: no deadline) and ready(), when given, holds; ready is
    // evaluated under the clock's lock, and the thread counts as busy again
    // from the moment it is released, so time cannot pass between the
    // release and the thread's next step. Returns false when Interrupt ended
    // the sleep early.
    bool SleepUntil(int64_t deadlineNs, const std::function<bool()>& ready = nullptr);
    // Runs change under the clock's lock and re-evaluates the sleepers'
    // ready conditions.
    void Update(const std::function<void()>& change);
    // Marks the calling participant asleep without a deadline while it runs
    // work that waits on another participant (Close, which waits for the
    // worker loop to end). Does nothing on a thread that is no participant.
    class Idle {
      public:
        Idle();
        ~Idle();
        Idle(const Idle&) = delete;
        Idle& operator=(const Idle&) = delete;
    };

    // A stop request: ends every sleep early, now and from then on.
    void Interrupt();
};

}  // namespace brackenfold_host

#endif
