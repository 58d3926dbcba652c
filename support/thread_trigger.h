// ThreadTrigger: an event flag from a POSIX mutex and condition variable, and
// three small thread utilities.
#ifndef BRACKENFOLD_SUPPORT_THREAD_TRIGGER_H
#define BRACKENFOLD_SUPPORT_THREAD_TRIGGER_H

#include <pthread.h>
#include <stdint.h>

namespace brackenfold {

// Manual-reset (autoReset false): stays signalled once fired until Reset and
// releases every waiter. Auto-reset: one waiter is released per firing and
// consumes it; firings are not counted.
// Thread-safe: any number of threads may Fire, Wait and Reset at once. The
// owner destroys it only after every Wait has returned.
class ThreadTrigger {
  public:
    // Ends the process through RaiseTriggerFailed (0xC0029) when the mutex or
    // the condition variable cannot be initialised.
    ThreadTrigger(bool autoReset, bool initiallySignalled);
    ~ThreadTrigger();
    ThreadTrigger(const ThreadTrigger&) = delete;
    ThreadTrigger& operator=(const ThreadTrigger&) = delete;

    void Fire();
    // Returns once signalled; no time-out. REQUIRES: the caller holds no lock
    // that the firing thread needs before it fires.
    void Wait();
    void Reset();
    // True when signalled now (a snapshot; for tests and diagnostics).
    bool IsSignalled();

  private:
    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    int32_t signalled_;
    bool autoReset_;
};

pthread_t CurrentThreadId();
bool IsCurrentThread(pthread_t id);
// usleep(ms * 1000), 0 <= ms <= 4294967; a signal may end it early.
void SleepMilliseconds(int32_t ms);

}  // namespace brackenfold

#endif
