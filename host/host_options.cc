/*
 * Turns the command line into HostOptions in one pass and then checks the combinations that the
 * pass cannot judge. Errors travel through *error, which must be empty on entry: the first faulty
 * argument ends the loop, and the outcome is read off it. The default module path is found from
 * the running program's own location, and the usage text shows that same path.
 */
#include "host/host_options.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <vector>

#include "host/host_files.h"

namespace brackenfold_host {

namespace {

// Resolves symbolic links to an absolute path. Returns an empty string when that fails, for
// instance when the path does not exist, which DefaultModulePath takes as unknown.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Removes "." and "name/.." segments of an absolute path, without looking at
// the file system.
std::string Normalised(const std::string& path) {
    // "/opt/bin/../lib/m.so" pushes opt and bin, pops bin at "..", then pushes lib and m.so:
    // "/opt/lib/m.so". The scan starts at 1 to step over the leading slash, which the rebuild puts
    // back.
    std::vector<std::string> parts;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

// Matches "--name VALUE" or "--name=VALUE" at argv[*i]. Returns false when
// the argument is another one; sets *error when the value is missing.
bool TakeValue(int argc, char** argv, int* i, const std::string& name, std::string* out,
               std::string* error) {
    const std::string argument = argv[*i];
    // Including the "=" in the comparison keeps a longer name that merely starts with this one
    // from matching.
    if (argument.compare(0, name.size() + 1, name + "=") == 0) {
        *out = argument.substr(name.size() + 1);
        return true;
    }
    if (argument != name) return false;
    // The value is taken whatever it looks like, so "--dir --json" stores "--json" as the
    // directory. Moving *i makes the caller's loop skip it.
    if (*i + 1 >= argc) {
        *error = name + " needs a value";
    } else {
        *out = argv[++*i];
    }
    // True even without a value, because the argument was recognised; callers tell the two apart
    // by *error.
    return true;
}

// A whole decimal number within the 32 bits of a log level.
bool ParseLevel(const std::string& text, int32_t* level) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text.c_str(), &end, 10);
    // Rejects trailing text, as in "75x", where end stops at the x, and 2147483648, which fits
    // long long but not int32_t. Leading blanks and a sign are accepted.
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    *level = static_cast<int32_t>(value);
    return true;
}

}  // namespace

std::string DefaultModulePath() {
    const std::string program = RealPath("/proc/self/exe");
    const std::string folder = DirectoryOf(program);
    // A program run from its build directory takes the path fixed at compile time, and so does one
    // whose location is unknown. Should the build directory be gone, its RealPath is empty and
    // cannot equal folder.
    if (program.empty() || folder == RealPath(BRACKENFOLD_BUILT_HOST_DIR)) {
        return BRACKENFOLD_BUILT_MODULE;
    }
    // Relative to the program's folder, so an installed tree can be moved as a whole.
    return Normalised(folder + "/" + BRACKENFOLD_INSTALLED_MODULE);
}

OptionsOutcome ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
    options->ModulePath = DefaultModulePath();
    int scenarios = 0;
    std::string level;
    for (int i = 1; i < argc && error->empty(); ++i) {
        const std::string argument = argv[i];
        // Returns at once: later arguments are not looked at, while an error in an earlier one has
        // already ended the loop.
        if (argument == "--help" || argument == "-h") return OptionsOutcome::Help;
        if (argument == "--version") return OptionsOutcome::Version;
        if (argument == "--json") {
            options->Format = OutputFormat::Json;
        } else if (argument == "--echo") {
            options->Echo = true;
        } else if (argument == "--virtual-clock") {
            // The bare form leaves VirtualStart alone and does not take the next argument, which
            // is then parsed on its own, for example as a scenario.
            options->VirtualClock = true;
        } else if (argument.compare(0, 16, "--virtual-clock=") == 0) {
            options->VirtualClock = true;
            options->VirtualStart = argument.substr(16);
            // An empty start would otherwise pass for the bare form and mean the real time.
            if (options->VirtualStart.empty()) *error = "--virtual-clock= needs a time";
        } else if (TakeValue(argc, argv, &i, "--replay", &options->ReplayPath, error)) {
            // RunHost takes an empty ReplayPath as no replay, so "--replay=" must fail here rather
            // than run a scenario.
            if (error->empty() && options->ReplayPath.empty()) *error = "--replay needs a trace";
        } else if (TakeValue(argc, argv, &i, "--module", &options->ModulePath, error) ||
                   TakeValue(argc, argv, &i, "--dir", &options->Directory, error)) {
            // Stored; a missing value is in *error.
        } else if (TakeValue(argc, argv, &i, "--fail-on-log", &level, error)) {
            int32_t parsed = 0;
            // A missing value has its own message, which this must not replace. A bad one leaves
            // parsed at 0, which goes unused since the outcome is UsageError.
            if (error->empty() && !ParseLevel(level, &parsed)) {
                *error = "--fail-on-log needs a whole number, not '" + level + "'";
            }
            options->FailOnLogLevel = parsed;
        } else if (TakeValue(argc, argv, &i, "--scenario", &options->ScenarioPath, error)) {
            // The path is overwritten by each new scenario, so the count is what shows a second
            // one, whether named by option or bare.
            ++scenarios;
        } else if (argument == "-" || (!argument.empty() && argument[0] != '-')) {
            options->ScenarioPath = argument;
            ++scenarios;
        } else {
            *error = "unknown option " + argument;
        }
    }
    if (error->empty() && scenarios > 1) *error = "more than one scenario given";
    // Conflicts overwrite each other here, so the last one that applies is reported: --echo with
    // --json names --json.
    if (error->empty() && !options->ReplayPath.empty()) {
        // A replay plays the trace's own calls, on the clock of the trace.
        if (scenarios > 0) *error = "--replay takes no scenario";
        if (options->VirtualClock) *error = "--replay runs on the trace's clock: no --virtual-clock";
        if (!options->Directory.empty()) *error = "--replay makes its own folder: no --dir";
        if (options->Echo) *error = "--replay does not go with --echo";
        if (options->Format == OutputFormat::Json) *error = "--replay does not go with --json";
        if (options->FailOnLogLevel) *error = "--replay does not go with --fail-on-log";
    }
    // An empty value given to --module replaces the default with nothing, which is caught here
    // before loading.
    if (error->empty() && options->ModulePath.empty()) *error = "--module needs a path";
    return error->empty() ? OptionsOutcome::Run : OptionsOutcome::UsageError;
}

