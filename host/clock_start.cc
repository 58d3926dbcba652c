/*
 * Reads both real clocks, replaces the wall reading by a parsed start when one is given, starts
 * the shared virtual clock on the two, and only then has message records take their times from it.
 * A start that does not parse returns before either is touched.
 */
#include "host/clock_start.h"

#include <time.h>

#include <chrono>

#include "host/message_recorder.h"
#include "host/virtual_clock.h"
#include "tools/check_moment.h"

namespace brackenfold_host {

namespace {

int64_t ReadRealClock(clockid_t clock) {
    struct timespec now = {0, 0};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::chrono::system_clock::time_point VirtualNow() {
    const std::chrono::nanoseconds since1970(VirtualClock::Instance().RealNanoseconds());
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
}

}  // namespace

bool StartVirtualClockAt(const std::string& start, std::string* note, std::string* error) {
    // Read before Start: from then on clock_gettime reads the virtual clock.
    int64_t real = ReadRealClock(CLOCK_REALTIME);
    const int64_t monotonic = ReadRealClock(CLOCK_MONOTONIC);
    if (!start.empty()) {
        brackenfold_check::Moment moment;
        if (!brackenfold_check::ParseMoment(start, &moment, error)) {
            *error = "--virtual-clock=" + start + ": " + *error;
            return false;
        }
        // Whole seconds since 1970 become nanoseconds, the unit of the reading replaced: 2 becomes
        // 2000000000. The monotonic reading stays real either way.
        real = moment.Seconds * 1000000000;
        *note = moment.Note;
    }
    VirtualClock::Instance().Start(real, monotonic);
    MessageRecorder::SetTimeSource(&VirtualNow);
    return true;
}

}  // namespace brackenfold_host
