// Hostile and broken input through every door: alarm documents (Write),
// configuration updates (IOCTL 2) and the configuration file at Open. Each
// must get the outcome of the module's reading rules, nothing configured may
// be lost, and no shape of document may crash the module, not even on a
// thread with a small stack.
#include <pthread.h>
#include <signal.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "configuration_model.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

// The parser's limits, as the module's log records state them.
constexpr int MaxDepth = 256;
constexpr int MaxAttributes = 256;
constexpr size_t SmallStack = 256 * 1024;
const char* const DepthRefusal = "Error document refused: elements nested deeper than 256 levels.";
const char* const AttributeRefusal =
    "Error document refused: more than 256 attributes on one element.";
const char* const LengthRefusal = "Error document refused: more than 16777216 bytes.";
const char* const NodeRefusal = "Error document refused: more than 1500000 nodes.";
const char* const DensityRefusal =
    "Error document refused: more than 4096 nodes and more than one per 4 bytes.";

// The C library's %d conversion goes through long: an out-of-range number
// wraps modulo 2^32 on x86_64 and saturates on i386.
const int32_t Overflowed = sizeof(long) == 8 ? 1215752191 : 2147483647;
const char* const OverflowText = "99999999999";

// Soft 3 is switched on by every Reset; the others are off.
Tables Baseline() {
    return {{{0, "Zero"}, {3, "Door"}, {5, "Five"}, {16, "Sixteen"}},
            {{7, {"Night", 79200, 21599, 62}}}};
}

std::string SoftSection(const std::string& inputs, const std::string& id = "2097152") {
    return "<SoftTriggers ID=\"" + id + "\">" + inputs + "</SoftTriggers>";
}
std::string Alarms(const std::string& inputs) { return "<Kelm>" + SoftSection(inputs) + "</Kelm>"; }
std::string Update(const std::string& sections, const std::string& delta = "1") {
    return "<Kelm Delta=\"" + delta + "\">" + sections + "</Kelm>";
}

