/*
 * Set-up and checks for driving the module inside a fuzz process. SetUpProcess has to come first:
 * it moves the process into a temporary directory, where the relative file names used later
 * resolve, and hands CheckingCallback to the module. That callback validates what the module sends
 * and bumps one counter per kind, which TakeMessageCounts drains, so a target can bracket its
 * calls and see what one input caused. Snapshot copies the tables under the instance lock, and
 * CheckFileReproduces compares such a copy with what the saved file yields. A broken check ends in
 * Fail, which does not return.
 */
#include "fuzz/harness.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "config/configuration_file.h"

namespace fuzzharness {

namespace {

constexpr const char* LogPrefix = "<?xml ?><log_msg level=\"75\">";
constexpr const char* KeptPrefixes[] = {"Brackenfold.xml.unloadable-", "Brackenfold.xml.edited-"};

// Atomic because a target sends on the small-stack thread, where the callback may count, and
// drains the counters on another.
std::atomic<int> EventCount{0};
std::atomic<int> LogCount{0};
std::atomic<int> ReportCount{0};
std::string WorkingDirectory;

bool StartsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Joins text only, so the path need not exist: "corpus" with "/work" gives "/work/corpus". An
// empty path stays empty, which leaves a flag without a value as it was.
std::string Absolute(const std::string& directory, const char* path) {
    if (path[0] == '/' || path[0] == '\0') return path;
    return directory + "/" + path;
}

// libFuzzer parses its flags after LLVMFuzzerInitialize, so paths in them
// would otherwise be resolved inside the temporary directory.
void AbsolutisePaths(int* argc, char*** argv, const std::string& cwd) {
    static const char* const PathFlags[] = {
        "-dict=", "-artifact_prefix=", "-exact_artifact_path=", "-merge_control_file="};
    // Static because argv points into both vectors long after this function has returned.
    static std::vector<std::string> storage;
    static std::vector<char*> arguments;
    storage.reserve(*argc + 1);
    bool hasArtifactPrefix = false;
    for (int i = 0; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        std::string rewritten = arg;
        // An argument without a leading dash is taken as a corpus or input path; index 0, the
        // program name, is not.
        if (i > 0 && arg[0] != '-') {
            rewritten = Absolute(cwd, arg);
        } else {
            for (const char* flag : PathFlags) {
                if (StartsWith(arg, flag)) {
                    // Only the part after the equals sign changes: "-dict=a.dict" in "/work"
                    // becomes "-dict=/work/a.dict".
                    rewritten = flag + Absolute(cwd, arg + strlen(flag));
                    if (strcmp(flag, "-artifact_prefix=") == 0) hasArtifactPrefix = true;
                }
            }
        }
        storage.push_back(rewritten);
    }
    // The trailing slash matters, as libFuzzer puts the prefix directly before the artifact's file
    // name.
    if (!hasArtifactPrefix) storage.push_back("-artifact_prefix=" + cwd + "/");
    // Pointers are taken only once storage has stopped growing. A reallocation moves the strings,
    // and short ones keep their characters inside the object, so earlier pointers would dangle.
    for (std::string& s : storage) arguments.push_back(&s[0]);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(storage.size());
    *argv = arguments.data();
}

void RemoveWorkingDirectory() {
    if (WorkingDirectory.empty()) return;
    if (DIR* dir = opendir(WorkingDirectory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            unlink((WorkingDirectory + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    // Succeeds only on an empty directory, hence the unlinking first; nothing here descends into
    // subdirectories.
    rmdir(WorkingDirectory.c_str());
}

bool Parses(const char* text) {
    TiXmlDocument document;
    document.Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    return !document.Error();
}

}  // namespace

// Callers rely on this not returning: CheckingCallback, for one, reads the message right after
// testing it for null.
void Fail(const char* what, const std::string& detail) {
    fprintf(stderr, "INVARIANT BROKEN: %s\n%s\n", what, detail.c_str());
    abort();
}

int32_t CheckingCallback(HostMessage* message, HostReply* reply) {
    if (message == nullptr || reply == nullptr) Fail("callback without records");
    if (message->Size != static_cast<int32_t>(sizeof(HostMessage))) Fail("HostMessage Size");
    if (message->SenderId != BRACKENFOLD_MODULE_ID) Fail("HostMessage SenderId");
    if (message->Text == nullptr) Fail("HostMessage without Text");
    // Copied by length, so that the text can still be printed when the termination checks below
    // fail.
    const std::string text(message->Text, message->TextLength);
    if (message->Text[message->TextLength] != '\0')
        Fail("Text not NUL-terminated at TextLength", text);
    // The test above must come first, as the terminator it finds is what bounds strlen. Together
    // they allow exactly one NUL, at the end: "a", NUL, "b" with TextLength 3 passes the first
    // test but has a strlen of 1.
    if (strlen(message->Text) != message->TextLength) Fail("NUL inside Text", text);
    switch (message->Kind) {
        case BRACKENFOLD_KIND_TRIGGER_EVENT:
            if (!Parses(message->Text)) Fail("trigger event does not parse", text);
            EventCount.fetch_add(1);
            break;
        // Announcements and reports share this kind, so both add to the report count.
        case BRACKENFOLD_KIND_CONFIGURATION:
            if (!Parses(message->Text)) Fail("report or announcement does not parse", text);
            ReportCount.fetch_add(1);
            break;
        case BRACKENFOLD_KIND_LOG_RECORD:
            if (!StartsWith(message->Text, LogPrefix)) Fail("log record prefix", text);
            LogCount.fetch_add(1);
            break;
        default:
            Fail("unknown message kind", std::to_string(message->Kind));
    }
    return 0;
}

// Each exchange reads and clears in one step, so a message arriving meanwhile is counted either
// now or next time, not lost. The three counters are not taken at one common instant.
MessageCounts TakeMessageCounts() {
    MessageCounts counts;
    counts.events = EventCount.exchange(0);
    counts.logs = LogCount.exchange(0);
    counts.reports = ReportCount.exchange(0);
    return counts;
}

void SetUpProcess(int* argc, char*** argv) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) Fail("getcwd");
    // Must precede the chdir below, while relative arguments still refer to the directory the user
    // started in.
    AbsolutisePaths(argc, argv, cwd);
    // TMPDIR first, so a runner can sweep up after crashes (which skip the
    // exit-time removal); else tmpfs when there is one, as the module fsyncs
    // every save.
    const char* base = getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0')
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // mkdtemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the real name.
    std::string pattern = std::string(base) + "/brackenfold-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) Fail("mkdtemp", pattern);
    WorkingDirectory = pattern;
    atexit(RemoveWorkingDirectory);
    if (chdir(WorkingDirectory.c_str()) != 0) Fail("chdir", WorkingDirectory);

    LoadRequest load{};
    load.HostCallback = CheckingCallback;
    PluginDescriptor descriptor{};
    Load(&load, &descriptor);
    if (descriptor.ModuleId != BRACKENFOLD_MODULE_ID) Fail("descriptor ModuleId");
    OpenReply open{};
    Open(nullptr, &open);
    const MessageCounts counts = TakeMessageCounts();
    // The new directory holds no configuration file, and even so Open must send two configuration
    // messages and no log record. Taking the counts also starts the targets from zero.
    if (counts.reports != 2 || counts.logs != 0) Fail("Open: announcement and report expected");
}

void SendUpdate(const std::string& text) {
    IoctlRequest request{};
    request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
    request.Length = static_cast<uint32_t>(text.size());
    request.Data = text.data();
    IoctlReply reply{};
    // A nonzero preset, so that a call which never writes Result fails the check instead of
    // passing as success.
    reply.Result = 12345;
    IOCTL(&request, &reply);
    // Zero is expected for a refused update as well; fuzz_update tells acceptance from the report
    // count.
    if (reply.Result != 0) Fail("IOCTL 2 Result", std::to_string(reply.Result));
}

void SendAlarms(const std::string& text) {
    WriteRequest request{};
    request.Length = static_cast<uint32_t>(text.size());
    request.Data = text.data();
    request.SenderId = 1;
    WriteReply reply{};
    reply.Result = 12345;
    Write(&request, &reply);
    if (reply.Result != 0) Fail("Write Result", std::to_string(reply.Result));
}

TableSnapshot Snapshot(brackenfold::TriggerPlugin* plugin) {
    // Held across both walks, so the two tables belong to the same moment.
    brackenfold::MutexLock lock(&plugin->Engine.InstanceLock);
    TableSnapshot tables;
    // The record is ignored, so LastAlarmTime stays out of the comparison and switching an alarm
    // does not count as a configuration change.
    plugin->Engine.ForEachSoftTrigger(
        [&tables](uint32_t number, const std::string& name, const brackenfold::SoftTriggerRecord&) {
            tables.soft[number] = name;
        });
    plugin->Engine.ForEachTimeTrigger([&tables](uint32_t number, const std::string& name,
                                                const brackenfold::TimeTriggerRecord& record) {
        // Describe reads these fields by position, so a change of order here must be made there
        // too.
        tables.time[number] = {name, record.Start, record.End, record.Days};
    });
    return tables;
}

std::string Describe(const TableSnapshot& tables) {
    std::string text;
    for (const auto& [number, name] : tables.soft) {
        text += "soft " + std::to_string(number) + " [" + name + "]\n";
    }
    for (const auto& [number, entry] : tables.time) {
        text += "time " + std::to_string(number) + " [" + std::get<0>(entry) + "] " +
                std::to_string(std::get<1>(entry)) + " " + std::to_string(std::get<2>(entry)) +
                " " + std::to_string(std::get<3>(entry)) + "\n";
    }
    return text;
}

void CheckFileReproduces(const TableSnapshot& expected) {
    TiXmlDocument document(brackenfold::ConfigurationFileName);
    std::string fault;
    if (brackenfold::LoadDocumentFile(brackenfold::ConfigurationFileName, &document, &fault) !=
        brackenfold::FileLoadOutcome::Loaded) {
        Fail("the written configuration file does not load", fault);
    }
    // A fresh instance has no callback, so deletions in the file send nothing.
    brackenfold::TriggerPlugin fresh;
    {
        // The inner scope releases this lock before Snapshot takes it for the same instance.
        brackenfold::MutexLock lock(&fresh.Engine.InstanceLock);
        brackenfold::ApplyConfiguration(fresh.Engine, document, true);
    }
    const TableSnapshot restored = Snapshot(&fresh);
    if (!(restored == expected)) {
        Fail("the configuration file does not reproduce the tables",
             "tables:\n" + Describe(expected) + "from the file:\n" + Describe(restored));
    }
}

// Leaves the configuration file in place; a target that needs a clean start unlinks it itself.
void CleanWorkingDirectory(const std::string* original) {
    DIR* dir = opendir(".");
    if (dir == nullptr) Fail("opendir");
    std::string stray;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (strcmp(name, brackenfold::ConfigurationFileName) == 0) continue;
        bool kept = false;
        for (const char* prefix : KeptPrefixes) kept = kept || StartsWith(name, prefix);
        if (kept) {
            if (original != nullptr) {
                std::string bytes;
                if (FILE* file = fopen(name, "rb")) {
                    char chunk[8192];
                    // Appends what each read returned, so the last, shorter chunk adds no leftover
                    // bytes: 10000 bytes arrive as 8192 and then 1808.
                    for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) {
                        bytes.append(chunk, got);
                    }
                    fclose(file);
                }
                // A file that could not be opened compares as empty, and so fails unless the
                // original was empty too.
                if (bytes != *original) Fail("a kept copy differs from the file before Open", name);
            }
            unlink(name);
            continue;
        }
        // Remembered rather than reported at once, so the walk finishes first; with several strays
        // the last one read is named.
        stray = name;
    }
    closedir(dir);
    if (!stray.empty()) Fail("unexpected file in the working directory", stray);
}

}  // namespace fuzzharness
