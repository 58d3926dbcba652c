// One file checked: what the module makes of it, and the three ways the
// check prints that (the full text report, the problems only, JSON).
#ifndef BRACKENFOLD_TOOLS_CHECK_REPORT_H
#define BRACKENFOLD_TOOLS_CHECK_REPORT_H

#include <stdio.h>

#include <string>
#include <vector>

#include "tools/check_moment.h"
#include "tools/configuration_check.h"
#include "triggers/trigger_tables.h"

namespace brackenfold_check {

constexpr int ExitClean = 0;
constexpr int ExitFails = 1;  // does not load, cannot be read, or fails --strict
constexpr int ExitUsage = 2;

struct CheckOptions {
    bool Strict = false;  // every note fails the file
    bool Quiet = false;   // print only the problems, one line each
    bool Json = false;    // one JSON document for the whole call
    int Week = 0;         // minutes a cell of the week's picture for each time trigger; 0: none
    Moment Now;
};

// Unreadable: not a regular file, or it cannot be opened or read; the module
// leaves such a file in place. Unloadable: read whole, but it does not parse.
enum class FileStatus { Loads, Missing, Unloadable, Unreadable };

struct FileReport {
    std::string Path;  // as given; "-" is standard input
    std::string Name;  // for messages: the path, or "standard input"
    FileStatus Status = FileStatus::Loads;
    // Unloadable, Unreadable: why, as the module logs it (a parse error with
    // TinyXML's row and column).
    std::string Fault;
    // Unloadable: the parser's description alone, its row (from 1), its
    // display column and TinyXML's column, the text of that line (control
    // characters shown as '?') and a caret line under the column; 0 and empty
    // when the error has no position.
    std::string Error;
    int ErrorRow = 0;
    int ErrorColumn = 0;
    int ErrorParserColumn = 0;
    std::string ErrorLine;
    std::string Caret;
    // Unloadable, or loads without an element: what is wrong in plain words
    // (see NotXmlHint); may be empty.
    std::string Hint;
    SoftTable Soft;
    TimeTable Time;
    // Notes with a position in file order (display columns), then the others.
    std::vector<Note> Notes;
    int ExitStatus = ExitClean;
};

// Reads path ("-": standard input) as the module reads its configuration
// file and applies its rules. strict makes any note fail the file.
FileReport CheckFile(const std::string& path, bool strict);

// Why the file does not load (with the line of a parse error and a caret
// under its column), or that it fails --strict; nothing for a clean file.
// With options.Quiet one line, "FILE:ROW:COLUMN: error: TEXT" ("FILE: error:
// TEXT" without a position), for a file that does not load, and nothing
// else.
void PrintDiagnostics(const FileReport& report, const CheckOptions& options, FILE* err);
// The text report of a file that loads; with options.Quiet only its notes,
// one per line as "FILE:ROW:COLUMN: KIND: TEXT" ("FILE: KIND: TEXT" without
// a position).
void PrintResults(const FileReport& report, const CheckOptions& options, FILE* out);

// "fails --strict: 2 skipped, 1 warning": the notes of a file counted by kind.
std::string StrictSummary(const FileReport& report);

// Every report of the call as one JSON document, ending with a line end.
std::string JsonReport(const std::vector<FileReport>& reports, const CheckOptions& options,
                       int exitStatus);

}  // namespace brackenfold_check

#endif