// TinyXML's verdict on a payload, read as the module reads it (up to the
// first NUL): its error description, or empty when it parses.
std::string ParseErrorOf(const std::string& payload) {
    TiXmlDocument document;
    document.Parse(payload.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return document.Error() ? document.ErrorDesc() : "";
}

// A crash in a child is reported at once, without the sanitizers' long
// report of a deep stack: the handler runs on an alternate stack of the
// crashing thread and ends the process with 128 + the signal.
void ReportCrash(int signal) {
    static const char text[] = "crashed with SIGSEGV (stack overflow?)\n";
    if (signal == SIGSEGV) (void)!write(2, text, sizeof text - 1);
    _exit(128 + signal);
}

void InstallCrashReporter() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = &ReportCrash;
    action.sa_flags = SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

// Runs body on a thread with a stack of the given size, as a host might.
void RunOnStack(size_t size, const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
    pthread_t thread;
    auto trampoline = [](void* argument) -> void* {
        static thread_local std::vector<char> alternate(1 << 16);
        stack_t stack;
        memset(&stack, 0, sizeof stack);
        stack.ss_sp = alternate.data();
        stack.ss_size = alternate.size();
        sigaltstack(&stack, nullptr);
        (*static_cast<const std::function<void()>*>(argument))();
        stack.ss_flags = SS_DISABLE;
        sigaltstack(&stack, nullptr);
        return nullptr;
    };
    ASSERT_EQ(
        pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)),
        0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// "Number,Alarm" of an event.
std::string EventOf(const RecordedMessage& m) {
    TiXmlDocument document;
    document.Parse(m.Text.c_str());
    const TiXmlElement* input = TiXmlHandle(&document)
                                    .FirstChildElement("Kelm")
                                    .FirstChildElement()
                                    .FirstChildElement("Input")
                                    .ToElement();
    if (input == nullptr) return "unreadable event " + m.Text;
    return std::string(input->Attribute("Number")) + "," + input->Attribute("Alarm");
}

#if defined(__SANITIZE_THREAD__)
constexpr bool ThreadSanitized = true;
#else
constexpr bool ThreadSanitized = false;
#endif

class BadInputTest : public ModuleTest {
  protected:
    // The documents at the budget are megabytes parsed on one thread: the
    // thread sanitizer has nothing to find there and makes them take minutes.
    void SkipDocumentsAtTheBudget() {
        if (ThreadSanitized) {
            GTEST_SKIP() << "megabytes on one thread: ThreadSanitizer has nothing to check there";
        }
    }

    void SetUp() override {
        ModuleTest::SetUp();
        Reset();
    }

    // A fresh load of the library on the baseline file, soft 3 switched on.
    void Reset() {
        LoadLibrary();
        WriteFile("Brackenfold.xml", ExpectedFile(Baseline()));
        CallLoad();
        CallOpen();
        SendWrite(Alarms("<Input Number=\"3\" Alarm=\"1\" />"));
        ClearMessages();
    }

    // The messages since the last clear, events as "Number,Alarm" and every
    // other message as its text.
    std::vector<std::string> Seen() {
        std::vector<std::string> seen;
        for (const RecordedMessage& m : Messages()) {
            seen.push_back(m.Kind == 4 ? EventOf(m) : KindName(m) + " " + m.Text);
        }
        return seen;
    }

    // Nothing lost: the file is the baseline and soft 3 is still on.
    void ExpectBaselineIntact() {
        EXPECT_EQ(ConfigurationFile(), ExpectedFile(Baseline()));
        ClearMessages();
        SendWrite(Alarms("<Input Number=\"3\" Alarm=\"0\" />"));
        EXPECT_EQ(Seen(), std::vector<std::string>{"3,0"}) << "soft trigger 3 lost its state";
        SendWrite(Alarms("<Input Number=\"3\" Alarm=\"1\" />"));
        ClearMessages();
    }
};

// Payloads that must be refused or ignored by both doors, changing nothing.
TEST_F(BadInputTest, GarbageIsLoggedOrIgnoredAndChangesNothing) {
    struct Case {
        std::string what;
        std::string payload;
        std::string error;  // TinyXML's description; empty: nothing is logged
    };
    std::vector<Case> cases = {
        {"empty", "", ""},
        {"NUL-filled", std::string(4096, '\0'), "Error document empty."},
        {"white space then NULs", "  \n" + std::string(100, '\0') + "<Kelm/>",
         "Error document empty."},
        {"text without markup", "Kelm Delta=1 SoftTriggers", "Error document empty."},
        {"a lone <", "<", ""},
        // Documents without an element: the parser passes over markup that
        // it does not know, and the module finds no root.
        {"white space, then <", " \n\t<", ""},
        {"<1>", "<1>", ""},
        {"<>", "<>", ""},
        {"an end tag alone", "</Kelm>", ""},
        {"markup that is never closed", "<1 Delta=\"1\"", ""},
        {"a declaration only", "<?xml version=\"1.0\"?>", ""},
        {"a comment only", "<!-- <Kelm Delta=\"1\"/> -->", ""},
        {"a comment never closed", "<!-- <Kelm Delta=\"1\"/>", ""},
        {"a document type only", "<!DOCTYPE Kelm>", ""},
        {"a processing instruction only", "<?kelm alarm=\"1\"?>", ""},
        {"CDATA at the top level", "<![CDATA[<Kelm Delta=\"1\"/>]]>", ""},
        {"non-UTF-8 bytes where the root should be", "\xff\xfe\x80<Kelm/>",
         "Error document empty."},
        {"UTF-8 declared, a lead byte eats the closing quote",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kelm Delta=\"1\"><SoftTriggers "
         "ID=\"2097152\"><Input Number=\"9\" Name=\"ab\xe9\" /></SoftTriggers></Kelm>",
         "Error parsing Element."},
        {"mismatched end tag",
         Update(SoftSection("<Input Number=\"9\" Name=\"X\" />") + "</Other>"),
         "Error reading end tag."},
    };
    // Binary: seeded noise that begins like markup (NULs removed so that all
    // of it is read); TinyXML itself says what the parse gives.
    for (int seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        std::string noise = "<";
        for (int i = 0; i < 2048; ++i) noise += static_cast<char>(1 + random() % 255);
        cases.push_back({"binary noise " + std::to_string(seed), noise, ParseErrorOf(noise)});
    }
    // Truncated: every proper prefix of an update that would rename, create
    // and delete, and of an alarm document that would switch trigger 5.
    const std::string update =
        Update(SoftSection("<Input Number=\"3\" Delete=\"1\" /><Input Number=\"9\" Name=\"N\" />") +
               "<TimeTriggers ID=\"2097152\"><Input Number=\"7\" Name=\"X\" Start=\"1\" End=\"2\" "
               "Days=\"3\" /></TimeTriggers>");
    const std::string alarm = Alarms("<Input Number=\"5\" Alarm=\"1\" />");
    for (const std::string& whole : {update, alarm}) {
        for (size_t length = 1; length < whole.size(); ++length) {
            const std::string prefix = whole.substr(0, length);
            cases.push_back({"prefix " + prefix, prefix, ParseErrorOf(prefix)});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearMessages();
        EXPECT_EQ(SendWrite(c.payload), 0);
        EXPECT_EQ(SendUpdate(c.payload), 0);
        std::vector<std::string> expected;
        if (!c.error.empty()) {
            expected = {"log " + LogRecord("alarm parse error " + c.error),
                        "log " + LogRecord("update config parse error " + c.error)};
        }
        EXPECT_EQ(Seen(), expected);
    }
    ExpectBaselineIntact();
}

// One deep document, which door it comes through, and what it is built of.
struct DeepCase {
    std::string what;
    std::string payload;
    int refusedAt;  // the parser's column of the element that crosses the limit
};

DeepCase Nested(const std::string& what, const std::string& piece, int levels,
                const std::string& close = "") {
    const std::string head = "<Kelm Delta=\"1\">";
    // The root and 255 pieces fill the 256 levels; the next piece is refused.
    return {what, head + Repeat(piece, levels) + close,
            static_cast<int>(head.size() + 255 * piece.size()) + 1};
}

std::vector<DeepCase> DeepCases(int levels) {
    const std::string close = Repeat("</a>", levels) + "</Kelm>";
    return {
        Nested("open tags only", "<a>", levels),
        Nested("closed", "<a>", levels, close),
        Nested("end tags hidden in comments", "<a><!-- </a> -->", levels, close),
        Nested("end tags hidden in CDATA", "<a><![CDATA[</a>]]>", levels, close),
        Nested("end tags hidden in attribute values", "<a v=\"></a>\" w='</a>'>", levels, close),
        Nested("end tags hidden in a processing instruction", "<a><?pi </a> ?>", levels, close),
        Nested("end tags hidden in a quoted declaration value", "<a><?xml version=\"></a>\"?>",
               levels, close),
    };
}

// Nesting hidden from any reader that takes the encoding for unknown where
// the parser reads UTF-8: the lead byte 0xC9 swallows the '<' of each end
// tag, so every "<r>\xC9</r>" opens one more level.
std::vector<DeepCase> HiddenNestingCases(int levels) {
    std::vector<DeepCase> cases;
    for (const char* encoding : {"&#0;", "&#x0;", "&UTF-8"}) {
        const std::string head =
            std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?><Kelm>";
        // Seven columns a piece: the lead byte and the '<' that it swallows are one.
        cases.push_back({std::string("encoding=\"") + encoding + "\", " + std::to_string(levels) +
                             " hidden levels",
                         head + Repeat("<r>\xC9</r>", levels) + "</Kelm>",
                         static_cast<int>(head.size()) + 255 * 7 + 1});
    }
    return cases;
}

// Every deep document that the module must refuse without crashing: hidden
// and open nesting, up to a million levels.
std::vector<DeepCase> AllDeepCases() {
    std::vector<DeepCase> cases = DeepCases(100000);
    for (int levels : {1000, 2000}) {
        for (DeepCase& c : HiddenNestingCases(levels)) cases.push_back(std::move(c));
    }
    cases.push_back(Nested("1,000,000 plain levels", "<a>", 1000000));
    return cases;
}

// The checks run in a child process, in a working directory of its own, so
// that a crash fails one case instead of ending the test program; the child
// reports by its exit code.
void ExpectSurvivesAndIsRefused(const std::function<std::string()>& run) {
    char directory[] = "caseXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    EXPECT_EXIT(
        {
            if (chdir(directory) != 0) _exit(2);
            InstallCrashReporter();
            const std::string failure = run();
            if (!failure.empty()) fprintf(stderr, "%s\n", failure.c_str());
            fflush(stderr);
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BadInputTest, DeepNestingIsRefusedQuicklyOnASmallStack) {
    for (const DeepCase& c : AllDeepCases()) {
        SCOPED_TRACE(c.what);
        ExpectSurvivesAndIsRefused([&] {
            const std::string before = ExpectedFile(Baseline());
            WriteFile("Brackenfold.xml", before);
            ClearMessages();
            RunOnStack(SmallStack, [&] {
                SendWrite(c.payload);
                SendUpdate(c.payload);
            });
            const std::vector<std::string> expected = {
                "log " + LogRecord(std::string("alarm parse error ") + DepthRefusal),
                "log " + LogRecord(std::string("update config parse error ") + DepthRefusal)};
            if (Seen() != expected) {
                std::string got;
                for (const std::string& s : Seen()) got += "\n  " + s.substr(0, 200);
                return "unexpected messages:" + got;
            }
            return ConfigurationFile() == before ? std::string() : "the file changed";
        });
    }
}

TEST_F(BadInputTest, DeepConfigurationFileIsKeptAsideAtOpen) {
    for (const DeepCase& c : AllDeepCases()) {
        SCOPED_TRACE(c.what);
        ExpectSurvivesAndIsRefused([&] {
            UnloadLibrary();
            WriteFile("Brackenfold.xml", c.payload);
            LoadLibrary();
            ClearMessages();
            CallLoad();
            RunOnStack(SmallStack, [&] { CallOpen(); });
            const auto kept = FilesStartingWith("Brackenfold.xml.unloadable-");
            if (kept.size() != 1 || ReadFile(kept[0]) != c.payload) return std::string("not kept");
            const auto logs = MessageRecorder::Instance().MessagesOfKind(64);
            const std::string expected = LogRecord(
                "config file Brackenfold.xml does not load (" + std::string(DepthRefusal) +
                " at row 1 column " + std::to_string(c.refusedAt) + "); kept as " + kept[0]);
            if (logs.size() != 1 || logs[0].Text != expected) {
                return "log: " + (logs.empty() ? std::string("none") : logs[0].Text);
            }
            return ConfigurationFile() == ExpectedFile({}) ? std::string() : "file not rewritten";
        });
    }
}

// Documents just inside the limits are used; one more level or attribute
// and they are refused. Accepted ones run on the small stack as well.
TEST_F(BadInputTest, ShapeLimitsAreExact) {
    // An alarm for 5 and an update creating 9, then filler nested to depth.
    const auto nested = [](const std::string& head, int depth) {
        return head + Repeat("<a>", depth - 1) + Repeat("</a>", depth - 1);
    };
    const auto attributes = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += " x" + std::to_string(i) + "=\"1\"";
        return text;
    };
    const std::string updateHead =
        "<Kelm Delta=\"1\">" + SoftSection("<Input Number=\"9\" Name=\"New\" />");
    struct Case {
        std::string what;
        std::string alarm, update;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"deepest accepted",
         nested("<Kelm>" + SoftSection("<Input Number=\"5\" Alarm=\"1\" />"), MaxDepth) + "</Kelm>",
         nested(updateHead, MaxDepth) + "</Kelm>", ""},
        {"one level more",
         nested("<Kelm>" + SoftSection("<Input Number=\"5\" Alarm=\"1\" />"), MaxDepth + 1) +
             "</Kelm>",
         nested(updateHead, MaxDepth + 1) + "</Kelm>", DepthRefusal},
        {"most attributes accepted",
         Alarms("<Input Number=\"5\" Alarm=\"1\"" + attributes(MaxAttributes - 2) + " />"),
         Update(SoftSection("<Input Number=\"9\" Name=\"New\"" + attributes(MaxAttributes - 2) +
                            " />")),
         ""},
        {"one attribute more",
         Alarms("<Input Number=\"5\" Alarm=\"1\"" + attributes(MaxAttributes - 1) + " />"),
         Update(SoftSection("<Input Number=\"9\" Name=\"New\"" + attributes(MaxAttributes - 1) +
                            " />")),
         AttributeRefusal},
        {"40000 attributes", Alarms("<Input Number=\"5\" Alarm=\"1\"" + attributes(40000) + " />"),
         Update(SoftSection("<Input Number=\"9\" Name=\"New\"" + attributes(40000) + " />")),
         AttributeRefusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        RunOnStack(SmallStack, [&] {
            SendWrite(c.alarm);
            SendUpdate(c.update);
        });
        Tables after = Baseline();
        if (c.refusal.empty()) {
            after.Soft[9] = "New";
            const std::vector<std::string> seen = Seen();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0], "5,1");
            EXPECT_EQ(seen[1].find("configuration "), 0u) << seen[1];
            EXPECT_EQ(ConfigurationFile(), ExpectedFile(after));
        } else {
            EXPECT_EQ(Seen(), (std::vector<std::string>{
                                  "log " + LogRecord("alarm parse error " + c.refusal),
                                  "log " + LogRecord("update config parse error " + c.refusal)}));
            ExpectBaselineIntact();
        }
    }
}

