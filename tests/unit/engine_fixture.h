// A private TriggerPlugin with a captured HostCallback and a controllable
// clock, for tests of the trigger rules, the pass and the configuration.
#ifndef BRACKENFOLD_TESTS_UNIT_ENGINE_FIXTURE_H
#define BRACKENFOLD_TESTS_UNIT_ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/configuration_document.h"
#include "plugin/trigger_plugin.h"
#include "support/calendar_time.h"

namespace brackenfold_test {

using namespace brackenfold;

struct CapturedMessage {
    int32_t Kind;
    std::string Text;
};

// The fake clock and the capture are process-wide because the module reaches
// them through plain function pointers. Tests of one binary run one at a time.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Sets the UTC time that CalendarNow reads.
    static void SetClock(CalendarTime utc);
    static CalendarTime Clock();

    void AddSoft(uint32_t number, const std::string& name = "soft");
    void AddTime(uint32_t number, int32_t start, int32_t end, int32_t days);
    void Alarm(uint32_t number, int32_t alarm);
    void Pass(CalendarTime utc, int32_t offsetMinutes = 0);
    // Copies of the entry of number; a failure is recorded when it is absent.
    SoftTriggerEntry Soft(uint32_t number);
    TimeTriggerEntry Time(uint32_t number);
    bool IsOn(uint32_t number);
    bool IsActive(uint32_t number);
    void ClearTables();

    std::vector<CapturedMessage> Messages();
    std::vector<std::string> Texts();
    void ClearMessages();

    TriggerPlugin plugin_;
    TriggerEngine& engine_ = plugin_.Engine;

  private:
    static int32_t Capture(HostMessage* message, HostReply* reply);
    static SystemTime FakeClock();

    TriggerPlugin* previous_ = nullptr;
    SystemClockSource previousClock_ = nullptr;
    std::string previousTz_;
    bool hadTz_ = false;
};

// The trigger-event text for section, number, alarm at the UTC time t.
std::string EventText(const char* section, int32_t number, int32_t alarm, CalendarTime t);
// Sets TZ and re-reads it; the fixture restores the original afterwards.
void SetZone(const char* tz);

}  // namespace brackenfold_test

#endif
