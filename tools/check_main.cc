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

namespace {

using namespace brackenfold_check;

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
    "  --week       draw the seven days from TIME for each time trigger, a cell every\n"
    "               15 minutes: # due at every second of it, + at some, . at none,\n"
    "               ~ not on the clock (the hour a daylight-saving change skips)\n"
    "  --strict     fail (exit 1) when anything is skipped, ignored, dropped or read\n"
    "               lossily\n"
    "  -q, --quiet  print only those problems, one per line as FILE:ROW:COLUMN: KIND: TEXT\n"
    "  --json       print the whole report of every file as one JSON document\n"
    "  --version    print the version\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 every file loads (with --strict: and has nothing to report);\n"
    "1 a file does not load, cannot be read or fails --strict; 2 a usage error.\n";

int UsageError(const std::string& message) {
    fprintf(stderr, "brackenfold-check: %s\nTry 'brackenfold-check --help'.\n", message.c_str());
    return ExitUsage;
}

// Standard output that could not be written is a failure of the check.
int Finish(int status) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("brackenfold-check: standard output");
        return status == ExitClean ? ExitFails : status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CheckOptions options;
    options.Now.Seconds = brackenfold::ReadSystemClock().Seconds;
    std::vector<std::string> paths;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            paths.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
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
            options.Week = true;
        } else if (argument == "--now" || argument.compare(0, 6, "--now=") == 0) {
            std::string value;
            if (argument == "--now") {
                if (i + 1 >= argc) return UsageError("--now needs a value");
                value = argv[++i];
            } else {
                value = argument.substr(6);
            }
            std::string error;
            if (!ParseMoment(value, &options.Now, &error)) return UsageError(error);
        } else {
            return UsageError("unknown option '" + argument + "'");
        }
    }
    if (paths.empty()) paths.push_back(brackenfold::ConfigurationFileName);

    std::vector<FileReport> reports;
    int status = ExitClean;
    for (const std::string& path : paths) {
        reports.push_back(CheckFile(path, options.Strict));
        if (reports.back().ExitStatus > status) status = reports.back().ExitStatus;
        if (!options.Json) PrintResults(reports.back(), options, stdout);
        PrintDiagnostics(reports.back(), options, stderr);
    }
    if (options.Json) fputs(JsonReport(reports, options, status).c_str(), stdout);
    return Finish(status);
}
