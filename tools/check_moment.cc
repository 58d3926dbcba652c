/*
 * Turns the text of a moment into seconds since 1970 and a note on how it was settled. Small
 * readers share one index into the text and advance it, so the fields must be read in the order in
 * which they stand. A text with an offset gives its moment by subtraction; one without is tried
 * against the zone's offsets around that day, which can yield one moment, two or none. Either way
 * the last step refuses a moment too near the ends of what 32-bit time functions can convert.
 */
#include "tools/check_moment.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "support/calendar_time.h"
#include "port/wide_time.h"
#include "tools/check_format.h"

namespace brackenfold_check {

namespace {

using brackenfold::CalendarTime;

// Reads exactly count digits at text[*i].
bool Digits(const std::string& text, size_t* i, size_t count, int* value) {
    *value = 0;
    for (size_t k = 0; k < count; ++k, ++*i) {
        if (*i >= text.size() || !isdigit(static_cast<unsigned char>(text[*i]))) return false;
        *value = *value * 10 + (text[*i] - '0');
    }
    return true;
}

bool Expect(const std::string& text, size_t* i, const char* choices) {
    if (*i >= text.size() || strchr(choices, text[*i]) == nullptr) return false;
    ++*i;
    return true;
}

// Minutes east of UTC from "Z", "+HH:MM" or "+HHMM" at text[*i].
bool Offset(const std::string& text, size_t* i, int* minutes) {
    if (text[*i] == 'Z') {
        ++*i;
        *minutes = 0;
        return true;
    }
    // The sign applies to hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
    const bool negative = text[*i] == '-';
    if (!Expect(text, i, "+-")) return false;
    int hours, rest;
    if (!Digits(text, i, 2, &hours)) return false;
    if (*i < text.size() && text[*i] == ':') ++*i;
    if (!Digits(text, i, 2, &rest) || hours > 23 || rest > 59) return false;
    *minutes = (negative ? -1 : 1) * (hours * 60 + rest);
    return true;
}

// With the C library's 32-bit time functions, local time is known only
// within their range: every second that the check judges for a moment (a day
// before it, 8 days searched and the week drawn after it) must lie there.
bool LocalTimeKnownAround(int64_t t) {
    constexpr int64_t Before = 2 * 86400;
    constexpr int64_t After = 10 * 86400;
    return brackenfold::WideTimeInUse() ||
           (t - Before >= brackenfold::NarrowTimeFirst && t + After <= brackenfold::NarrowTimeLast);
}

// Refuses a moment whose local time the C library cannot give; true otherwise.
bool Judgeable(const std::string& text, const Moment& moment, std::string* error) {
    if (LocalTimeKnownAround(moment.Seconds)) return true;
    *error = "--now: " + Quoted(text) +
             " needs local times that this C library cannot give: its 32-bit time functions "
             "end at 2038-01-19 03:14:07 UTC (and begin at 1901-12-13 20:45:52 UTC), and the "
             "check judges up to 10 days ahead; glibc 2.34 and later have 64-bit ones";
    return false;
}

std::string OffsetText(int minutes) {
    // The sign is written apart from the digits, so -30 becomes "-00:30"; dividing the signed
    // value would give hour 0 and lose the minus.
    const int magnitude = minutes < 0 ? -minutes : minutes;
    char text[16];
    snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
             magnitude % 60);
    return text;
}

}  // namespace

