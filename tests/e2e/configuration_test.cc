// The configuration through the built module: the file and report texts,
// the reading rules of updates, persistence across loads, and the fate of a
// file that does not load or cannot be saved.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "module_fixture.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

// What a save leaves when both tables are empty: the two sections are still printed, each as a
// self-closed element. InputsOfSection finds no closing tag in such a section and so returns an
// empty string for it.
const char* const EmptyFile =
    "<?xml ?>\n"
    "<Kelm Delta=\"0\">\n"
    "    <SoftTriggers ID=\"2097152\" />\n"
    "    <TimeTriggers ID=\"2097152\" />\n"
    "</Kelm>\n";

// Used both as input and as expected output: tests write this text, open the module and want the
// same bytes back. Attribute order, indentation and the final line end therefore have to match the
// module's printing exactly. The time trigger has a Start larger than its End, which has to come
// back unswapped.
const char* const ThreeTriggersFile =
    "<?xml ?>\n"
    "<Kelm Delta=\"0\">\n"
    "    <SoftTriggers ID=\"2097152\">\n"
    "        <Input Number=\"1\" Name=\"Door\" />\n"
    "        <Input Number=\"2\" Name=\"Yard\" />\n"
    "    </SoftTriggers>\n"
    "    <TimeTriggers ID=\"2097152\">\n"
    "        <Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />\n"
    "    </TimeTriggers>\n"
    "</Kelm>\n";

// The same tables as ThreeTriggersFile, without indentation or line ends. A report carries Delta
// 0, so one that is sent back as an update changes nothing.
const char* const ThreeTriggersReport =
    "<?xml ?><Kelm Delta=\"0\"><SoftTriggers ID=\"2097152\"><Input Number=\"1\" Name=\"Door\" />"
    "<Input Number=\"2\" Name=\"Yard\" /></SoftTriggers><TimeTriggers ID=\"2097152\"><Input "
    "Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" "
    "/></TimeTriggers></Kelm>";

// Builds the tables of ThreeTriggersFile when applied to an empty configuration. The non-zero
// Delta is what makes it an update.
const char* const ThreeTriggersUpdate =
    "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"1\" Name=\"Door\" />"
    "<Input Number=\"2\" Name=\"Yard\" /></SoftTriggers><TimeTriggers ID=\"2097152\">"
    "<Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />"
    "</TimeTriggers></Kelm>";

// Wraps the inputs in a soft section that carries this module's ID. The root argument holds the
// element name together with its attributes, so callers can vary or drop Delta, or write the
// content of a file with Delta 0.
std::string Soft(const std::string& inputs, const std::string& root = "Kelm Delta=\"1\"") {
    // The closing tag takes the root text up to its first space: "Kelm Delta="1"" closes as
    // "Kelm". For a bare "Kelm" find returns npos, and substr then yields the whole text, which is
    // right as well.
    return "<" + root + "><SoftTriggers ID=\"2097152\">" + inputs + "</SoftTriggers></" +
           root.substr(0, root.find(' ')) + ">";
}

// For SendWrite rather than SendUpdate: the root has no Delta, and the inputs carry an Alarm
// instead of a Name.
std::string AlarmDocument(const std::string& inputs) {
    return "<Kelm><SoftTriggers ID=\"2097152\">" + inputs + "</SoftTriggers></Kelm>";
}

using ConfigurationTest = ModuleTest;

// Loads and opens in two plain calls because the messages of opening are what is checked here. The
// tests that go through LoadAndOpen count their messages from an empty recorder.
TEST_F(ConfigurationTest, OpenWithoutFileReportsAndWritesTheEmptyConfiguration) {
    CallLoad();
    CallOpen();
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(KindName(messages[0]), "announcement");
    EXPECT_EQ(messages[1].Kind, 256);
    EXPECT_EQ(messages[1].Text,
              "<?xml ?><Kelm Delta=\"0\"><SoftTriggers ID=\"2097152\" /><TimeTriggers "
              "ID=\"2097152\" /></Kelm>");
    EXPECT_EQ(ConfigurationFile(), EmptyFile);
    // The dot at the end of the prefix leaves out the configuration file itself but covers both
    // the ".tmp-" and the ".unloadable-" names.
    EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.").empty()) << "temporary file left behind";
}

