// The check's words for a time window agree with the worker pass's rule at
// every second of the day, whatever the bounds.
#include "tools/configuration_check.h"

#include <gtest/gtest.h>

#include <string>

#include "triggers/time_window.h"

namespace brackenfold_check {
namespace {

// Start and End at and around every place where the rule's answer turns.
TEST(ConfigurationCheckTest, NeverDueExactlyWhenTheRuleFindsNoSecond) {
    const int32_t bounds[] = {INT32_MIN, -86400, -2,    -1,    0,     1,      3600,     43200,
                              86398,     86399,  86400, 86401, 90000, 172800, INT32_MAX};
    for (int32_t start : bounds) {
        for (int32_t end : bounds) {
            brackenfold::TimeTriggerEntry entry;
            entry.Start = start;
            entry.End = end;
            entry.Days = 127;
            SCOPED_TRACE(std::to_string(start) + " " + std::to_string(end));
            bool inside = false;
            for (int32_t second = 0; second < 86400 && !inside; ++second) {
                inside = brackenfold::IsInsideWindow(entry, second);
            }
            const std::string window = DescribeWindow(entry);
            EXPECT_EQ(window.find("holds no second of the day") == std::string::npos, inside)
                << window;
            EXPECT_EQ(DescribeCoverage(entry) == "no second of the day", !inside);
        }
    }
}

TEST(ConfigurationCheckTest, CoverageNamesTheRunsOfTheDay) {
    const struct {
        int32_t start, end;
        const char* coverage;
    } cases[] = {
        {-100, 100, "00:00:00-00:01:40"},
        {79200, 90000, "22:00:00-23:59:59"},
        {79200, 21599, "00:00:00-05:59:59 and 22:00:00-23:59:59"},
        {43200, 43199, "00:00:00-23:59:59"},
        {79200, -1, "22:00:00-23:59:59"},
        {90000, 3599, "00:00:00-00:59:59"},
        {90000, 99999, "no second of the day"},
    };
    for (const auto& c : cases) {
        brackenfold::TimeTriggerEntry entry;
        entry.Start = c.start;
        entry.End = c.end;
        EXPECT_EQ(DescribeCoverage(entry), c.coverage) << c.start << " " << c.end;
    }
}

}  // namespace
}  // namespace brackenfold_check