bool ParseMoment(const std::string& text, Moment* moment, std::string* error) {
    *error =
        "--now wants \"YYYY-MM-DD HH:MM:SS\" or \"YYYY-MM-DDTHH:MM:SS\", optionally with "
        "an offset such as +01:00 or Z, not " +
        Quoted(text);
    size_t i = 0;
    int year, month, day, hour, minute, second;
    if (!Digits(text, &i, 4, &year) || !Expect(text, &i, "-") || !Digits(text, &i, 2, &month) ||
        !Expect(text, &i, "-") || !Digits(text, &i, 2, &day) || !Expect(text, &i, " T") ||
        !Digits(text, &i, 2, &hour) || !Expect(text, &i, ":") || !Digits(text, &i, 2, &minute) ||
        !Expect(text, &i, ":") || !Digits(text, &i, 2, &second)) {
        // *error already holds the message about the form, so a failure before the date check just
        // returns.
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        int ignored;
        if (!Digits(text, &i, 1, &ignored)) return false;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    int offset = 0;
    // Whatever is left must be an offset that reaches the end of the text; even a trailing blank
    // is refused.
    const bool hasOffset = i < text.size();
    if (hasOffset && (!Offset(text, &i, &offset) || i != text.size())) return false;
    if (!brackenfold::IsValidDate(year, month, day) ||
        !brackenfold::IsValidTimeOfDay(hour, minute, second, 0)) {
        *error = "--now: " + Quoted(text) + " is not a valid date and time";
        return false;
    }
    error->clear();

    // The wall-clock reading as if it were UTC.
    const CalendarTime wall = brackenfold::DateToCalendarTime(year, month, day) +
                              brackenfold::TimeOfDayToCalendarTime(hour, minute, second, 0);
    const int64_t asUtc = static_cast<int64_t>((wall - brackenfold::UnixEpochCalendarTime) / 1000);
    moment->Note.clear();
    if (hasOffset) {
        // Offsets count east of UTC, so they are subtracted: 14:00 with +02:00 is 14:00 less 7200
        // s, 12:00 UTC.
        moment->Seconds = asUtc - static_cast<int64_t>(offset) * 60;
        const int zone = brackenfold::LocalUtcOffsetMinutesAt(moment->Seconds);
        if (text.back() == 'Z') {
            moment->Note = GivenInUtcNote;
        } else if (zone != offset) {
            moment->Note = "given with the offset " + OffsetText(offset) + ", the zone's is " +
                           OffsetText(zone);
        }
        return Judgeable(text, *moment, error);
    }

    // Every moment whose local reading is this text: one, two in a repeated
    // hour, none in a skipped one. Offsets change at most once within a day.
    const int before = brackenfold::LocalUtcOffsetMinutesAt(asUtc - 86400);
    // The reading taken as UTC differs from the true moment by the zone's offset, which is less
    // than a day, so looking a day to either side catches the offsets before and after a nearby
    // change.
    std::vector<int> offsets = {before, brackenfold::LocalUtcOffsetMinutesAt(asUtc),
                                brackenfold::LocalUtcOffsetMinutesAt(asUtc + 86400)};
    std::vector<int64_t> moments;
    for (int candidate : offsets) {
        const int64_t t = asUtc - static_cast<int64_t>(candidate) * 60;
        // A candidate holds only if the zone has that very offset at the moment it yields. Where
        // clocks go back from 03:00 at +02:00 to 02:00 at +01:00, 02:30 gives 00:30 and 01:30 UTC,
        // and both hold. With no change nearby the offsets are equal, and the search keeps their
        // one moment from being listed twice.
        if (brackenfold::LocalUtcOffsetMinutesAt(t) == candidate &&
            std::find(moments.begin(), moments.end(), t) == moments.end()) {
            moments.push_back(t);
        }
    }
    std::sort(moments.begin(), moments.end());
    if (moments.empty()) {
        // Where clocks jump from 02:00 at +01:00 to 03:00 at +02:00, 02:30 less the earlier offset
        // is 01:30 UTC, which the zone shows as 03:30.
        moment->Seconds = asUtc - static_cast<int64_t>(before) * 60;
        // The date's fields have fixed widths, so the time of day starts at index 11.
        moment->Note = "the clock skips " + text.substr(11, 8) + " that day; taken as " +
                       FormatLocal(moment->Seconds);
    } else {
        moment->Seconds = moments.front();
        if (moments.size() > 1) {
            moment->Note = "the hour repeats: taken as the first " + text.substr(11, 8) +
                           "; give the offset " +
                           OffsetText(brackenfold::LocalUtcOffsetMinutesAt(moments.back())) +
                           " for the second";
        }
    }
    return Judgeable(text, *moment, error);
}

}  // namespace brackenfold_check
