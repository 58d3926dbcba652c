/*
 * Turns one configuration file into a FileReport and prints such reports as text, as one-line
 * problems or as JSON. CheckFile does the reading and judging: it loads and parses the document,
 * runs the configuration reader over it with a visitor, adds the notes of the other checks and
 * sorts them by position. The printing functions only read the finished report, and its Status
 * decides which fields they use. Whether a trigger is due, its next change and its week are not in
 * the report; they are worked out while printing, from the moment in CheckOptions.
 */
#include "tools/check_report.h"

#include <errno.h>
#include <string.h>
#include <tinyxml.h>

#include <algorithm>

#include "config/configuration_file.h"
#include "config/configuration_rules.h"
#include "config/xml_parsing.h"
#include "support/module_constants.h"
#include "tools/check_columns.h"
#include "tools/check_format.h"
#include "tools/check_hints.h"
#include "tools/check_week.h"

namespace brackenfold_check {

namespace {

// One day longer than the round of the seven weekdays. NextChangeText spells the length out as "8
// days", so the two must change together.
constexpr int64_t SearchHorizon = 8 * 86400;
// The order in which StrictSummary and the JSON counts list the kinds. Both loop over this array,
// so a kind left out of it would be counted in neither.
constexpr NoteKind Kinds[] = {NoteKind::Skipped, NoteKind::Ignored, NoteKind::Lossy,
                              NoteKind::Dropped, NoteKind::Warning};

// Reads the whole stream; false with *error set on a read error.
bool ReadStream(FILE* file, std::string* bytes, std::string* error) {
    char chunk[8192];
    size_t got;
    // A stream longer than the parser takes is refused as such, without
    // reading the rest.
    while (bytes->size() <= brackenfold::MaxDocumentBytes &&
           (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        // The size is tested before each read, so bytes can end up to one chunk (8192 bytes) over
        // the limit. That excess is what lets the parsing step see that the stream is too long.
        bytes->append(chunk, got);
    }
    // fread returns 0 at the end of the stream as well as on an error, and only ferror tells them
    // apart. A stream cut short by the size limit also returns true here; refusing it is left to
    // ParseFileBytes.
    if (ferror(file) == 0) return true;
    *error = strerror(errno);
    return false;
}

// The line as printed above a caret: control characters become '?', so that
// the caret line, which keeps the line's tabs, stays aligned.
std::string Shown(std::string line) {
    // Works byte by byte and replaces one for one, so the length does not change. The cast matters
    // where char is signed: without it the bytes of UTF-8 sequences, 0x80 and up, would be
    // negative and count as control characters.
    for (char& c : line) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '?';
    }
    return line;
}

// The prefix of a note in the text report, with its own ": ", or nothing for a note without a
// position. Row 4, Column 7 and ParserColumn 9 give "row 4, column 7 (the parser's column 9): ".
// It relies on CheckFile having filled in both columns.
std::string Position(const Note& note) {
    if (note.Row == 0) return "";
    std::string text =
        "row " + std::to_string(note.Row) + ", column " + std::to_string(note.Column);
    if (note.ParserColumn != note.Column) {
        text += " (the parser's column " + std::to_string(note.ParserColumn) + ")";
    }
    return text + ": ";
}

size_t CountOf(const FileReport& report, NoteKind kind) {
    return static_cast<size_t>(
        std::count_if(report.Notes.begin(), report.Notes.end(),
                      [kind](const Note& note) { return note.Kind == kind; }));
}

// The wording after a number in StrictSummary. Only warnings have a plural form; the other kinds
// read the same for one or many.
const char* CountedKindName(NoteKind kind, size_t count) {
    if (kind == NoteKind::Lossy) return "read lossily";
    if (kind == NoteKind::Warning) return count == 1 ? "warning" : "warnings";
    return NoteKindName(kind);
}

// The pointers lead into report.Notes, so they hold only while the report lives and its Notes are
// not changed. The order of the notes is kept.
std::vector<const Note*> NotesOf(const FileReport& report, bool (*wanted)(NoteKind)) {
    std::vector<const Note*> notes;
    for (const Note& note : report.Notes) {
        if (wanted(note.Kind)) notes.push_back(&note);
    }
    return notes;
}

// With always set, an empty list still prints its title with "(0)", which tells the reader that
// the check was made and found nothing.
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

// Looks for the next moment at which the trigger's state flips. due is the state at now, so the
// text names the opposite one: a trigger that is due gets "not due from". *change is meaningful
// only when *found is true; JsonReport calls this for these two values and drops the text.
std::string NextChangeText(const brackenfold::TimeTriggerEntry& entry, int64_t now, bool due,
                           int64_t* change, bool* found) {
    *found = FindNextChange(entry, now, SearchHorizon, change);
    if (!*found) return "never changes within 8 days";
    return std::string(due ? "not due from " : "due from ") + FormatLocal(*change);
}

// Hour labels over cells of cellMinutes from firstHour, four columns a label.
std::string HourRuler(int firstHour, int hours, int cellMinutes) {
    // A label spans four cells: at 30 minutes a cell, 4 * 30 / 60 = 2, a label every two hours.
    // The cell must be at least 15 minutes long, since a step of 0 would keep the loop below from
    // advancing.
    const int hoursPerLabel = 4 * cellMinutes / 60;
    std::string ruler;
    for (int hour = firstHour; hour < firstHour + hours; hour += hoursPerLabel) {
        std::string label = std::to_string(hour);
        // Padding to four characters makes each label as wide as its four cells, so a one-digit
        // and a two-digit hour both start above the right cell.
        label.resize(4, ' ');
        ruler += label;
    }
    while (!ruler.empty() && ruler.back() == ' ') ruler.pop_back();
    return ruler;
}

// REQUIRES: report.Time is not empty, IsCellMinutes(options.Week).
void PrintWeek(FILE* out, const FileReport& report, const CheckOptions& options) {
    const int cellMinutes = options.Week;
    // A day in one row of 48 cells, or in two (00-11 and 12-23) of finer
    // ones, so that the picture fits 80 columns.
    const bool halves = cellMinutes == FineCellMinutes;
    // Drawn before anything is printed, because the heading needs the date of the first day. The
    // weeks stand in the order of report.Time, which the index below depends on.
    std::vector<std::vector<WeekDay>> weeks;
    for (const auto& entry : report.Time)
        weeks.push_back(DrawWeek(entry.second, options.Now.Seconds, cellMinutes));
    // Every week is drawn from the same moment, so the first day of the first trigger's week holds
    // for all of them. Both front() calls need report.Time not to be empty.
    fprintf(out, "Week from %s, local time, a cell every %d minutes:\n",
            DayLabel(weeks.front().front()).c_str(), cellMinutes);
    fprintf(out,
            "  %c due at every second of the cell, %c at some, %c at none, %c not on the clock\n",
            CellDueWhole, CellDuePart, CellNotDue, CellOffClock);
    size_t index = 0;
    for (const auto& [number, entry] : report.Time) {
        fprintf(out, "  %d %s:\n", brackenfold::DocumentNumberFromKey(number),
                Quoted(entry.Name).c_str());
        if (halves) {
            // 19 columns are the four spaces of indent, the 14 characters of a DayLabel such as
            // "Sun 2023-01-01", and the space after it. A change to DayLabel's width must be
            // carried over to each %19s here.
            fprintf(out, "%19s00-11 %s\n", "", HourRuler(0, 12, cellMinutes).c_str());
            fprintf(out, "%19s12-23 %s\n", "", HourRuler(12, 12, cellMinutes).c_str());
        } else {
            fprintf(out, "%19s%s\n", "", HourRuler(0, 24, cellMinutes).c_str());
        }
        // The range expression is evaluated once for each trigger, so index moves on by one week,
        // not by one day.
        for (const WeekDay& day : weeks[index++]) {
            if (halves) {
                // The cells run from midnight to midnight, so the first half of the string is
                // 00-11 and the rest is 12-23.
                const size_t half = day.Cells.size() / 2;
                fprintf(out, "    %s 00-11 %s\n", DayLabel(day).c_str(),
                        day.Cells.substr(0, half).c_str());
                fprintf(out, "%19s12-23 %s\n", "", day.Cells.substr(half).c_str());
            } else {
                fprintf(out, "    %s %s\n", DayLabel(day).c_str(), day.Cells.c_str());
            }
            for (const ClockChange& change : day.Changes)
                fprintf(out, "        %s\n", change.Text.c_str());
        }
    }
}

bool IsPassedOver(NoteKind kind) { return kind == NoteKind::Skipped || kind == NoteKind::Ignored; }
bool IsLossy(NoteKind kind) { return kind == NoteKind::Lossy; }
bool IsDropped(NoteKind kind) { return kind == NoteKind::Dropped; }
bool IsWarning(NoteKind kind) { return kind == NoteKind::Warning; }

}  // namespace

// A file that is missing, unreadable or unloadable returns early with ExitFails, whatever strict
// says. Only a loaded document gets triggers and notes, and then strict decides whether notes fail
// it.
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
    // Both branches sort failures the same way: bytes that could not be read are Unreadable, bytes
    // that were read but do not parse are Unloadable. Standard input cannot be Missing.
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
    // Missing and Unreadable leave no text to show or to map columns in, so they end here. Loaded
    // and Unloadable both go on, because a parse error needs the text for its line and caret.
    switch (outcome) {
        case FileLoadOutcome::Loaded:
        case FileLoadOutcome::Unloadable:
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
    }

