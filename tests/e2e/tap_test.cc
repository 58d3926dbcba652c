// The tap in front of the module, run by the built stand-in host: the host
// sees what it sees without the tap, and the trace holds what crossed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_cli_fixture.h"
#include "module_fixture.h"
#include "tap/trace_format.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

using brackenfold_tap::ReadTrace;
using brackenfold_tap::TraceEvent;
using brackenfold_tap::TraceRecord;

const std::string ModulePath = BRACKENFOLD_MODULE_PATH;
const std::string TapPath = BRACKENFOLD_TAP_PATH;

// A configuration file with no time trigger, so that nothing depends on the
// time of day.
const char* const SoftOnlyFile =
    "<?xml ?>\n<Kelm Delta=\"0\"><SoftTriggers ID=\"2097152\"><Input Number=\"1\" Name=\"Door\" "
    "/></SoftTriggers><TimeTriggers ID=\"2097152\" /></Kelm>\n";

const char* const ShortScenario =
    "update-inline <Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"3\" "
    "Name=\"Gate\" /></SoftTriggers></Kelm>\n"
    "alarm 3 1\n"
    "alarm 3 0\n"
    "write-inline <Kelm\n";

// The host's records without what differs from run to run: the time before
// each record and the moments inside event texts.
std::string Comparable(const std::string& output) {
    static const std::regex moment("Time=\"[0-9]+\" Milliseconds=\"[0-9]+\"");
    std::string result;
    for (const std::string& line : Lines(output)) {
        const size_t space = line.find(' ');
        result += std::regex_replace(space == std::string::npos ? line : line.substr(space + 1),
                                     moment, "Time=\"T\" Milliseconds=\"M\"") +
                  "\n";
    }
    return result;
}

