// --now where the C library's time functions are 32 bits wide: the check
// judges local time up to 10 days ahead of the moment and refuses one whose
// days it cannot convert.
#include "tools/check_moment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/calendar_time.h"
#include "port/wide_time.h"

namespace brackenfold_check {
namespace {

using brackenfold::SetTimeSymbolLookup;
using brackenfold::TimeSymbolLookup;

void* HideAll(const char*, const char*) { return nullptr; }

class CheckMomentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) previousTz_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        brackenfold::RefreshTimeZone();
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", previousTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        brackenfold::RefreshTimeZone();
    }

    bool hadTz_ = false;
    std::string previousTz_;
};

TEST_F(CheckMomentTest, NarrowTimeRefusesMomentsWhoseDaysItCannotConvert) {
    if (sizeof(time_t) >= 8) {
        GTEST_SKIP() << "time_t has 64 bits here: the C library's own functions always serve";
    }
    const TimeSymbolLookup previous = SetTimeSymbolLookup(HideAll);
    ASSERT_FALSE(brackenfold::WideTimeInUse());
    struct Case {
        const char* now;
        bool accepted;
    };
    const Case cases[] = {
        {"2024-03-29 12:00:00", true},
        // 10 days before the last second of the 32-bit range, and one second later.
        {"2038-01-09T03:14:07Z", true},
        {"2038-01-09T03:14:08Z", false},
        {"2038-01-09 04:14:08", false},
        {"2040-06-01 12:00:00", false},
        {"2040-06-01T12:00:00+02:00", false},
        // Two days after the first second of the range, and one second earlier.
        {"1901-12-15T20:45:52Z", true},
        {"1901-12-15T20:45:51Z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        Moment moment;
        std::string error;
        EXPECT_EQ(ParseMoment(c.now, &moment, &error), c.accepted) << error;
        if (c.accepted) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, std::string("--now: \"") + c.now +
                                 "\" needs local times that this C library cannot give: its "
                                 "32-bit time functions end at 2038-01-19 03:14:07 UTC (and begin "
                                 "at 1901-12-13 20:45:52 UTC), and the check judges up to 10 days "
                                 "ahead; glibc 2.34 and later have 64-bit ones");
        }
    }
    SetTimeSymbolLookup(previous);
}

// With 64-bit time the same texts are moments like any other.
TEST_F(CheckMomentTest, WideTimeTakesMomentsBeyond2038) {
    ASSERT_TRUE(brackenfold::WideTimeInUse());
    Moment moment;
    std::string error;
    ASSERT_TRUE(ParseMoment("2040-06-01 12:00:00", &moment, &error)) << error;
    EXPECT_EQ(moment.Seconds, 2222157600);  // 10:00:00 UTC: summer time in Berlin
    EXPECT_EQ(moment.Note, "");
    ASSERT_TRUE(ParseMoment("1901-12-15T20:45:51Z", &moment, &error)) << error;
    EXPECT_EQ(moment.Seconds, brackenfold::NarrowTimeFirst + 2 * 86400 - 1);
}

}  // namespace
}  // namespace brackenfold_check