    const std::string text = ParserText(bytes);
    const ColumnMap columns(text, document);
    if (outcome == FileLoadOutcome::Unloadable) {
        report.Status = FileStatus::Unloadable;
        report.Fault = fault;
        report.ExitStatus = ExitFails;
        // A load can also fail without the parser having set an error; then fault is the only
        // description there is.
        report.Error = document.Error() ? document.ErrorDesc() : fault;
        // Without a row from the parser the position fields stay 0 and the line and caret empty.
        // The printers test ErrorRow for this.
        if (document.Error() && document.ErrorRow() > 0) {
            report.ErrorRow = document.ErrorRow();
            report.ErrorParserColumn = document.ErrorCol();
            report.ErrorColumn = columns.DisplayColumn(report.ErrorRow, report.ErrorParserColumn);
            report.ErrorLine = Shown(columns.Line(report.ErrorRow));
            // Caret takes the parser's column, as DisplayColumn does, not the display column
            // computed above.
            report.Caret = columns.Caret(report.ErrorRow, report.ErrorParserColumn);
        }
        // Among failed loads only this error gets a hint; other parse errors are explained by
        // their description and, where there is one, their position.
        if (document.ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY)
            report.Hint = NotXmlHint(bytes, text, document, columns);
        return report;
    }

    // Collects what the configuration reader reports. Besides the tables and skipped entries
    // copied below, its TimeInputs and Effects are used further down for the warnings and the
    // deletions, so it must outlive those steps.
    CheckVisitor visitor;
    brackenfold::ReadConfiguration(document, /*fromFile=*/true, &visitor);
    report.Soft = visitor.Soft;
    report.Time = visitor.Time;
    report.Notes = visitor.Skipped;
    report.Hint = NotXmlHint(bytes, text, document, columns);
    // Must run while Notes holds only the reader's skips. Once the other lists are added, their
    // notes without a position would get the hint as well.
    if (!report.Hint.empty()) {
        // The reader's skip of the document as a whole, the one note without a position.
        for (Note& note : report.Notes) {
            if (note.Row == 0) note.Text += " (" + report.Hint + ")";
        }
    }
    // The order of the lists shows in the output: the sort below is stable, so notes at the same
    // row and column stay in this order, the reader's skips first.
    for (const std::vector<Note>& more :
         {FindIgnoredNodes(document), FindMergedSections(document),
          FindTimeTriggerWarnings(visitor.Time, visitor.TimeInputs), visitor.Effects}) {
        report.Notes.insert(report.Notes.end(), more.begin(), more.end());
    }
    // The notes arrive with the parser's column in Column. It is moved to ParserColumn and
    // replaced by the display column, so this must run just once, after the last note is added and
    // before the sort, which compares ParserColumn.
    for (Note& note : report.Notes) {
        note.ParserColumn = note.Column;
        note.Column = columns.DisplayColumn(note.Row, note.ParserColumn);
    }
    std::stable_sort(report.Notes.begin(), report.Notes.end(), [](const Note& a, const Note& b) {
        // Notes without a position go last.
        const int rowA = a.Row == 0 ? INT32_MAX : a.Row;
        // Row 0 counts as the largest row: notes at rows 5, 0 and 2 come out as 2, 5, 0.
        const int rowB = b.Row == 0 ? INT32_MAX : b.Row;
        return rowA != rowB ? rowA < rowB : a.ParserColumn < b.ParserColumn;
    });
    // Status stays Loads, so a file that fails only through strict still has its triggers and
    // notes printed in full.
    if (strict && !report.Notes.empty()) report.ExitStatus = ExitFails;
    return report;
}