TEST_F(ConfigurationTest, AcceptedUpdateIsSavedAndReportedOnce) {
    LoadAndOpen();
    EXPECT_EQ(SendUpdate(ThreeTriggersUpdate), 0);
    // Comparing the whole list also rules out extra messages, such as one report for each of the
    // three inputs or a log record.
    EXPECT_EQ(Texts(), std::vector<std::string>{ThreeTriggersReport});
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);
}

// The on state of a trigger is not part of the file. Trigger 1 is switched on before Close, yet
// the saved text stays ThreeTriggersFile, and after the next load the trigger is off again.
TEST_F(ConfigurationTest, ConfigurationSurvivesARestartWithEveryTriggerOff) {
    LoadAndOpen();
    SendUpdate(ThreeTriggersUpdate);
    SendWrite(AlarmDocument("<Input Number=\"1\" Alarm=\"1\" />"));
    // Close ends the worker loop, so the loop is started before it and joined after it, as in a
    // regular shutdown.
    StartWorkerLoop();
    CallClose();
    JoinWorkerLoop();
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);

    // Loading the library again stands for the restart: the tables checked from here on can only
    // come from the file.
    LoadLibrary();
    ClearMessages();
    CallLoad();
    CallOpen();
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[1].Text, ThreeTriggersReport);
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);
    ClearMessages();
    // Trigger 1 was on before the restart; it starts off, so this switches it on.
    SendWrite(AlarmDocument("<Input Number=\"1\" Alarm=\"1\" />"));
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_NE(Texts()[0].find("Number=\"1\" Alarm=\"1\""), std::string::npos);
}

// Name 3 contains double quotes, so it is printed between single quotes. In name 4 the byte 0xC8
// would open a two-byte UTF-8 sequence, but an ampersand follows. A reader that trusted the first
// byte alone would swallow the start of the entity.
TEST_F(ConfigurationTest, NamesWithQuotesAndReservedCharactersSurviveARestart) {
    LoadAndOpen();
    SendUpdate(
        Soft("<Input Number=\"3\" Name='say \"hi\" &amp; &lt;go&gt;' /><Input Number=\"4\" "
             "Name=\"Front\xC8&amp; back\" />"));
    const std::string saved = ConfigurationFile();
    LoadLibrary();
    ClearMessages();
    CallLoad();
    CallOpen();
    // Open saves what it has read, so equal texts show that reading and printing have settled. A
    // name that was escaped or converted a second time would differ here.
    EXPECT_EQ(ConfigurationFile(), saved);
    EXPECT_NE(Messages()[1].Text.find("Name='say &quot;hi&quot; &amp; &lt;go&gt;'"),
              std::string::npos)
        << Messages()[1].Text;
}

TEST_F(ConfigurationTest, CloseSavesWithoutReporting) {
    LoadAndOpen();
    // With the file gone, the text found below can only have been written by Close.
    ASSERT_EQ(unlink("Brackenfold.xml"), 0);
    CallClose();
    EXPECT_EQ(ConfigurationFile(), EmptyFile);
    EXPECT_TRUE(Messages().empty());
}

// One row of the table in ReadingRulesOfUpdates: an update and what it leaves in the file and in
// the recorder.
struct UpdateCase {
    const char* what;
    std::string update;
    // Whether exactly one configuration report follows. It does not say that a table changed:
    // deleting an unknown number is reported too. When false, the file must also stay the same
    // byte for byte.
    bool reported;
    // The soft and time sections of the file afterwards, one "Input" a line
    // without indentation; the tables start with soft 3 "Old".
    std::string soft;
    std::string time;
};

