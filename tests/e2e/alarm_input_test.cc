// Alarm documents through Write on the built module.
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

// Each test starts with soft triggers 3 and 4 configured, both off, and an empty message record,
// so what Events returns comes from the test's own documents.
class AlarmInputTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        LoadAndOpen();
        // The ID must be the module's own: the table below expects a section with ID 7 or with no
        // ID to have no effect.
        SendUpdate(
            "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Name=\"Door\" />"
            "<Input Number=\"4\" Name=\"Yard\" /></SoftTriggers></Kelm>");
        // The configuration update is itself reported as a message; left in the record, it would
        // stand before the first event in every comparison.
        ClearMessages();
    }

    // "Number,Alarm" of every event, in order.
    std::vector<std::string> Events() {
        std::vector<std::string> events;
        for (const RecordedMessage& m : Messages()) {
            // Messages of another kind stay in the list under a "kind" prefix, so an unexpected
            // log record fails the comparison instead of going unnoticed.
            if (m.Kind != 4) {
                events.push_back("kind " + std::to_string(m.Kind) + ": " + m.Text);
                continue;
            }
            // The offsets 8 and 7 are the lengths of the searched texts, opening quote included,
            // so each value runs from there to the next quote: Number="3" gives "3". The event
            // text must hold both attributes.
            const size_t number = m.Text.find("Number=\"") + 8;
            const size_t alarm = m.Text.find("Alarm=\"") + 7;
            events.push_back(m.Text.substr(number, m.Text.find('"', number) - number) + "," +
                             m.Text.substr(alarm, m.Text.find('"', alarm) - alarm));
        }
        return events;
    }
};

// The id argument is the whole attribute, not just its value, so an empty string builds a section
// that has no ID at all.
std::string Section(const std::string& inputs, const std::string& id = "ID=\"2097152\"") {
    return "<SoftTriggers " + id + ">" + inputs + "</SoftTriggers>";
}

