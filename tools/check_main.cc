// brackenfold-check: reads a configuration file the way the module does and
// prints its triggers, what the module would skip or ignore, and when each
// time trigger is due. Exit status: 0 the file loads, 1 it does not, 2 usage.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <tinyxml.h>

#include <algorithm>
#include <string>

#include "config/configuration_file.h"
#include "config/configuration_reader.h"
#include "support/calendar_time.h"
#include "support/wide_time.h"
#include "tools/configuration_check.h"

namespace {

using brackenfold_check::Note;

constexpr int64_t SearchHorizon = 8 * 86400;

const char* const Usage =
    "Usage: brackenfold-check [--now \"YYYY-MM-DD HH:MM:SS\"] [FILE]\n"
    "\n"
    "Reads the Brackenfold configuration FILE (default Brackenfold.xml) with the\n"
    "module's own rules and prints its triggers, every section, \"Input\", element\n"
    "or attribute that the module skips or ignores with its row and column, and\n"
    "for each time trigger whether it is due and when that next changes (local\n"
    "time, searched 8 days ahead). --now evaluates at the given local time.\n"
    "Exit status: 0 the file loads, 1 it does not, 2 a usage error.\n";

// Local wall-clock text to a moment; false when it is not a valid date and
// time, or one that the C library cannot represent.
bool ParseLocalTime(const char* text, int64_t* result) {
    int year, month, day, hour, minute, second, used = -1;
    if (sscanf(text, "%d-%d-%d %d:%d:%d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        used != static_cast<int>(strlen(text)) || !brackenfold::IsValidDate(year, month, day) ||
        !brackenfold::IsValidTimeOfDay(hour, minute, second, 0)) {
        return false;
    }
    struct tm local;
    memset(&local, 0, sizeof local);
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;  // the zone decides; a repeated hour takes one of its two moments
    return brackenfold::MakeLocalTime(&local, result);
}

std::string Position(const Note& note) {
    if (note.Row == 0) return "";
    return "row " + std::to_string(note.Row) + ", column " + std::to_string(note.Column) + ": ";
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = "Brackenfold.xml";
    int64_t now = brackenfold::ReadSystemClock().Seconds;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            fputs(Usage, stdout);
            return 0;
        }
        if (argument == "--now" && i + 1 < argc) {
            if (!ParseLocalTime(argv[++i], &now)) {
                fprintf(stderr,
                        "brackenfold-check: --now wants \"YYYY-MM-DD HH:MM:SS\", not \"%s\"\n",
                        argv[i]);
                return 2;
            }
        } else if (!argument.empty() && argument[0] != '-' && files++ == 0) {
            path = argv[i];
        } else {
            fputs(Usage, stderr);
            return 2;
        }
    }

    TiXmlDocument document;
    std::string fault;
    switch (brackenfold::LoadDocumentFile(path, &document, &fault)) {
        case brackenfold::FileLoadOutcome::Missing:
            printf("%s: no such file; the module starts with no triggers and creates it\n", path);
            return 1;
        case brackenfold::FileLoadOutcome::Unloadable:
            printf("%s: does not load: %s\n", path, fault.c_str());
            printf(
                "As Brackenfold.xml, the module keeps such a file aside as "
                "Brackenfold.xml.unloadable-YYYYMMDD-HHMMSS and starts with no triggers.\n");
            return 1;
        case brackenfold::FileLoadOutcome::Loaded:
            break;
    }

    brackenfold_check::CheckVisitor visitor;
    brackenfold::ReadConfiguration(document, /*fromFile=*/true, &visitor);
    std::vector<Note> passedOver = visitor.Skipped;
    for (const Note& note : brackenfold_check::FindIgnoredNodes(document)) {
        passedOver.push_back(note);
    }
    std::stable_sort(passedOver.begin(), passedOver.end(), [](const Note& a, const Note& b) {
        return a.Row != b.Row ? a.Row < b.Row : a.Column < b.Column;
    });

    printf("%s: loads\n", path);
    printf("Soft triggers (%zu):\n", visitor.Soft.size());
    for (const auto& [number, entry] : visitor.Soft) {
        printf("  %d \"%s\"\n", brackenfold::DocumentNumberFromKey(number), entry.Name.c_str());
    }
    printf("Time triggers (%zu):\n", visitor.Time.size());
    for (const auto& [number, entry] : visitor.Time) {
        printf("  %d \"%s\": %s; %s\n", brackenfold::DocumentNumberFromKey(number),
               entry.Name.c_str(), brackenfold_check::DescribeWindow(entry).c_str(),
               brackenfold_check::DescribeDays(entry.Days).c_str());
    }
    printf("Skipped or ignored (%zu):\n", passedOver.size());
    for (const Note& note : passedOver) {
        printf("  %s%s\n", Position(note).c_str(), note.Text.c_str());
    }
    if (!visitor.Effects.empty()) {
        printf("Deletions and overrides (%zu):\n", visitor.Effects.size());
        for (const Note& note : visitor.Effects) printf("  %s\n", note.Text.c_str());
    }
    if (!visitor.Time.empty()) {
        printf("At %s:\n", brackenfold_check::FormatLocal(now).c_str());
        for (const auto& [number, entry] : visitor.Time) {
            const bool due = brackenfold_check::IsDueAt(entry, now);
            int64_t change = 0;
            std::string next = "never changes within 8 days";
            if (brackenfold_check::FindNextChange(entry, now, SearchHorizon, &change)) {
                next = std::string(due ? "not due from " : "due from ") +
                       brackenfold_check::FormatLocal(change);
            }
            printf("  %d \"%s\": %s; %s\n", brackenfold::DocumentNumberFromKey(number),
                   entry.Name.c_str(), due ? "due" : "not due", next.c_str());
        }
    }
    return 0;
}
