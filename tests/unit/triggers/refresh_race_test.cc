// Refreshes of a soft trigger that is on, from several threads under the
// shared hold: whatever the interleaving, the stamp that stands is the latest
// reading of the clock. One refresh is stopped inside its clock reading while
// the others run, so the interleavings that a lost update needs happen every
// time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "support/thread_trigger.h"

namespace brackenfold_test {
namespace {

// Where the held reading stops: before it takes its value (its refresh has
// read the stamp that it replaces, the others then replace it first), or
// after (its value is older than the others').
enum class Hold { BeforeReading, AfterReading };

// A clock that steps one millisecond at every reading. The first reading
// after Arm is held until Release; Entered fires once it is held.
struct SteppingClock {
    static SystemTime Read() {
        const bool held = Armed.exchange(false);
        if (held && Where == Hold::BeforeReading) Stop();
        const int64_t unixMs = Next.fetch_add(1) - UnixEpochCalendarTime;
        if (held && Where == Hold::AfterReading) Stop();
        return SystemTime{unixMs / 1000, static_cast<int32_t>(unixMs % 1000) * 1000};
    }
    static void Stop() {
        Entered.Fire();
        Released.Wait();
    }
    // The reading handed out last.
    static CalendarTime Last() { return Next.load() - 1; }

    static std::atomic<CalendarTime> Next;
    static std::atomic<bool> Armed;
    static Hold Where;  // written before Armed is set
    static ThreadTrigger Entered;
    static ThreadTrigger Released;
};

std::atomic<CalendarTime> SteppingClock::Next{0};
std::atomic<bool> SteppingClock::Armed{false};
Hold SteppingClock::Where = Hold::BeforeReading;
ThreadTrigger SteppingClock::Entered{false, false};
ThreadTrigger SteppingClock::Released{false, false};

using RefreshRaceTest = EngineTest;

TEST_F(RefreshRaceTest, TheLatestReadingStandsAgainstAnyInterleaving) {
    constexpr int OtherThreads = 3;
    constexpr int RefreshesEach = 200;
    struct Case {
        const char* what;
        Hold where;
    };
    const Case cases[] = {
        {"held before its reading: the stamp it read is replaced meanwhile", Hold::BeforeReading},
        {"held after its reading: later refreshes land first", Hold::AfterReading},
    };
    SetSystemClockSource(&SteppingClock::Read);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearTables();
        AddSoft(3);
        SteppingClock::Next.store(63403029000000);
        Alarm(3, 1);
        ASSERT_TRUE(IsOn(3));
        ClearMessages();
        SteppingClock::Entered.Reset();
        SteppingClock::Released.Reset();
        SteppingClock::Where = c.where;
        SteppingClock::Armed.store(true);

        auto refresh = [this](int times) {
            ReaderMutexLock shared(&engine_.InstanceLock);
            for (int i = 0; i < times; ++i) EXPECT_TRUE(engine_.RefreshSoftTrigger(3, 1));
        };
        std::thread held([&] {
            refresh(1);
            SteppingClock::Entered.Fire();  // so that the test ends if it was never held
        });
        SteppingClock::Entered.Wait();
        std::vector<std::thread> others;
        for (int i = 0; i < OtherThreads; ++i) others.emplace_back(refresh, RefreshesEach);
        for (std::thread& thread : others) thread.join();
        const CalendarTime othersLatest = SteppingClock::Last();
        SteppingClock::Released.Fire();
        held.join();

        EXPECT_FALSE(SteppingClock::Armed.load()) << "the held refresh never read the clock";
        const CalendarTime stamp = Soft(3).LastAlarmTime;
        EXPECT_GE(stamp, othersLatest) << "the stamp went back behind a newer refresh";
        EXPECT_EQ(stamp, SteppingClock::Last()) << "the latest reading was lost";
        EXPECT_TRUE(Texts().empty()) << "refreshes send nothing";
    }
}

}  // namespace
}  // namespace brackenfold_test
