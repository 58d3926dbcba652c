#include "support/thread_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "thread_state.h"

namespace brackenfold {
namespace {

using brackenfold_tests::CurrentTid;
using brackenfold_tests::ThreadState;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Only guards against a hang: a working trigger never comes near it.
constexpr auto Generous = std::chrono::seconds(60);

// Starts `count` threads that each Wait once on trigger and then count
// themselves. On destruction it fires until every waiter is through, so a
// failing test ends instead of hanging.
class Waiters {
  public:
    Waiters(ThreadTrigger* trigger, int count)
        : trigger_(trigger), count_(count), tids_(new std::atomic<pid_t>[count]()) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                tids_[i].store(CurrentTid());
                trigger_->Wait();
                ++released_;
            });
        }
    }
    ~Waiters() {
        while (released_.load() < count_) {
            trigger_->Fire();
            std::this_thread::sleep_for(milliseconds(1));
        }
        for (std::thread& t : threads_) t.join();
    }
    int Released() const { return released_.load(); }
    // Polls until at least n waiters are through; false after Generous.
    bool AwaitReleased(int n) const {
        auto deadline = steady_clock::now() + Generous;
        while (released_.load() < n) {
            if (steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return true;
    }
    // Polls until every waiter sleeps in the kernel or has ended, so that one
    // that Wait wrongly let through has been counted; false after Generous.
    bool AwaitSettled() const {
        auto deadline = steady_clock::now() + Generous;
        for (;;) {
            bool settled = true;
            for (int i = 0; i < count_ && settled; ++i) {
                const pid_t tid = tids_[i].load();
                const char state = tid == 0 ? 'R' : ThreadState(tid);
                settled = state == 'S' || state == 0;
            }
            if (settled) return true;
            if (steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }

  private:
    ThreadTrigger* const trigger_;
    const int count_;
    std::unique_ptr<std::atomic<pid_t>[]> tids_;  // each waiter's, once it runs
    std::vector<std::thread> threads_;
    std::atomic<int> released_{0};
};

TEST(ThreadTriggerTest, ManualResetConstructedSignalledLetsEveryWaitThrough) {
    ThreadTrigger trigger(false, true);
    EXPECT_TRUE(trigger.IsSignalled());
    for (int i = 0; i < 3; ++i) trigger.Wait();
    Waiters waiters(&trigger, 4);
    EXPECT_TRUE(waiters.AwaitReleased(4));
    EXPECT_TRUE(trigger.IsSignalled());
}

TEST(ThreadTriggerTest, ManualResetFiringReleasesEveryWaiterUntilReset) {
    ThreadTrigger trigger(false, false);
    EXPECT_FALSE(trigger.IsSignalled());
    Waiters waiters(&trigger, 5);
    ASSERT_TRUE(waiters.AwaitSettled());
    EXPECT_EQ(waiters.Released(), 0) << "Wait returned on a trigger that was never fired";
    trigger.Fire();
    EXPECT_TRUE(waiters.AwaitReleased(5)) << waiters.Released() << " of 5 released";
    trigger.Wait();  // still signalled: returns at once
    EXPECT_TRUE(trigger.IsSignalled());

    trigger.Reset();
    EXPECT_FALSE(trigger.IsSignalled());
    Waiters later(&trigger, 1);
    ASSERT_TRUE(later.AwaitSettled());
    EXPECT_EQ(later.Released(), 0) << "Wait returned after Reset";
    trigger.Fire();
    EXPECT_TRUE(later.AwaitReleased(1));
}

TEST(ThreadTriggerTest, AutoResetReleasesOneWaiterPerFiring) {
    ThreadTrigger trigger(true, false);
    Waiters waiters(&trigger, 2);
    trigger.Fire();
    ASSERT_TRUE(waiters.AwaitReleased(1));
    ASSERT_TRUE(waiters.AwaitSettled());
    EXPECT_EQ(waiters.Released(), 1);
    EXPECT_FALSE(trigger.IsSignalled()) << "the released waiter must consume the firing";
    trigger.Fire();
    EXPECT_TRUE(waiters.AwaitReleased(2));
    EXPECT_FALSE(trigger.IsSignalled());
}

TEST(ThreadTriggerTest, AutoResetFiringsAreNotCounted) {
    ThreadTrigger trigger(true, false);
    trigger.Fire();
    trigger.Fire();
    EXPECT_TRUE(trigger.IsSignalled());
    trigger.Wait();
    EXPECT_FALSE(trigger.IsSignalled());
    Waiters waiters(&trigger, 1);
    ASSERT_TRUE(waiters.AwaitSettled());
    EXPECT_EQ(waiters.Released(), 0) << "a second firing was remembered";
    trigger.Fire();
    EXPECT_TRUE(waiters.AwaitReleased(1));
}

TEST(ThreadTriggerTest, AutoResetConstructedSignalledLetsOneWaitThrough) {
    ThreadTrigger trigger(true, true);
    trigger.Wait();
    EXPECT_FALSE(trigger.IsSignalled());
}

// Two threads hand a token back and forth through two auto-reset triggers:
// every firing must wake the one thread that waits for it.
TEST(ThreadTriggerTest, AutoResetPingPong) {
    constexpr int Rounds = 2000;
    ThreadTrigger ping(true, false);
    ThreadTrigger pong(true, false);
    int token = 0;  // handed over by the triggers, never touched by both at once
    std::thread partner([&] {
        for (int i = 0; i < Rounds; ++i) {
            ping.Wait();
            ++token;
            pong.Fire();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        ping.Fire();
        pong.Wait();
        ++token;
    }
    partner.join();
    EXPECT_EQ(token, 2 * Rounds);
}

TEST(ThreadTriggerTest, CurrentThreadIdentity) {
    pthread_t mainId = CurrentThreadId();
    EXPECT_TRUE(IsCurrentThread(mainId));
    pthread_t otherId{};
    bool otherSeesItself = false;
    bool otherSeesMain = true;
    std::thread other([&] {
        otherId = CurrentThreadId();
        otherSeesItself = IsCurrentThread(otherId);
        otherSeesMain = IsCurrentThread(mainId);
    });
    other.join();
    EXPECT_TRUE(otherSeesItself);
    EXPECT_FALSE(otherSeesMain);
    EXPECT_FALSE(IsCurrentThread(otherId));
}

TEST(ThreadTriggerTest, SleepMilliseconds) {
    SleepMilliseconds(0);  // returns (a hang would meet the test's time-out)

    const auto start = steady_clock::now();
    SleepMilliseconds(250);
    EXPECT_GE(steady_clock::now() - start, milliseconds(240));
}

}  // namespace
}  // namespace brackenfold
