// brackenfold-host: options, start-up and shutdown. The commands themselves
// are host_scenario's, the printing host_output's.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "host/clock_start.h"
#include "host/host_files.h"
#include "host/host_input.h"
#include "host/host_options.h"
#include "host/host_output.h"
#include "host/host_scenario.h"
#include "host/host_session.h"
#include "host/host_signals.h"
#include "host/log_threshold.h"
#include "host/message_recorder.h"
#include "host/module_loader.h"
#include "host/replay.h"
#include "host/virtual_clock.h"
#include "support/module_constants.h"
#include "tools/check_moment.h"

namespace brackenfold_host {
namespace {

// The exit statuses; the man page and --help show the same table. When
// several apply, a stop by a signal wins (the host dies by it), then
// ExitFailure, then ExitCommandsFailed.
constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;  // cannot load or start, stdout lost, --fail-on-log
constexpr int ExitUsage = 2;
constexpr int ExitCommandsFailed = 3;

int Fail(const std::string& message) {
    fprintf(stderr, "brackenfold-host: %s\n", message.c_str());
    return ExitFailure;
}

// Runs the host; returns the exit status, or sets *stopSignal to the signal
// that stopped the run, by which the caller is then to die.
int RunHost(int argc, char** argv, int* stopSignal) {
    HostOptions options;
    std::string error;
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    switch (ParseHostOptions(argc, argv, &options, &error)) {
        case OptionsOutcome::Help:
            fputs(HostUsage(program).c_str(), stdout);
            return ExitOk;
        case OptionsOutcome::Version:
            printf("brackenfold-host %s\n", brackenfold::ModuleVersion);
            return ExitOk;
        case OptionsOutcome::UsageError:
            fprintf(stderr, "brackenfold-host: %s\nTry '%s --help'.\n", error.c_str(),
                    program.c_str());
            return ExitUsage;
        case OptionsOutcome::Run:
            break;
    }

    // Every relative path given is taken from the starting directory, so all
    // are made absolute before --dir changes it. A bare module name is left
    // to dlopen's library search.
    const std::string start = CurrentDirectory();
    if (start.empty()) return Fail("cannot read the current directory");
    if (options.ModulePath.find('/') != std::string::npos) {
        options.ModulePath = AbsolutePath(start, options.ModulePath);
    }
    if (!options.ReplayPath.empty()) {
        return RunReplay(AbsolutePath(start, options.ReplayPath), options.ModulePath, stdout,
                         stderr);
    }
    const bool fromStdin = options.ScenarioPath.empty() || options.ScenarioPath == "-";
    std::string scenarioText;
    std::string baseDirectory = start;
    if (!fromStdin) {
        const std::string path = AbsolutePath(start, options.ScenarioPath);
        if (!ReadWholeFile(path, &scenarioText, &error)) return Fail(error);
        baseDirectory = DirectoryOf(path);
    }
    if (!options.Directory.empty()) {
        const std::string directory = AbsolutePath(start, options.Directory);
        if (!MakeDirectories(directory, &error)) return Fail(error);
        if (chdir(directory.c_str()) != 0) return Fail("cannot enter " + directory);
    }

    // The command thread takes part in the virtual clock: time stands still
    // while it runs a command or waits for standard input.
    std::optional<VirtualClock::Participant> participant;
    if (options.VirtualClock) {
        std::string note;
        if (!StartVirtualClockAt(options.VirtualStart, &note, &error)) {
            fprintf(stderr, "brackenfold-host: %s\n", error.c_str());
            return ExitUsage;
        }
        // How a moment was read: a skipped or repeated hour, an offset that is
        // not the zone's. "given in UTC" only repeats what was written, so it
        // is said only with --echo.
        if (!note.empty() && (options.Echo || note != brackenfold_check::GivenInUtcNote)) {
            fprintf(stderr, "brackenfold-host: note: --virtual-clock=%s: %s\n",
                    options.VirtualStart.c_str(), note.c_str());
        }
        participant.emplace();
    }

    // SIGPIPE keeps its default action: a reader that goes away (| head -1)
    // ends the host, as it ends any filter. The configuration file is replaced
    // atomically, so a save cut short leaves the old file whole.
    StopSignal stop;
    if (!stop.Start(&error)) return Fail(error);

    std::unique_ptr<LoadedModule> module = LoadedModule::FromFile(options.ModulePath, &error);
    if (module == nullptr) return Fail("cannot load " + options.ModulePath + ": " + error);

    Printer printer(stdout, options.Format);
    printer.SetOnFailure([&stop] { stop.RequestStop(); });
    std::unique_ptr<LogThreshold> logs;
    if (options.FailOnLogLevel) logs.reset(new LogThreshold(*options.FailOnLogLevel));
    MessageRecorder& recorder = MessageRecorder::Instance();

    int failures = 0;
    {
        HostSession session(std::move(module));
        ScenarioRunner runner(session, printer, stop, baseDirectory, options.Echo);
        recorder.SetListener([&](const RecordedMessage& message) {
            printer.PrintMessage(message);
            runner.NoteMessage();
            if (logs != nullptr) logs->Observe(message);
            // Printed is done: the host keeps no history, so memory stays flat.
            recorder.Clear();
        });
        if (!session.Start(&error)) {
            recorder.SetListener(nullptr);
            return Fail(error);
        }
        if (fromStdin) {
            FdLineSource source(STDIN_FILENO, stop.WakeDescriptor());
            failures = runner.Run(source, "stdin");
        } else {
            TextLineSource source(std::move(scenarioText));
            failures = runner.Run(source, options.ScenarioPath);
        }
        session.Shutdown();
        recorder.SetListener(nullptr);
    }
    if (stop.SignalNumber() != 0) {
        *stopSignal = stop.SignalNumber();
        return 128 + *stopSignal;
    }
    if (printer.WriteError() != 0) {
        return Fail(std::string("cannot write to standard output: ") +
                    strerror(printer.WriteError()));
    }
    if (logs != nullptr && logs->Count() != 0) {
        const uint64_t count = logs->Count();
        return Fail("--fail-on-log=" + std::to_string(logs->Level()) + ": the module logged " +
                    std::to_string(count) + (count == 1 ? " record" : " records") +
                    " at that level or above");
    }
    return failures == 0 ? ExitOk : ExitCommandsFailed;
}

}  // namespace
}  // namespace brackenfold_host

int main(int argc, char** argv) {
    int stopSignal = 0;
    const int status = brackenfold_host::RunHost(argc, argv, &stopSignal);
    // The usage text and the version are written through stdio too.
    const bool flushed = fflush(stdout) == 0;
    // A stop by a signal ends as that signal would have ended the host, so
    // that a calling shell or loop sees it (130 after SIGINT, 143 after SIGTERM).
    if (stopSignal != 0) brackenfold_host::DieBySignal(stopSignal);
    if (!flushed && status == 0) {
        perror("brackenfold-host: standard output");
        return 1;
    }
    return status;
}
