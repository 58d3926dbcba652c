/*
 * Puts the fixture's own plugin in place of the process-wide instance, with the zone set to UTC, a
 * clock that stands still until a test moves it, and a callback that records what the plugin
 * sends. Messages sent through the plugin's channel reach Capture and collect in a shared list,
 * which tests read back as copies. The helpers that touch the engine take its InstanceLock
 * themselves, so a test calls them without locking. TearDown puts back the clock, the instance and
 * the zone that SetUp saved.
 */
#include "engine_fixture.h"

#include <atomic>

namespace brackenfold_test {

namespace {

// Held by each function here that touches Captured; Messages hands out a copy, so its caller reads
// without the lock.
std::mutex CaptureMutex;
std::vector<CapturedMessage> Captured;
// In milliseconds. Atomic, so that a test can move the time while another thread reads the clock.
std::atomic<CalendarTime> FakeNow{63403029015250};

}  // namespace

void EngineTest::SetUp() {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    // Copied before SetZone runs, because setenv may invalidate the pointer from getenv. hadTz_
    // tells an unset TZ from an empty one, so that TearDown can restore either.
    if (hadTz_) previousTz_ = tz;
    SetZone("UTC");
    previous_ = ReplacePluginInstanceForTesting(&plugin_);
    plugin_.Channel.SetCallback(&Capture);
    previousClock_ = SetSystemClockSource(&FakeClock);
    // The time and the captured messages outlive a test, so both are reset here or the previous
    // test would show through.
    SetClock(63403029015250);
    ClearMessages();
}

void EngineTest::TearDown() {
    SetSystemClockSource(previousClock_);
    // plugin_ is destroyed with the fixture, so the process must stop pointing to it before that.
    ReplacePluginInstanceForTesting(previous_);
    if (hadTz_) {
        setenv("TZ", previousTz_.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    RefreshTimeZone();
}

void EngineTest::SetClock(CalendarTime utc) { FakeNow.store(utc); }
CalendarTime EngineTest::Clock() { return FakeNow.load(); }

SystemTime EngineTest::FakeClock() {
    const int64_t unixMs = FakeNow.load() - UnixEpochCalendarTime;
    // Splits milliseconds into seconds and microseconds: 1250 becomes 1 and 250000.
    return SystemTime{unixMs / 1000, static_cast<int32_t>(unixMs % 1000) * 1000};
}

int32_t EngineTest::Capture(HostMessage* message, HostReply*) {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    // The text is taken by its length, not up to a terminator, and copied so that it outlasts the
    // message.
    Captured.push_back({message->Kind, std::string(message->Text, message->TextLength)});
    return 0;
}

void EngineTest::AddSoft(uint32_t number, const std::string& name) {
    MutexLock lock(&engine_.InstanceLock);
    engine_.SetSoftTrigger(number, name);
}

void EngineTest::AddTime(uint32_t number, int32_t start, int32_t end, int32_t days) {
    MutexLock lock(&engine_.InstanceLock);
    engine_.SetTimeTrigger(number, "time", start, end, days);
}

void EngineTest::Alarm(uint32_t number, int32_t alarm) {
    MutexLock lock(&engine_.InstanceLock);
    engine_.UpdateSoftTrigger(number, alarm);
}

void EngineTest::Pass(CalendarTime utc, int32_t offsetMinutes) {
    MutexLock lock(&engine_.InstanceLock);
    engine_.RunPass(utc, offsetMinutes);
}

SoftTriggerEntry EngineTest::Soft(uint32_t number) {
    ReaderMutexLock lock(&engine_.InstanceLock);
    SoftTriggerEntry entry;
    // ASSERT_TRUE cannot be used in a function that returns a value, so after a failure the test
    // goes on with an entry that was never filled in.
    EXPECT_TRUE(engine_.FindSoftTrigger(number, &entry)) << "no soft trigger " << number;
    return entry;
}

TimeTriggerEntry EngineTest::Time(uint32_t number) {
    ReaderMutexLock lock(&engine_.InstanceLock);
    TimeTriggerEntry entry;
    EXPECT_TRUE(engine_.FindTimeTrigger(number, &entry)) << "no time trigger " << number;
    return entry;
}

// A soft trigger counts as on while its last alarm time is a valid one; no separate flag is read.
bool EngineTest::IsOn(uint32_t number) { return IsValidCalendarTime(Soft(number).LastAlarmTime); }

bool EngineTest::IsActive(uint32_t number) { return Time(number).Active; }

void EngineTest::ClearTables() {
    MutexLock lock(&engine_.InstanceLock);
    engine_.ClearTriggers();
}

std::vector<CapturedMessage> EngineTest::Messages() {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    return Captured;
}

std::vector<std::string> EngineTest::Texts() {
    std::vector<std::string> texts;
    for (const CapturedMessage& m : Messages()) texts.push_back(m.Text);
    return texts;
}

void EngineTest::ClearMessages() {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    Captured.clear();
}

// The milliseconds get no leading zeros: 1007 ms after the Unix epoch gives Time 1 and
// Milliseconds 7.
std::string EventText(const char* section, int32_t number, int32_t alarm, CalendarTime t) {
    const int64_t unixMs = t - UnixEpochCalendarTime;
    return std::string("<?xml ?><Kelm><") + section + " ID=\"2097152\"><Input Number=\"" +
           std::to_string(number) + "\" Alarm=\"" + std::to_string(alarm) + "\" Time=\"" +
           std::to_string(unixMs / 1000) + "\" Milliseconds=\"" + std::to_string(unixMs % 1000) +
           "\" /></" + section + "></Kelm>";
}

void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    RefreshTimeZone();
}

}  // namespace brackenfold_test
