#include "host/host_options.h"

namespace brackenfold_host {

namespace {

// Matches "--name VALUE" or "--name=VALUE" at argv[*i]. Returns false when
// the argument is another one; sets *error when the value is missing.
bool TakeValue(int argc, char** argv, int* i, const std::string& name, std::string* out,
               std::string* error) {
    const std::string argument = argv[*i];
    if (argument.compare(0, name.size() + 1, name + "=") == 0) {
        *out = argument.substr(name.size() + 1);
        return true;
    }
    if (argument != name) return false;
    if (*i + 1 >= argc) {
        *error = name + " needs a value";
    } else {
        *out = argv[++*i];
    }
    return true;
}

}  // namespace

OptionsOutcome ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
    options->ModulePath = BRACKENFOLD_DEFAULT_MODULE;
    int scenarios = 0;
    for (int i = 1; i < argc && error->empty(); ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") return OptionsOutcome::Help;
        if (argument == "--json") {
            options->Format = OutputFormat::Json;
        } else if (TakeValue(argc, argv, &i, "--module", &options->ModulePath, error) ||
                   TakeValue(argc, argv, &i, "--dir", &options->Directory, error)) {
            // Stored; a missing value is in *error.
        } else if (TakeValue(argc, argv, &i, "--scenario", &options->ScenarioPath, error)) {
            ++scenarios;
        } else if (argument == "-" || (!argument.empty() && argument[0] != '-')) {
            options->ScenarioPath = argument;
            ++scenarios;
        } else {
            *error = "unknown option " + argument;
        }
    }
    if (error->empty() && scenarios > 1) *error = "more than one scenario given";
    if (error->empty() && options->ModulePath.empty()) *error = "--module needs a path";
    return error->empty() ? OptionsOutcome::Run : OptionsOutcome::UsageError;
}

std::string HostUsage(const char* program) {
    return std::string("Usage: ") + program +
           " [--module PATH] [--dir DIR] [--json] [[--scenario] FILE]\n"
           "\n"
           "Stand-in Kelm host: loads a Brackenfold module, calls Load and Open, runs the\n"
           "worker loop (IOCTL 1) on a thread of its own, and runs commands from FILE or,\n"
           "without one (or with \"-\"), from standard input. At the end of the commands,\n"
           "at \"quit\" or on SIGINT/SIGTERM it calls Close, Unload and unloads the library.\n"
           "\n"
           "Options:\n"
           "  --module PATH    the module to load (default: " BRACKENFOLD_DEFAULT_MODULE
           ")\n"
           "  --dir DIR        working directory, holding Brackenfold.xml; created if missing\n"
           "  --json           print each message as a JSON object\n"
           "                   {\"time\",\"kind\",\"kindValue\",\"text\"}\n"
           "  --scenario FILE  read commands from FILE (relative FILE arguments of its\n"
           "                   commands are taken from FILE's folder)\n"
           "  -h, --help       this text\n"
           "\n"
           "Commands, one per line; blank lines and lines starting with # are skipped:\n"
           "  alarm INPUT VALUE [INPUT VALUE ...]  Write an alarm document\n"
           "  update FILE | update-inline XML...   configuration update (IOCTL 2)\n"
           "  write FILE  | write-inline TEXT...   any payload through Write\n"
           "  sleep MS                             wait MS milliseconds\n"
           "  load | open | close                  call Load, Open or Close again\n"
           "  show-config                          print Brackenfold.xml\n"
           "  quit                                 stop reading commands\n"
           "\n"
           "Output: one line per message of the module: local time (ISO-8601 with\n"
           "milliseconds), kind (event, log, configuration, announcement) and text.\n"
           "\n"
           "Exit status: 0 done; 1 the module could not be loaded or the host could not\n"
           "start; 2 usage error; 3 some command lines failed (each reported on stderr).\n";
}

}  // namespace brackenfold_host
