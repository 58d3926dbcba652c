// The tables' contiguous index against a plain ordered map: whatever order
// numbers are added and erased in, the pass sees every entry once, in
// ascending unsigned order, with the state that the entry holds.
#include "triggers/trigger_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace brackenfold_test {
namespace {

using brackenfold::SoftTriggerRecord;
using brackenfold::SoftTriggerTable;

// The records in index order must be exactly the model's keys in order, and
// each record's stamp and name those that the model holds.
using Model = std::map<uint32_t, std::pair<std::string, int64_t>>;  // name, stamp

void ExpectMatches(SoftTriggerTable& table, const Model& model) {
    ASSERT_EQ(table.Size(), model.size());
    const std::vector<SoftTriggerRecord>& records = table.Records();
    ASSERT_EQ(records.size(), model.size());
    auto expected = model.begin();
    for (const SoftTriggerRecord& record : records) {
        EXPECT_EQ(record.Number, expected->first);
        EXPECT_EQ(record.LastAlarmTime, expected->second.second) << record.Number;
        ASSERT_NE(table.FindName(record.Number), nullptr);
        EXPECT_EQ(*table.FindName(record.Number), expected->second.first);
        ++expected;
    }
    std::vector<uint32_t> visited;
    table.ForEach([&visited, &model](const std::string& name, const SoftTriggerRecord& record) {
        visited.push_back(record.Number);
        EXPECT_EQ(name, model.at(record.Number).first);
    });
    EXPECT_EQ(visited.size(), model.size());
}

TEST(TriggerTableTest, IndexFollowsEveryInsertEraseAndRenameInAnyOrder) {
    std::mt19937 random(12345);
    // A small key range makes re-insertion after erase frequent; the top keys
    // check unsigned order (4294967295 is the document's -1).
    const uint32_t keys[] = {0,  1,  2,  3,           5,           8,          13,
                             21, 34, 55, 2147483648u, 4294967294u, 4294967295u};
    SoftTriggerTable table;
    Model model;
    for (int step = 0; step < 2000; ++step) {
        SCOPED_TRACE(step);
        const uint32_t key = keys[random() % (sizeof keys / sizeof keys[0])];
        switch (random() % 4) {
            case 0:
            case 1: {  // create or rename; a renamed entry keeps its state
                const std::string name = "n" + std::to_string(step);
                table.Set(key, name);
                auto [at, fresh] = model.try_emplace(key, name, brackenfold::NoCalendarTime);
                if (!fresh) at->second.first = name;
                break;
            }
            case 2:  // erase, also of numbers not held
                EXPECT_EQ(table.Erase(key), model.erase(key));
                break;
            case 3:  // a rule changes the run-time field through a lookup
                if (SoftTriggerRecord* record = table.Find(key)) {
                    record->LastAlarmTime = step;
                    model.at(key).second = step;
                } else {
                    EXPECT_EQ(model.count(key), 0u);
                }
                break;
        }
        if (step % 7 == 0) ExpectMatches(table, model);
    }
    ExpectMatches(table, model);
    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_TRUE(table.Records().empty());
}

TEST(TriggerTableTest, ErasedNumberComesBackFresh) {
    SoftTriggerTable table;
    table.Set(7, "seven").LastAlarmTime = 1000;
    table.Erase(7);
    EXPECT_EQ(table.Find(7), nullptr);
    EXPECT_EQ(table.Set(7, "again").LastAlarmTime, brackenfold::NoCalendarTime);
    ASSERT_EQ(table.Records().size(), 1u);
}

using RefreshTest = EngineTest;

// UpdateSoftTrigger's cases that switch nothing are handled under the shared
// hold; the others are left, untouched, for the exclusive path.
TEST_F(RefreshTest, SharedPathHandlesExactlyTheCasesThatSwitchNothing) {
    struct Case {
        const char* what;
        bool configured;
        bool on;
        int32_t alarm;
        bool handled;
        bool onAfter;
    };
    const Case cases[] = {
        {"refresh of a trigger that is on", true, true, 5, true, true},
        {"alarm 0 for a trigger that is off", true, false, 0, true, false},
        {"alarm for a number not configured", false, false, 1, true, false},
        {"alarm 0 for a number not configured", false, false, 0, true, false},
        {"switch on", true, false, 1, false, false},
        {"switch off", true, true, 0, false, true},
    };
    const CalendarTime before = 63403029000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearTables();
        if (c.configured) AddSoft(3);
        SetClock(before);
        if (c.on) Alarm(3, 1);
        ClearMessages();
        SetClock(before + 777);
        bool handled = false;
        {
            ReaderMutexLock shared(&engine_.InstanceLock);
            handled = engine_.RefreshSoftTrigger(3, c.alarm);
        }
        EXPECT_EQ(handled, c.handled);
        EXPECT_TRUE(Texts().empty());
        if (c.configured) {
            EXPECT_EQ(IsOn(3), c.onAfter);
            if (c.on) {
                EXPECT_EQ(Soft(3).LastAlarmTime, c.handled ? before + 777 : before);
            }
        }
    }
}

// A refresh follows the clock back, as UpdateSoftTrigger does: after the
// clock is set back an hour, the trigger expires 5000 ms after that refresh,
// not an hour later.
TEST_F(RefreshTest, RefreshAfterTheClockWasSetBackLowersTheStamp) {
    AddSoft(3);
    const CalendarTime t = 63403029000000;
    SetClock(t);
    Alarm(3, 1);
    const CalendarTime back = t - 3600000;
    SetClock(back);
    {
        ReaderMutexLock shared(&engine_.InstanceLock);
        ASSERT_TRUE(engine_.RefreshSoftTrigger(3, 1));
    }
    EXPECT_EQ(Soft(3).LastAlarmTime, back);
    ClearMessages();
    Pass(back + 5001);
    EXPECT_FALSE(IsOn(3));
    EXPECT_EQ(Texts().size(), 1u);
}

}  // namespace
}  // namespace brackenfold_test
