// The comparison of a replay: what the module sent against what the trace
// recorded. Messages fall into streams, each compared in order: one stream
// per trigger for the trigger events (the section and Input Number of the
// event document), where the event's Time and Milliseconds may differ by up
// to the worker loop's period and everything else must match; and one stream
// per other kind (log records, configuration reports and announcements),
// compared byte for byte. Pure functions; thread-compatible.
#ifndef BRACKENFOLD_HOST_REPLAY_COMPARE_H
#define BRACKENFOLD_HOST_REPLAY_COMPARE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace brackenfold_host {

// How far apart a recorded and a replayed event's times may be: the worker
// loop's period, plus the drift of a loop on a real clock, whose every sleep
// of 250 ms lasts a little longer (the kernel's timer slack and the wake-up),
// while the replayed loop's sleeps last exactly their time. The drift grows
// with the time since the recorded loop started: EventDriftPerMille of it.
constexpr int64_t EventTimeToleranceMs = 250;  // WorkerLoopPeriod
constexpr int64_t EventDriftPerMille = 5;

struct EventTolerance {
    // The real time, in ms since 1970, at which the recorded worker loop
    // started; events before it, or none known (INT64_MAX), get no drift.
    int64_t LoopStartMs = INT64_MAX;
};

struct SentMessage {
    int32_t Kind = 0;
    std::string Text;
};

// One difference: a recorded message that the replay did not send ("-"), a
// replayed one that the trace does not hold ("+"), or a pair that differs
// (both). Index: the 1-based place in its stream (of the recorded side for
// "-" and for a pair, of the replayed side for "+").
struct ReplayDifference {
    std::string Stream;  // e.g. "event TimeTriggers 5", "log", "configuration"
    size_t Index = 0;
    bool HasRecorded = false;
    bool HasReplayed = false;
    std::string Recorded;
    std::string Replayed;
};

// The stream of a message: "event <section> <number>" for a trigger event,
// "kind N" names otherwise ("log", "configuration", "kind N").
std::string StreamOf(const SentMessage& message);

// Whether two messages of one stream count as the same.
bool SameMessage(const SentMessage& recorded, const SentMessage& replayed,
                 const EventTolerance& tolerance = EventTolerance());

// Every difference, stream by stream in the order in which the streams first
// appear in the trace (then those only the replay has), each stream's in
// order. A message missing or added in the middle of a stream is one
// difference; the rest of the stream stays aligned.
std::vector<ReplayDifference> CompareMessages(const std::vector<SentMessage>& recorded,
                                              const std::vector<SentMessage>& replayed,
                                              const EventTolerance& tolerance = EventTolerance());

// The first `limit` differences as a unified-diff-like listing: a "--- "
// and "+++ " line naming both sides, then for each difference a line
// "@@ STREAM #INDEX @@" and its "-" and "+" lines (texts on one line, their
// control characters escaped). Empty when there is none.
std::string FormatDifferences(const std::vector<ReplayDifference>& differences, size_t limit,
                              const std::string& recordedName, const std::string& replayedName);

}  // namespace brackenfold_host

#endif