// Filler of exactly weight nodes as the parser weighs them (an element two,
// an attribute one), four bytes a node: "<abcde/>", and once "<abcde v=''/>"
// for an odd weight.
std::string ElementFiller(int weight) {
    std::string text = weight % 2 == 0 ? "" : "<abcde v=''/>";
    return text + Repeat("<abcde/>", static_cast<size_t>((weight - (weight % 2) * 3) / 2));
}

// Filler of exactly weight nodes at two bytes a node: "<a/>", and a comment
// for an odd weight.
std::string DenseMarkup(int weight) {
    return Repeat("<a/>", static_cast<size_t>(weight / 2)) + (weight % 2 == 0 ? "" : "<!---->");
}

// Filler that brings a document of frameWeight nodes in frameBytes to one
// node per 4 bytes, or one byte short of that: "<abcd/>" pieces, two nodes in
// 7 bytes, then a comment of the rest.
std::string DenseFiller(int frameWeight, size_t frameBytes, bool shortByOne) {
    constexpr int Pieces = 10000;
    const size_t nodes = static_cast<size_t>(frameWeight) + 2 * Pieces + 1;
    const size_t comment = 4 * nodes - frameBytes - 7 * Pieces - (shortByOne ? 1 : 0);
    return Repeat("<abcd/>", Pieces) + "<!--" + std::string(comment - 7, 'c') + "-->";
}

