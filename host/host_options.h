// Command-line options of brackenfold-host.
#ifndef BRACKENFOLD_HOST_HOST_OPTIONS_H
#define BRACKENFOLD_HOST_HOST_OPTIONS_H

#include <string>

#include "host/host_output.h"

namespace brackenfold_host {

struct HostOptions {
    std::string ModulePath;    // --module; defaults to the module of this build
    std::string Directory;     // --dir; empty: stay in the starting directory
    std::string ScenarioPath;  // --scenario or the positional argument; empty or "-": stdin
    OutputFormat Format = OutputFormat::Text;
};

enum class OptionsOutcome { Run, Help, UsageError };

// Parses argv into *options; on UsageError *error says why.
OptionsOutcome ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);
std::string HostUsage(const char* program);

}  // namespace brackenfold_host

#endif
