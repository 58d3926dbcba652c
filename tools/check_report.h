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
    bool Quiet = false;   // print only the problems
    bool Json = false;    // one JSON document for the whole call
    bool Week = false;    // the picture of the week for each time trigger
    Moment Now;
};

// Unreadable: not a regular file, or it cannot be opened or read; the module
// leaves such a file in place. Unloadable: read whole, but it does not parse.
enum class FileStatus { Loads, Missing, Unloadable, Unreadable };

struct FileReport {
    std::string Path;  // as given; "-" is standard input
    std::string Name;  // for messages: the path, or "standard input"
    FileStatus Status = FileStatus::Loads;
    std::string Fault;  // Unloadable, Unreadable: the module's description of why
    // A parse error's position (TinyXML's row and column, from 1), the text of
    // that line and a caret line that points at the column; 0 and empty when
    // the fault has no position.
    int ErrorRow = 0;
    int ErrorColumn = 0;
    std::string ErrorLine;
    std::string Caret;
    SoftTable Soft;
    TimeTable Time;
    std::vector<Note> Notes;  // notes with a position in file order, then the others
    int ExitStatus = ExitClean;
};

// Reads path ("-": standard input) as the module reads its configuration
// file and applies its rules. strict makes any note fail the file.
FileReport CheckFile(const std::string& path, bool strict);

// Why the file does not load (with the line of a parse error and a caret
// under its column), or that it fails --strict; nothing for a clean file.
void PrintDiagnostics(const FileReport& report, const CheckOptions& options, FILE* err);
// The text report of a file that loads; with options.Quiet only its notes,
// one per line as "FILE:ROW:COLUMN: KIND: TEXT" ("FILE: KIND: TEXT" without
// a position).
void PrintResults(const FileReport& report, const CheckOptions& options, FILE* out);

// Every report of the call as one JSON document, ending with a line end.
std::string JsonReport(const std::vector<FileReport>& reports, const CheckOptions& options,
                       int exitStatus);

}  // namespace brackenfold_check

#endif
