#include "tools/check_report.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <tinyxml.h>

#include <algorithm>

#include "config/configuration_file.h"
#include "config/configuration_rules.h"
#include "config/xml_parsing.h"
#include "support/module_constants.h"
#include "tools/check_format.h"
#include "tools/check_week.h"

namespace brackenfold_check {

namespace {

constexpr int64_t SearchHorizon = 8 * 86400;
constexpr int TinyXmlTabSize = 4;  // TiXmlDocument's default, used for its columns

// Reads the whole stream; false with *error set on a read error.
bool ReadStream(FILE* file, std::string* bytes, std::string* error) {
    char chunk[8192];
    size_t got;
    // A stream longer than the parser takes is refused as such, without
    // reading the rest.
    while (bytes->size() <= brackenfold::MaxDocumentBytes &&
           (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes->append(chunk, got);
    }
    if (ferror(file) == 0) return true;
    *error = strerror(errno);
    return false;
}

// Line row (from 1) of bytes, line ends as the parser counts them.
std::string LineOf(const std::string& bytes, int row) {
    int current = 1;
    size_t start = 0;
    for (size_t i = 0; i <= bytes.size(); ++i) {
        const bool end = i == bytes.size() || bytes[i] == '\n' || bytes[i] == '\r';
        if (!end) continue;
        if (current == row) return bytes.substr(start, i - start);
        if (i < bytes.size() && bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            ++i;
        }
        ++current;
        start = i + 1;
    }
    return std::string();
}

// Whether the parser counted columns in UTF-8 characters: it does once it
// knows the text is UTF-8, from a byte-order mark or from a leading
// declaration whose encoding is empty or UTF-8; otherwise it counts bytes.
bool CountsUtf8(const std::string& bytes, const TiXmlDocument& document) {
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
    const TiXmlNode* first = document.FirstChild();
    const TiXmlDeclaration* declaration = first != nullptr ? first->ToDeclaration() : nullptr;
    if (declaration == nullptr) return false;
    const std::string encoding = declaration->Encoding();
    return encoding.empty() || strcasecmp(encoding.c_str(), "UTF-8") == 0 ||
           strcasecmp(encoding.c_str(), "UTF8") == 0;
}

// Where the parser's column (from 1) falls on line, as the parser counts
// columns: a tab to the next multiple of its tab size, then one column per
// UTF-8 character or per byte. Control characters are shown as '?' so that
// the caret line, which keeps the line's tabs, stays aligned.
void PointAt(std::string* line, int column, bool utf8, std::string* caret) {
    int counted = 0;
    caret->clear();
    for (size_t i = 0; i < line->size() && counted + 1 < column;) {
        const unsigned char byte = static_cast<unsigned char>((*line)[i]);
        if (byte == '\t') {
            counted = (counted / TinyXmlTabSize + 1) * TinyXmlTabSize;
            *caret += '\t';
            ++i;
            continue;
        }
        // One character on the screen, one space under it.
        size_t step = 1;
        if (byte >= 0xC0) {
            while (i + step < line->size() &&
                   (static_cast<unsigned char>((*line)[i + step]) & 0xC0) == 0x80) {
                ++step;
            }
        }
        counted += utf8 ? 1 : static_cast<int>(step);
        *caret += ' ';
        i += step;
    }
    *caret += '^';
    for (char& c : *line) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '?';
    }
}

std::string Position(const Note& note) {
    if (note.Row == 0) return "";
    return "row " + std::to_string(note.Row) + ", column " + std::to_string(note.Column) + ": ";
}

std::vector<const Note*> NotesOf(const FileReport& report, bool (*wanted)(NoteKind)) {
    std::vector<const Note*> notes;
    for (const Note& note : report.Notes) {
        if (wanted(note.Kind)) notes.push_back(&note);
    }
    return notes;
}

void PrintNotes(FILE* out, const char* title, const std::vector<const Note*>& notes, bool always) {
    if (notes.empty() && !always) return;
    fprintf(out, "%s (%zu):\n", title, notes.size());
    for (const Note* note : notes)
        fprintf(out, "  %s%s\n", Position(*note).c_str(), note->Text.c_str());
}

std::string MomentText(const CheckOptions& options) {
    std::string text = FormatLocal(options.Now.Seconds);
    if (!options.Now.Note.empty()) text += " (" + options.Now.Note + ")";
    return text;
}

std::string NextChangeText(const brackenfold::TimeTriggerEntry& entry, int64_t now, bool due,
                           int64_t* change, bool* found) {
    *found = FindNextChange(entry, now, SearchHorizon, change);
    if (!*found) return "never changes within 8 days";
    return std::string(due ? "not due from " : "due from ") + FormatLocal(*change);
}

std::string HourRuler() {
    std::string ruler;
    for (int hour = 0; hour < 24; ++hour) {
        char text[8];
        snprintf(text, sizeof text, "%-4d", hour);
        ruler += text;
    }
    while (!ruler.empty() && ruler.back() == ' ') ruler.pop_back();
    return ruler;
}

// REQUIRES: report.Time is not empty.
void PrintWeek(FILE* out, const FileReport& report, const CheckOptions& options) {
    std::vector<std::vector<WeekDay>> weeks;
    for (const auto& entry : report.Time)
        weeks.push_back(DrawWeek(entry.second, options.Now.Seconds));
    fprintf(out, "Week from %s, local time, a cell every 15 minutes:\n",
            DayLabel(weeks.front().front()).c_str());
    fprintf(out,
            "  %c due at every second of the cell, %c at some, %c at none, %c not on the clock\n",
            CellDueWhole, CellDuePart, CellNotDue, CellOffClock);
    const std::string ruler = HourRuler();
    size_t index = 0;
    for (const auto& [number, entry] : report.Time) {
        fprintf(out, "  %d %s:\n", brackenfold::DocumentNumberFromKey(number),
                Quoted(entry.Name).c_str());
        fprintf(out, "%19s%s\n", "", ruler.c_str());
        for (const WeekDay& day : weeks[index++]) {
            std::string line = "    " + DayLabel(day) + " " + day.Cells;
            for (const ClockChange& change : day.Changes) line += "  " + change.Text;
            fprintf(out, "%s\n", line.c_str());
        }
    }
}

bool IsPassedOver(NoteKind kind) { return kind == NoteKind::Skipped || kind == NoteKind::Ignored; }
bool IsLossy(NoteKind kind) { return kind == NoteKind::Lossy; }
bool IsDropped(NoteKind kind) { return kind == NoteKind::Dropped; }

}  // namespace

FileReport CheckFile(const std::string& path, bool strict) {
    FileReport report;
    report.Path = path;
    report.Name = path == "-" ? "standard input" : path;
    // The module's own reading, as at Open: a link followed to its final
    // target, opened without blocking, read only when it is a regular file,
    // line ends normalised, TinyXML's parser with its limits. Standard input
    // is read whole and parsed the same way.
    TiXmlDocument document;
    std::string bytes;
    std::string fault;
    using brackenfold::FileLoadOutcome;
    FileLoadOutcome outcome;
    if (path == "-") {
        if (!ReadStream(stdin, &bytes, &fault)) {
            outcome = FileLoadOutcome::Unreadable;
        } else if (brackenfold::ParseFileBytes(&bytes, &document, &fault)) {
            outcome = FileLoadOutcome::Loaded;
        } else {
            outcome = FileLoadOutcome::Unloadable;
        }
    } else {
        outcome = brackenfold::LoadDocumentFile(path.c_str(), &document, &fault, &bytes);
    }
    switch (outcome) {
        case FileLoadOutcome::Loaded:
            break;
        case FileLoadOutcome::Missing:
            report.Status = FileStatus::Missing;
            report.ExitStatus = ExitFails;
            return report;
        case FileLoadOutcome::Unreadable:
            report.Status = FileStatus::Unreadable;
            report.Fault = fault;
            report.ExitStatus = ExitFails;
            return report;
        case FileLoadOutcome::Unloadable:
            report.Status = FileStatus::Unloadable;
            report.Fault = fault;
            report.ExitStatus = ExitFails;
            if (document.Error() && document.ErrorRow() > 0) {
                report.ErrorRow = document.ErrorRow();
                report.ErrorColumn = document.ErrorCol();
                report.ErrorLine = LineOf(bytes, report.ErrorRow);
                PointAt(&report.ErrorLine, report.ErrorColumn, CountsUtf8(bytes, document),
                        &report.Caret);
            }
            return report;
    }

    CheckVisitor visitor;
    brackenfold::ReadConfiguration(document, /*fromFile=*/true, &visitor);
    report.Soft = visitor.Soft;
    report.Time = visitor.Time;
    report.Notes = visitor.Skipped;
    for (const Note& note : FindIgnoredNodes(document)) report.Notes.push_back(note);
    std::stable_sort(report.Notes.begin(), report.Notes.end(), [](const Note& a, const Note& b) {
        // Notes without a position go last.
        const int rowA = a.Row == 0 ? INT32_MAX : a.Row;
        const int rowB = b.Row == 0 ? INT32_MAX : b.Row;
        return rowA != rowB ? rowA < rowB : a.Column < b.Column;
    });
    for (const Note& note : visitor.Effects) report.Notes.push_back(note);
    if (strict && !report.Notes.empty()) report.ExitStatus = ExitFails;
    return report;
}

void PrintDiagnostics(const FileReport& report, const CheckOptions& options, FILE* err) {
    const char* name = report.Name.c_str();
    if (report.Status == FileStatus::Missing) {
        fprintf(err, "%s: no such file; the module starts with no triggers and creates it\n", name);
    } else if (report.Status == FileStatus::Unloadable) {
        fprintf(err, "%s: does not load: %s\n", name, report.Fault.c_str());
        if (report.ErrorRow > 0) {
            fprintf(err, "%6d | %s\n", report.ErrorRow, report.ErrorLine.c_str());
            fprintf(err, "%6s | %s\n", "", report.Caret.c_str());
        }
        fprintf(err,
                "As Brackenfold.xml, the module keeps such a file aside as "
                "Brackenfold.xml.unloadable-YYYYMMDD-HHMMSS and starts with no triggers.\n");
    } else if (report.Status == FileStatus::Unreadable) {
        fprintf(err, "%s: cannot be read: %s\n", name, report.Fault.c_str());
        fprintf(err,
                "As Brackenfold.xml, the module leaves such a file as it is, starts with no "
                "triggers and saves nothing over it until an Open reads it.\n");
    } else if (options.Strict && !report.Notes.empty()) {
        fprintf(err, "%s: %zu item(s) skipped, ignored, dropped or read lossily: fails --strict\n",
                name, report.Notes.size());
    }
}

void PrintResults(const FileReport& report, const CheckOptions& options, FILE* out) {
    if (report.Status != FileStatus::Loads) return;
    const char* name = report.Name.c_str();
    if (options.Quiet) {
        for (const Note& note : report.Notes) {
            std::string where = report.Name;
            if (note.Row != 0) {
                where += ":" + std::to_string(note.Row) + ":" + std::to_string(note.Column);
            }
            fprintf(out, "%s: %s: %s\n", where.c_str(), NoteKindName(note.Kind), note.Text.c_str());
        }
        return;
    }
    fprintf(out, "%s: loads\n", name);
    fprintf(out, "Soft triggers (%zu):\n", report.Soft.size());
    for (const auto& [number, entry] : report.Soft) {
        fprintf(out, "  %d %s\n", brackenfold::DocumentNumberFromKey(number),
                Quoted(entry.Name).c_str());
    }
    fprintf(out, "Time triggers (%zu):\n", report.Time.size());
    for (const auto& [number, entry] : report.Time) {
        fprintf(out, "  %d %s: %s; %s\n", brackenfold::DocumentNumberFromKey(number),
                Quoted(entry.Name).c_str(), DescribeWindow(entry).c_str(),
                DescribeDays(entry.Days).c_str());
    }
    PrintNotes(out, "Skipped or ignored", NotesOf(report, IsPassedOver), true);
    PrintNotes(out, "Read lossily", NotesOf(report, IsLossy), false);
    PrintNotes(out, "Deletions and overrides", NotesOf(report, IsDropped), false);
    if (report.Time.empty()) return;
    fprintf(out, "At %s:\n", MomentText(options).c_str());
    for (const auto& [number, entry] : report.Time) {
        const bool due = IsDueAt(entry, options.Now.Seconds);
        int64_t change = 0;
        bool found = false;
        fprintf(out, "  %d %s: %s; %s\n", brackenfold::DocumentNumberFromKey(number),
                Quoted(entry.Name).c_str(), due ? "due" : "not due",
                NextChangeText(entry, options.Now.Seconds, due, &change, &found).c_str());
    }
    if (options.Week) PrintWeek(out, report, options);
}

std::string JsonReport(const std::vector<FileReport>& reports, const CheckOptions& options,
                       int exitStatus) {
    const int64_t now = options.Now.Seconds;
    std::string json =
        "{\"program\":\"brackenfold-check\",\"version\":" + JsonString(brackenfold::ModuleVersion) +
        ",\"now\":{\"time\":" + JsonString(FormatIso(now)) + ",\"unix\":" + std::to_string(now) +
        ",\"note\":" + JsonString(options.Now.Note) + "}," +
        "\"strict\":" + (options.Strict ? "true" : "false") +
        ",\"exitStatus\":" + std::to_string(exitStatus) + ",\"files\":[";
    for (size_t f = 0; f < reports.size(); ++f) {
        const FileReport& report = reports[f];
        static const char* const Statuses[] = {"loads", "missing", "does not load",
                                               "cannot be read"};
        json += std::string(f == 0 ? "" : ",") + "{\"path\":" + JsonString(report.Path) +
                ",\"status\":" + JsonString(Statuses[static_cast<int>(report.Status)]) +
                ",\"exitStatus\":" + std::to_string(report.ExitStatus) + ",\"error\":";
        if (report.Status == FileStatus::Unreadable) {
            json += "{\"text\":" + JsonString(report.Fault) + "}";
        } else if (report.Status == FileStatus::Unloadable) {
            json += "{\"text\":" + JsonString(report.Fault) +
                    ",\"row\":" + std::to_string(report.ErrorRow) +
                    ",\"column\":" + std::to_string(report.ErrorColumn) +
                    ",\"line\":" + JsonString(report.ErrorLine) + "}";
        } else {
            json += "null";
        }
        json += ",\"softTriggers\":[";
        bool first = true;
        for (const auto& [number, entry] : report.Soft) {
            json += std::string(first ? "" : ",") +
                    "{\"number\":" + std::to_string(brackenfold::DocumentNumberFromKey(number)) +
                    ",\"name\":" + JsonString(entry.Name) + "}";
            first = false;
        }
        json += "],\"timeTriggers\":[";
        first = true;
        for (const auto& [number, entry] : report.Time) {
            const bool due = IsDueAt(entry, now);
            int64_t change = 0;
            bool found = false;
            NextChangeText(entry, now, due, &change, &found);
            json += std::string(first ? "" : ",") +
                    "{\"number\":" + std::to_string(brackenfold::DocumentNumberFromKey(number)) +
                    ",\"name\":" + JsonString(entry.Name) +
                    ",\"start\":" + std::to_string(entry.Start) +
                    ",\"end\":" + std::to_string(entry.End) +
                    ",\"days\":" + std::to_string(entry.Days) +
                    ",\"window\":" + JsonString(DescribeWindow(entry)) +
                    ",\"weekdays\":" + JsonString(DescribeDays(entry.Days)) +
                    ",\"due\":" + (due ? "true" : "false") +
                    ",\"nextChange\":" + (found ? JsonString(FormatIso(change)) : "null");
            if (options.Week) {
                json += ",\"week\":[";
                bool firstDay = true;
                for (const WeekDay& day : DrawWeek(entry, now)) {
                    json += std::string(firstDay ? "" : ",") +
                            "{\"day\":" + JsonString(DayLabel(day)) +
                            ",\"cells\":" + JsonString(day.Cells) + ",\"clockChanges\":[";
                    for (size_t c = 0; c < day.Changes.size(); ++c) {
                        json += std::string(c == 0 ? "" : ",") +
                                "{\"time\":" + JsonString(FormatIso(day.Changes[c].Moment)) +
                                ",\"text\":" + JsonString(day.Changes[c].Text) + "}";
                    }
                    json += "]}";
                    firstDay = false;
                }
                json += "]";
            }
            json += "}";
            first = false;
        }
        json += "],\"notes\":[";
        for (size_t n = 0; n < report.Notes.size(); ++n) {
            const Note& note = report.Notes[n];
            json += std::string(n == 0 ? "" : ",") +
                    "{\"kind\":" + JsonString(NoteKindName(note.Kind)) +
                    ",\"row\":" + std::to_string(note.Row) +
                    ",\"column\":" + std::to_string(note.Column) +
                    ",\"text\":" + JsonString(note.Text) + "}";
        }
        json += "]}";
    }
    return json + "]}\n";
}

}  // namespace brackenfold_check
