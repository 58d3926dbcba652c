// Soft and time trigger rules and the event document.
#include "engine_fixture.h"

namespace brackenfold_test {
namespace {

using TriggerRulesTest = EngineTest;

// Both events go straight to the sender, so no trigger needs to be configured and no rule filters
// the alarm value. The calendar time 63403029015250 lies 1267432215250 ms after
// UnixEpochCalendarTime, which splits into Time 1267432215 and Milliseconds 250.
TEST_F(TriggerRulesTest, EventDocumentOfTheExample) {
    plugin_.Events.SendTriggerEvent(TriggerKind::Soft, 3, 1, 63403029015250);
    plugin_.Events.SendTriggerEvent(TriggerKind::Time, 4294967295u, 7, 63403029015250);
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[0].Kind, 4);
    EXPECT_EQ(Messages()[0].Text,
              "<?xml ?><Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" "
              "Time=\"1267432215\" Milliseconds=\"250\" /></SoftTriggers></Kelm>");
    // The key 4294967295 is written as -1; the alarm is not reduced to 0 or 1.
    EXPECT_EQ(Messages()[1].Text,
              "<?xml ?><Kelm><TimeTriggers ID=\"2097152\"><Input Number=\"-1\" Alarm=\"7\" "
              "Time=\"1267432215\" Milliseconds=\"250\" /></TimeTriggers></Kelm>");
}

// Time and Milliseconds come from the same unsigned milliseconds since 1970,
// so a clock before 1970 gives a remainder of 0 to 999, never a negative one.
TEST_F(TriggerRulesTest, EventTimeFieldsShareOneUnsignedValue) {
    struct Case {
        CalendarTime t;
        const char* fields;
    };
    const Case cases[] = {
        {UnixEpochCalendarTime, "Time=\"0\" Milliseconds=\"0\""},
        {UnixEpochCalendarTime + 999, "Time=\"0\" Milliseconds=\"999\""},
        // 2^64 - 5 ms: quotient 18446744073709551, whose low 32 bits are
        // 1271310319; remainder 611.
        {UnixEpochCalendarTime - 5, "Time=\"1271310319\" Milliseconds=\"611\""},
        // 2^64 - 995 ms: remainder 621, not -995.
        {UnixEpochCalendarTime - 995, "Time=\"1271310318\" Milliseconds=\"621\""},
        {0, "Time=\"-734744337\" Milliseconds=\"616\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        ClearMessages();
        plugin_.Events.SendTriggerEvent(TriggerKind::Soft, 3, 1, c.t);
        ASSERT_EQ(Texts().size(), 1u);
        EXPECT_NE(Texts()[0].find(c.fields), std::string::npos) << Texts()[0];
    }
}

// Here the time comes from the engine's clock through an alarm rather than from a direct send.
// Asia/Kolkata is 19800 seconds ahead of UTC, so a local time leaking into the event would show as
// 1267452015.
TEST_F(TriggerRulesTest, EventTimeIsUtcWhateverTheZone) {
    SetZone("Asia/Kolkata");
    AddSoft(3);
    SetClock(63403029015250);
    Alarm(3, 1);
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_NE(Texts()[0].find("Time=\"1267432215\" Milliseconds=\"250\""), std::string::npos);
}

TEST_F(TriggerRulesTest, SoftTransitions) {
    struct Case {
        bool on;
        int32_t alarm;
        bool onAfter;
        int32_t eventAlarm;  // -999: no event
    };
    // Zero means off and every other value, negative ones included, means on. An event is sent
    // only when the state changes, and it carries the alarm as given: 7 stays 7 and -1 stays -1.
    const Case cases[] = {
        {false, 1, true, 1},     {false, 7, true, 7},   {false, -1, true, -1},
        {false, 0, false, -999}, {true, 5, true, -999}, {true, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "on " << c.on << " alarm " << c.alarm);
        ClearTables();
        AddSoft(3);
        const CalendarTime before = 63403029000000;
        if (c.on) {
            SetClock(before);
            Alarm(3, 1);
        }
        // Drops the on-event of the preparation above, so that what is read below comes from the
        // tested alarm alone.
        ClearMessages();
        // The 1234 ms set the tested call apart from the one that switched the trigger on: a
        // refresh that failed to restamp would leave the value of before.
        const CalendarTime now = before + 1234;
        SetClock(now);
        Alarm(3, c.alarm);
        EXPECT_EQ(IsOn(3), c.onAfter);
        if (c.onAfter) {
            // Switching on and refreshing both stamp the trigger with the call's time.
            EXPECT_EQ(Soft(3).LastAlarmTime, now);
        } else {
            // A trigger that is off holds no stamp, whether it was switched off just now or was
            // never on.
            EXPECT_EQ(Soft(3).LastAlarmTime, NoCalendarTime);
        }
        if (c.eventAlarm == -999) {
            EXPECT_TRUE(Texts().empty());
        } else {
            EXPECT_EQ(Texts(),
                      std::vector<std::string>{EventText("SoftTriggers", 3, c.eventAlarm, now)});
        }
    }
}

TEST_F(TriggerRulesTest, UnconfiguredNumbersChangeNothing) {
    AddSoft(3);
    AddTime(3, 0, 86399, 127);
    Alarm(99, 1);
    {
        // UpdateTimeTrigger is called with InstanceLock held exclusively. The braces end that hold
        // before the same thread takes the shared one below; overlapping holds could block the
        // test on itself.
        MutexLock lock(&engine_.InstanceLock);
        engine_.UpdateTimeTrigger(99, 1);
    }
    EXPECT_TRUE(Texts().empty());
    ReaderMutexLock lock(&engine_.InstanceLock);
    EXPECT_EQ(engine_.SoftTriggerCount(), 1u);
    EXPECT_EQ(engine_.TimeTriggerCount(), 1u);
}

TEST_F(TriggerRulesTest, SoftAndTimeTriggersOfOneNumberReportSeparately) {
    AddSoft(3);
    AddTime(3, 0, 86399, 127);
    Alarm(3, 1);
    // The window covers the whole day on all seven days, so this pass activates the time trigger.
    // The soft trigger was stamped at this same clock value, so its age is 0 and it doesn't
    // expire: two events in all.
    Pass(Clock());
    ASSERT_EQ(Texts().size(), 2u);
    EXPECT_NE(Texts()[0].find("<SoftTriggers"), std::string::npos);
    EXPECT_NE(Texts()[1].find("<TimeTriggers"), std::string::npos);
}

TEST_F(TriggerRulesTest, TimeTransitionsReportOncePerChange) {
    AddTime(5, 0, 0, 0);
    // No pass runs in this test; the updates are made directly, under one exclusive hold that
    // lasts to the end.
    MutexLock lock(&engine_.InstanceLock);
    engine_.UpdateTimeTrigger(5, 0);  // inactive, 0: nothing
    engine_.UpdateTimeTrigger(5, 1);
    engine_.UpdateTimeTrigger(5, 1);  // active, 1: nothing
    // Moving the clock by 1000 ms gives the off-event its own time, so the comparisons below also
    // show that each event was stamped by its own call.
    SetClock(Clock() + 1000);
    engine_.UpdateTimeTrigger(5, 0);
    engine_.UpdateTimeTrigger(5, 0);
    const auto texts = Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], EventText("TimeTriggers", 5, 1, 63403029015250));
    EXPECT_EQ(texts[1], EventText("TimeTriggers", 5, 0, 63403029016250));
    TimeTriggerEntry entry;
    ASSERT_TRUE(engine_.FindTimeTrigger(5, &entry));
    EXPECT_FALSE(entry.Active);
}

}  // namespace
}  // namespace brackenfold_test
