#include "port/shared_mutex.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brackenfold {

namespace {

// A writer spins this many times on a counter before it sleeps: a reader's
// hold is a table lookup, far shorter than a sleep and a wake-up.
constexpr int SpinsBeforeSleep = 200;

std::atomic<uint32_t> nextSlot{0};
// The calling thread's slot, taken in turn at its first shared hold.
thread_local uint32_t threadSlot = UINT32_MAX;

size_t SlotOfThisThread() {
    if (threadSlot == UINT32_MAX) {
        threadSlot = nextSlot.fetch_add(1, std::memory_order_relaxed) % SharedMutex::SlotCount;
    }
    return threadSlot;
}

void Pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// The futex calls on the 32-bit word of an atomic: private to the process.
void SleepWhile(std::atomic<uint32_t>* word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void WakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace

void SharedMutex::ReaderLock() {
    Slot& slot = slots_[SlotOfThisThread()];
    for (;;) {
        // Announced before the flag is read, and the writer raises the flag
        // before it reads the counters (both sequentially consistent): either
        // this reader sees the flag or the writer sees this reader.
        slot.Readers.fetch_add(1, std::memory_order_seq_cst);
        if (writing_.load(std::memory_order_seq_cst) == 0) return;
        Leave(slot);
        // Until the writer is done: it holds the writers' mutex throughout.
        pthread_mutex_lock(&writers_);
        pthread_mutex_unlock(&writers_);
    }
}

void SharedMutex::ReaderUnlock() { Leave(slots_[SlotOfThisThread()]); }

void SharedMutex::Leave(Slot& slot) {
    if (slot.Readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writing_.load(std::memory_order_seq_cst) != 0) {
        drained_.fetch_add(1, std::memory_order_seq_cst);
        WakeAll(&drained_);
    }
}

void SharedMutex::Lock() {
    pthread_mutex_lock(&writers_);
    writing_.store(1, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
        for (int spins = 0; slot.Readers.load(std::memory_order_acquire) != 0;) {
            if (++spins < SpinsBeforeSleep) {
                Pause();
                continue;
            }
            // Read before the counter, so that a reader who leaves after
            // this check changes it and the sleep does not begin.
            const uint32_t wakeups = drained_.load(std::memory_order_seq_cst);
            if (slot.Readers.load(std::memory_order_seq_cst) == 0) break;
            SleepWhile(&drained_, wakeups);
        }
    }
}

void SharedMutex::Unlock() {
    writing_.store(0, std::memory_order_seq_cst);
    pthread_mutex_unlock(&writers_);
}

}  // namespace brackenfold