// The largest document of each kind of the parser's budget and the smallest
// that it refuses, as an alarm for 5 and an update creating 9: what fills
// them sits in the root, where the reading rules pass over it. Accepted
// ones are used, refused ones are logged with the parser's words and change
// nothing; all on a host-sized stack.
TEST_F(BadInputTest, BudgetLimitsAreExact) {
    SkipDocumentsAtTheBudget();
    if (IsSkipped()) return;
    const std::string alarmHead = "<Kelm>" + SoftSection("<Input Number=\"5\" Alarm=\"1\" />");
    const std::string updateHead = Update(SoftSection("<Input Number=\"9\" Name=\"New\" />"));
    const std::string updateStart = updateHead.substr(0, updateHead.size() - 7);  // no "</Kelm>"
    const std::string end = "</Kelm>";
    // Kelm, the section and its ID, the Input and its two attributes; the
    // update's root has its Delta too.
    constexpr int AlarmWeight = 9;
    constexpr int UpdateWeight = 10;
    const auto sized = [&end](const std::string& head, size_t bytes) {
        return head + "<!--" + std::string(bytes - head.size() - end.size() - 7, 'c') + "-->" + end;
    };
    struct Case {
        std::string what;
        std::string alarm, update;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"the longest text", sized(alarmHead, TIXML_MAX_DOCUMENT_BYTES),
         sized(updateStart, TIXML_MAX_DOCUMENT_BYTES), ""},
        {"one byte more", sized(alarmHead, TIXML_MAX_DOCUMENT_BYTES + 1),
         sized(updateStart, TIXML_MAX_DOCUMENT_BYTES + 1), LengthRefusal},
        {"the most nodes", alarmHead + ElementFiller(TIXML_MAX_DOCUMENT_NODES - AlarmWeight) + end,
         updateStart + ElementFiller(TIXML_MAX_DOCUMENT_NODES - UpdateWeight) + end, ""},
        {"one node more",
         alarmHead + ElementFiller(TIXML_MAX_DOCUMENT_NODES + 1 - AlarmWeight) + end,
         updateStart + ElementFiller(TIXML_MAX_DOCUMENT_NODES + 1 - UpdateWeight) + end,
         NodeRefusal},
        {"one node per 4 bytes",
         alarmHead + DenseFiller(AlarmWeight, alarmHead.size() + end.size(), false) + end,
         updateStart + DenseFiller(UpdateWeight, updateStart.size() + end.size(), false) + end, ""},
        {"one byte short of that",
         alarmHead + DenseFiller(AlarmWeight, alarmHead.size() + end.size(), true) + end,
         updateStart + DenseFiller(UpdateWeight, updateStart.size() + end.size(), true) + end,
         DensityRefusal},
        {"the allowance at 2 bytes a node",
         alarmHead + DenseMarkup(TIXML_NODE_ALLOWANCE - AlarmWeight) + end,
         updateStart + DenseMarkup(TIXML_NODE_ALLOWANCE - UpdateWeight) + end, ""},
        {"one node more than the allowance",
         alarmHead + DenseMarkup(TIXML_NODE_ALLOWANCE + 1 - AlarmWeight) + end,
         updateStart + DenseMarkup(TIXML_NODE_ALLOWANCE + 1 - UpdateWeight) + end, DensityRefusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        RunOnStack(SmallStack, [&] {
            SendWrite(c.alarm);
            SendUpdate(c.update);
        });
        Tables after = Baseline();
        if (c.refusal.empty()) {
            after.Soft[9] = "New";
            EXPECT_EQ(Seen(),
                      (std::vector<std::string>{"5,1", "configuration " + ExpectedReport(after)}));
            EXPECT_EQ(ConfigurationFile(), ExpectedFile(after));
        } else {
            EXPECT_EQ(Seen(), (std::vector<std::string>{
                                  "log " + LogRecord("alarm parse error " + c.refusal),
                                  "log " + LogRecord("update config parse error " + c.refusal)}));
            ExpectBaselineIntact();
        }
    }
}

