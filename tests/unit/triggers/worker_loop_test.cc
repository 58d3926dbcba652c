// The worker loop on a real thread: idling, stopping, and alarms from other
// threads while passes run.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "thread_state.h"

namespace brackenfold_test {
namespace {

using brackenfold_tests::CurrentTid;
using brackenfold_tests::ThreadState;
using std::chrono::steady_clock;

// Only guards against a hung loop, which passes every 250 ms.
constexpr auto Generous = std::chrono::seconds(60);

// Polls until done() holds; false after Generous.
template <typename Done>
bool AwaitThat(Done done) {
    const auto deadline = steady_clock::now() + Generous;
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using WorkerLoopTest = EngineTest;

TEST_F(WorkerLoopTest, IdlesUntilEnabledAndStopsWithoutReporting) {
    AddSoft(3);
    AddTime(5, 0, 86399, 127);
    Alarm(3, 1);
    ClearMessages();
    SetClock(Clock() + 3600000);  // long expired, and the window is open

    std::atomic<pid_t> loopTid{0};
    std::thread loop([this, &loopTid] {
        loopTid.store(CurrentTid());
        EXPECT_EQ(engine_.RunWorkerLoop(), 0);
    });
    // Asleep after it was entered: it has looked at Enabled once, then slept.
    EXPECT_TRUE(AwaitThat([&] {
        return engine_.LoopStarted.load() && ThreadState(loopTid.load()) == 'S';
    })) << "the loop never slept";
    EXPECT_TRUE(Texts().empty()) << "a pass ran while not enabled";
    EXPECT_TRUE(IsOn(3));

    engine_.Enabled.store(true);
    // The first pass after enabling expires 3 and activates 5.
    EXPECT_TRUE(AwaitThat([this] { return Texts().size() >= 2; })) << "no pass after enabling";
    EXPECT_EQ(Texts().size(), 2u);
    EXPECT_FALSE(IsOn(3));
    EXPECT_TRUE(IsActive(5));

    engine_.StopWorkerLoop();
    loop.join();
    EXPECT_FALSE(engine_.Enabled.load());
    EXPECT_TRUE(engine_.StopRequested.load());
    // Stopping left the active trigger active, without an event.
    EXPECT_TRUE(IsActive(5));
    EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(WorkerLoopTest, LoopStartedAfterStopReturnsAtOnce) {
    std::thread first([this] { engine_.RunWorkerLoop(); });
    engine_.StopWorkerLoop();
    first.join();
    // LoopFinished stays signalled: a second stop does not wait either.
    engine_.Enabled.store(true);
    AddTime(5, 0, 86399, 127);
    EXPECT_EQ(engine_.RunWorkerLoop(), 0);
    engine_.StopWorkerLoop();
    EXPECT_FALSE(IsActive(5)) << "a pass ran after the stop";
}

TEST_F(WorkerLoopTest, StopWithoutLoopReturns) {
    engine_.StopWorkerLoop();
    EXPECT_TRUE(engine_.StopRequested.load());
}

TEST_F(WorkerLoopTest, AlarmsFromManyThreadsWhilePassesRun) {
    constexpr int Threads = 4;
    constexpr int Triggers = 8;
    for (uint32_t n = 0; n < Triggers; ++n) AddSoft(n);
    engine_.Enabled.store(true);
    std::thread loop([this] { engine_.RunWorkerLoop(); });
    std::atomic<int> round{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t) {
        senders.emplace_back([this, t, &round] {
            for (int i = 0; i < 400; ++i) {
                const uint32_t number = static_cast<uint32_t>((t + i) % Triggers);
                Alarm(number, i % 3 == 0 ? 0 : 1);
                if (i % 50 == 0) {
                    // Jump the clock past the hold time so that passes expire triggers.
                    SetClock(Clock() + 6000);
                    ++round;
                }
            }
        });
    }
    for (std::thread& s : senders) s.join();
    engine_.StopWorkerLoop();
    loop.join();

    // For every trigger, the events alternate on and off, starting with on.
    std::vector<int> last(Triggers, 0);
    for (const std::string& text : Texts()) {
        const size_t at = text.find("Number=\"") + 8;
        const int number = std::stoi(text.substr(at));
        const bool on = text.find("Alarm=\"1\"") != std::string::npos;
        ASSERT_GE(number, 0);
        ASSERT_LT(number, Triggers);
        EXPECT_EQ(on, last[number] == 0) << text;
        last[number] = on ? 1 : 0;
    }
    for (uint32_t n = 0; n < Triggers; ++n) EXPECT_EQ(IsOn(n), last[n] == 1) << n;
    EXPECT_GT(round.load(), 0);
}

}  // namespace
}  // namespace brackenfold_test