TEST_F(AlarmInputTest, DocumentsAndTheirEvents) {
    struct Case {
        const char* what;
        std::string payload;
        // An empty list means complete silence: no event and no log record either.
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"on", "<Kelm>" + Section("<Input Number=\"3\" Alarm=\"1\" />") + "</Kelm>", {"3,1"}},
        {"on then off in one document",
         "<Kelm>" +
             Section("<Input Number=\"3\" Alarm=\"1\" /><Input Number=\"3\" Alarm=\"0\" />") +
             "</Kelm>",
         {"3,1", "3,0"}},
        {"the alarm value is passed on",
         "<Kelm>" + Section("<Input Number=\"3\" Alarm=\"5\" />") + "</Kelm>",
         {"3,5"}},
        {"negative alarms are on",
         "<Kelm>" + Section("<Input Number=\"3\" Alarm=\"-1\" />") + "</Kelm>",
         {"3,-1"}},
        {"an Input without Alarm is skipped, the next is handled",
         "<Kelm>" + Section("<Input Number=\"3\" /><Input Number=\"4\" Alarm=\"1\" />") + "</Kelm>",
         {"4,1"}},
        {"time sections are ignored",
         "<Kelm><TimeTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" "
         "/></TimeTriggers></Kelm>",
         {}},
        {"another module's section",
         "<Kelm>" + Section("<Input Number=\"3\" Alarm=\"1\" />", "ID=\"7\"") + "</Kelm>",
         {}},
        {"a section without ID",
         "<Kelm>" + Section("<Input Number=\"3\" Alarm=\"1\" />", "") + "</Kelm>",
         {}},
        {"two sections in order",
         "<Kelm>" + Section("<Input Number=\"4\" Alarm=\"1\" />") +
             Section("<Input Number=\"3\" Alarm=\"1\" />") + "</Kelm>",
         {"4,1", "3,1"}},
        {"any root, Delta 0 alike",
         "<Other Delta=\"0\">" + Section("<Input Number=\"3\" Alarm=\"1\" />") + "</Other>",
         {"3,1"}},
        {"a later top-level element is ignored",
         "<A/><Kelm>" + Section("<Input Number=\"3\" Alarm=\"1\" />") + "</Kelm>",
         {}},
        {"unconfigured number",
         "<Kelm>" + Section("<Input Number=\"99\" Alarm=\"1\" />") + "</Kelm>",
         {}},
        {"a declaration only", "<?xml version=\"1.0\"?>", {}},
        {"an event of the module is a valid alarm document",
         "<?xml ?><Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" "
         "Time=\"1267432215\" Milliseconds=\"250\" /></SoftTriggers></Kelm>",
         {"3,1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Switch both triggers off between cases.
        SendWrite("<Kelm>" +
                  Section("<Input Number=\"3\" Alarm=\"0\" /><Input Number=\"4\" Alarm=\"0\" />") +
                  "</Kelm>");
        // Drops the events of the switch-off above. After a case that left 3 on, it produces
        // "3,0", which would otherwise count towards the next case.
        ClearMessages();
        // The result is 0 for ignored documents too, so only the messages tell the cases apart.
        EXPECT_EQ(SendWrite(c.payload), 0);
        EXPECT_EQ(Events(), c.events);
    }
}

TEST_F(AlarmInputTest, RepeatedAlarmsRefreshWithoutEvents) {
    const std::string on = "<Kelm>" + Section("<Input Number=\"3\" Alarm=\"1\" />") + "</Kelm>";
    SendWrite(on);
    SendWrite(on);
    SendWrite(on);
    // Three identical alarms give one event, because only the change from off to on is reported.
    EXPECT_EQ(Events(), std::vector<std::string>{"3,1"});
    SendWrite("<Kelm>" + Section("<Input Number=\"3\" Alarm=\"0\" />") + "</Kelm>");
    SendWrite("<Kelm>" + Section("<Input Number=\"3\" Alarm=\"0\" />") + "</Kelm>");
    // The record is not cleared in between, so the list still begins with the first event. The
    // extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(Events(), (std::vector<std::string>{"3,1", "3,0"}));
}

TEST_F(AlarmInputTest, PayloadsThatDoNotParseAreLogged) {
    const char* const empty =
        "<?xml ?><log_msg level=\"75\">alarm parse error Error document empty.</log_msg>";
    // The last payload needs its explicit length, one NUL plus the seven characters of the
    // element; without it the string would end at the NUL and be empty. The expected log is the
    // same as for white space, so nothing after the NUL is read.
    for (const std::string& payload : {std::string(" "), std::string("\n\t  "), std::string("Kelm"),
                                       std::string("\0<Kelm/>", 8)}) {
        ClearMessages();
        EXPECT_EQ(SendWrite(payload), 0);
        // Must be an ASSERT, since the lines below index the first message.
        ASSERT_EQ(Messages().size(), 1u);
        EXPECT_EQ(Messages()[0].Kind, 64);
        EXPECT_EQ(Messages()[0].Text, empty);
    }
    ClearMessages();
    // The Input is complete but the root is never closed. A single message, the log record, shows
    // that no alarm is taken from a document that fails to parse.
    SendWrite("<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" />");
    ASSERT_EQ(Messages().size(), 1u);
    // Position 0 means that the text starts with this prefix; the parser's own description after
    // it is left open.
    EXPECT_EQ(Messages()[0].Text.find("<?xml ?><log_msg level=\"75\">alarm parse error "), 0u);
}

TEST_F(AlarmInputTest, ExactlyLengthBytesAreUsed) {
    const std::string payload =
        "<Kelm>" + Section("<Input Number=\"3\" Alarm=\"1\" />") + "</Kelm><unclosed";
    WriteRequest request;
    memset(&request, 0, sizeof request);
    request.Data = payload.data();
    // The 9 bytes cut off are "<unclosed". The byte at Length is therefore '<' and not a NUL, so
    // the module has to find the end from Length alone.
    request.Length = static_cast<uint32_t>(payload.size() - 9);
    request.SenderId = 1;
    WriteReply reply;
    // Write is called directly because the length given here has to differ from the size of the
    // payload.
    module_->Write(&request, &reply);
    EXPECT_EQ(reply.Result, 0);
    EXPECT_EQ(Events(), std::vector<std::string>{"3,1"});
}

TEST_F(AlarmInputTest, AlarmsWorkAfterClose) {
    StartWorkerLoop();
    CallClose();
    // Once the loop is joined no worker is running, and Events is read without waiting, so the
    // event must be delivered before Write returns.
    JoinWorkerLoop();
    ClearMessages();
    SendWrite("<Kelm>" + Section("<Input Number=\"3\" Alarm=\"1\" />") + "</Kelm>");
    EXPECT_EQ(Events(), std::vector<std::string>{"3,1"});
}

}  // namespace
}  // namespace brackenfold_test