// A file at each budget loads at an Open on a host-sized stack; one over it
// is kept aside with the parser's refusal and the file starts anew, and the
// next Open loads that.
TEST_F(BadInputTest, FilesOverTheBudgetAreKeptAsideAndTheNextOpenLives) {
    SkipDocumentsAtTheBudget();
    if (IsSkipped()) return;
    // The module's own file, its one name as long as fills the text.
    const auto longName = [](size_t bytes) {
        const size_t frame = ExpectedFile({{{9, ""}}, {}}).size();
        return Tables{{{9, std::string(bytes - frame, 'n')}}, {}};
    };
    // The module's own file of 1,500,000 nodes: the declaration, the root,
    // the sections and their attributes weigh 11, a soft Input 4 and a time
    // Input 7.
    Tables most;
    for (uint32_t n = 1; n <= 374992; ++n) most.Soft[n] = "";
    for (uint32_t n = 1; n <= 3; ++n) most.Time[n] = {"", 0, 0, 0};
    const std::string mostFile = ExpectedFile(most);
    ASSERT_LE(mostFile.size(), static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES));
    // One attribute more, on the root: refused at the last node, the last
    // time trigger's Days.
    std::string overFile = mostFile;
    overFile.replace(overFile.find("<Kelm Delta=\"0\">"), 16, "<Kelm Delta=\"0\" x=\"\">");
    const size_t lastDays = overFile.rfind(" Days=") + 1;
    const size_t lastLine = overFile.rfind('\n', lastDays) + 1;
    const std::string overAt =
        " at row " +
        std::to_string(1 + std::count(overFile.begin(), overFile.begin() + lastDays, '\n')) +
        " column " + std::to_string(lastDays - lastLine + 1);
    // 4,096 nodes of dense markup: Kelm and 2,047 "<a/>"; the next one is
    // refused where it starts.
    const std::string dense = "<Kelm>" + Repeat("<a/>", 2047) + "</Kelm>";
    const std::string denser = "<Kelm>" + Repeat("<a/>", 2048) + "</Kelm>";
    struct Case {
        std::string what;
        std::string file;
        Tables loaded;        // accepted: what the file configures
        std::string dropped;  // accepted: the log record of its hand edits after the copy's name
        std::string refusal;  // refused: the parser's description in the log
    };
    const Case cases[] = {
        {"the longest file", ExpectedFile(longName(TIXML_MAX_DOCUMENT_BYTES)),
         longName(TIXML_MAX_DOCUMENT_BYTES), "", ""},
        {"one byte more",
         ExpectedFile(longName(TIXML_MAX_DOCUMENT_BYTES + 1)),
         {},
         "",
         LengthRefusal},
        {"the most nodes", mostFile, most, "", ""},
        {"one node more", overFile, {}, "", NodeRefusal + overAt},
        {"the allowance",
         dense,
         {},
         "; the rewrite drops 2047 of them, the first at row 1 column 7: &quot;a&quot;: not "
         "&quot;SoftTriggers&quot; or &quot;TimeTriggers&quot; (names are compared exactly): "
         "ignored",
         ""},
        {"one node more than the allowance",
         denser,
         {},
         "",
         std::string(DensityRefusal) + " at row 1 column " + std::to_string(7 + 4 * 2047)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnloadLibrary();
        for (const std::string& kept : FilesStartingWith("Brackenfold.xml.")) unlink(kept.c_str());
        WriteFile("Brackenfold.xml", c.file);
        LoadLibrary();
        ClearMessages();
        CallLoad();
        RunOnStack(SmallStack, [&] { CallOpen(); });
        const auto logs = MessageRecorder::Instance().MessagesOfKind(64);
        const auto kept = FilesStartingWith("Brackenfold.xml.unloadable-");
        if (c.refusal.empty()) {
            EXPECT_TRUE(kept.empty());
            const auto edited = FilesStartingWith("Brackenfold.xml.edited-");
            if (c.dropped.empty()) {
                EXPECT_TRUE(logs.empty());
                EXPECT_TRUE(edited.empty());
            } else {
                ASSERT_EQ(logs.size(), 1u);
                ASSERT_EQ(edited.size(), 1u);
                EXPECT_EQ(logs[0].Text,
                          LogRecord("config file Brackenfold.xml: hand edits kept as " + edited[0] +
                                    c.dropped));
            }
            EXPECT_EQ(ConfigurationFile(), ExpectedFile(c.loaded));
            EXPECT_EQ(MessageRecorder::Instance().MessagesOfKind(256).back().Text,
                      ExpectedReport(c.loaded));
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(ReadFile(kept[0]), c.file);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].Text, LogRecord("config file Brackenfold.xml does not load (" +
                                          c.refusal + "); kept as " + kept[0]));
        EXPECT_EQ(ConfigurationFile(), ExpectedFile({}));
        // The next start reads the new file.
        LoadLibrary();
        ClearMessages();
        CallLoad();
        RunOnStack(SmallStack, [&] { CallOpen(); });
        EXPECT_TRUE(MessageRecorder::Instance().MessagesOfKind(64).empty());
        EXPECT_EQ(Seen().back(), "configuration " + ExpectedReport({}));
        EXPECT_EQ(FilesStartingWith("Brackenfold.xml.unloadable-").size(), 1u);
    }
}

