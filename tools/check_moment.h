// The moment at which the check judges time triggers: the clock, or --now.
#ifndef BRACKENFOLD_TOOLS_CHECK_MOMENT_H
#define BRACKENFOLD_TOOLS_CHECK_MOMENT_H

#include <time.h>

#include <string>

namespace brackenfold_check {

struct Moment {
    int64_t Seconds = 0;  // since 1970-01-01 00:00:00 UTC
    // Empty, or how the given text was settled: which of a repeated hour's
    // two moments was taken, where a time that the clock skips went, or that
    // a given offset is not the zone's.
    std::string Note;
};

// The note of a moment given with "Z".
inline constexpr const char* GivenInUtcNote = "given in UTC";

// Parses "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", optionally with a
// fraction of a second (dropped: windows are judged to the second) and a UTC
// offset "Z", "+HH:MM" or "+HHMM". Without an offset the text is local time in
// the process's zone; of a repeated hour the first moment is taken, and a
// time that the clock skips is read with the offset in force before the
// change (02:30 becomes 03:30 when the clock goes from 02:00 to 03:00). With
// an offset the text names one moment whatever the zone. False, with *error
// set, when the text is not of that form or not a valid date and time, and
// when the C library's 32-bit time functions (i386 before glibc 2.34) cannot
// give the local time of the days that the check judges from it: beyond
// 2038-01-19 03:14:07 UTC less 10 days, or before 1901-12-13 20:45:52 UTC
// plus 2.
bool ParseMoment(const std::string& text, Moment* moment, std::string* error);

}  // namespace brackenfold_check

#endif
