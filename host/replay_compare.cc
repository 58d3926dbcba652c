/*
 * Lines up two lists of messages and reports where they part. CompareMessages sorts pointers to
 * both sides' messages into streams by the key from StreamOf, and CompareStream walks each stream
 * pair with two indices, asking SameMessage whether the heads match and looking a bounded distance
 * ahead to realign. SameMessage takes the times out of trigger events through SplitEvent, so that
 * they are judged by tolerance and the rest exactly. FormatDifferences turns the result into text.
 * No state is kept between calls.
 */
#include "host/replay_compare.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "brackenfold/host_interface.h"

namespace brackenfold_host {

namespace {

// How far ahead a stream is searched for the message that matches again
// after a difference.
constexpr size_t ResyncWindow = 32;

// The value of attribute name in the first element that has it; false when
// none has.
bool FindAttribute(const std::string& text, const std::string& name, std::string* value,
                   size_t* start, size_t* end) {
    // The leading space keeps Time from matching inside a longer name that ends in it, and it
    // belongs to the range from *start to *end, so erasing that range takes the separator too. On
    // false the outputs keep what they held.
    const std::string key = " " + name + "=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t close = text.find('"', at + key.size());
    if (close == std::string::npos) return false;
    *value = text.substr(at + key.size(), close - at - key.size());
    *start = at;
    *end = close + 1;
    return true;
}

// An event without its Time and Milliseconds, and those as milliseconds
// since 1970 (the low 32 bits of the seconds, as the document holds them).
struct EventParts {
    std::string Rest;
    bool HasTime = false;
    int64_t TimeMs = 0;
};

// With Time="10" and Milliseconds="250", TimeMs is 10 * 1000 + 250 = 10250 and Rest holds neither
// attribute.
EventParts SplitEvent(const std::string& text) {
    EventParts parts;
    parts.Rest = text;
    std::string seconds;
    std::string milliseconds;
    size_t start = 0;
    size_t end = 0;
    const bool hasSeconds = FindAttribute(parts.Rest, "Time", &seconds, &start, &end);
    if (hasSeconds) parts.Rest.erase(start, end - start);
    // Searches the already shortened Rest, so that start and end fit the string they are used on.
    const bool hasMs = FindAttribute(parts.Rest, "Milliseconds", &milliseconds, &start, &end);
    if (hasMs) parts.Rest.erase(start, end - start);
    if (hasSeconds && hasMs) {
        parts.HasTime = true;
        // The cast to uint32_t turns seconds printed as negative into their unsigned value: "-1"
        // becomes 4294967295. Widening before the multiplication keeps the product from wrapping
        // at 32 bits.
        parts.TimeMs = static_cast<int64_t>(static_cast<uint32_t>(strtoll(seconds.c_str(), nullptr, 10))) * 1000 +
                       strtoll(milliseconds.c_str(), nullptr, 10);
    }
    return parts;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would compare as below 0x20 and be escaped; as
        // unsigned they pass unchanged.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Each pass moves i, j or both forward, so the loop ends. Recorded A B C against replayed A C: at
// i = j = 1, k = 1 finds recorded[2] equal to replayed[1], and B is listed alone with Index 2.
// Against A X C nothing realigns, so B and X become a pair and C matches again.
void CompareStream(const std::string& stream, const std::vector<const SentMessage*>& recorded,
                   const std::vector<const SentMessage*>& replayed, const EventTolerance& tolerance,
                   std::vector<ReplayDifference>* differences) {
    size_t i = 0;
    size_t j = 0;
    while (i < recorded.size() || j < replayed.size()) {
        if (i < recorded.size() && j < replayed.size() && SameMessage(*recorded[i], *replayed[j], tolerance)) {
            ++i, ++j;
            continue;
        }
        ReplayDifference difference;
        difference.Stream = stream;
        // The nearest place where the two agree again: messages left out on
        // one side, or one changed message.
        size_t skipRecorded = 0;
        size_t skipReplayed = 0;
        // The shortest skip wins; at the same k, skipping recorded messages is tried first.
        for (size_t k = 1; k <= ResyncWindow && skipRecorded + skipReplayed == 0; ++k) {
            if (j < replayed.size() && i + k < recorded.size() &&
                SameMessage(*recorded[i + k], *replayed[j], tolerance)) {
                skipRecorded = k;
            } else if (i < recorded.size() && j + k < replayed.size() &&
                       SameMessage(*recorded[i], *replayed[j + k], tolerance)) {
                skipReplayed = k;
            }
        }
        // Once a side has ended, the remainder of the other is listed whole, without the window's
        // limit.
        if (j >= replayed.size()) skipRecorded = recorded.size() - i;
        if (i >= recorded.size()) skipReplayed = replayed.size() - j;
        if (skipRecorded > 0) {
            for (size_t k = 0; k < skipRecorded; ++k, ++i) {
                difference.Index = i + 1;
                difference.HasRecorded = true;
                difference.Recorded = recorded[i]->Text;
                differences->push_back(difference);
            }
        } else if (skipReplayed > 0) {
            for (size_t k = 0; k < skipReplayed; ++k, ++j) {
                difference.Index = j + 1;
                difference.HasReplayed = true;
                difference.Replayed = replayed[j]->Text;
                differences->push_back(difference);
            }
        } else {
            difference.Index = i + 1;
            difference.HasRecorded = difference.HasReplayed = true;
            difference.Recorded = recorded[i++]->Text;
            difference.Replayed = replayed[j++]->Text;
            differences->push_back(difference);
        }
    }
}

}  // namespace

std::string StreamOf(const SentMessage& message) {
    switch (message.Kind) {
        case BRACKENFOLD_KIND_TRIGGER_EVENT: {
            const size_t section = message.Text.find("Triggers ID=");
            const size_t open = section == std::string::npos ? section
                                                             : message.Text.rfind('<', section);
            std::string number;
            size_t start = 0;
            size_t end = 0;
            FindAttribute(message.Text, "Number", &number, &start, &end);
            // 8 is the length of "Triggers": in "<TimeTriggers ID=", open is 0 and section is 5,
            // which gives 12 characters, "TimeTriggers".
            const std::string name =
                open == std::string::npos
                    ? std::string("?")
                    : message.Text.substr(open + 1, section + 8 - open - 1);
            return "event " + name + " " + number;
        }
        case BRACKENFOLD_KIND_LOG_RECORD:
            return "log";
        case BRACKENFOLD_KIND_CONFIGURATION:
            return "configuration";
        default:
            return "kind " + std::to_string(message.Kind);
    }
}

bool SameMessage(const SentMessage& recorded, const SentMessage& replayed,
                 const EventTolerance& tolerance) {
    if (recorded.Kind != replayed.Kind) return false;
    if (recorded.Kind != BRACKENFOLD_KIND_TRIGGER_EVENT) return recorded.Text == replayed.Text;
    const EventParts a = SplitEvent(recorded.Text);
    const EventParts b = SplitEvent(replayed.Text);
    if (a.Rest != b.Rest || a.HasTime != b.HasTime) return false;
    // With LoopStartMs 1000 and a recorded time of 101000, sinceLoop is 100000 and the drift
    // 100000 * 5 / 1000 = 500 ms, so times up to 750 ms apart count as the same. The comparison
    // before the subtraction keeps INT64_MAX from giving a negative allowance.
    const int64_t sinceLoop =
        a.TimeMs > tolerance.LoopStartMs ? a.TimeMs - tolerance.LoopStartMs : 0;
    return llabs(a.TimeMs - b.TimeMs) <= EventTimeToleranceMs + sinceLoop * EventDriftPerMille / 1000;
}

std::vector<ReplayDifference> CompareMessages(const std::vector<SentMessage>& recorded,
                                              const std::vector<SentMessage>& replayed,
                                              const EventTolerance& tolerance) {
    std::vector<std::string> order;
    // The maps point into the two argument vectors and iterate by key, hence the separate order
    // list.
    std::map<std::string, std::vector<const SentMessage*>> recordedStreams;
    std::map<std::string, std::vector<const SentMessage*>> replayedStreams;
    for (const SentMessage& message : recorded) {
        const std::string stream = StreamOf(message);
        // Has to come before the operator[] below, which creates the entry and would make the
        // stream look known.
        if (recordedStreams.count(stream) == 0) order.push_back(stream);
        recordedStreams[stream].push_back(&message);
    }
    for (const SentMessage& message : replayed) {
        const std::string stream = StreamOf(message);
        if (recordedStreams.count(stream) == 0 && replayedStreams.count(stream) == 0) {
            order.push_back(stream);
        }
        replayedStreams[stream].push_back(&message);
    }
    std::vector<ReplayDifference> differences;
    for (const std::string& stream : order) {
        // operator[] gives an empty list for a stream that one side lacks, so the other side's
        // messages are all reported.
        CompareStream(stream, recordedStreams[stream], replayedStreams[stream], tolerance,
                      &differences);
    }
    return differences;
}

std::string FormatDifferences(const std::vector<ReplayDifference>& differences, size_t limit,
                              const std::string& recordedName, const std::string& replayedName) {
    if (differences.empty()) return "";
    std::string out = "--- recorded " + recordedName + "\n+++ replayed " + replayedName + "\n";
    // With 12 differences and a limit of 10, the last line says "... and 2 more"; a limit of 0
    // leaves the two heading lines and the count.
    const size_t shown = std::min(limit, differences.size());
    for (size_t i = 0; i < shown; ++i) {
        const ReplayDifference& difference = differences[i];
        out += "@@ " + difference.Stream + " #" + std::to_string(difference.Index) + " @@\n";
        if (difference.HasRecorded) out += "-" + Escaped(difference.Recorded) + "\n";
        if (difference.HasReplayed) out += "+" + Escaped(difference.Replayed) + "\n";
    }
    if (shown < differences.size()) {
        out += "... and " + std::to_string(differences.size() - shown) + " more\n";
    }
    return out;
}

}  // namespace brackenfold_host
