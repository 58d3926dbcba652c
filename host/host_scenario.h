// The host's command language: one command per line, read from a scenario
// file or from standard input, and run against a HostSession.
//
//   alarm INPUT VALUE [INPUT VALUE ...]  Write an alarm document, one Input per pair
//   update FILE | update-inline XML...   IOCTL command 2 with the file / rest of the line
//   write FILE  | write-inline TEXT...   Write with the file / rest of the line (not empty)
//   sleep MS                             wait, on the virtual clock while it runs
//                                        (cut short by Ctrl-C)
//   load | open | close                  call that export again (close ends the loop)
//   show-config                          print Brackenfold.xml of the working directory
//                                        (a regular file only: a FIFO is reported)
//   quit                                 stop reading commands
//
// Blank lines and lines whose first non-blank character is '#' are skipped.
#ifndef BRACKENFOLD_HOST_HOST_SCENARIO_H
#define BRACKENFOLD_HOST_HOST_SCENARIO_H

#include <stdint.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_input.h"
#include "host/host_output.h"
#include "host/host_session.h"
#include "host/host_signals.h"

namespace brackenfold_host {

struct ScenarioCommand {
    std::string Name;
    std::vector<std::string> Words;  // the arguments, split at blanks
    std::string Rest;                // everything after the name and its blanks
};

// Splits a line into a command; false for a blank or comment line.
bool ParseScenarioLine(const std::string& line, ScenarioCommand* command);

// The alarm document for (input, value) pairs, e.g. for {{3, 1}}:
// <Kelm><SoftTriggers ID="2097152"><Input Number="3" Alarm="1" /></SoftTriggers></Kelm>
std::string BuildAlarmDocument(const std::vector<std::pair<int32_t, int32_t>>& alarms);

// Runs commands on the thread that constructs it. Borrows everything it is
// given, which must outlive it. Not thread-safe, except NoteMessage.
class ScenarioRunner {
  public:
    // baseDirectory: absolute folder against which relative FILE arguments are
    // resolved (the scenario's folder, or the starting directory for stdin).
    // echo prints each command as a "step" record before it runs, and a
    // "note" record after a command that called the module when the module
    // sent nothing during that call on this thread (the module sends what a
    // call causes on the calling thread; the worker loop's messages come on
    // its own thread and are no answer).
    ScenarioRunner(HostSession& session, Printer& printer, StopSignal& stop,
                   std::string baseDirectory, bool echo)
        : session_(session),
          printer_(printer),
          stop_(stop),
          base_(std::move(baseDirectory)),
          echo_(echo) {}

    // Runs every line of source until its end, "quit" or a stop request. A
    // failing line is reported on stderr as "sourceName:LINE: message" and the
    // run goes on. After a stop request it says on stderr why the run
    // stopped, which command was cut short and which commands did not run
    // (for a stream, those it had already read). Returns the number of
    // failing lines.
    int Run(LineSource& source, const std::string& sourceName);

    // To be called for every message that the module sends, on whatever
    // thread it comes; counts those that come on the runner's thread.
    void NoteMessage() {
        if (std::this_thread::get_id() == thread_) ++messagesHere_;
    }

  private:
    // Runs one command; false with *error set when it fails. Sets quit_, and
    // cutShort_ when a stop request ended a sleep.
    bool Execute(const ScenarioCommand& command, std::string* error);
    void ReportStop(LineSource& source, const std::string& sourceName, int nextLine,
                    const std::string& lastStep);
    bool ReadArgumentFile(const ScenarioCommand& command, std::string* payload, std::string* error);

    HostSession& session_;
    Printer& printer_;
    StopSignal& stop_;
    std::string base_;
    bool echo_;
    bool quit_ = false;
    bool cutShort_ = false;
    const std::thread::id thread_ = std::this_thread::get_id();
    uint64_t messagesHere_ = 0;  // touched only on thread_
};

}  // namespace brackenfold_host

#endif
