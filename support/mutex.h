// A plain (not recursive) POSIX mutex with default attributes, annotated for
// clang's thread-safety analysis, and its scoped holder.
#ifndef BRACKENFOLD_SUPPORT_MUTEX_H
#define BRACKENFOLD_SUPPORT_MUTEX_H

#include <pthread.h>

#include "support/thread_annotations.h"

namespace brackenfold {

class CAPABILITY("mutex") Mutex {
public:
    // The result of pthread_mutex_init is not looked at: default attributes
    // on Linux cannot fail.
    Mutex() { pthread_mutex_init(&mutex_, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mutex_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // REQUIRES: the calling thread does not hold the mutex.
    void Lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void Unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// Holds the mutex for the lifetime of the object; released on every way out.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~MutexLock() RELEASE() { mutex_->Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* const mutex_;
};

}  // namespace brackenfold

#endif