std::string ProgramName(const char* argv0) {
    const std::string path = argv0 != nullptr ? argv0 : "";
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
    // name. A null, empty or slash-ended argv0 falls back to the fixed name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name.empty() ? "brackenfold-host" : name;
}

// Kept by hand beside ParseHostOptions: an option added there needs its line here, and the status
// table must match the Exit constants of host_main.
std::string HostUsage(const std::string& program) {
    return "Usage: " + program +
           " [--module PATH] [--dir DIR] [--json] [--echo] [--fail-on-log=LEVEL]\n"
           "       [--virtual-clock[=START]] [[--scenario] FILE]\n"
           "       " + program + " --replay TRACE [--module PATH]\n"
           "\n"
           "Stand-in Kelm host: loads a Brackenfold module, calls Load and Open, runs the\n"
           "worker loop (IOCTL 1) on a thread of its own, and runs commands from FILE or,\n"
           "without one (or with \"-\"), from standard input. At the end of the commands,\n"
           "at \"quit\" or on SIGINT/SIGTERM it calls Close, Unload and unloads the library.\n"
           "\n"
           "Options:\n"
           "  --module PATH    the module to load (default: " +
           DefaultModulePath() +
           ")\n"
           "  --dir DIR        working directory, holding Brackenfold.xml; created if missing\n"
           "  --json           print each record as a JSON object\n"
           "                   {\"time\",\"kind\",\"kindValue\",\"text\"}\n"
           "  --echo           print each command as a \"step\" record before it runs, and a\n"
           "                   \"note\" record after one that called the module when the\n"
           "                   module sent nothing in answer\n"
           "  --fail-on-log=LEVEL  exit 1 at the end when the module logged at LEVEL or\n"
           "                   above (its own records are level 75)\n"
           "  --virtual-clock[=START]\n"
           "                   run the module on a clock of the host's own, from START\n"
           "                   (\"YYYY-MM-DD HH:MM:SS\" or \"YYYY-MM-DDTHH:MM:SS\", local time\n"
           "                   under TZ unless an offset +HH:MM, +HHMM or Z follows; the\n"
           "                   real time without START); time moves only while the host\n"
           "                   and the worker loop both sleep, so \"sleep 86400000\" takes\n"
           "                   no real time; the printed times are the virtual ones\n"
           "  --replay TRACE   play the calls of a trace recorded by the tap module on\n"
           "                   the virtual clock at their recorded times, in a fresh\n"
           "                   folder with the trace's Brackenfold.xml, and compare what\n"
           "                   the module sends with what the trace recorded\n"
           "  --scenario FILE  read commands from FILE (relative FILE arguments of its\n"
           "                   commands are taken from FILE's folder)\n"
           "  --version        print the version\n"
           "  -h, --help       this text\n"
           "\n"
           "Commands, one per line; blank lines and lines starting with # are skipped:\n"
           "  alarm INPUT VALUE [INPUT VALUE ...]  Write an alarm document\n"
           "  update FILE | update-inline XML      configuration update (IOCTL 2)\n"
           "  write FILE  | write-inline TEXT      any payload through Write\n"
           "  sleep MS                             wait MS milliseconds\n"
           "  load | open | close                  call Load, Open or Close again\n"
           "  show-config                          print Brackenfold.xml (a regular file\n"
           "                                       only: a FIFO is reported, not read)\n"
           "  quit                                 stop reading commands\n"
           "\n"
           "Output: one line per record: local time (ISO-8601 with milliseconds), kind\n"
           "and text, the text's control characters escaped (\\n, \\t, \\xNN). Kinds:\n"
           "event, log, configuration, announcement (the module's messages; kindValue is\n"
           "their MessageKind), step and note (--echo) and file (show-config), with\n"
           "kindValue 0.\n"
           "\n"
           "Exit status:\n"
           "  0        done: no command line failed\n"
           "  1        the module could not be loaded, the host could not start, standard\n"
           "           output could not be written, or the module logged at the level of\n"
           "           --fail-on-log or above\n"
           "  2        a usage error in the host's own arguments; nothing ran\n"
           "  3        some command lines failed, a command with missing or wrong\n"
           "           arguments included (each reported on stderr)\n"
           "  130, 143 SIGINT or SIGTERM: the module is closed and unloaded, then the host\n"
           "           dies by the signal (the commands that did not run are named on stderr)\n"
           "When several apply, a signal comes first, then 1, then 3.\n"
           "With --replay: 0 no difference, 1 differences (or the module could not be\n"
           "loaded), 2 a usage error or a trace that cannot be read.\n";
}

}  // namespace brackenfold_host
