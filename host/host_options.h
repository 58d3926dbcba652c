// Command-line options of brackenfold-host.
#ifndef BRACKENFOLD_HOST_HOST_OPTIONS_H
#define BRACKENFOLD_HOST_HOST_OPTIONS_H

#include <stdint.h>

#include <optional>
#include <string>

#include "host/host_output.h"

namespace brackenfold_host {

struct HostOptions {
    std::string ModulePath;    // --module; defaults to DefaultModulePath()
    std::string Directory;     // --dir; empty: stay in the starting directory
    std::string ScenarioPath;  // --scenario or the positional argument; empty or "-": stdin
    OutputFormat Format = OutputFormat::Text;
    bool Echo = false;  // --echo: print each scenario step before it runs
    // --fail-on-log=LEVEL: exit 1 when the module logs at LEVEL or above.
    std::optional<int32_t> FailOnLogLevel;
    // --virtual-clock[=START]: run the module on the host's own clock, from
    // START (the check's --now forms; empty: the real time at start-up).
    bool VirtualClock = false;
    std::string VirtualStart;
    // --replay TRACE: play a recorded trace instead of a scenario.
    std::string ReplayPath;
};

enum class OptionsOutcome { Run, Help, Version, UsageError };

// The module that the host loads without --module: the one built beside it
// when it runs from its build folder, otherwise the module at the installed
// layout relative to the host (../lib/<triplet>/brackenfold/libbrackenfold.so
// from the folder of the program), so an installed host finds the installed
// module wherever the package's prefix is.
std::string DefaultModulePath();

// Parses argv into *options; on UsageError *error says why.
OptionsOutcome ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);
// The name to show for the program: argv0 without its folder, as the usage
// line shows it; "brackenfold-host" when argv0 is null or empty.
std::string ProgramName(const char* argv0);
// The --help text, whose usage line names program.
std::string HostUsage(const std::string& program);

}  // namespace brackenfold_host

#endif