// Cuts the inputs of one section out of the saved text, in file order, one a line. The result is
// empty when the section is missing or self-closed. The bound on the closing tag keeps the search
// inside the section: in ThreeTriggersFile the hit after "Yard" is the time input "Night", which
// lies beyond the end of the soft section and stops the loop.
std::string InputsOfSection(const std::string& file, const std::string& section) {
    std::string result;
    const size_t start = file.find("<" + section);
    const size_t end = file.find("</" + section + ">");
    if (start == std::string::npos || end == std::string::npos) return result;
    size_t at = file.find("<Input", start);
    while (at != std::string::npos && at < end) {
        // The index of "/>" plus 2 takes in both characters: with at 10 and close 30, 22
        // characters are copied, 10 to 31. The next search starts at close, so the same input is
        // not found twice.
        const size_t close = file.find("/>", at);
        result += file.substr(at, close + 2 - at) + "\n";
        at = file.find("<Input", close);
    }
    return result;
}

// In these cases an update is reported when its Delta reads as a non-zero number and a section
// with this module's ID holds at least one Input. That Input need not change anything: one without
// a Name, or with an unreadable Number, still counts. An update that fails the condition leaves no
// message and an untouched file.
TEST_F(ConfigurationTest, ReadingRulesOfUpdates) {
    // Ends in a line end, as each line from InputsOfSection does, so cases can put further inputs
    // before or after it. They have to follow the table's ascending unsigned order: Number -1 is
    // the key 4294967295, which sorts after 0 and 3 but is printed as -1 again.
    const std::string old = "<Input Number=\"3\" Name=\"Old\" />\n";
    const UpdateCase cases[] = {
        {"Delta 0 is a report, not an update",
         Soft("<Input Number=\"4\" Name=\"A\" />", "Kelm Delta=\"0\""), false, old, ""},
        {"no Delta", Soft("<Input Number=\"4\" Name=\"A\" />", "Kelm"), false, old, ""},
        {"Delta not a number", Soft("<Input Number=\"4\" Name=\"A\" />", "Kelm Delta=\"x1\""),
         false, old, ""},
        {"Delta -1", Soft("<Input Number=\"4\" Name=\"A\" />", "Kelm Delta=\"-1\""), true,
         old + "<Input Number=\"4\" Name=\"A\" />\n", ""},
        {"Delta 7 and another root name",
         Soft("<Input Number=\"4\" Name=\"A\" />", "Other Delta=\"7\""), true,
         old + "<Input Number=\"4\" Name=\"A\" />\n", ""},
        {"no Name creates nothing but still counts", Soft("<Input Number=\"9\" />"), true, old, ""},
        {"empty Name creates", Soft("<Input Number=\"9\" Name=\"\" />"), true,
         old + "<Input Number=\"9\" Name=\"\" />\n", ""},
        {"rename keeps the entry", Soft("<Input Number=\"3\" Name=\"New\" />"), true,
         "<Input Number=\"3\" Name=\"New\" />\n", ""},
        {"Delete 1 wins over Name", Soft("<Input Number=\"3\" Name=\"X\" Delete=\"1\" />"), true,
         "", ""},
        {"Delete 2 renames", Soft("<Input Number=\"3\" Name=\"X\" Delete=\"2\" />"), true,
         "<Input Number=\"3\" Name=\"X\" />\n", ""},
        {"Delete not a number renames", Soft("<Input Number=\"3\" Name=\"X\" Delete=\"yes\" />"),
         true, "<Input Number=\"3\" Name=\"X\" />\n", ""},
        {"deleting an unknown number", Soft("<Input Number=\"8\" Delete=\"1\" />"), true, old, ""},
        {"Number with trailing letters", Soft("<Input Number=\"12ab\" Name=\"T\" />"), true,
         old + "<Input Number=\"12\" Name=\"T\" />\n", ""},
        {"Number -1 is the last key",
         Soft("<Input Number=\"-1\" Name=\"Z\" /><Input Number=\"0\" Name=\"A\" />"), true,
         "<Input Number=\"0\" Name=\"A\" />\n" + old + "<Input Number=\"-1\" Name=\"Z\" />\n", ""},
        {"Number not a number", Soft("<Input Number=\"x\" Name=\"T\" />"), true, old, ""},
        {"later Input wins",
         Soft("<Input Number=\"4\" Name=\"A\" /><Input Number=\"4\" Name=\"B\" />"), true,
         old + "<Input Number=\"4\" Name=\"B\" />\n", ""},
        {"delete then name gives a fresh entry",
         Soft("<Input Number=\"3\" Delete=\"1\" /><Input Number=\"3\" Name=\"Again\" />"), true,
         "<Input Number=\"3\" Name=\"Again\" />\n", ""},
        // The printer escapes the quote as well; the file reads back as say "hi".
        {"name with a double quote", Soft("<Input Number=\"3\" Name='say \"hi\"' />"), true,
         "<Input Number=\"3\" Name='say &quot;hi&quot;' />\n", ""},
        // The file reads back as UTF-8: other bytes are taken as Latin-1.
        {"a name that is not UTF-8",
         Soft("<Input Number=\"3\" Name=\"T\xFCr \xE2\x82\xAC\xE7\" />"), true,
         "<Input Number=\"3\" Name=\"T\xC3\xBCr \xE2\x82\xAC\xC3\xA7\" />\n", ""},
        {"reserved characters in a name", Soft("<Input Number=\"3\" Name=\"a&amp;b&lt;c\" />"),
         true, "<Input Number=\"3\" Name=\"a&amp;b&lt;c\" />\n", ""},
        {"section for another module",
         "<Kelm Delta=\"1\"><SoftTriggers ID=\"7\"><Input Number=\"4\" Name=\"A\" "
         "/></SoftTriggers></Kelm>",
         false, old, ""},
        {"section without ID",
         "<Kelm Delta=\"1\"><SoftTriggers><Input Number=\"4\" Name=\"A\" /></SoftTriggers></Kelm>",
         false, old, ""},
        {"section without Input", "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\" /></Kelm>", false,
         old, ""},
        {"two sections both apply",
         "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"4\" Name=\"A\" "
         "/></SoftTriggers>"
         "<SoftTriggers ID=\"2097152\"><Input Number=\"4\" Name=\"B\" /></SoftTriggers></Kelm>",
         true, old + "<Input Number=\"4\" Name=\"B\" />\n", ""},
        {"time input needs Days",
         "<Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\"><Input Number=\"5\" Name=\"N\" "
         "Start=\"1\" "
         "End=\"2\" /></TimeTriggers></Kelm>",
         true, old, ""},
        {"time input with everything",
         "<Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\"><Input Number=\"5\" Name=\"N\" "
         "Start=\"1\" "
         "End=\"2\" Days=\"3\" Alarm=\"1\" /></TimeTriggers></Kelm>",
         true, old, "<Input Number=\"5\" Name=\"N\" Start=\"1\" End=\"2\" Days=\"3\" />\n"},
        {"Start and Days on a soft input are ignored",
         Soft("<Input Number=\"4\" Name=\"A\" Start=\"1\" End=\"2\" Days=\"3\" />"), true,
         old + "<Input Number=\"4\" Name=\"A\" />\n", ""},
        {"time section of another module",
         "<Kelm Delta=\"1\"><TimeTriggers ID=\"2097153\"><Input Number=\"5\" Name=\"N\" "
         "Start=\"1\" "
         "End=\"2\" Days=\"3\" /></TimeTriggers></Kelm>",
         false, old, ""},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a newly loaded library and a new file, so no entry left by an earlier
        // case can reach it.
        LoadLibrary();
        // Delta 0 does not keep a file from being read, although an update with the same root
        // would be ignored.
        WriteFile("Brackenfold.xml",
                  Soft("<Input Number=\"3\" Name=\"Old\" />", "Kelm Delta=\"0\""));
        LoadAndOpen();
        // Taken after opening, because Open has already rewritten the single-line text above in
        // the module's own layout.
        const std::string before = ConfigurationFile();
        // The result is 0 for ignored updates as well, so only the messages and the file tell the
        // two outcomes apart.
        EXPECT_EQ(SendUpdate(c.update), 0);
        const auto messages = Messages();
        if (c.reported) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(KindName(messages[0]), "configuration");
        } else {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(ConfigurationFile(), before);
        }
        const std::string file = ConfigurationFile();
        EXPECT_EQ(InputsOfSection(file, "SoftTriggers"), c.soft);
        EXPECT_EQ(InputsOfSection(file, "TimeTriggers"), c.time);
    }
}

