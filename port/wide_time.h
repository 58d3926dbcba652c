// The C library's wall clock and broken-down time with 64-bit seconds on
// every build. Where time_t has 64 bits (x86_64) these are the C library's
// own functions. Where it has 32 bits (i386) the C library's 64-bit entry
// points (glibc 2.34 and later) are looked up at first use and serve when all
// of them are there; otherwise the 32-bit functions serve, and they know no
// moment outside NarrowTimeFirst..NarrowTimeLast (1901-12-13 20:45:52 to
// 2038-01-19 03:14:07 UTC). Every function may run on any thread.
#ifndef BRACKENFOLD_PORT_WIDE_TIME_H
#define BRACKENFOLD_PORT_WIDE_TIME_H

#include <stdint.h>
#include <time.h>

namespace brackenfold {

constexpr int64_t NarrowTimeFirst = INT32_MIN;
constexpr int64_t NarrowTimeLast = INT32_MAX;

// gettimeofday: seconds since 1970-01-01 00:00:00 UTC and the microseconds
// (0..999999) of the current second.
void ReadWallClock(int64_t* seconds, int32_t* microseconds);

// localtime_r and gmtime_r of the moment `seconds` into *record. False when
// the C library cannot convert it (the 32-bit functions and a moment outside
// their range); *record is then unspecified.
bool LocalTimeAt(int64_t seconds, struct tm* record);
bool UtcTimeAt(int64_t seconds, struct tm* record);

// mktime: normalises *record and sets *seconds to its moment in the local
// zone; false when the C library cannot represent the moment.
bool MakeLocalTime(struct tm* record, int64_t* seconds);

// True when moments beyond NarrowTimeLast reach the C library: always where
// time_t has 64 bits, and where it has 32 when the 64-bit entry points are
// in use.
bool WideTimeInUse();

// Test seam for the lookup of the 64-bit entry points, called with a name
// and the version "GLIBC_2.34". Installing a lookup looks the entry points up
// again through it; null restores the C library's own lookup. Returns the
// previous lookup (null for the C library's). Has no effect where time_t has
// 64 bits. Install before the threads that read the time start.
using TimeSymbolLookup = void* (*)(const char* name, const char* version);
TimeSymbolLookup SetTimeSymbolLookup(TimeSymbolLookup lookup);

}  // namespace brackenfold

#endif