// Updates that make the configuration larger than the next Open could load
// are applied and reported, but the file keeps the last configuration that
// loads, and says why; an update that brings it back within the budget is
// saved again.
TEST_F(BadInputTest, ConfigurationTooLargeToLoadAgainIsNotSaved) {
    SkipDocumentsAtTheBudget();
    if (IsSkipped()) return;
    const size_t frame = ExpectedFile({{{9, ""}}, {}}).size();
    Tables longest{{{9, std::string(TIXML_MAX_DOCUMENT_BYTES - frame, 'n')}}, {}};
    Tables most;
    for (uint32_t n = 1; n <= 374992; ++n) most.Soft[n] = "";
    for (uint32_t n = 1; n <= 3; ++n) most.Time[n] = {"", 0, 0, 0};
    const std::string id = "ID=\"2097152\"";
    struct Case {
        std::string what;
        Tables before;
        std::string update;  // takes the configuration past a budget
        Tables after;
        std::string why;
    };
    const Case cases[] = {
        {"one byte more",
         longest,
         "<Kelm Delta=\"1\"><SoftTriggers " + id + "><Input Number=\"9\" Name=\"" +
             longest.Soft[9] + "n\" /></SoftTriggers></Kelm>",
         {{{9, longest.Soft[9] + "n"}}, {}},
         "16777217 bytes, more than the 16777216 that the parser takes"},
        {"one node more", most,
         "<Kelm Delta=\"1\"><SoftTriggers " + id +
             "><Input Number=\"0\" Name=\"\" /></SoftTriggers></Kelm>",
         [&most] {
             Tables t = most;
             t.Soft[0] = "";
             return t;
         }(),
         "1500004 weighed nodes in " + std::to_string([&most] {
             Tables t = most;
             t.Soft[0] = "";
             return ExpectedFile(t).size();
         }()) +
             " bytes, more than the 1500000 that the parser takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnloadLibrary();
        const std::string before = ExpectedFile(c.before);
        WriteFile("Brackenfold.xml", before);
        LoadLibrary();
        CallLoad();
        CallOpen();
        ClearMessages();
        SendUpdate(c.update);
        const auto logs = MessageRecorder::Instance().MessagesOfKind(64);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].Text,
                  LogRecord("config save error Brackenfold.xml: the configuration is too large to "
                            "load again (" +
                            c.why + "): the file keeps what it held"));
        EXPECT_EQ(MessageRecorder::Instance().MessagesOfKind(256).back().Text,
                  ExpectedReport(c.after));
        EXPECT_EQ(ConfigurationFile(), before);
        CallClose();
        EXPECT_EQ(ConfigurationFile(), before) << "nor at Close";
        // The next start loads the last configuration that loads, and a
        // configuration within the budget is saved again.
        LoadLibrary();
        ClearMessages();
        CallLoad();
        CallOpen();
        EXPECT_TRUE(MessageRecorder::Instance().MessagesOfKind(64).empty());
        EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.unloadable-").empty());
        SendUpdate("<Kelm Delta=\"1\"><SoftTriggers " + id +
                   "><Input Number=\"9\" Delete=\"1\" /></SoftTriggers></Kelm>");
        Tables smaller = c.before;
        smaller.Soft.erase(9);
        EXPECT_EQ(ConfigurationFile(), ExpectedFile(smaller));
    }
}

