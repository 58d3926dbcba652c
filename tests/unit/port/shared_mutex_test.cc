// The reader-writer lock: a writer excludes every reader and every other
// writer, readers share, a reader that comes while a writer holds or waits
// waits until it is done, and a stream of readers does not starve a writer,
// also with more reader threads than the lock has slots.
#include "port/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/unit/thread_state.h"

namespace brackenfold {
namespace {

// Waits, with a generous bound, until thread tid sleeps in the kernel.
bool AwaitAsleep(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (brackenfold_tests::ThreadState(tid) != 'S') {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Readers and writers on many threads keep a shared record of who is inside:
// a writer must find it empty and alone, a reader no writer.
TEST(SharedMutexTest, WritersExcludeEveryoneAndReadersShare) {
    for (size_t readers : {size_t{4}, SharedMutex::SlotCount + 6}) {
        SCOPED_TRACE(readers);
        SharedMutex mutex;
        std::atomic<int> readersInside{0}, writersInside{0}, mostReadersInside{0};
        std::atomic<int> violations{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (size_t r = 0; r < readers; ++r) {
            threads.emplace_back([&] {
                while (!stop.load()) {
                    ReaderMutexLock shared(&mutex);
                    const int inside = readersInside.fetch_add(1) + 1;
                    int most = mostReadersInside.load();
                    while (inside > most && !mostReadersInside.compare_exchange_weak(most, inside)) {
                    }
                    if (writersInside.load() != 0) violations.fetch_add(1);
                    readersInside.fetch_sub(1);
                }
            });
        }
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&] {
                for (int round = 0; round < 2000; ++round) {
                    MutexLock exclusive(&mutex);
                    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) {
                        violations.fetch_add(1);
                    }
                    writersInside.fetch_sub(1);
                }
            });
        }
        // A stream of readers that never pauses: the writers finish all the same.
        for (std::thread& writer : writers) writer.join();
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(violations.load(), 0);
        EXPECT_GT(mostReadersInside.load(), 1) << "readers never shared the lock";
    }
}

// A reader that comes while a writer holds the lock sleeps until it unlocks,
// and one that comes while a writer waits for a reader queues behind it.
TEST(SharedMutexTest, ReadersWaitForAHoldingOrWaitingWriter) {
    SharedMutex mutex;
    std::atomic<int> order{0};
    std::atomic<int> readerEntered{0}, writerEntered{0};

    mutex.ReaderLock();  // the first reader, inside
    std::atomic<pid_t> writerTid{0}, readerTid{0};
    std::thread writer([&] {
        writerTid.store(brackenfold_tests::CurrentTid());
        MutexLock exclusive(&mutex);
        writerEntered.store(++order);
    });
    while (writerTid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(AwaitAsleep(writerTid.load())) << "the writer waits for the first reader";
    std::thread reader([&] {
        readerTid.store(brackenfold_tests::CurrentTid());
        ReaderMutexLock shared(&mutex);
        readerEntered.store(++order);
    });
    while (readerTid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(AwaitAsleep(readerTid.load())) << "the second reader queues behind the writer";
    EXPECT_EQ(writerEntered.load(), 0);
    EXPECT_EQ(readerEntered.load(), 0);
    mutex.ReaderUnlock();
    writer.join();
    reader.join();
    EXPECT_EQ(writerEntered.load(), 1) << "the writer came first";
    EXPECT_EQ(readerEntered.load(), 2);
}

}  // namespace
}  // namespace brackenfold
