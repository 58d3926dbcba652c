// brackenfold-host --replay: plays a trace that the tap recorded against a
// module and compares what the module sends with what the trace holds.
//
// Each recorded thread becomes a replay thread that makes its calls in their
// recorded order at their recorded CLOCK_MONOTONIC times on the virtual
// clock (CLOCK_REALTIME starts at the first record's), and calls start in
// the trace's order across threads. The callback answers each message with
// the reply that the trace recorded for the message of the same kind at the
// same place. The trace's Brackenfold.xml (of its first Open) is put into a
// fresh folder, which is the working directory during the replay and is
// removed after it. A trace that ends with the module open is closed.
#ifndef BRACKENFOLD_HOST_REPLAY_H
#define BRACKENFOLD_HOST_REPLAY_H

#include <stdio.h>

#include <string>

namespace brackenfold_host {

constexpr int ReplaySame = 0;
constexpr int ReplayDiffers = 1;  // differences, or the module could not be loaded
constexpr int ReplayUnreadable = 2;

// How many differences the listing shows.
constexpr size_t ShownDifferences = 10;

// Runs the replay; prints to out the first differences and then the summary
// line "N calls replayed, M messages, K differences" (M: the messages that
// the module sent), and to err what went wrong. Returns ReplaySame,
// ReplayDiffers or ReplayUnreadable. REQUIRES: the virtual clock is not
// started yet and no module is loaded; called once per process.
int RunReplay(const std::string& tracePath, const std::string& modulePath, FILE* out, FILE* err);

}  // namespace brackenfold_host

#endif