// The deleting update names the time section first, yet the off event of the soft trigger has to
// come first: the order is the module's, not the document's. Soft trigger 4 was never on, so its
// deletion gives no event. That leaves three messages: off for 3, off for 5 and the report.
TEST_F(ConfigurationTest, DeletionsReportOffSoftBeforeTimeThenTheReport) {
    LoadAndOpen();
    SendUpdate(
        "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Name=\"Door\" />"
        "<Input Number=\"4\" Name=\"Off\" /></SoftTriggers><TimeTriggers ID=\"2097152\"><Input "
        "Number=\"5\" Name=\"All\" Start=\"0\" End=\"86399\" Days=\"127\" "
        "/></TimeTriggers></Kelm>");
    StartWorkerLoop();
    // The first pass activates the time trigger (the bound only guards a
    // hang). Then 3 goes on right before the deletions, with no wait that
    // could reach the 5 s after which a pass expires it.
    ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2, std::chrono::seconds(60)));
    SendWrite(AlarmDocument("<Input Number=\"3\" Alarm=\"1\" />"));
    // The report of the update, the activation of 5 and the switching on of 3. Trigger 3 must be
    // on by now, or deleting it would give no off event. There is no wait here, so the event has
    // to be recorded before SendWrite returns.
    ASSERT_EQ(Messages().size(), 3u);
    ClearMessages();
    SendUpdate(
        "<Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\"><Input Number=\"5\" Delete=\"1\" />"
        "</TimeTriggers><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Delete=\"1\" />"
        "<Input Number=\"4\" Delete=\"1\" /></SoftTriggers></Kelm>");
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].Kind, 4);
    EXPECT_NE(messages[0].Text.find("<SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"0\""),
              std::string::npos);
    EXPECT_EQ(messages[1].Kind, 4);
    EXPECT_NE(messages[1].Text.find("<TimeTriggers ID=\"2097152\"><Input Number=\"5\" Alarm=\"0\""),
              std::string::npos);
    EXPECT_EQ(messages[2].Text,
              "<?xml ?><Kelm Delta=\"0\"><SoftTriggers ID=\"2097152\" /><TimeTriggers "
              "ID=\"2097152\" /></Kelm>");
}

