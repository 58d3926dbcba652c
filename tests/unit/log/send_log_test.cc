// Log records: the document, refusals on standard error, level 0, limits.
#include "log/send_log.h"

#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

namespace brackenfold_test {
namespace {

int32_t AnswerResult = 0;
int32_t AnswerStatus = 0;
std::string LastText;
int32_t LastKind = 0;
int Calls = 0;

int32_t Answer(HostMessage* message, HostReply* reply) {
    ++Calls;
    LastKind = message->Kind;
    LastText.assign(message->Text, message->TextLength);
    reply->Status = AnswerStatus;
    return AnswerResult;
}

class SendLogTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        plugin_.HostCallback.store(&Answer);
        AnswerResult = AnswerStatus = 0;
        Calls = 0;
    }
};

TEST_F(SendLogTest, RecordDocumentAndRefusals) {
    struct Case {
        int32_t result, status;
        const char* stderrText;
    };
    const Case cases[] = {
        {0, 0, ""},
        {0, 3, "Brackenfold: log a<b & c ret 0 error 3\n"},
        {7, 0, "Brackenfold: log a<b & c ret 7 error 0\n"},
        {-1, 5, "Brackenfold: log a<b & c ret -1 error 5\n"},
    };
    for (const Case& c : cases) {
        AnswerResult = c.result;
        AnswerStatus = c.status;
        testing::internal::CaptureStderr();
        SendLog(75, "a%cb & %s", '<', "c");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_EQ(LastKind, 64);
        EXPECT_EQ(LastText, "<?xml ?><log_msg level=\"75\">a&lt;b &amp; c</log_msg>");
    }
    EXPECT_EQ(Calls, 4) << "a refused record is not sent again";
}

TEST_F(SendLogTest, TheModulesParseErrorText) {
    SendLog(75, "alarm parse error %s", "Error document empty.");
    EXPECT_EQ(LastText,
              "<?xml ?><log_msg level=\"75\">alarm parse error Error document empty.</log_msg>");
    SendLog(-3, "x");
    EXPECT_EQ(LastText, "<?xml ?><log_msg level=\"-3\">x</log_msg>");
}

TEST_F(SendLogTest, LongTextsAreCutTo511Bytes) {
    const std::string text(600, 'x');
    AnswerResult = 1;
    testing::internal::CaptureStderr();
    SendLog(75, "%s", text.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LastText, "<?xml ?><log_msg level=\"75\">" + std::string(511, 'x') + "</log_msg>");
    EXPECT_EQ(err, "Brackenfold: log " + std::string(511, 'x') + " ret 1 error 0\n");
}

TEST_F(SendLogTest, LevelZeroGoesToStandardOutput) {
    testing::internal::CaptureStdout();
    SendLog(0, "hello %d", 5);
    // A text that fills the buffer is cut so that the line end still fits.
    SendLog(0, "%s", std::string(600, 'y').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "hello 5\n\n" + std::string(510, 'y') + "\n\n");
    EXPECT_EQ(Calls, 0);
}

TEST_F(SendLogTest, NothingIsSentWithoutCallback) {
    plugin_.HostCallback.store(nullptr);
    testing::internal::CaptureStderr();
    SendLog(75, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Calls, 0);
}

}  // namespace
}  // namespace brackenfold_test