TEST_F(BadInputTest, MegabyteDocumentsAreReadWhole) {
    // A megabyte of alarms for an unconfigured number, then one that counts.
    const std::string filler = Repeat("<Input Number=\"99\" Alarm=\"1\" />", 1 << 15);
    ASSERT_GT(filler.size(), 1000000u);
    SendWrite(Alarms(filler + "<Input Number=\"5\" Alarm=\"1\" />"));
    EXPECT_EQ(Seen(), std::vector<std::string>{"5,1"});

    // A megabyte of renames of 16 to its own name, then a real one.
    ClearMessages();
    const std::string renames = Repeat("<Input Number=\"16\" Name=\"Sixteen\" />", 1 << 15);
    SendUpdate(Update(SoftSection(renames + "<Input Number=\"16\" Name=\"Last\" />")));
    Tables after = Baseline();
    after.Soft[16] = "Last";
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(KindName(Messages()[0]), "configuration");
    EXPECT_EQ(ConfigurationFile(), ExpectedFile(after));
}

TEST_F(BadInputTest, NonUtf8NamesAreKeptReadableAcrossARestart) {
    SendWrite("<Kelm>\xe9t\xe9" +
              SoftSection("<Input Number=\"5\" Alarm=\"1\" Name=\"\xff\xfe\x80\" />") +
              "\xc3</Kelm>");
    EXPECT_EQ(Seen(), std::vector<std::string>{"5,1"});

    ClearMessages();
    // Well-formed UTF-8 is kept; every byte that starts no well-formed
    // sequence is taken as Latin-1, so the name reads back the same.
    const std::string sent = "Caf\xe9 \xff\xfe\x80 \xc3\x28 \xe2\x82\xac";
    const std::string kept = "Caf\xc3\xa9 \xc3\xbf\xc3\xbe\xc2\x80 \xc3\x83\x28 \xe2\x82\xac";
    SendUpdate(Update(SoftSection("<Input Number=\"16\" Name=\"" + sent + "\" />")));
    ASSERT_EQ(Messages().size(), 1u);
    const std::string report = Messages()[0].Text;
    EXPECT_NE(report.find("Name=\"" + kept + "\""), std::string::npos) << report;
    Tables after = Baseline();
    after.Soft[16] = kept;
    const std::string file = ConfigurationFile();
    EXPECT_EQ(file, ExpectedFile(after));

    LoadLibrary();
    ClearMessages();
    CallLoad();
    CallOpen();
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[1].Text, report);
    EXPECT_EQ(ConfigurationFile(), file);
}