TEST_F(ConfigurationTest, UpdatesThatDoNotParseAreLoggedOnly) {
    LoadAndOpen();
    const std::string before = ConfigurationFile();
    // White space alone is a parse error too, with the parser's text for an empty document. It is
    // not silently taken as an update without content.
    SendUpdate("  \n\t ");
    SendUpdate("<Kelm Delta=\"1\"><SoftTriggers");
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].Kind, 64);
    EXPECT_EQ(messages[0].Text,
              "<?xml ?><log_msg level=\"75\">update config parse error Error document "
              "empty.</log_msg>");
    // A find result of 0 means that the record starts with this text. The rest is the parser's
    // description of the cut-off tag, which the test leaves open.
    EXPECT_EQ(messages[1].Text.find("<?xml ?><log_msg level=\"75\">update config parse error "),
              0u);
    EXPECT_EQ(ConfigurationFile(), before);
}

TEST_F(ConfigurationTest, PayloadIsUsedForExactlyItsLength) {
    LoadAndOpen();
    std::string update = Soft("<Input Number=\"4\" Name=\"A\" />");
    // The explicit length of 9 counts the zero byte and the eight characters after it. Without it
    // the string would be built only up to the zero byte, so nothing would be appended. The
    // payload must be read as ending at the zero byte, though Length covers the garbage as well.
    update += std::string("\0<garbage", 9);
    SendUpdate(update);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(KindName(Messages()[0]), "configuration");
    // Trailing bytes beyond Length are never read: the buffer holds more.
    ClearMessages();
    const std::string longer = Soft("<Input Number=\"5\" Name=\"B\" />") + "<broken";
    // Filled in by hand because Length has to be smaller than the buffer. The 7 taken off below
    // are the characters of "<broken", so no zero byte marks the end of the payload.
    IoctlRequest request;
    memset(&request, 0, sizeof request);
    request.Command = 2;
    request.Data = longer.data();
    request.Length = static_cast<uint32_t>(longer.size() - 7);
    IoctlReply reply;
    module_->IOCTL(&request, &reply);
    EXPECT_EQ(reply.Result, 0);
    // A parse error would also leave exactly one message, so the file is searched as well to show
    // that the input was stored.
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_NE(ConfigurationFile().find("Name=\"B\""), std::string::npos);
}

