// brackenfold-check: reads configuration files the way the module does and
// reports their triggers, what the module would skip, ignore, drop or read
// lossily, and when each time trigger is due. Results go to standard output,
// diagnostics to standard error. Exit status: 0 every file loads (and, with
// --strict, has nothing to report), 1 otherwise, 2 a usage error.
#include <stdio.h>

#include <string>
#include <vector>

#include "support/calendar_time.h"
#include "support/module_constants.h"
#include "tools/check_moment.h"
#include "tools/check_report.h"
#include "tools/check_week.h"

namespace {

using namespace brackenfold_check;

// Printed with fputs, so a percent sign needs no doubling here. The option names, the cell sizes
// and the default file name are written out by hand and must be kept in step with the loop in main
// and with ConfigurationFileName.
const char* const Usage =
    "Usage: brackenfold-check [OPTION]... [FILE]...\n"
    "\n"
    "Reads each Brackenfold configuration FILE (default Brackenfold.xml; \"-\" is\n"
    "standard input) with the module's own code and prints its triggers, every\n"
    "section, \"Input\", element or attribute that the module skips or ignores,\n"
    "integers that it reads as another value than the one written (\"8:00\" is 8),\n"
    "deletions and overrides, and for each time trigger whether it is due and when\n"
    "that next changes (local time, searched 8 days ahead).\n"
    "\n"
    "Options:\n"
    "  --now TIME   judge time triggers at TIME, \"YYYY-MM-DD HH:MM:SS\" or\n"
    "               \"YYYY-MM-DDTHH:MM:SS\" in local time, optionally with a UTC offset\n"
    "               (+01:00, +0100, Z) that settles a repeated hour\n"
    "  --week[=MINUTES]\n"
    "               draw the seven days from TIME for each time trigger, a cell every\n"
    "               30 minutes (a row a day) or, with --week=15, every 15 (two rows\n"
    "               a day): # due at every second of it, + at some, . at none,\n"
    "               ~ not on the clock (the hour a daylight-saving change skips)\n"
    "  --strict     fail (exit 1) when anything is skipped, ignored, dropped, read\n"
    "               lossily or warned about (a trigger that can never fire, Days\n"
    "               bits above 6, a Start or End outside the day, merged sections)\n"
    "  -q, --quiet  print only the problems, one per line as\n"
    "               FILE:ROW:COLUMN: KIND: TEXT, a file that does not load as\n"
    "               FILE:ROW:COLUMN: error: TEXT (columns count a tab to the next\n"
    "               multiple of 8)\n"
    "  --json       print the whole report of every file as one JSON document\n"
    "               (with --week: the cells too)\n"
    "  --version    print the version\n"
    "  -h, --help   this text\n"
    "\n"
    "-q goes with neither --json nor --week.\n"
    "\n"
    "Exit status: 0 every file loads (with --strict: and has nothing to report);\n"
    "1 a file does not load, cannot be read or fails --strict; 2 a usage error.\n";

// Reports on standard error and returns the status for main to pass on. It needs no Finish,
// because its callers reach it before anything has gone to standard output.
int UsageError(const std::string& message) {
    fprintf(stderr, "brackenfold-check: %s\nTry 'brackenfold-check --help'.\n", message.c_str());
    return ExitUsage;
}

// Standard output that could not be written is a failure of the check.
int Finish(int status) {
    // Buffered output may fail only when it is flushed, while ferror remembers a write that failed
    // earlier, such as one behind the flushes in main's loop. Both are needed to notice a full
    // disk.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("brackenfold-check: standard output");
        // Only a clean status is raised to a failure; a status that already tells of a problem is
        // kept.
        return status == ExitClean ? ExitFails : status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CheckOptions options;
    // The clock is read once, before the options, so every file is judged at the same moment;
    // --now overwrites it.
    options.Now.Seconds = brackenfold::ReadSystemClock().Seconds;
    std::vector<std::string> paths;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A lone "-" and an empty argument count as paths, as does everything after "--", even
        // when it begins with a dash.
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            paths.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            // Help and version act as soon as they are reached: a wrong option before them is
            // still refused, while arguments after them are not looked at.
            fputs(Usage, stdout);
            return Finish(ExitClean);
        } else if (argument == "--version") {
            printf("brackenfold-check %s\n", brackenfold::ModuleVersion);
            return Finish(ExitClean);
        } else if (argument == "--strict") {
            options.Strict = true;
        } else if (argument == "-q" || argument == "--quiet") {
            options.Quiet = true;
        } else if (argument == "--json") {
            options.Json = true;
        } else if (argument == "--week") {
            options.Week = DefaultCellMinutes;
        } else if (argument.compare(0, 7, "--week=") == 0) {
            const std::string value = argument.substr(7);
            // The text is compared exactly, so "030" or an empty value becomes 0, which the next
            // test turns into a usage error. Elsewhere 0 means that no picture was asked for.
            options.Week = value == "15" ? FineCellMinutes : value == "30" ? DefaultCellMinutes : 0;
            if (!IsCellMinutes(options.Week)) {
                return UsageError("--week takes 15 or 30 (the minutes of a cell), not '" + value +
                                  "'");
            }
        } else if (argument == "--now" || argument.compare(0, 6, "--now=") == 0) {
            std::string value;
            if (argument == "--now") {
                if (i + 1 >= argc) return UsageError("--now needs a value");
                // The next argument is taken whatever it looks like, so "--now --json" tries to
                // read "--json" as a time. Advancing i keeps the loop from handling it again as an
                // option or path.
                value = argv[++i];
            } else {
                value = argument.substr(6);
            }
            std::string error;
            // ParseMoment writes straight into the options, so the last of several --now options
            // wins.
            if (!ParseMoment(value, &options.Now, &error)) return UsageError(error);
        } else {
            return UsageError("unknown option '" + argument + "'");
        }
    }
    // -q promises one line per problem: a whole report or a picture would
    // break that, and dropping either without a word would hide it.
    if (options.Quiet && options.Json) {
        // These checks come after the loop so that the order of the options does not matter, and
        // before any file is read so that a usage error prints no partial report.
        return UsageError(
            "-q and --json exclude each other: -q prints one line per problem, "
            "--json the whole report");
    }
    if (options.Quiet && options.Week != 0) {
        return UsageError(
            "-q and --week exclude each other: -q prints one line per problem, "
            "--week a picture");
    }
    // The default name applies only when no path was given at all; options alone do not prevent
    // it.
    if (paths.empty()) paths.push_back(brackenfold::ConfigurationFileName);

    std::vector<FileReport> reports;
    int status = ExitClean;
    for (const std::string& path : paths) {
        reports.push_back(CheckFile(path, options.Strict));
        // The worst status wins: with results 0, 1 and 0 the exit status is 1, since a later good
        // file never lowers it.
        if (reports.back().ExitStatus > status) status = reports.back().ExitStatus;
        // With --json the results must form one document, so they wait in reports until every file
        // has been read. Diagnostics still appear file by file.
        if (!options.Json) PrintResults(reports.back(), options, stdout);
        // Standard error is unbuffered: what is buffered for standard output
        // goes first, so that both streams into one file keep the order.
        fflush(stdout);
        PrintDiagnostics(reports.back(), options, stderr);
    }
    // The document carries the status of the files alone; a failure to write it is found only
    // afterwards, in Finish.
    if (options.Json) fputs(JsonReport(reports, options, status).c_str(), stdout);
    return Finish(status);
}
