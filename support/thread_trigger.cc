#include "support/thread_trigger.h"

#include <unistd.h>

#include "support/fatal_error.h"

namespace brackenfold {

ThreadTrigger::ThreadTrigger(bool autoReset, bool initiallySignalled)
    : signalled_(initiallySignalled ? 1 : 0), autoReset_(autoReset) {
    if (pthread_mutex_init(&mutex_, nullptr) != 0) RaiseTriggerFailed();
    if (pthread_cond_init(&condition_, nullptr) != 0) RaiseTriggerFailed();
}

ThreadTrigger::~ThreadTrigger() {
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

void ThreadTrigger::Fire() {
    pthread_mutex_lock(&mutex_);
    signalled_ = 1;
    // Woken while the mutex is held, so no waiter can miss the change.
    if (autoReset_) {
        pthread_cond_signal(&condition_);
    } else {
        pthread_cond_broadcast(&condition_);
    }
    pthread_mutex_unlock(&mutex_);
}

void ThreadTrigger::Wait() {
    pthread_mutex_lock(&mutex_);
    // The loop absorbs spurious wake-ups and firings another waiter consumed.
    while (signalled_ == 0) pthread_cond_wait(&condition_, &mutex_);
    if (autoReset_) signalled_ = 0;
    pthread_mutex_unlock(&mutex_);
}

void ThreadTrigger::Reset() {
    pthread_mutex_lock(&mutex_);
    signalled_ = 0;
    pthread_mutex_unlock(&mutex_);
}

bool ThreadTrigger::IsSignalled() {
    pthread_mutex_lock(&mutex_);
    bool signalled = signalled_ != 0;
    pthread_mutex_unlock(&mutex_);
    return signalled;
}

pthread_t CurrentThreadId() { return pthread_self(); }

bool IsCurrentThread(pthread_t id) { return pthread_equal(pthread_self(), id) != 0; }

void SleepMilliseconds(int32_t ms) {
    // The product wraps in 32 bits; callers keep ms within 0..4294967.
    uint32_t microseconds = static_cast<uint32_t>(ms) * 1000u;
    usleep(microseconds);
}

}  // namespace brackenfold