// Kinds that do not occur are left out: one lossy note and two warnings give "fails --strict: 1
// read lossily, 2 warnings". Meant for a report with notes; without any, nothing would follow the
// colon.
std::string StrictSummary(const FileReport& report) {
    std::string text;
    for (NoteKind kind : Kinds) {
        const size_t count = CountOf(report, kind);
        if (count == 0) continue;
        text += std::string(text.empty() ? "" : ", ") + std::to_string(count) + " " +
                CountedKindName(kind, count);
    }
    return "fails --strict: " + text;
}

void PrintDiagnostics(const FileReport& report, const CheckOptions& options, FILE* err) {
    const char* name = report.Name.c_str();
    // The hint in brackets for the one-line form only; the full form prints it on a line of its
    // own.
    const std::string hint = report.Hint.empty() ? "" : " (" + report.Hint + ")";
    if (options.Quiet) {
        if (report.Status == FileStatus::Missing) {
            fprintf(err,
                    "%s: error: no such file; the module starts with no triggers and creates it\n",
                    name);
        } else if (report.Status == FileStatus::Unreadable) {
            fprintf(err, "%s: error: cannot be read: %s\n", name, report.Fault.c_str());
        } else if (report.Status == FileStatus::Unloadable) {
            std::string where = report.Name;
            if (report.ErrorRow > 0) {
                where += ":" + std::to_string(report.ErrorRow) + ":" +
                         std::to_string(report.ErrorColumn);
            }
            fprintf(err, "%s: error: does not load: %s%s\n", where.c_str(), report.Error.c_str(),
                    hint.c_str());
        }
        // Quiet output ends here even when strict fails the file, since PrintResults then prints
        // each note that made it fail.
        return;
    }
    if (report.Status == FileStatus::Missing) {
        fprintf(err, "%s: no such file; the module starts with no triggers and creates it\n", name);
    } else if (report.Status == FileStatus::Unloadable) {
        // When the two columns differ, the message is put together from Error so that it can give
        // both. Otherwise Fault is enough, as it already carries the parser's position.
        if (report.ErrorRow > 0 && report.ErrorColumn != report.ErrorParserColumn) {
            fprintf(err,
                    "%s: does not load: %s at row %d column %d (the parser's column %d, as the "
                    "module logs it)\n",
                    name, report.Error.c_str(), report.ErrorRow, report.ErrorColumn,
                    report.ErrorParserColumn);
        } else {
            fprintf(err, "%s: does not load: %s\n", name, report.Fault.c_str());
        }
        // Both prefixes are six characters and " | ", so the caret stands under its column for
        // rows of up to six digits.
        if (report.ErrorRow > 0) {
            fprintf(err, "%6d | %s\n", report.ErrorRow, report.ErrorLine.c_str());
            fprintf(err, "%6s | %s\n", "", report.Caret.c_str());
        }
        if (!report.Hint.empty()) fprintf(err, "  hint: %s\n", report.Hint.c_str());
        fprintf(err,
                "As Brackenfold.xml, the module keeps such a file aside as "
                "Brackenfold.xml.unloadable-YYYYMMDD-HHMMSS and starts with no triggers.\n");
    } else if (report.Status == FileStatus::Unreadable) {
        fprintf(err, "%s: cannot be read: %s\n", name, report.Fault.c_str());
        fprintf(err,
                "As Brackenfold.xml, the module leaves such a file as it is, starts with no "
                "triggers and saves nothing over it until an Open reads it.\n");
    } else if (options.Strict && !report.Notes.empty()) {
        fprintf(err, "%s: %s\n", name, StrictSummary(report).c_str());
    }
}

