// A writer-preferring reader-writer lock (not recursive) whose readers touch
// no cache line that the readers on other threads touch, annotated for
// clang's thread-safety analysis, and its scoped holders.
//
// Readers announce themselves in one of SlotCount counters, each on a cache
// line of its own; a thread always takes the same one (threads take them in
// turn as they first read, so up to SlotCount threads have one each). A
// writer takes the writers' mutex, raises a flag that turns new readers away,
// and waits until every counter is zero; readers that were turned away wait
// for the writers' mutex and try again. So a shared hold costs one atomic
// add and one subtract on the thread's own line, and a steady stream of
// readers cannot starve a writer: once one waits, it waits only for the
// readers already inside. The exclusive hold is for rare holders (the worker
// pass, an update, Open and Close); taking it reads every counter's line.
#ifndef BRACKENFOLD_PORT_SHARED_MUTEX_H
#define BRACKENFOLD_PORT_SHARED_MUTEX_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "port/thread_annotations.h"

namespace brackenfold {

class CAPABILITY("mutex") SharedMutex {
  public:
    // The result of the init call is not looked at: with the default
    // attributes it cannot fail on Linux.
    SharedMutex() { pthread_mutex_init(&writers_, nullptr); }
    ~SharedMutex() { pthread_mutex_destroy(&writers_); }
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    // REQUIRES: the calling thread holds the lock in neither mode.
    void Lock() ACQUIRE();
    void Unlock() RELEASE();
    // REQUIRES: the calling thread holds the lock in neither mode.
    void ReaderLock() ACQUIRE_SHARED();
    void ReaderUnlock() RELEASE_SHARED();

    // Tells the analysis that the caller holds the lock exclusively, where it
    // cannot follow the lock itself (a callback run by a function that
    // REQUIRES the lock). Checks nothing at run time.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

    static constexpr size_t SlotCount = 64;

  private:
    // Two lines: the CPU fetches lines in adjacent pairs.
    static constexpr size_t LineBytes = 128;
    struct alignas(LineBytes) Slot {
        std::atomic<uint32_t> Readers{0};
    };

    // Leaves the slot; the last reader out of a slot while a writer waits
    // wakes it.
    void Leave(Slot& slot);

    Slot slots_[SlotCount];
    // Non-zero while a writer holds the lock or waits for the readers.
    alignas(LineBytes) std::atomic<uint32_t> writing_{0};
    // Counts the wake-ups of a waiting writer; it sleeps on this word.
    std::atomic<uint32_t> drained_{0};
    // Held by the writer from before it raises the flag until it lowers it.
    pthread_mutex_t writers_;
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
