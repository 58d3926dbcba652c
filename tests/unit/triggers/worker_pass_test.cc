// One pass of the worker loop: soft expiry, windows, weekdays, zones.
#include "engine_fixture.h"

namespace brackenfold_test {
namespace {

using WorkerPassTest = EngineTest;

// 2026-03-02 is a Monday.
CalendarTime MondayAt(int32_t hour, int32_t minute, int32_t second, int32_t dayOffset = 0) {
    // The 86400LL makes the whole sum 64 bits wide before it is multiplied by 1000; in 32 bits, an
    // offset of 25 days would overflow. A negative dayOffset reaches back before the Monday: -1 is
    // Sunday.
    return DateToCalendarTime(2026, 3, 2) +
           (dayOffset * 86400LL + hour * 3600 + minute * 60 + second) * 1000;
}

TEST_F(WorkerPassTest, SoftTriggerExpiresAfterMoreThanTheHoldTime) {
    AddSoft(3);
    const CalendarTime t = 63403029015250;
    SetClock(t);
    Alarm(3, 1);
    ClearMessages();
    // The age must exceed 5000 ms: at exactly 5000 the trigger stays on, at 5001 it goes off.
    Pass(t + 5000);
    EXPECT_TRUE(IsOn(3));
    EXPECT_TRUE(Texts().empty());
    // The off-event carries the time of the call inside the pass, not t + 5000.
    SetClock(t + 5003);
    Pass(t + 5001);
    EXPECT_FALSE(IsOn(3));
    EXPECT_EQ(Texts(), std::vector<std::string>{EventText("SoftTriggers", 3, 0, t + 5003)});
}

TEST_F(WorkerPassTest, RefreshedTriggerStaysOnAndReportsOnlyOnce) {
    AddSoft(3);
    const CalendarTime t = 63403029015250;
    for (int second = 0; second < 60; ++second) {
        SetClock(t + second * 1000);
        Alarm(3, 1);
        // Each pass comes 250 ms after the newest stamp. Had the stamp stayed at the first alarm,
        // the pass at second 5 would find an age of 5250 ms and send an off-event.
        Pass(t + second * 1000 + 250);
    }
    EXPECT_EQ(Texts().size(), 1u);
    // The last refresh was at t + 59000, so the hold time runs from there and this pass is the
    // first to find it over.
    Pass(t + 59000 + 5001);
    EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(WorkerPassTest, ClockSetBackKeepsTriggerOnUntilPassedAgain) {
    AddSoft(3);
    const CalendarTime t = 63403029015250;
    SetClock(t);
    Alarm(3, 1);
    // The age is negative here, -3600000 ms, and must compare as less than the hold time; as an
    // unsigned number it would be huge and expire the trigger. The pass leaves the stamp alone, so
    // expiry still counts from t.
    Pass(t - 3600000);
    Pass(t + 5000);
    EXPECT_TRUE(IsOn(3));
    Pass(t + 5001);
    EXPECT_FALSE(IsOn(3));
}

struct WindowCase {
    const char* what;
    // Start and end are seconds of the local day, both inclusive; a start greater than the end
    // makes the window run over midnight. In days, bit 0 is Sunday and bit 6 Saturday: 2 is Monday
    // alone, 62 is Monday to Friday, 127 is the whole week.
    int32_t start, end, days;
    CalendarTime local;
    bool due;
};

TEST_F(WorkerPassTest, WindowsAndWeekdays) {
    // The weekday tested is that of the moment itself, not of the evening on which a night window
    // opened. So 79200 to 7200 with days 2 is due early and late on Monday but not at Tuesday
    // 00:00. An end beyond the day doesn't carry over either: with 82800 to 90000, 00:30 is second
    // 1800, which lies before the start.
    const WindowCase cases[] = {
        {"weekday office hours, just before", 28800, 64800, 62, MondayAt(7, 59, 59), false},
        {"weekday office hours, opening second", 28800, 64800, 62, MondayAt(8, 0, 0), true},
        {"weekday office hours, last second", 28800, 64800, 62, MondayAt(18, 0, 0), true},
        {"weekday office hours, after", 28800, 64800, 62, MondayAt(18, 0, 1), false},
        {"weekday office hours on Saturday", 28800, 64800, 62, MondayAt(12, 0, 0, 5), false},
        {"weekday office hours on Friday", 28800, 64800, 62, MondayAt(12, 0, 0, 4), true},
        {"night, opening", 79200, 21600, 127, MondayAt(22, 0, 0), true},
        {"night, before midnight", 79200, 21600, 127, MondayAt(23, 59, 59), true},
        {"night, after midnight", 79200, 21600, 127, MondayAt(0, 0, 0), true},
        {"night, last second", 79200, 21600, 127, MondayAt(6, 0, 0), true},
        {"night, after", 79200, 21600, 127, MondayAt(6, 0, 1), false},
        {"night, before", 79200, 21600, 127, MondayAt(21, 59, 59), false},
        {"Monday night, early Monday", 79200, 7200, 2, MondayAt(1, 0, 0), true},
        {"Monday night, 02:00:00", 79200, 7200, 2, MondayAt(2, 0, 0), true},
        {"Monday night, 02:00:01", 79200, 7200, 2, MondayAt(2, 0, 1), false},
        {"Monday night, late Monday", 79200, 7200, 2, MondayAt(23, 59, 59), true},
        {"Monday night, Tuesday 00:00", 79200, 7200, 2, MondayAt(0, 0, 0, 1), false},
        {"Monday night, Sunday 23:00", 79200, 7200, 2, MondayAt(23, 0, 0, -1), false},
        {"one second window", 3600, 3600, 127, MondayAt(1, 0, 0), true},
        {"one second window, next second", 3600, 3600, 127, MondayAt(1, 0, 1), false},
        {"end beyond the day", 82800, 90000, 127, MondayAt(23, 59, 59), true},
        {"end beyond the day, before start", 82800, 90000, 127, MondayAt(0, 30, 0), false},
        {"no days", 0, 86399, 0, MondayAt(12, 0, 0), false},
        {"high bits ignored (255)", 0, 86399, 255, MondayAt(12, 0, 0, 5), true},
        {"high bits ignored (-1)", 0, 86399, -1, MondayAt(12, 0, 0, 6), true},
        {"only high bits", 0, 86399, 128, MondayAt(12, 0, 0), false},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        ClearTables();
        AddTime(5, c.start, c.end, c.days);
        Pass(c.local);
        EXPECT_EQ(IsActive(5), c.due);
    }
}

TEST_F(WorkerPassTest, OffsetShiftsTheLocalDay) {
    // 07:30 UTC is 08:30 at UTC+01:00 and 02:30 at UTC-05:00.
    AddTime(5, 28800, 64800, 127);
    // The second argument is the zone's offset in minutes, added to the UTC moment. Second 27000
    // becomes 30600 with 60, inside the window, and 9000 with -300, before its start.
    Pass(MondayAt(7, 30, 0), 60);
    EXPECT_TRUE(IsActive(5));
    Pass(MondayAt(7, 30, 0), -300);
    EXPECT_FALSE(IsActive(5));
    // Sunday 23:30 UTC is Monday 00:30 at UTC+01:00: Monday's bit decides.
    ClearTables();
    AddTime(6, 0, 86399, 2);
    Pass(MondayAt(23, 30, 0, -1), 60);
    EXPECT_TRUE(IsActive(6));
}

TEST_F(WorkerPassTest, ActiveTriggerWhoseDaysBecomeZeroGoesInactive) {
    AddTime(5, 0, 86399, 127);
    Pass(MondayAt(12, 0, 0));
    ASSERT_TRUE(IsActive(5));
    // Setting a number that is already configured replaces its window and days but keeps it
    // active. That is why the next pass has a change to report, the second of the two events.
    AddTime(5, 0, 86399, 0);
    Pass(MondayAt(12, 0, 1));
    EXPECT_FALSE(IsActive(5));
    EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(WorkerPassTest, EntriesAreVisitedInUnsignedOrder) {
    // Neither the order of adding nor that of the alarms below is ascending, so the order of the
    // off-events can only come from the pass. A signed comparison would put 4294967295 first, as
    // -1.
    AddSoft(4294967295u);
    AddSoft(0);
    AddSoft(7);
    const CalendarTime t = 63403029015250;
    SetClock(t);
    Alarm(4294967295u, 1);
    Alarm(7, 1);
    Alarm(0, 1);
    ClearMessages();
    Pass(t + 6000);
    const auto texts = Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("Number=\"0\""), std::string::npos);
    EXPECT_NE(texts[1].find("Number=\"7\""), std::string::npos);
    EXPECT_NE(texts[2].find("Number=\"-1\""), std::string::npos);
}

// A night of a daylight-saving change in a real zone, in passes every 30 s,
// each with the zone's offset at that moment.
int CountActivations(int32_t year, int32_t month, int32_t day, TriggerEngine* engine) {
    int activations = 0;
    // Starts at 23:00 UTC of the day before, which in Berlin is 00:00 in winter time and 01:00 in
    // summer time. The six hours from there take in both the change at 01:00 UTC and the window at
    // 04:00 local time.
    const CalendarTime from = DateToCalendarTime(year, month, day) - 3600000;
    TimeTriggerEntry entry;
    for (CalendarTime utc = from; utc < from + 6 * 3600000; utc += 30000) {
        const int64_t unixSeconds = (utc - UnixEpochCalendarTime) / 1000;
        // RunPass needs the lock held by its caller. The state is read before and after the pass
        // under the same hold, so a switch to active counts once, however many later passes find
        // it still active.
        MutexLock lock(&engine->InstanceLock);
        engine->FindTimeTrigger(5, &entry);
        const bool wasActive = entry.Active;
        engine->RunPass(utc, LocalUtcOffsetMinutesAt(unixSeconds));
        engine->FindTimeTrigger(5, &entry);
        if (!wasActive && entry.Active) ++activations;
    }
    return activations;
}

TEST_F(WorkerPassTest, DaylightSavingChangesInBerlin) {
    SetZone("Europe/Berlin");
    // 02:15 to 02:45 local: skipped on 2026-03-29, repeated on 2026-10-25.
    AddTime(5, 8100, 9900, 127);
    // In March local time jumps from 02:00 to 03:00, so no pass sees a second between 8100 and
    // 9900. In October it falls from 03:00 back to 02:00 after the window has closed, so the
    // trigger goes active at 00:15 UTC and again at 01:15 UTC.
    EXPECT_EQ(CountActivations(2026, 3, 29, &engine_), 0);
    EXPECT_EQ(CountActivations(2026, 10, 25, &engine_), 2);
    // A window outside the change is due once on both nights.
    ClearTables();
    AddTime(5, 14400, 15300, 127);  // 04:00 to 04:15
    // This run ends at 07:00 local time, long after the window, so trigger 5 is inactive again
    // when the October run starts and its activation is counted.
    EXPECT_EQ(CountActivations(2026, 3, 29, &engine_), 1);
    EXPECT_EQ(CountActivations(2026, 10, 25, &engine_), 1);
}

}  // namespace
}  // namespace brackenfold_test
