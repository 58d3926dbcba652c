/*
 * Pins down when a replayed run counts as equal to a recorded one. Messages are sorted into
 * streams, one for each trigger's events and one for each other kind, and compared in order within
 * their stream, so that the interleaving of different streams does not matter. Two events match if
 * only their times differ, and by no more than a tolerance; other messages must match exactly.
 * What remains unmatched becomes a list of differences, which is then printed in the manner of a
 * diff. The tests follow that path from the stream name to the printed text.
 */
#include "host/replay_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brackenfold/host_interface.h"

namespace brackenfold_host {
namespace {

// Takes the time as seconds and milliseconds apart, as the text holds them, so a case can place
// two close times on either side of a full second.
SentMessage Event(const char* section, int number, int alarm, long long seconds, int ms) {
    const std::string text = std::string("<?xml ?><Kelm><") + section + " ID=\"2097152\"><Input Number=\"" +
                             std::to_string(number) + "\" Alarm=\"" + std::to_string(alarm) +
                             "\" Time=\"" + std::to_string(seconds) + "\" Milliseconds=\"" +
                             std::to_string(ms) + "\" /></" + section + "></Kelm>";
    return SentMessage{BRACKENFOLD_KIND_TRIGGER_EVENT, text};
}

SentMessage Log(const std::string& text) {
    // The text goes in unescaped, so a line feed stays a raw byte in the message.
    return SentMessage{BRACKENFOLD_KIND_LOG_RECORD, "<?xml ?><log_msg level=\"75\">" + text + "</log_msg>"};
}

TEST(ReplayCompareTest, StreamsArePerTriggerForEventsAndPerKindOtherwise) {
    // The name leaves out alarm and time, so the on and off events of a trigger share a stream and
    // their order is checked. It includes the section, which keeps soft trigger 3 apart from time
    // trigger 3.
    EXPECT_EQ(StreamOf(Event("SoftTriggers", 3, 1, 100, 0)), "event SoftTriggers 3");
    EXPECT_EQ(StreamOf(Event("TimeTriggers", 3, 0, 100, 0)), "event TimeTriggers 3");
    EXPECT_EQ(StreamOf(Log("x")), "log");
    EXPECT_EQ(StreamOf(SentMessage{BRACKENFOLD_KIND_CONFIGURATION, "<Kelm />"}), "configuration");
    EXPECT_EQ(StreamOf(SentMessage{7, ""}), "kind 7");
}

TEST(ReplayCompareTest, EventTimesMayDifferByTheLoopPeriodAndNothingElseMay) {
    // At 900 ms into the second, a match 250 ms later falls at 1001 s and 150 ms. Comparing the
    // two fields one by one would miss it; they have to be joined into one time first.
    const SentMessage recorded = Event("SoftTriggers", 3, 1, 1000, 900);
    struct Case {
        SentMessage Replayed;
        bool Same;
    } cases[] = {
        {Event("SoftTriggers", 3, 1, 1000, 900), true},
        {Event("SoftTriggers", 3, 1, 1001, 150), true},   // 250 ms later, across a second
        {Event("SoftTriggers", 3, 1, 1000, 650), true},   // 250 ms earlier
        {Event("SoftTriggers", 3, 1, 1001, 151), false},  // 251 ms
        {Event("SoftTriggers", 3, 0, 1000, 900), false},  // another alarm
        {Event("SoftTriggers", 4, 1, 1000, 900), false},
        {Event("TimeTriggers", 3, 1, 1000, 900), false},
        {SentMessage{BRACKENFOLD_KIND_LOG_RECORD, recorded.Text}, false},
    };
    // The last case carries the recorded text under another kind, so equal text alone is not
    // enough.
    for (const Case& c : cases) EXPECT_EQ(SameMessage(recorded, c.Replayed), c.Same) << c.Replayed.Text;
    // Other kinds: byte for byte.
    EXPECT_TRUE(SameMessage(Log("a b"), Log("a b")));
    // White space is not folded: one space more makes a different log record.
    EXPECT_FALSE(SameMessage(Log("a b"), Log("a  b")));
}

// A recorded loop's sleeps last a little longer than their time, so its
// passes fall behind the replay's: the allowance grows by 5 ms for every
// second since the recorded loop started, and only from then.
TEST(ReplayCompareTest, EventTimesMayDriftWithTheTimeSinceTheLoopStarted) {
    EventTolerance tolerance;
    // The drift is 100 s times 5 ms, or 500 ms, and with the period 750 ms. The elapsed time must
    // not be taken from an earlier replayed event: 999.250 s would give 99.25 s and an allowance
    // of about 746 ms, and the first case would fail.
    tolerance.LoopStartMs = 900 * 1000;  // 100 s before the event
    const SentMessage recorded = Event("TimeTriggers", 5, 1, 1000, 0);
    struct Case {
        SentMessage Replayed;
        bool Same;
    } cases[] = {
        {Event("TimeTriggers", 5, 1, 999, 250), true},   // 750 ms: 250 + 500 of drift
        {Event("TimeTriggers", 5, 1, 1000, 750), true},
        {Event("TimeTriggers", 5, 1, 999, 249), false},  // 751 ms
        {Event("TimeTriggers", 5, 0, 1000, 0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameMessage(recorded, c.Replayed, tolerance), c.Same) << c.Replayed.Text;
    }
    // Before the loop started, or with no loop known: the period alone.
    tolerance.LoopStartMs = 1000 * 1000 + 1;
    // The loop starts 1 ms after the event, so no drift is added and 751 ms is far beyond the 250
    // ms that remain.
    EXPECT_FALSE(SameMessage(recorded, Event("TimeTriggers", 5, 1, 999, 249), tolerance));
    // Without a tolerance argument the limit is again exact: 251 ms is refused here and 250 ms
    // accepted below.
    EXPECT_FALSE(SameMessage(recorded, Event("TimeTriggers", 5, 1, 999, 749)));
    EXPECT_TRUE(SameMessage(recorded, Event("TimeTriggers", 5, 1, 999, 750)));
}

TEST(ReplayCompareTest, EachMissingAddedOrChangedMessageIsOneDifference) {
    // Three streams: four log records, two events of soft trigger 1 and one of soft trigger 2.
    const std::vector<SentMessage> recorded = {
        Log("one"), Event("SoftTriggers", 1, 1, 10, 0), Log("two"), Event("SoftTriggers", 2, 1, 11, 0),
        Log("three"), Event("SoftTriggers", 1, 0, 12, 0), Log("four")};
    struct Case {
        const char* Name;
        std::vector<SentMessage> Replayed;
        // The index counts from 1 within the stream, so log #2 is the record "two", though it is
        // the third message overall. A missing message has its place in the recorded stream, an
        // added one its place in the replayed stream: with "two" and "three" swapped, "three"
        // still matches, and "two" is missing at 2 and added at 3.
        std::vector<std::string> Expected;  // "STREAM #INDEX -/+/±"
    } cases[] = {
        {"the same, other triggers interleaved otherwise",
         {Event("SoftTriggers", 2, 1, 11, 0), Log("one"), Log("two"), Event("SoftTriggers", 1, 1, 10, 0),
          Log("three"), Log("four"), Event("SoftTriggers", 1, 0, 12, 100)},
         {}},
        {"a log record missing in the middle",
         {Log("one"), Event("SoftTriggers", 1, 1, 10, 0), Event("SoftTriggers", 2, 1, 11, 0), Log("three"),
          Event("SoftTriggers", 1, 0, 12, 0), Log("four")},
         {"log #2 -"}},
        {"an event added at the end",
         {Log("one"), Event("SoftTriggers", 1, 1, 10, 0), Log("two"), Event("SoftTriggers", 2, 1, 11, 0),
          Log("three"), Event("SoftTriggers", 1, 0, 12, 0), Log("four"), Event("SoftTriggers", 2, 0, 13, 0)},
         {"event SoftTriggers 2 #2 +"}},
        {"one event changed",
         {Log("one"), Event("SoftTriggers", 1, 1, 10, 0), Log("two"), Event("SoftTriggers", 2, 1, 11, 0),
          Log("three"), Event("SoftTriggers", 1, 0, 14, 0), Log("four")},
         {"event SoftTriggers 1 #2 -+"}},
        {"two log records swapped",
         {Log("one"), Event("SoftTriggers", 1, 1, 10, 0), Log("three"), Event("SoftTriggers", 2, 1, 11, 0),
          Log("two"), Event("SoftTriggers", 1, 0, 12, 0), Log("four")},
         {"log #2 -", "log #3 +"}},
    };
    // In the first case the last event is 100 ms late and still matches. In the changed case it is
    // 2 s late, and both versions are joined in one difference instead of being reported as one
    // missing and one added.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> found;
        for (const ReplayDifference& d : CompareMessages(recorded, c.Replayed)) {
            found.push_back(d.Stream + " #" + std::to_string(d.Index) + " " +
                            (d.HasRecorded ? "-" : "") + (d.HasReplayed ? "+" : ""));
        }
        // Compares whole lists, so the order of the differences is checked too.
        EXPECT_EQ(found, c.Expected);
    }
}

TEST(ReplayCompareTest, TheListingShowsTheFirstDifferencesLikeAUnifiedDiff) {
    const std::vector<SentMessage> recorded = {Log("a\nb"), Log("c"), Log("d")};
    const std::vector<SentMessage> replayed = {Log("x"), Log("y"), Log("z")};
    // All three records differ but the limit is 2, so the last line counts the one left out. The
    // line feed inside the first record is printed as a backslash and an n, which keeps each
    // message on a single line.
    EXPECT_EQ(FormatDifferences(CompareMessages(recorded, replayed), 2, "t.jsonl", "m.so"),
              "--- recorded t.jsonl\n"
              "+++ replayed m.so\n"
              "@@ log #1 @@\n"
              "-<?xml ?><log_msg level=\"75\">a\\nb</log_msg>\n"
              "+<?xml ?><log_msg level=\"75\">x</log_msg>\n"
              "@@ log #2 @@\n"
              "-<?xml ?><log_msg level=\"75\">c</log_msg>\n"
              "+<?xml ?><log_msg level=\"75\">y</log_msg>\n"
              "... and 1 more\n");
    // With no differences even the two header lines are left out, so empty output means that the
    // runs match.
    EXPECT_EQ(FormatDifferences({}, 10, "t.jsonl", "m.so"), "");
}

}  // namespace
}  // namespace brackenfold_host
