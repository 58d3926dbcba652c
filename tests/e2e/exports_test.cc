// The eight exports through the built module: which bytes each writes, the
// descriptor, the announcement, and the results of every export and command.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace brackenfold_test {
namespace {

constexpr uint8_t Sentinel = 0xA5;

// Offsets of record bytes that differ from the sentinel.
template <typename Record>
std::set<size_t> WrittenOffsets(const Record& record) {
    std::set<size_t> offsets;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) {
        if (bytes[i] != Sentinel) offsets.insert(i);
    }
    return offsets;
}

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

using ExportsTest = ModuleTest;

// The shipped libraries: the module and the tap that stands in its place.
const char* const ShippedLibraries[] = {BRACKENFOLD_MODULE_PATH, BRACKENFOLD_TAP_PATH};

TEST_F(ExportsTest, DynamicSymbolTableHoldsExactlyTheEightExports) {
    for (const char* path : ShippedLibraries) {
        SCOPED_TRACE(path);
        const std::string symbols = RunCommand(std::string("nm -D --defined-only '") + path +
                                               "' | awk '{print $3}' | sort");
        EXPECT_EQ(symbols, "Close\nIOCTL\nLoad\nOpen\nRead\nSeek\nUnload\nWrite\n");
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Libraries of glibc itself that every version from 2.17 on has.
const std::set<std::string> GlibcLibraries = {
    "libc.so.6", "libpthread.so.0", "libdl.so.2",          "librt.so.1",
    "libm.so.6", "ld-linux.so.2",   "ld-linux-x86-64.so.2"};

// The NEEDED entries of a binary that are not libraries of glibc.
std::vector<std::string> NeededOutsideGlibc(const std::string& path) {
    std::vector<std::string> outside;
    const std::string needed =
        RunCommand("readelf -dW '" + path + "' | grep NEEDED | sed 's/.*\\[\\(.*\\)\\]/\\1/'");
    for (const std::string& name : Lines(needed)) {
        if (GlibcLibraries.count(name) == 0) outside.push_back(name);
    }
    return outside;
}

// The oldest glibc that the shipped binaries are to load on: every import is
// weak and unversioned, or bound to GLIBC_2.N with N at most this.
constexpr int OldestGlibcMinor = 17;

// Imports of objdump -T that a glibc 2.17 cannot satisfy, one text each: a
// newer GLIBC version, another version namespace (a dynamic C++ runtime), or
// an unversioned symbol that must be found somewhere.
std::vector<std::string> ImportsBeyondOldestGlibc(const std::string& path, int* importCount) {
    std::vector<std::string> beyond;
    *importCount = 0;
    for (const std::string& line : Lines(RunCommand("objdump -T '" + path + "'"))) {
        std::vector<std::string> tokens;
        size_t start = 0;
        while ((start = line.find_first_not_of(" \t", start)) != std::string::npos) {
            const size_t end = line.find_first_of(" \t", start);
            tokens.push_back(line.substr(start, end - start));
            start = end;
        }
        const auto undefined = std::find(tokens.begin(), tokens.end(), "*UND*");
        if (undefined == tokens.end() || tokens.end() - undefined != 4) continue;
        ++*importCount;
        const bool weak = std::find(tokens.begin() + 1, undefined, "w") != undefined;
        std::string version = undefined[2];
        const std::string& name = undefined[3];
        if (version.size() > 2 && version.front() == '(')
            version = version.substr(1, version.size() - 2);
        int major = 0, minor = 0;
        if (version == "Base") {
            if (!weak) beyond.push_back(name + " (unversioned)");
        } else if (sscanf(version.c_str(), "GLIBC_%d.%d", &major, &minor) != 2 || major != 2 ||
                   minor > OldestGlibcMinor) {
            beyond.push_back(name + " (" + version + ")");
        }
    }
    return beyond;
}

TEST_F(ExportsTest, NeedsOnlyGlibcAndHasNoUniqueSymbols) {
    if (BRACKENFOLD_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked dynamically";
    for (const char* path : ShippedLibraries) {
        SCOPED_TRACE(path);
        EXPECT_EQ(NeededOutsideGlibc(path), std::vector<std::string>{});
        EXPECT_NE(RunCommand(std::string("readelf -dW '") + path + "' | grep NEEDED")
                      .find("[libc.so.6]"),
                  std::string::npos);
        // A unique symbol would pin the library in memory across dlclose.
        const std::string unique =
            RunCommand(std::string("readelf --dyn-syms -W '") + path + "' | grep -c UNIQUE");
        EXPECT_EQ(unique, "0\n");
    }
}

// What the dynamic loader checks before a host on an older system may load
// the module, or the check and the stand-in host may start there.
TEST_F(ExportsTest, ShippedBinariesLoadOnGlibc217) {
    if (BRACKENFOLD_SANITIZED) {
        GTEST_SKIP() << "sanitizer builds link their runtimes and the C++ runtime dynamically, "
                        "without the glibc 2.17 bindings";
    }
    for (const char* path :
         {BRACKENFOLD_MODULE_PATH, BRACKENFOLD_TAP_PATH, BRACKENFOLD_CHECK_PATH, BRACKENFOLD_HOST_PATH}) {
        SCOPED_TRACE(path);
        int imports = 0;
        EXPECT_EQ(ImportsBeyondOldestGlibc(path, &imports), std::vector<std::string>{});
        EXPECT_GT(imports, 20) << "objdump -T listed too few imports to be read right";
        EXPECT_EQ(NeededOutsideGlibc(path), std::vector<std::string>{});
    }
}

TEST_F(ExportsTest, LoadFillsTheDescriptorAndNothingElse) {
    const PluginDescriptor d = CallLoad();
    EXPECT_EQ(d.ModuleId, 0x200000);
    EXPECT_EQ(d.Field12, 0);
    EXPECT_EQ(d.Field16, 0);
    EXPECT_EQ(d.Field20, 0x3000010);
    EXPECT_EQ(d.Field24, 0);
    EXPECT_EQ(d.Field28, 0);
    EXPECT_EQ(d.Field32, 0);
    EXPECT_EQ(d.Field36, 0x1000010);
    EXPECT_EQ(d.Field40, 0);
    const uint8_t flags[6] = {d.Flag52, d.Flag53, d.Flag54, d.Flag55, d.Flag56, d.Flag57};
    const uint8_t expected[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(memcmp(flags, expected, 6), 0);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&d);
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 44, 45, 46, 47, 48, 49, 50, 51, 58, 59}) {
        EXPECT_EQ(bytes[i], Sentinel) << "byte " << i;
    }
}

TEST_F(ExportsTest, OpenAnnouncesTheModuleWithExactRecords) {
    CallLoad();
    CallOpen();
    const auto messages = Messages();
    ASSERT_GE(messages.size(), 2u);
    const RecordedMessage& m = messages[0];
    const std::string announcement =
        "<?xml ?><Kelm Delta=\"0\"><Modules><Module Name=\"Brackenfold\" ID=\"2097152\" "
        "Version=\"6.8.6.77374\" /></Modules></Kelm>";
    EXPECT_EQ(m.Text, announcement);
    EXPECT_EQ(m.TextLength, announcement.size());
    EXPECT_TRUE(m.TerminatedByNul);
    EXPECT_EQ(m.Kind, 256);

    HostMessage record;
    memcpy(&record, m.Raw.data(), sizeof record);
    EXPECT_EQ(record.Size, static_cast<int32_t>(sizeof(HostMessage)));
    EXPECT_EQ(record.One, 1);
    EXPECT_EQ(record.SenderId, 0x200000);
    EXPECT_EQ(record.Zero, 0);
    EXPECT_EQ(record.Constant, 0x1000010);
    EXPECT_TRUE(std::all_of(record.Reserved, record.Reserved + sizeof record.Reserved,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(m.Reply.Size, 12);
    EXPECT_EQ(m.Reply.One, 1);
    EXPECT_EQ(m.Reply.Status, 0);
    EXPECT_EQ(KindName(messages[1]), "configuration");
}

TEST_F(ExportsTest, ReadSeekUnloadWriteOnlyTheirResult) {
    CallLoad();
    ReadReply read;
    memset(&read, Sentinel, sizeof read);
    EXPECT_EQ(module_->Read(nullptr, &read), 0);
    EXPECT_EQ(read.Result, -1);
    EXPECT_EQ(WrittenOffsets(read), (std::set<size_t>{16, 17, 18, 19}));

    SeekReply seek;
    memset(&seek, Sentinel, sizeof seek);
    EXPECT_EQ(module_->Seek(nullptr, &seek), 0);
    EXPECT_EQ(seek.Result, -1);
    EXPECT_EQ(WrittenOffsets(seek), (std::set<size_t>{8, 9, 10, 11}));

    UnloadReply unload;
    memset(&unload, Sentinel, sizeof unload);
    EXPECT_EQ(module_->Unload(nullptr, &unload), 0);
    EXPECT_EQ(unload.Result, 0);
    EXPECT_EQ(WrittenOffsets(unload), (std::set<size_t>{8, 9, 10, 11}));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ExportsTest, IoctlResults) {
    LoadAndOpen();
    for (int32_t command : {0, 3, -1, 100}) {
        IoctlRequest request;
        memset(&request, 0, sizeof request);
        request.Command = command;
        IoctlReply reply;
        memset(&reply, Sentinel, sizeof reply);
        EXPECT_EQ(module_->IOCTL(&request, &reply), 0);
        EXPECT_EQ(reply.Result, -1) << "command " << command;
        EXPECT_EQ(WrittenOffsets(reply), (std::set<size_t>{12, 13, 14, 15}));
    }
    // Command 2 with no payload: 0, nothing parsed, logged, saved or sent.
    const std::string before = ConfigurationFile();
    EXPECT_EQ(SendUpdate(""), 0);
    IoctlRequest request;
    memset(&request, 0, sizeof request);
    request.Command = 2;
    request.Length = 10;
    request.Data = nullptr;
    IoctlReply reply;
    memset(&reply, Sentinel, sizeof reply);
    EXPECT_EQ(module_->IOCTL(&request, &reply), 0);
    EXPECT_EQ(reply.Result, 0);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(ConfigurationFile(), before);
}

TEST_F(ExportsTest, WriteChecksInOrder) {
    LoadAndOpen();
    struct Case {
        uint8_t refuse;
        int32_t sender;
        const char* payload;
        int32_t expected;  // Sentinel-filled result when untouched
    };
    const int32_t untouched = static_cast<int32_t>(0xA5A5A5A5);
    const Case cases[] = {
        {1, 7, " ", -1},                // refused: nothing else is looked at
        {1, ModuleId, " ", -1},         // refusal comes before the sender test
        {0, ModuleId, " ", untouched},  // the module's own message: untouched, not parsed
        {0, 7, "", 0},                  // empty payload
    };
    for (const Case& c : cases) {
        WriteRequest request;
        memset(&request, 0, sizeof request);
        request.Refuse = c.refuse;
        request.SenderId = c.sender;
        request.Data = c.payload;
        request.Length = static_cast<uint32_t>(strlen(c.payload));
        WriteReply reply;
        memset(&reply, Sentinel, sizeof reply);
        EXPECT_EQ(module_->Write(&request, &reply), 0);
        EXPECT_EQ(reply.Result, c.expected) << int(c.refuse) << " " << c.sender;
        const auto written = WrittenOffsets(reply);
        EXPECT_TRUE(written.empty() || written == (std::set<size_t>{16, 17, 18, 19}));
    }
    // None of them reached the parser: a parsed " " would log an error.
    EXPECT_TRUE(Messages().empty());
}

std::atomic<int> SecondCallbackCalls{0};
int32_t SecondCallback(HostMessage*, HostReply*) {
    ++SecondCallbackCalls;
    return 0;
}

TEST_F(ExportsTest, SecondLoadReplacesTheCallback) {
    CallLoad();
    const PluginDescriptor second = CallLoad(&SecondCallback);
    EXPECT_EQ(second.ModuleId, 0x200000);
    CallOpen();
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(SecondCallbackCalls.load(), 2);  // announcement and report
}

TEST_F(ExportsTest, NothingIsSentOrCrashesBeforeLoad) {
    CallOpen();
    EXPECT_EQ(SendWrite(" "), 0);
    EXPECT_TRUE(Messages().empty());
    EXPECT_TRUE(FileExists("Brackenfold.xml"));
}

TEST_F(ExportsTest, CloseWithoutWorkerLoopReturnsAndSaves) {
    LoadAndOpen();
    ASSERT_EQ(unlink("Brackenfold.xml"), 0);
    CallClose();
    EXPECT_TRUE(FileExists("Brackenfold.xml"));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ExportsTest, CloseEndsTheWorkerLoopWithResultZero) {
    LoadAndOpen();
    StartWorkerLoop();
    CallClose();
    JoinWorkerLoop();
    EXPECT_EQ(loopResult_.load(), 0);
    // The loop runs once per load: a later command 1 returns at once.
    StartWorkerLoop();
    JoinWorkerLoop();
    EXPECT_EQ(loopResult_.load(), 0);
}

TEST_F(ExportsTest, ReloadingTheLibraryGivesAFreshInstance) {
    LoadAndOpen();
    SendUpdate(
        "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Name=\"Door\" />"
        "</SoftTriggers></Kelm>");
    StartWorkerLoop();
    CallClose();
    JoinWorkerLoop();

    LoadLibrary();
    CallLoad();
    ClearMessages();
    // Tables are empty again: the alarm meets no trigger (the old instance
    // still held trigger 3 and would report it on).
    SendWrite(
        "<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" "
        "/></SoftTriggers></Kelm>");
    EXPECT_TRUE(Messages().empty());
    // And the stop flag is fresh: the loop runs until Close. Its first pass
    // reports a time trigger that is due all day; a stale flag ends the loop
    // before any pass.
    CallOpen();
    ClearMessages();
    ASSERT_EQ(SendUpdate("<Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\"><Input Number=\"5\" "
                         "Name=\"All\" Start=\"0\" End=\"86399\" Days=\"127\" "
                         "/></TimeTriggers></Kelm>"),
              0);
    StartWorkerLoop();
    // Only guards against a loop that never passes; it passes every 250 ms.
    ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2, std::chrono::seconds(60)))
        << "the loop ran no pass";
    EXPECT_NE(
        Messages()[1].Text.find("<TimeTriggers ID=\"2097152\"><Input Number=\"5\" Alarm=\"1\""),
        std::string::npos)
        << Messages()[1].Text;
    EXPECT_TRUE(loop_.joinable());
    EXPECT_EQ(loopResult_.load(), 12345);  // still running
}

}  // namespace
}  // namespace brackenfold_test