// Every integer field of both documents given text that is not a plain
// number: empty, non-numeric, overflowing, with leading spaces, with a plus
// sign, in hexadecimal. An attribute is an integer when a signed decimal
// number starts it after white space; what follows the digits is ignored.
TEST_F(BadInputTest, WronglyTypedAlarmAttributes) {
    struct Case {
        std::string what;
        std::string document;
        std::vector<std::string> events;
    };
    const auto section = [](const std::string& id, const std::string& number,
                            const std::string& alarm) {
        return "<Kelm>" +
               SoftSection("<Input Number=\"" + number + "\" Alarm=\"" + alarm + "\" />", id) +
               "</Kelm>";
    };
    // Alarms for 5 (off) and 3 (on) with the same value.
    const auto both = [](const std::string& alarm) {
        return Alarms("<Input Number=\"5\" Alarm=\"" + alarm + "\" /><Input Number=\"3\" Alarm=\"" +
                      alarm + "\" />");
    };
    const Case cases[] = {
        {"ID non-numeric", section("abc", "5", "1"), {}},
        {"ID empty", section("", "5", "1"), {}},
        {"ID overflowing", section(OverflowText, "5", "1"), {}},
        {"ID leading spaces", section("  2097152", "5", "1"), {"5,1"}},
        {"ID plus sign", section("+2097152", "5", "1"), {"5,1"}},
        {"ID hexadecimal", section("0x200000", "5", "1"), {}},
        {"Number non-numeric", section("2097152", "abc", "1"), {}},
        {"Number empty", section("2097152", "", "1"), {}},
        {"Number overflowing", section("2097152", OverflowText, "1"), {}},
        {"Number leading spaces", section("2097152", "  5", "1"), {"5,1"}},
        {"Number plus sign", section("2097152", "+5", "1"), {"5,1"}},
        {"Number hexadecimal is 0", section("2097152", "0x10", "1"), {"0,1"}},
        {"Alarm non-numeric", both("abc"), {}},
        {"Alarm empty", both(""), {}},
        {"Alarm overflowing", both(OverflowText), {"5," + std::to_string(Overflowed)}},
        {"Alarm leading spaces", both("  5"), {"5,5"}},
        {"Alarm plus sign", both("+5"), {"5,5"}},
        {"Alarm hexadecimal is 0", both("0x10"), {"3,0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to: 3 on, everything else off.
        SendWrite(
            Alarms("<Input Number=\"0\" Alarm=\"0\" /><Input Number=\"5\" Alarm=\"0\" />"
                   "<Input Number=\"3\" Alarm=\"1\" />"));
        ClearMessages();
        EXPECT_EQ(SendWrite(c.document), 0);
        EXPECT_EQ(Seen(), c.events);
    }
    SendWrite(
        Alarms("<Input Number=\"0\" Alarm=\"0\" /><Input Number=\"5\" Alarm=\"0\" />"
               "<Input Number=\"3\" Alarm=\"1\" />"));
    ExpectBaselineIntact();
}

TEST_F(BadInputTest, WronglyTypedConfigurationAttributes) {
    struct Case {
        std::string what;
        std::string update;
        bool reported;
        std::function<void(Tables*)> change;  // what the update does to the baseline
        std::vector<std::string> events = {};
    };
    const auto none = [](Tables*) {};
    const auto adds9 = [](Tables* t) { t->Soft[9] = "New"; };
    const std::string new9 = SoftSection("<Input Number=\"9\" Name=\"New\" />");
    const auto soft = [](const std::string& number) {
        return Update(SoftSection("<Input Number=\"" + number + "\" Name=\"New\" />"));
    };
    const auto deletion = [](const std::string& flag) {
        return Update(
            SoftSection("<Input Number=\"3\" Name=\"Renamed\" Delete=\"" + flag + "\" />"));
    };
    const auto renamed3 = [](Tables* t) { t->Soft[3] = "Renamed"; };
    // A time Input for 7 with one field replaced by value.
    const auto time = [](const std::string& field, const std::string& value) {
        std::map<std::string, std::string> f = {{"Start", "10"}, {"End", "20"}, {"Days", "30"}};
        f[field] = value;
        return Update("<TimeTriggers ID=\"2097152\"><Input Number=\"7\" Name=\"T\" Start=\"" +
                      f["Start"] + "\" End=\"" + f["End"] + "\" Days=\"" + f["Days"] +
                      "\" /></TimeTriggers>");
    };
    const auto timed = [](const std::string& field, int32_t value) {
        return [=](Tables* t) {
            TimeWindow w{"T", 10, 20, 30};
            (field == "Start" ? w.Start : field == "End" ? w.End : w.Days) = value;
            t->Time[7] = w;
        };
    };
    std::vector<Case> cases = {
        {"Delta non-numeric", Update(new9, "abc"), false, none},
        {"Delta empty", Update(new9, ""), false, none},
        {"Delta overflowing", Update(new9, OverflowText), true, adds9},
        {"Delta leading spaces", Update(new9, "  1"), true, adds9},
        {"Delta plus sign", Update(new9, "+1"), true, adds9},
        {"Delta hexadecimal is 0", Update(new9, "0x10"), false, none},
        {"ID non-numeric", Update(SoftSection("<Input Number=\"9\" Name=\"New\" />", "abc")), false,
         none},
        {"ID empty", Update(SoftSection("<Input Number=\"9\" Name=\"New\" />", "")), false, none},
        {"ID overflowing", Update(SoftSection("<Input Number=\"9\" Name=\"New\" />", OverflowText)),
         false, none},
        {"ID leading spaces",
         Update(SoftSection("<Input Number=\"9\" Name=\"New\" />", " 2097152")), true, adds9},
        {"ID plus sign", Update(SoftSection("<Input Number=\"9\" Name=\"New\" />", "+2097152")),
         true, adds9},
        {"ID hexadecimal", Update(SoftSection("<Input Number=\"9\" Name=\"New\" />", "0x200000")),
         false, none},
        // A section with an Input is applied and published even when the
        // Input is skipped.
        {"Number non-numeric", soft("abc"), true, none},
        {"Number empty", soft(""), true, none},
        {"Number overflowing", soft(OverflowText), true,
         [](Tables* t) { t->Soft[Overflowed] = "New"; }},
        {"Number leading spaces", soft("  5"), true, [](Tables* t) { t->Soft[5] = "New"; }},
        {"Number plus sign", soft("+5"), true, [](Tables* t) { t->Soft[5] = "New"; }},
        {"Number hexadecimal is 0", soft("0x10"), true, [](Tables* t) { t->Soft[0] = "New"; }},
        {"Delete non-numeric renames", deletion("abc"), true, renamed3},
        {"Delete empty renames", deletion(""), true, renamed3},
        {"Delete overflowing renames", deletion(OverflowText), true, renamed3},
        {"Delete leading spaces deletes",
         deletion("  1"),
         true,
         [](Tables* t) { t->Soft.erase(3); },
         {"3,0"}},
        {"Delete plus sign deletes",
         deletion("+1"),
         true,
         [](Tables* t) { t->Soft.erase(3); },
         {"3,0"}},
        {"Delete hexadecimal is 0 and renames", deletion("0x10"), true, renamed3},
    };
    for (const std::string field : {"Start", "End", "Days"}) {
        cases.push_back({field + " non-numeric", time(field, "abc"), true, none});
        cases.push_back({field + " empty", time(field, ""), true, none});
        cases.push_back(
            {field + " overflowing", time(field, OverflowText), true, timed(field, Overflowed)});
        cases.push_back({field + " leading spaces", time(field, "  5"), true, timed(field, 5)});
        cases.push_back({field + " plus sign", time(field, "+5"), true, timed(field, 5)});
        cases.push_back({field + " hexadecimal is 0", time(field, "0x10"), true, timed(field, 0)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        EXPECT_EQ(SendUpdate(c.update), 0);
        Tables after = Baseline();
        c.change(&after);
        std::vector<std::string> expected = c.events;
        if (c.reported) {
            TiXmlDocument file;
            file.Parse(ExpectedFile(after).c_str());
            TiXmlPrinter printer;
            printer.SetStreamPrinting();
            file.Accept(&printer);
            expected.push_back(std::string("configuration ") + printer.CStr());
        }
        EXPECT_EQ(Seen(), expected);
        EXPECT_EQ(ConfigurationFile(), ExpectedFile(after));
        if (!c.reported) ExpectBaselineIntact();
    }
}

}  // namespace
}  // namespace brackenfold_test