TEST_F(ConfigurationTest, UpdateBeforeTheFirstOpenIsIgnored) {
    WriteFile("Brackenfold.xml", ThreeTriggersFile);
    CallLoad();
    // Deletes a trigger that the file holds, so the file would show it if the update were applied.
    // The update is not kept for later either: after Open below, trigger 1 is still there.
    EXPECT_EQ(SendUpdate(Soft("<Input Number=\"1\" Delete=\"1\" />")), 0);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);
    CallOpen();
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);
}

// A Close that no Open preceded in this load has tables that never held the
// file: saving them would empty the operator's configuration.
TEST_F(ConfigurationTest, CloseBeforeTheFirstOpenLeavesTheFile) {
    WriteFile("Brackenfold.xml", ThreeTriggersFile);
    CallLoad();
    CallClose();
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);
    EXPECT_TRUE(Messages().empty());
}

// Inputs of a file follow the same rules as those of an update, in document order: 1 is created,
// then deleted, and 2 remains. The save during Open then drops both lines about 1 from the file.
TEST_F(ConfigurationTest, HandEditedDeletionInTheFile) {
    WriteFile("Brackenfold.xml",
              Soft("<Input Number=\"1\" Name=\"Door\" /><Input Number=\"1\" Delete=\"1\" />"
                   "<Input Number=\"2\" Name=\"Yard\" />",
                   "Kelm Delta=\"0\""));
    LoadAndOpen();
    EXPECT_EQ(InputsOfSection(ConfigurationFile(), "SoftTriggers"),
              "<Input Number=\"2\" Name=\"Yard\" />\n");
}