void PrintResults(const FileReport& report, const CheckOptions& options, FILE* out) {
    // Files that do not load are left to PrintDiagnostics.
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
        // Parts and Mornings go together: when Parts is empty, neither line is printed.
        const WrapText wrap = DescribeWrap(entry);
        if (!wrap.Parts.empty())
            fprintf(out, "    %s\n    %s\n", wrap.Parts.c_str(), wrap.Mornings.c_str());
    }
    // The first section is printed even when empty, the others only when they have notes. Skipped
    // and Ignored share that section, so the four tests cover all the entries of Kinds; a new kind
    // needs a test here, or its notes would not appear in this report.
    PrintNotes(out, "Skipped or ignored", NotesOf(report, IsPassedOver), true);
    PrintNotes(out, "Read lossily", NotesOf(report, IsLossy), false);
    PrintNotes(out, "Deletions and overrides", NotesOf(report, IsDropped), false);
    PrintNotes(out, "Warnings", NotesOf(report, IsWarning), false);
    // What follows concerns time triggers only. Returning here also keeps PrintWeek's requirement
    // that report.Time is not empty.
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
    if (options.Week != 0) PrintWeek(out, report, options);
}

// Built by appending, with free text passed through JsonString. exitStatus is the result of the
// whole call and comes from the caller; each file also carries its own. Files that did not load
// are listed too, with empty trigger lists, zero counts and no notes.
std::string JsonReport(const std::vector<FileReport>& reports, const CheckOptions& options,
                       int exitStatus) {
    const int64_t now = options.Now.Seconds;
    std::string json =
        "{\"program\":\"brackenfold-check\",\"version\":" + JsonString(brackenfold::ModuleVersion) +
        ",\"now\":{\"time\":" + JsonString(FormatIso(now)) + ",\"unix\":" + std::to_string(now) +
        ",\"note\":" + JsonString(options.Now.Note) + "}," +
        "\"strict\":" + (options.Strict ? "true" : "false") +
        ",\"weekCellMinutes\":" + (options.Week != 0 ? std::to_string(options.Week) : "null") +
        ",\"exitStatus\":" + std::to_string(exitStatus) + ",\"files\":[";
    for (size_t f = 0; f < reports.size(); ++f) {
        const FileReport& report = reports[f];
        // Indexed by the value of FileStatus, so the order must follow the enumerators: Unloadable
        // is 2 and gives "does not load".
        static const char* const Statuses[] = {"loads", "missing", "does not load",
                                               "cannot be read"};
        // The std::string around the separator is needed: adding two string literals or pointers
        // does not compile, and this makes the rest of the line a string concatenation.
        json += std::string(f == 0 ? "" : ",") + "{\"path\":" + JsonString(report.Path) +
                ",\"status\":" + JsonString(Statuses[static_cast<int>(report.Status)]) +
                ",\"exitStatus\":" + std::to_string(report.ExitStatus) + ",\"error\":";
        // The shape of "error" depends on the status: text alone for a read failure, text with a
        // position for a parse failure. For a missing file it is null, as for one that loads, so
        // only "status" tells those apart.
        if (report.Status == FileStatus::Unreadable) {
            json += "{\"text\":" + JsonString(report.Fault) + "}";
        } else if (report.Status == FileStatus::Unloadable) {
            json += "{\"text\":" + JsonString(report.Fault) +
                    ",\"description\":" + JsonString(report.Error) +
                    ",\"row\":" + std::to_string(report.ErrorRow) +
                    ",\"column\":" + std::to_string(report.ErrorColumn) +
                    ",\"parserColumn\":" + std::to_string(report.ErrorParserColumn) +
                    ",\"line\":" + JsonString(report.ErrorLine) + "}";
        } else {
            json += "null";
        }
        json +=
            ",\"hint\":" + (report.Hint.empty() ? std::string("null") : JsonString(report.Hint));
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
            // Called for change and found; the text itself is not used, as the JSON gives the
            // moment in ISO form.
            NextChangeText(entry, now, due, &change, &found);
            const WrapText wrapText = DescribeWrap(entry);
            // The two lines of the text report become one string here, and an empty one is written
            // as null below.
            const std::string wrap =
                wrapText.Parts.empty() ? "" : wrapText.Parts + "; " + wrapText.Mornings;
            json += std::string(first ? "" : ",") +
                    "{\"number\":" + std::to_string(brackenfold::DocumentNumberFromKey(number)) +
                    ",\"name\":" + JsonString(entry.Name) +
                    ",\"start\":" + std::to_string(entry.Start) +
                    ",\"end\":" + std::to_string(entry.End) +
                    ",\"days\":" + std::to_string(entry.Days) +
                    ",\"window\":" + JsonString(DescribeWindow(entry)) +
                    ",\"weekdays\":" + JsonString(DescribeDays(entry.Days)) +
                    ",\"wrap\":" + (wrap.empty() ? std::string("null") : JsonString(wrap)) +
                    ",\"due\":" + (due ? "true" : "false") +
                    ",\"nextChange\":" + (found ? JsonString(FormatIso(change)) : "null");
            // Without a picture the "week" key is absent rather than null; the top-level
            // weekCellMinutes is null in that case.
            if (options.Week != 0) {
                json += ",\"week\":[";
                bool firstDay = true;
                for (const WeekDay& day : DrawWeek(entry, now, options.Week)) {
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
        json += "],\"counts\":{";
        // Every kind is listed, also with 0, unlike in StrictSummary, so a reader of the JSON can
        // rely on the keys.
        for (size_t k = 0; k < sizeof Kinds / sizeof Kinds[0]; ++k) {
            json += std::string(k == 0 ? "" : ",") + JsonString(NoteKindName(Kinds[k])) + ":" +
                    std::to_string(CountOf(report, Kinds[k]));
        }
        json += "},\"notes\":[";
        for (size_t n = 0; n < report.Notes.size(); ++n) {
            const Note& note = report.Notes[n];
            // Row 0 is written as it is and means a note without a position.
            json += std::string(n == 0 ? "" : ",") +
                    "{\"kind\":" + JsonString(NoteKindName(note.Kind)) +
                    ",\"row\":" + std::to_string(note.Row) +
                    ",\"column\":" + std::to_string(note.Column) +
                    ",\"parserColumn\":" + std::to_string(note.ParserColumn) +
                    ",\"text\":" + JsonString(note.Text) + "}";
        }
        json += "]}";
    }
    return json + "]}\n";
}

}  // namespace brackenfold_check
