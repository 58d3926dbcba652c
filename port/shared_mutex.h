// A writer-preferring reader-writer lock (POSIX rwlock, not recursive),
// annotated for clang's thread-safety analysis, and its scoped holders.
//
// Writer preference: once a writer waits, new readers queue behind it, so a
// steady stream of shared holders cannot starve an exclusive one.
#ifndef BRACKENFOLD_PORT_SHARED_MUTEX_H
#define BRACKENFOLD_PORT_SHARED_MUTEX_H

#include <pthread.h>

#include "port/thread_annotations.h"

namespace brackenfold {

class CAPABILITY("mutex") SharedMutex {
  public:
    // The results of the init calls are not looked at: with these attributes
    // they cannot fail on Linux.
    SharedMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~SharedMutex() { pthread_rwlock_destroy(&lock_); }
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    // REQUIRES: the calling thread holds the lock in neither mode.
    void Lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
    void Unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
    // REQUIRES: the calling thread holds the lock in neither mode.
    void ReaderLock() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
    void ReaderUnlock() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

    // Tells the analysis that the caller holds the lock exclusively, where it
    // cannot follow the lock itself (a callback run by a function that
    // REQUIRES the lock). Checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    pthread_rwlock_t lock_;
};

// Holds the lock exclusively for the lifetime of the object.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(SharedMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~MutexLock() RELEASE() { mutex_->Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    SharedMutex* const mutex_;
};

// Holds the lock shared for the lifetime of the object.
class SCOPED_CAPABILITY ReaderMutexLock {
  public:
    explicit ReaderMutexLock(SharedMutex* mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_->ReaderLock();
    }
    ~ReaderMutexLock() RELEASE() { mutex_->ReaderUnlock(); }
    ReaderMutexLock(const ReaderMutexLock&) = delete;
    ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

  private:
    SharedMutex* const mutex_;
};

}  // namespace brackenfold

#endif
