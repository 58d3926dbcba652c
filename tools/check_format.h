// Text forms shared by the check's outputs: escaping for a terminal and for
// JSON, and local times. Stateless; safe on any thread once the zone is set.
#ifndef BRACKENFOLD_TOOLS_CHECK_FORMAT_H
#define BRACKENFOLD_TOOLS_CHECK_FORMAT_H

#include <stdint.h>
#include <time.h>

#include <string>

namespace brackenfold_check {

// text with backslash, double quote and control characters escaped (\n, \r,
// \t, \xNN), so that a value always stays on its line and between its quotes.
std::string EscapeText(const std::string& text);
// EscapeText in double quotes.
std::string Quoted(const std::string& text);
// text as a JSON string with its quotes. Bytes that are not UTF-8 become
// \u00XX (read as Latin-1), so the document is always valid JSON.
std::string JsonString(const std::string& text);

// "2024-03-31 06:00:00 CEST (+0200)" in the local zone; "beyond 2038-01-19
// 03:14:07 UTC" when the C library cannot convert the moment (a 32-bit time_t
// without the 64-bit entry points).
std::string FormatLocal(int64_t t);
// "2024-03-31T06:00:00+02:00" in the local zone.
std::string FormatIso(int64_t t);
// "22:00:00" for a second of the day (0..86399).
std::string ClockText(int32_t second);

}  // namespace brackenfold_check

#endif
