/*
 * Reads scenario lines, splits each into a command and runs it against the session, counting
 * failures instead of stopping at them. Run drives the loop: ParseScenarioLine fills a command,
 * Execute dispatches on its name, and the reason for a failure travels back through the error
 * string to stderr. Execute steers the loop only through quit_, while cutShort_ remembers an
 * interrupted sleep for the report. After a stop request, ReportStop drains the same source to
 * list what did not run.
 */
#include "host/host_scenario.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "host/host_files.h"
#include "support/module_constants.h"

namespace brackenfold_host {

namespace {

constexpr const char* Blanks = " \t";

// A whole decimal integer within [low, high].
bool ParseInteger(const std::string& word, long long low, long long high, long long* value) {
    // strtoll turns an empty string into 0 with end at the terminator, which could pass the check
    // below.
    if (word.empty()) return false;
    // strtoll reports overflow through errno but does not reset it on success, so an older error
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool ExpectWords(const ScenarioCommand& command, size_t count, const char* usage,
                 std::string* error) {
    if (command.Words.size() == count) return true;
    *error = std::string("usage: ") + usage;
    return false;
}

bool ParseAlarms(const ScenarioCommand& command, std::vector<std::pair<int32_t, int32_t>>* alarms,
                 std::string* error) {
    const std::vector<std::string>& words = command.Words;
    if (words.empty() || words.size() % 2 != 0) {
        *error = "usage: alarm INPUT VALUE [INPUT VALUE ...]";
        return false;
    }
    // Pairs before a bad word stay in *alarms; Execute drops the whole list on failure, so no
    // partial document is written.
    for (size_t i = 0; i < words.size(); i += 2) {
        long long input;
        long long value;
        // Inputs are unsigned 32-bit keys; -1 and 4294967295 name the same one.
        if (!ParseInteger(words[i], INT32_MIN, UINT32_MAX, &input)) {
            *error = "bad input number '" + words[i] + "'";
            return false;
        }
        if (!ParseInteger(words[i + 1], INT32_MIN, INT32_MAX, &value)) {
            *error = "bad alarm value '" + words[i + 1] + "'";
            return false;
        }
        // Going through uint32_t folds both spellings of an input into one key: 4294967295 and -1
        // both give -1, and 2147483648 gives -2147483648.
        alarms->emplace_back(static_cast<int32_t>(static_cast<uint32_t>(input)),
                             static_cast<int32_t>(value));
    }
    return true;
}

}  // namespace

bool ParseScenarioLine(const std::string& line, ScenarioCommand* command) {
    const size_t start = line.find_first_not_of(Blanks);
    if (start == std::string::npos || line[start] == '#') return false;
    // find_first_of gives npos when no blank follows, and min turns that into the line's end. For
    // "alarm 3 1" the name ends at 5, Rest is "3 1" and Words are "3" and "1".
    const size_t nameEnd = std::min(line.find_first_of(Blanks, start), line.size());
    command->Name = line.substr(start, nameEnd - start);
    const size_t restStart = std::min(line.find_first_not_of(Blanks, nameEnd), line.size());
    command->Rest = line.substr(restStart);
    command->Words.clear();
    for (size_t pos = restStart; pos < line.size();) {
        const size_t end = std::min(line.find_first_of(Blanks, pos), line.size());
        command->Words.push_back(line.substr(pos, end - pos));
        pos = std::min(line.find_first_not_of(Blanks, end), line.size());
    }
    return true;
}

// The values are integers, so nothing needs XML escaping. An empty list would give a document
// without Input elements, but ParseAlarms refuses one.
std::string BuildAlarmDocument(const std::vector<std::pair<int32_t, int32_t>>& alarms) {
    std::string document =
        "<Kelm><SoftTriggers ID=\"" + std::to_string(BRACKENFOLD_MODULE_ID) + "\">";
    for (const auto& alarm : alarms) {
        document += "<Input Number=\"" + std::to_string(alarm.first) + "\" Alarm=\"" +
                    std::to_string(alarm.second) + "\" />";
    }
    return document + "</SoftTriggers></Kelm>";
}

// The line without its leading blanks, as a step is shown.
std::string StepText(const std::string& sourceName, int number, const std::string& line) {
    // The line must have a non-blank character, since substr throws on npos; callers pass only
    // lines that ParseScenarioLine accepted.
    const size_t start = line.find_first_not_of(Blanks);
    return sourceName + ":" + std::to_string(number) + ": " + line.substr(start);
}

int ScenarioRunner::Run(LineSource& source, const std::string& sourceName) {
    int failures = 0;
    std::string line;
    std::string lastStep;
    int number = 1;
    // The flags are tested before Next, so a line that will not run is not consumed and stays
    // available to ReportStop. Skipped lines count too, which leaves number at the next unread
    // line when the loop ends.
    for (; !quit_ && !stop_.Requested() && source.Next(&line); ++number) {
        ScenarioCommand command;
        if (!ParseScenarioLine(line, &command)) continue;
        lastStep = StepText(sourceName, number, line);
        if (echo_) printer_.PrintStep(lastStep);
        std::string error;
        // Both counters are sampled before the command, so that the check after it can tell
        // whether it called the module and whether an answer came on this thread. A sleep or
        // show-config changes no call count and so gets no note.
        const uint64_t calls = session_.ExportCalls();
        const uint64_t messages = messagesHere_;
        if (!Execute(command, &error)) {
            ++failures;
            fprintf(stderr, "brackenfold-host: %s:%d: %s: %s\n", sourceName.c_str(), number,
                    command.Name.c_str(), error.c_str());
        }
        if (echo_ && session_.ExportCalls() != calls && messagesHere_ == messages) {
            printer_.PrintNote(lastStep + ": the module sent nothing");
        }
    }
    if (stop_.Requested()) ReportStop(source, sourceName, number, lastStep);
    return failures;
}

void ScenarioRunner::ReportStop(LineSource& source, const std::string& sourceName, int nextLine,
                                const std::string& lastStep) {
    const int signalNumber = stop_.SignalNumber();
    std::string report = "brackenfold-host: ";
    if (signalNumber == SIGINT) {
        report += "interrupted by SIGINT";
    } else if (signalNumber == SIGTERM) {
        report += "stopped by SIGTERM";
    } else {
        report += "stopped: standard output cannot be written";
    }
    report += "; the module is closed and unloaded\n";
    // An interrupted sleep is the last command that Run started, because the stop request ends the
    // loop, so lastStep names it.
    if (cutShort_) report += "brackenfold-host: cut short: " + lastStep + "\n";
    // A stop request ends a stream's input, so this takes only what is
    // already read; a scenario file gives all its remaining lines.
    std::string line;
    int notRun = 0;
    for (int number = nextLine; source.Next(&line); ++number) {
        ScenarioCommand command;
        if (!ParseScenarioLine(line, &command)) continue;
        report += "brackenfold-host: not run: " + StepText(sourceName, number, line) + "\n";
        ++notRun;
    }
    // Claiming that every command had run takes three things: a complete source, no command left
    // in it and no sleep cut short.
    if (!source.Complete()) {
        report += "brackenfold-host: not run: whatever " + sourceName + " still held\n";
    } else if (notRun == 0 && !cutShort_) {
        report += "brackenfold-host: every command had run\n";
    }
    fputs(report.c_str(), stderr);
}

bool ScenarioRunner::ReadArgumentFile(const ScenarioCommand& command, std::string* payload,
                                      std::string* error) {
    // Exactly one word is taken, so a file name containing blanks is refused with the usage text.
    if (!ExpectWords(command, 1, (command.Name + " FILE").c_str(), error)) return false;
    return ReadWholeFile(AbsolutePath(base_, command.Words[0]), payload, error);
}

bool ScenarioRunner::Execute(const ScenarioCommand& command, std::string* error) {
    const std::string& name = command.Name;
    std::string payload;
    if (name == "alarm") {
        std::vector<std::pair<int32_t, int32_t>> alarms;
        if (!ParseAlarms(command, &alarms, error)) return false;
        session_.Write(BuildAlarmDocument(alarms));
    } else if (name == "update" || name == "update-inline") {
        if (name == "update") {
            if (!ReadArgumentFile(command, &payload, error)) return false;
        } else {
            // An empty Rest means no Words either, so ExpectWords is sure to fail here and serves
            // to fill in the usage message.
            if (command.Rest.empty()) return ExpectWords(command, 1, "update-inline XML", error);
            // Rest is used rather than Words so that runs of blanks inside the payload reach the
            // module unchanged.
            payload = command.Rest;
        }
        const int32_t result = session_.Update(payload);
        if (result != 0) {
            *error = "IOCTL answered " + std::to_string(result);
            return false;
        }
    } else if (name == "write" || name == "write-inline") {
        if (name == "write") {
            if (!ReadArgumentFile(command, &payload, error)) return false;
        } else {
            if (command.Rest.empty()) return ExpectWords(command, 1, "write-inline TEXT", error);
            payload = command.Rest;
        }
        const int32_t result = session_.Write(payload);
        if (result != 0) {
            *error = "Write answered " + std::to_string(result);
            return false;
        }
    } else if (name == "sleep") {
        long long ms;
        // The count is checked first, so Words[0] is read only when it exists.
        if (command.Words.size() != 1 || !ParseInteger(command.Words[0], 0, INT32_MAX, &ms)) {
            *error = "usage: sleep MS (a whole number of milliseconds)";
            return false;
        }
        // A cut-short sleep still returns true: it is not counted as a failure, and ReportStop
        // names it instead.
        if (!stop_.SleepFor(std::chrono::milliseconds(ms))) cutShort_ = true;
    } else if (name == "load" || name == "open" || name == "close" || name == "quit" ||
               name == "show-config") {
        if (!ExpectWords(command, 0, name.c_str(), error)) return false;
        if (name == "load") {
            session_.Load();
        } else if (name == "open") {
            session_.Open();
        } else if (name == "close") {
            session_.Close();
        } else if (name == "quit") {
            // Only sets the flag; Run sees it before reading the next line.
            quit_ = true;
        } else {
            std::string contents;
            // The name is passed without base_, so it is looked up in the working directory,
            // unlike the FILE arguments.
            if (!ReadRegularFile(brackenfold::ConfigurationFileName, &contents, error)) {
                return false;
            }
            printer_.PrintFile(contents);
        }
    } else {
        *error = "unknown command";
        return false;
    }
    return true;
}

}  // namespace brackenfold_host