TEST_F(ConfigurationTest, UnloadableFileIsKeptAsideAndLogged) {
    const std::string broken =
        "<?xml ?>\n<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\">\n"
        "        <Input Number=\"1\" Name=\"Door\"\n";
    WriteFile("Brackenfold.xml", broken);
    CallLoad();
    CallOpen();
    const auto logs = MessageRecorder::Instance().MessagesOfKind(64);
    ASSERT_EQ(logs.size(), 1u);
    auto kept = FilesStartingWith("Brackenfold.xml.unloadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0]), broken);
    // The name carries the local time of the keeping, to the second.
    struct tm stamp;
    memset(&stamp, 0, sizeof stamp);
    // strptime returns the first character it did not use. An empty rest therefore means that the
    // name ends with the seconds, with nothing added to the first copy.
    const char* rest =
        strptime(kept[0].c_str(), "Brackenfold.xml.unloadable-%Y%m%d-%H%M%S", &stamp);
    ASSERT_NE(rest, nullptr) << kept[0];
    EXPECT_STREQ(rest, "");
    // strptime does not set this field, and the 0 from memset would mean standard time. During
    // daylight saving time the result would then be an hour off; -1 lets mktime work it out.
    stamp.tm_isdst = -1;
    EXPECT_LE(labs(static_cast<long>(mktime(&stamp) - time(nullptr))), 5L) << kept[0];
    EXPECT_NE(logs[0].Text.find("config file Brackenfold.xml does not load ("), std::string::npos);
    EXPECT_NE(logs[0].Text.find(" at row "), std::string::npos);
    EXPECT_NE(logs[0].Text.find("kept as " + kept[0]), std::string::npos) << logs[0].Text;
    // With the broken file set aside, the module goes on with empty tables and saves them under
    // the usual name.
    EXPECT_EQ(ConfigurationFile(), EmptyFile);

    // A second broken file, even within the same second, keeps the first copy.
    WriteFile("Brackenfold.xml", "not xml at all");
    LoadLibrary();
    CallLoad();
    CallOpen();
    kept = FilesStartingWith("Brackenfold.xml.unloadable-");
    ASSERT_EQ(kept.size(), 2u);
    // Either copy may come first in the list, so the two checks accept both orders.
    EXPECT_TRUE(ReadFile(kept[0]) == broken || ReadFile(kept[1]) == broken);
    EXPECT_TRUE(ReadFile(kept[0]) == "not xml at all" || ReadFile(kept[1]) == "not xml at all");
}

// From now on renameat2 fails with `error` in this process, as on a kernel
// before 3.15 (ENOSYS) or a file system without RENAME_NOREPLACE (EINVAL).
bool RefuseRenameat2(int error) {
    // Loads the system call number and compares it with renameat2. On a match the jump offset is 0
    // and the next instruction returns the error; otherwise offset 1 skips that instruction and
    // the call is allowed. The error number sits in the low bits of the return value, beside the
    // action.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
    // process. An installed filter cannot be removed, so this function belongs in a child process
    // that ends afterwards.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs its checks in a child process, so that the filter of RefuseRenameat2 does not reach the
// other tests. GoogleTest runs suites whose names end in DeathTest before the others.
class ConfigurationDeathTest : public ConfigurationTest {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, brackenfold_tests::ThreadsafeDeathTestStyle());
        ConfigurationTest::SetUp();
    }

    // Two broken files in a row, in the same second, without renameat2:
    // both are kept, under two names. Returns the exit status for the child.
    int KeepTwoBrokenFilesWithoutRenameat2(int error) {
        // Each step that can fail has its own exit status, so a failing run shows which one it
        // was; 0 means that every check held.
        if (!RefuseRenameat2(error)) return 2;
        // Shows that the filter works before anything relies on it. Without the filter the call
        // would fail as well, since "a" does not exist, but with ENOENT rather than the chosen
        // error.
        if (syscall(SYS_renameat2, AT_FDCWD, "a", AT_FDCWD, "b", 0) != -1 || errno != error) {
            return 3;
        }
        for (const char* text : {"first broken", "second broken"}) {
            WriteFile("Brackenfold.xml", text);
            LoadLibrary();
            CallLoad();
            CallOpen();
            if (ConfigurationFile() != EmptyFile) return 4;
        }
        const auto kept = FilesStartingWith("Brackenfold.xml.unloadable-");
        if (kept.size() != 2) return 5;
        const std::string texts = ReadFile(kept[0]) + "|" + ReadFile(kept[1]);
        if (texts != "first broken|second broken" && texts != "second broken|first broken") {
            return 6;
        }
        // The recorder is not cleared between the two rounds, so it holds one record for each
        // broken file.
        const auto logs = MessageRecorder::Instance().MessagesOfKind(64);
        if (logs.size() != 2 ||
            logs[1].Text.find("kept as Brackenfold.xml.unloadable-") == std::string::npos) {
            return 7;
        }
        return 0;
    }
};

TEST_F(ConfigurationDeathTest, UnloadableFilesAreKeptWithoutRenameat2) {
    if (brackenfold_tests::Emulated) {
        GTEST_SKIP() << "qemu-i386 installs no seccomp filter of the program's";
    }
    for (int error : {ENOSYS, EINVAL}) {
        SCOPED_TRACE(error);
        // Each error number needs a child of its own, because a filter stays for the life of its
        // process. The call to exit turns the returned number into the status that is compared
        // with 0.
        EXPECT_EXIT(exit(KeepTwoBrokenFilesWithoutRenameat2(error)), ::testing::ExitedWithCode(0),
                    "");
    }
}

