#include "host/virtual_clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brackenfold_host {
namespace {

constexpr int64_t Ms = 1000000;
constexpr int64_t StartReal = 1800000000 * 1000000000LL;
constexpr int64_t StartMonotonic = 5000 * Ms;

// A participant thread, registered before its constructor returns, so that
// no time passes before it runs.
class ParticipantThread {
  public:
    explicit ParticipantThread(std::function<void()> body) {
        thread_ = std::thread([this, body] {
            VirtualClock::Participant participant;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                joined_ = true;
                changed_.notify_all();
            }
            body();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return joined_; });
    }
    // Joins while the caller counts as idle: the thread may need time to pass.
    void Join() {
        VirtualClock::Idle idle;
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool joined_ = false;
    std::thread thread_;
};

// Every test starts the one clock again at the same moment; the interrupt,
// which lasts, comes last.
class VirtualClockTest : public ::testing::Test {
  protected:
    void SetUp() override { clock_.Start(StartReal, StartMonotonic); }
    VirtualClock& clock_ = VirtualClock::Instance();
};

TEST_F(VirtualClockTest, SleepersWakeAtTheirDeadlinesInTheOrderOfTime) {
    VirtualClock::Participant self;
    std::mutex mutex;
    std::vector<std::string> log;
    auto note = [&](const std::string& who) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(who + " " + std::to_string((clock_.MonotonicNanoseconds() - StartMonotonic) / Ms));
    };
    ParticipantThread other([&] {
        EXPECT_TRUE(clock_.SleepUntil(StartMonotonic + 100 * Ms));
        note("other");
        EXPECT_TRUE(clock_.SleepUntil(StartMonotonic + 300 * Ms));
        note("other");
    });
    EXPECT_TRUE(clock_.SleepUntil(StartMonotonic + 200 * Ms));
    note("self");
    other.Join();
    EXPECT_EQ(log, (std::vector<std::string>{"other 100", "self 200", "other 300"}));
    // Both clocks moved together.
    EXPECT_EQ(clock_.RealNanoseconds() - StartReal, clock_.MonotonicNanoseconds() - StartMonotonic);
}

TEST_F(VirtualClockTest, ABusyParticipantHoldsTimeStill) {
    VirtualClock::Participant self;
    int stepsDone = 0;
    int stepsSeenByOther = -1;
    ParticipantThread other([&] {
        clock_.SleepUntil(StartMonotonic + 10 * Ms);
        clock_.Update([&] { stepsSeenByOther = stepsDone; });
    });
    // However long these take, the other thread cannot wake before this one sleeps.
    for (int i = 0; i < 1000; ++i) {
        clock_.Update([&] { ++stepsDone; });
        std::this_thread::yield();
    }
    EXPECT_EQ(clock_.MonotonicNanoseconds(), StartMonotonic);
    clock_.SleepUntil(StartMonotonic + 20 * Ms);
    other.Join();
    EXPECT_EQ(stepsSeenByOther, 1000);
}

TEST_F(VirtualClockTest, ReadyConditionsOrderSleepersThatAreDue) {
    VirtualClock::Participant self;
    size_t turn = 0;
    std::vector<int> order;
    std::vector<std::unique_ptr<ParticipantThread>> threads;
    // Created in reverse: each waits for its turn, all due at the same time.
    for (int i = 2; i >= 0; --i) {
        threads.emplace_back(new ParticipantThread([&, i] {
            const std::function<bool()> mine = [&turn, i] { return turn == static_cast<size_t>(i); };
            clock_.SleepUntil(StartMonotonic + 50 * Ms, mine);
            clock_.Update([&] {
                order.push_back(i);
                ++turn;
            });
        }));
    }
    // No deadline: only the condition ends this sleep.
    clock_.SleepUntil(INT64_MAX, [&turn] { return turn == 3; });
    for (auto& thread : threads) thread->Join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(clock_.MonotonicNanoseconds(), StartMonotonic + 50 * Ms);
}

TEST_F(VirtualClockTest, ZInterruptEndsEverySleepNowAndLater) {
    VirtualClock::Participant self;
    bool ended = false;
    ParticipantThread other([&] {
        EXPECT_FALSE(clock_.SleepUntil(INT64_MAX));
        clock_.Update([&] { ended = true; });
    });
    // The other thread sleeps forever but for the interrupt; this one waits
    // for a moment that never comes unless Interrupt is called meanwhile.
    ParticipantThread interrupter([&] {
        clock_.SleepUntil(StartMonotonic + 1000 * Ms);
        clock_.Interrupt();
    });
    EXPECT_FALSE(clock_.SleepUntil(INT64_MAX, [] { return false; }));
    other.Join();
    interrupter.Join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(clock_.SleepUntil(clock_.MonotonicNanoseconds() + Ms));
}

}  // namespace
}  // namespace brackenfold_host