class TapTest : public HostCliTest {
  protected:
    void SetUp() override {
        HostCliTest::SetUp();
        unsetenv("BRACKENFOLD_TAP_MODULE");
        setenv("BRACKENFOLD_TAP_TRACE", (root_ + "/run.trace").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("BRACKENFOLD_TAP_TRACE");
        unsetenv("BRACKENFOLD_TAP_MODULE");
        HostCliTest::TearDown();
    }

    // A folder of root_ named name, holding file as Brackenfold.xml when not
    // null, and the input to give the host.
    std::string Folder(const std::string& name, const char* file, const std::string& input) {
        const std::string folder = root_ + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        if (file != nullptr) WriteFile(folder + "/Brackenfold.xml", file);
        WriteFile(folder + "/input", input);
        return folder;
    }

    // Starts the host on module in folder (its working directory and --dir),
    // input from folder/input, output to folder/out and folder/err.
    static pid_t Start(const std::string& module, const std::string& folder,
                       std::vector<std::string> args) {
        const int in = open((folder + "/input").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open((folder + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((folder + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        args.insert(args.begin(), {"--module", module, "--dir", folder});
        const pid_t pid = SpawnHost(args, folder, in, out, err);
        close(in);
        close(out);
        close(err);
        return pid;
    }

    // Runs the host on the module and on the tap at once, each in a folder of
    // its own made from file and input; expects the same records from both,
    // in the same order unless sorted (records of the worker loop's thread
    // may come before or after a command's on a loaded machine, with the
    // tap or without it).
    void ExpectSameThroughTheTap(const std::string& name, const char* file,
                                 const std::string& input, const std::vector<std::string>& args,
                                 const std::string& expectedTapErr = "", bool sorted = false) {
        const std::string plain = Folder(name + "-module", file, input);
        const std::string tapped = Folder(name + "-tap", file, input);
        const pid_t direct = Start(ModulePath, plain, args);
        const pid_t through = Start(TapPath, tapped, args);
        EXPECT_EQ(WaitForChild(direct), 0);
        EXPECT_EQ(WaitForChild(through), 0);
        std::vector<std::string> expected = Lines(Comparable(ReadFile(plain + "/out")));
        std::vector<std::string> actual = Lines(Comparable(ReadFile(tapped + "/out")));
        if (sorted) {
            std::sort(expected.begin(), expected.end());
            std::sort(actual.begin(), actual.end());
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(ReadFile(plain + "/err"), "");
        if (expectedTapErr.empty()) {
            EXPECT_EQ(ReadFile(tapped + "/err"), "");
        } else {
            const std::string err = ReadFile(tapped + "/err");
            EXPECT_EQ(Lines(err).size(), 1u) << err;
            EXPECT_EQ(err.rfind(expectedTapErr, 0), 0u) << err;
        }
        EXPECT_EQ(ReadFile(tapped + "/Brackenfold.xml"), ReadFile(plain + "/Brackenfold.xml"));
    }

    std::vector<TraceRecord> ReadRunTrace(uint32_t* truncated = nullptr) {
        std::vector<TraceRecord> records;
        uint32_t torn = 0;
        std::string error;
        EXPECT_TRUE(ReadTrace(root_ + "/run.trace", &records, &torn, &error)) << error;
        if (truncated != nullptr) *truncated = torn;
        return records;
    }
};

TEST_F(TapTest, DemoScenarioGivesTheSameRecordsThroughTheTap) {
    ExpectSameThroughTheTap("demo", nullptr, "", {"--echo", BRACKENFOLD_SOURCE_DIR "/examples/demo.scenario"},
                            "", true);
}

// Each example of brackenfold-host(1), run in a shell with a brackenfold-host
// first on PATH that loads the module, then one that loads the tap.
TEST_F(TapTest, ManPageExamplesGiveTheSameRecordsThroughTheTap) {
    const std::string page = ReadFile(BRACKENFOLD_SOURCE_DIR "/man/brackenfold-host.1.in");
    std::vector<std::string> examples;
    bool inExamples = false, inBlock = false;
    for (const std::string& line : Lines(page)) {
        if (line.rfind(".SH ", 0) == 0) inExamples = line == ".SH EXAMPLES";
        if (!inExamples) continue;
        if (line == ".nf") {
            inBlock = true;
            examples.emplace_back();
        } else if (line == ".fi") {
            inBlock = false;
        } else if (inBlock) {
            std::string text = line;
            for (const auto& escape : std::vector<std::pair<std::string, std::string>>{
                     {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(rs", "\\"}}) {
                for (size_t at; (at = text.find(escape.first)) != std::string::npos;) {
                    text.replace(at, escape.first.size(), escape.second);
                }
            }
            examples.back() += text + "\n";
        }
    }
    ASSERT_EQ(examples.size(), 3u);
    const std::string bin = root_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    for (const std::string& module : {ModulePath, TapPath}) {
        WriteFile(bin + "/brackenfold-host",
                  "#!/bin/sh\nexec " + brackenfold_tests::ShellProgram(BRACKENFOLD_HOST_PATH) +
                      " --module '" + module + "' \"$@\"\n");
        ASSERT_EQ(chmod((bin + "/brackenfold-host").c_str(), 0700), 0);
        for (size_t i = 0; i < examples.size(); ++i) {
            SCOPED_TRACE(module + "\n" + examples[i]);
            const std::string folder = root_ + "/example-" + std::to_string(i) +
                                       (module == TapPath ? "-tap" : "-module");
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                const int out = open((folder + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int err = open((folder + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
                setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
                setenv("TMPDIR", folder.c_str(), 1);
                setenv("BRACKENFOLD_TAP_TRACE", (folder + "/trace").c_str(), 1);
                execl("/bin/sh", "sh", "-c", examples[i].c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            ASSERT_GT(pid, 0);
            EXPECT_EQ(WaitForChild(pid), 0);
        }
    }
    for (size_t i = 0; i < examples.size(); ++i) {
        SCOPED_TRACE(examples[i]);
        const std::string plain = root_ + "/example-" + std::to_string(i) + "-module";
        const std::string tapped = root_ + "/example-" + std::to_string(i) + "-tap";
        EXPECT_NE(ReadFile(plain + "/out"), "");
        EXPECT_EQ(Comparable(ReadFile(tapped + "/out")), Comparable(ReadFile(plain + "/out")));
        EXPECT_EQ(ReadFile(tapped + "/err"), ReadFile(plain + "/err"));
        EXPECT_TRUE(FileExists(tapped + "/trace"));
    }
}

// The short run's records, thread by thread, as "event export|kind".
std::map<uint32_t, std::vector<std::string>> Outline(const std::vector<TraceRecord>& records) {
    std::map<uint32_t, std::vector<std::string>> threads;
    for (const TraceRecord& r : records) {
        switch (r.Event) {
            case TraceEvent::Header:
                break;
            case TraceEvent::Call:
                threads[r.Thread].push_back("call " + r.Export);
                break;
            case TraceEvent::Return:
                threads[r.Thread].push_back("return " + r.Export);
                break;
            case TraceEvent::Message:
                threads[r.Thread].push_back("message " + std::to_string(r.Kind));
                break;
            case TraceEvent::File:
                threads[r.Thread].push_back("file " + r.Name);
                break;
        }
    }
    return threads;
}

TEST_F(TapTest, TraceHoldsEveryCallReturnMessageAndFileInOrder) {
    ExpectSameThroughTheTap("short", SoftOnlyFile, ShortScenario, {});
    const std::vector<TraceRecord> records = ReadRunTrace();
    ASSERT_GT(records.size(), 1u);
    ASSERT_EQ(records[0].Event, TraceEvent::Header);
    EXPECT_EQ(records[0].Version, brackenfold_tap::TraceVersion);
    EXPECT_EQ(records[0].Arch, BRACKENFOLD_I386 ? "i386" : "x86_64");
    EXPECT_EQ(records[0].Part, 1u);
    char* real = realpath(ModulePath.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(records[0].Module, real);
    free(real);
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].Seq, i);
        if (i > 1) {
            EXPECT_GE(records[i].MonotonicNanoseconds, records[i - 1].MonotonicNanoseconds - 1000000000);
        }
    }

    const std::map<uint32_t, std::vector<std::string>> expected = {
        {1,
         {"call Load", "return Load", "file Brackenfold.xml", "call Open", "message 256", "message 256",
          "return Open", "call IOCTL", "message 256", "return IOCTL", "call Write", "message 4",
          "return Write", "call Write", "message 4", "return Write", "call Write", "message 64",
          "return Write", "call Close", "return Close", "call Unload", "return Unload"}},
        {2, {"call IOCTL", "return IOCTL"}},
    };
    EXPECT_EQ(Outline(records), expected);

    // The payloads, the file and the messages exactly; the messages as the
    // host printed them, in order.
    std::vector<std::string> messages;
    std::vector<std::string> writes;
    for (const TraceRecord& r : records) {
        if (r.Event == TraceEvent::File) {
            EXPECT_EQ(r.Data, SoftOnlyFile);
        }
        if (r.Event == TraceEvent::Message) {
            messages.push_back(r.Data);
            EXPECT_EQ(r.Status, 0);
            EXPECT_EQ(r.CallbackReturn, 0);
        }
        if (r.Event == TraceEvent::Call && r.Export == "Write") {
            writes.push_back(r.Data);
            EXPECT_EQ(r.Length, r.Data.size());
            EXPECT_EQ(r.SenderId, 1);
            EXPECT_EQ(r.Refuse, 0);
        }
        if (r.Event == TraceEvent::Call && r.Export == "IOCTL" && r.Command == 2) {
            EXPECT_NE(r.Data.find("Name=\"Gate\""), std::string::npos) << r.Data;
        }
        if (r.Event == TraceEvent::Return) {
            const std::map<std::string, size_t> sizes = {
                {"Load", sizeof(PluginDescriptor)}, {"Open", sizeof(OpenReply)},
                {"IOCTL", sizeof(IoctlReply)},      {"Write", sizeof(WriteReply)},
                {"Close", sizeof(CloseReply)},      {"Unload", sizeof(UnloadReply)}};
            EXPECT_EQ(r.Reply.size(), sizes.at(r.Export)) << r.Export;
            EXPECT_EQ(r.Result, 0);
        }
        if (r.Event == TraceEvent::Return && r.Export == "Load") {
            PluginDescriptor descriptor;
            memcpy(&descriptor, r.Reply.data(), sizeof descriptor);
            EXPECT_EQ(descriptor.ModuleId, ModuleId);
            EXPECT_EQ(descriptor.Field20, 0x3000010);
        }
    }
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_NE(writes[0].find("Number=\"3\" Alarm=\"1\""), std::string::npos) << writes[0];
    EXPECT_EQ(writes[2], "<Kelm");
    std::vector<std::string> printed;
    for (const std::string& line : Lines(ReadFile(root_ + "/short-tap/out"))) {
        const size_t kind = line.find(' ');
        printed.push_back(line.substr(line.find(' ', kind + 1) + 1));
    }
    EXPECT_EQ(messages, printed);
}

TEST_F(TapTest, HostKilledMidRunLeavesATraceReadToItsLastCompleteRecord) {
    PipedHost host = StartPiped({"--module", TapPath, "--dir", root_ + "/killed"});
    ASSERT_GT(host.Pid, 0);
    ASSERT_TRUE(Send(host, std::string("update-inline <Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">"
                                       "<Input Number=\"3\" Name=\"Gate\" /></SoftTriggers></Kelm>\n")));
    // Drain the host's records so that it never blocks on its output.
    std::thread drain([out = host.Out] {
        char buffer[65536];
        while (read(out, buffer, sizeof buffer) > 0) {
        }
    });
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += "alarm 3 1\nalarm 3 0\n";
    struct stat status;
    for (int round = 0; round < 2000; ++round) {
        if (!Send(host, batch)) {
            ADD_FAILURE() << "the host stopped reading its commands";
            break;
        }
        if (stat((root_ + "/run.trace").c_str(), &status) == 0 && status.st_size > 2000000) break;
    }
    EXPECT_EQ(kill(host.Pid, SIGKILL), 0);
    const int wait = WaitForChildStatus(host.Pid);
    EXPECT_TRUE(WIFSIGNALED(wait) && WTERMSIG(wait) == SIGKILL) << DescribeStatus(wait);
    drain.join();  // the host's end is gone with it
    ClosePipes(&host);

    uint32_t truncated = 99;
    const std::vector<TraceRecord> records = ReadRunTrace(&truncated);
    EXPECT_LE(truncated, 1u);
    ASSERT_GT(records.size(), 1000u);
    for (size_t i = 1; i < records.size(); ++i) ASSERT_EQ(records[i].Seq, i);
    const std::string bytes = ReadFile(root_ + "/run.trace");
    const size_t complete = bytes.rfind('\n') + 1;
    EXPECT_EQ(Lines(bytes.substr(0, complete)).size(), records.size());
}

// Paths where no trace can be written; the host's records stay the same and
// standard error has one line.
TEST_F(TapTest, TraceThatCannotBeWrittenCostsTheHostNothing) {
    const std::string directory = root_ + "/a-directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string target = root_ + "/target";
    WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/link").c_str()), 0);
    struct Case {
        const char* Name;
        std::string Path;
    };
    std::vector<Case> cases = {
        {"directory", directory},
        {"missing-folder", root_ + "/none/run.trace"},
        {"link", root_ + "/link"},
    };
    if (geteuid() == 0) {
        // Root writes into read-only folders; a file of another user is what
        // root must not take over.
        const struct passwd* nobody = getpwnam("nobody");
        if (nobody != nullptr) {
            WriteFile(root_ + "/others", "theirs");
            ASSERT_EQ(chown((root_ + "/others").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            cases.push_back({"other-user", root_ + "/others"});
        }
    } else {
        const std::string locked = root_ + "/read-only";
        ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
        cases.push_back({"read-only", locked + "/run.trace"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        setenv("BRACKENFOLD_TAP_TRACE", c.Path.c_str(), 1);
        ExpectSameThroughTheTap(c.Name, SoftOnlyFile, ShortScenario, {},
                                "brackenfold-tap: the trace " + c.Path + " ");
    }
    EXPECT_EQ(ReadFile(target), "keep");
    if (geteuid() == 0) {
        EXPECT_EQ(ReadFile(root_ + "/others"), "theirs");
    }
}

// What the module does not read the tap does not copy: a FIFO by the
// file's name does not hold the host at Open, and a file longer than the
// module reads stays out of the host's memory. The host sees what it sees
// without the tap, and the file record says why it holds no bytes.
TEST_F(TapTest, FileRecordTakesOnlyWhatTheModuleReads) {
    const std::string longFile(16 * 1024 * 1024 + 1, ' ');
    const struct {
        const char* Name;
        const char* Error;
    } cases[] = {
        {"fifo", "not a regular file"},
        {"too-long", "16777217 bytes, more than the 16777216 that are recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = Folder(c.Name, nullptr, "alarm 1 1\n");
        const std::string file = folder + "/Brackenfold.xml";
        if (std::string(c.Name) == "fifo") {
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        } else {
            WriteFile(file, longFile);
        }
        const pid_t pid = Start(TapPath, folder, {});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitForChild(pid), 0);
        bool found = false;
        for (const TraceRecord& record : ReadRunTrace()) {
            if (record.Event != TraceEvent::File) continue;
            found = true;
            EXPECT_EQ(record.Error, c.Error);
            EXPECT_FALSE(record.Missing);
            EXPECT_TRUE(record.Data.empty()) << record.Data.size() << " bytes recorded";
        }
        EXPECT_TRUE(found);
        unlink((root_ + "/run.trace").c_str());
        unlink((root_ + "/run.trace.1").c_str());
    }
}

// The trace reaches the file while the host waits for input, also on a
// virtual clock far from the real one: the writer's thread keeps its own
// time, so a clock in the future does not hold the records back until the
// end (nor does one in the past make the thread spin).
TEST_F(TapTest, RecordsReachTheFileWhileTheHostWaitsOnAVirtualClock) {
    for (const char* start : {"2030-01-01 00:00:00", "2020-01-01 00:00:00"}) {
        SCOPED_TRACE(start);
        unlink((root_ + "/run.trace").c_str());
        unlink((root_ + "/run.trace.1").c_str());
        PipedHost host = StartPiped({"--module", TapPath, "--virtual-clock=" + std::string(start),
                                     "--dir", "work"});
        ASSERT_GT(host.Pid, 0);
        ASSERT_TRUE(Send(host, "alarm 1 1\n"));
        // While the host waits, only the writer's own thread can bring the
        // record, which it writes within milliseconds: the bound only guards
        // against one that never does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool written = false;
        while (!written && std::chrono::steady_clock::now() < deadline) {
            written = ReadFile(root_ + "/run.trace").find("\"export\":\"Write\"") != std::string::npos;
            if (!written) usleep(10000);
        }
        EXPECT_TRUE(written) << "the Write's record did not reach the file while the host waited";
        ClosePipes(&host);
        EXPECT_EQ(WaitForChild(host.Pid), 0);
    }
}

TEST_F(TapTest, TraceIsPrivateAndAnEarlierOneIsKeptAsTheOlderPart) {
    WriteFile(root_ + "/run.trace", "an earlier trace\n");
    const mode_t previous = umask(0);
    const std::string folder = Folder("private", SoftOnlyFile, "alarm 1 1\n");
    const pid_t pid = Start(TapPath, folder, {});
    umask(previous);
    ASSERT_EQ(WaitForChild(pid), 0);
    struct stat status;
    ASSERT_EQ(lstat((root_ + "/run.trace").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(root_ + "/run.trace.1"), "an earlier trace\n");
    // The earlier file belongs to no run of this one: the reader leaves it out.
    const std::vector<TraceRecord> records = ReadRunTrace();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].Event, TraceEvent::Header);
}

TEST_F(TapTest, ModuleThatCannotBeLoadedIsReportedAndAnswersNothing) {
    const struct {
        const char* Name;
        std::string Module;
        std::string Err;
    } cases[] = {
        {"missing", root_ + "/none.so", "brackenfold-tap: cannot load the module " + root_ + "/none.so: "},
        {"not-a-module", BRACKENFOLD_START_PROBE_PATH, "brackenfold-tap: cannot load the module "},
        {"tap-itself", TapPath, "brackenfold-tap: the module " + TapPath + " is the tap itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        setenv("BRACKENFOLD_TAP_MODULE", c.Module.c_str(), 1);
        const std::string folder = Folder(c.Name, SoftOnlyFile, "alarm 1 1\n");
        EXPECT_EQ(WaitForChild(Start(TapPath, folder, {})), 0);
        EXPECT_EQ(ReadFile(folder + "/out"), "");
        const std::string err = ReadFile(folder + "/err");
        EXPECT_EQ(Lines(err).size(), 1u) << err;
        EXPECT_EQ(err.rfind(c.Err, 0), 0u) << err;
        EXPECT_EQ(ReadFile(folder + "/Brackenfold.xml"), SoftOnlyFile);
    }
}

}  // namespace
}  // namespace brackenfold_test