TEST_F(ConfigurationTest, SavedFileKeepsTheModeOfTheFileItReplaces) {
    WriteFile("Brackenfold.xml", ThreeTriggersFile);
    // 0600 differs from the 0644 that a new file gets, so the check below can tell a kept mode
    // from the default.
    ASSERT_EQ(chmod("Brackenfold.xml", 0600), 0);
    LoadAndOpen();
    struct stat info;
    ASSERT_EQ(stat("Brackenfold.xml", &info), 0);
    // Open has replaced the file by now. The mask drops the file type bits and keeps the
    // permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(unlink("Brackenfold.xml"), 0);
    CallClose();
    ASSERT_EQ(stat("Brackenfold.xml", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);  // a new file, whatever the umask
}

TEST_F(ConfigurationTest, OpenRemovesTemporaryFilesOfInterruptedSaves) {
    // This process's pid: a save of its own that was cut short.
    const std::string leftover = "Brackenfold.xml.tmp-" + std::to_string(getpid()) + "-Ab3dE9";
    WriteFile("Brackenfold.xml", ThreeTriggersFile);
    WriteFile(leftover, "<?xml ?>\n<Kelm Del");
    WriteFile("Brackenfold.xml.tmp-notours", "kept");
    WriteFile("Other.xml.tmp-" + std::to_string(getpid()) + "-Ab3dE9", "kept");
    LoadAndOpen();
    EXPECT_FALSE(FileExists(leftover));
    EXPECT_TRUE(FileExists("Brackenfold.xml.tmp-notours"));
    EXPECT_TRUE(FileExists("Other.xml.tmp-" + std::to_string(getpid()) + "-Ab3dE9"));
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);
}

// A missing file is the normal first start and not an unloadable one, so nothing is logged or set
// aside.
TEST_F(ConfigurationTest, MissingFileLogsNothing) {
    CallLoad();
    CallOpen();
    EXPECT_TRUE(MessageRecorder::Instance().MessagesOfKind(64).empty());
    EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.unloadable-").empty());
}

TEST_F(ConfigurationTest, FailedSaveStillReportsLogsAndKeepsTheOldFile) {
    LoadAndOpen();
    SendUpdate(ThreeTriggersUpdate);
    ClearMessages();
    // Writes of regular files beyond 16 bytes fail with EFBIG (root ignores permissions).
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tiny = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored after the update. Since SIGXFSZ is ignored, the write returns an error instead of
    // ending the process.
    tiny.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    SendUpdate(Soft("<Input Number=\"7\" Name=\"Gate\" />"));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    // The record waits until InstanceLock is released, after the report.
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(KindName(messages[0]), "configuration");
    // The report already names the new trigger although the save failed: the update stays in the
    // tables, and only the file is behind.
    EXPECT_NE(messages[0].Text.find("Name=\"Gate\""), std::string::npos);
    EXPECT_EQ(messages[1].Text,
              "<?xml ?><log_msg level=\"75\">config save error Brackenfold.xml: File too "
              "large</log_msg>");
    // The old text survives whole because a save writes a temporary file first and replaces the
    // configuration only once that succeeds. The check below wants the unfinished temporary file
    // removed too.
    EXPECT_EQ(ConfigurationFile(), ThreeTriggersFile);
    EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.tmp").empty());
}

// Linux lets a process remove its own working directory. After that no file can be created there,
// not even by root, which permission bits would not stop. Reading finds no file either, which is
// not logged, so the failed save gives the only log record.
TEST_F(ConfigurationTest, UnwritableDirectoryStillReports) {
    const std::string inner = directory_ + "/gone";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(chdir(inner.c_str()), 0);
    ASSERT_EQ(rmdir(inner.c_str()), 0);
    CallLoad();
    CallOpen();
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(KindName(messages[0]), "announcement");
    EXPECT_EQ(KindName(messages[1]), "configuration");
    EXPECT_EQ(messages[2].Kind, 64);
    EXPECT_NE(messages[2].Text.find("config save error Brackenfold.xml: No such file or directory"),
              std::string::npos);
    // Goes back to a directory that exists, so that whatever runs after this test does not start
    // in the removed one.
    ASSERT_EQ(chdir(directory_.c_str()), 0);
}

}  // namespace
}  // namespace brackenfold_test
