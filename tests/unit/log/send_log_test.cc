// Log records: the document, refusals on standard error, level 0, limits.
#include "log/send_log.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace brackenfold_test {
namespace {

// Plays the host's side of the message channel and checks what SendLog hands over and prints.
// Tests set AnswerResult and AnswerStatus, call SendLog, and then read back what the Answer
// callback stored in these globals. SetUp installs Answer and zeroes the two numbers and the call
// count before each test. The deferral test installs RecordAndProbeLock instead, which also notes
// whether a lock was free at each delivery.
int32_t AnswerResult = 0;
int32_t AnswerStatus = 0;
// SetUp clears neither this nor LastKind, so both keep what the last delivered record left, even
// across tests.
std::string LastText;
int32_t LastKind = 0;
int Calls = 0;

int32_t Answer(HostMessage* message, HostReply* reply) {
    ++Calls;
    LastKind = message->Kind;
    // Copied by length, so the text needs no terminating zero.
    LastText.assign(message->Text, message->TextLength);
    reply->Status = AnswerStatus;
    return AnswerResult;
}

class SendLogTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        plugin_.Channel.SetCallback(&Answer);
        AnswerResult = AnswerStatus = 0;
        Calls = 0;
    }
};

TEST_F(SendLogTest, RecordDocumentAndRefusals) {
    struct Case {
        int32_t result, status;
        const char* stderrText;
    };
    // Either number alone makes a refusal: status 3 with result 0 prints a line, and so does
    // result 7 with status 0.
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
        // The ampersand stands in the format and the '<' comes from an argument; both arrive
        // escaped, so escaping follows formatting. Standard error shows the same text unescaped.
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
    // A negative level reaches the callback like a positive one and keeps its sign.
    SendLog(-3, "x");
    EXPECT_EQ(LastText, "<?xml ?><log_msg level=\"-3\">x</log_msg>");
}

TEST_F(SendLogTest, LongTextsAreCutTo511Bytes) {
    const std::string text(600, 'x');
    // A refusal is forced so that the cut can be seen in both outputs. The 511 bytes count the
    // text alone, not the markup around it.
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
    plugin_.Channel.SetCallback(nullptr);
    testing::internal::CaptureStderr();
    SendLog(75, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Calls, 0);
}

// Stands in for InstanceLock: the callback below records, for every record,
// whether another thread could have taken it at that moment.
std::mutex StandInLock;
std::vector<std::string> Delivered;
std::vector<bool> LockFreeAtDelivery;

int32_t RecordAndProbeLock(HostMessage* message, HostReply*) {
    Delivered.emplace_back(message->Text, message->TextLength);
    // The probe needs its own thread, because try_lock on a std::mutex that the calling thread
    // already holds is undefined. The async policy rules out running it lazily inside get() on
    // this thread.
    LockFreeAtDelivery.push_back(std::async(std::launch::async, [] {
                                     if (!StandInLock.try_lock()) return false;
                                     StandInLock.unlock();
                                     return true;
                                 }).get());
    return 0;
}

// Nothing is escaped here, so pass text without markup characters.
std::string Record(const char* text) {
    return std::string("<?xml ?><log_msg level=\"75\">") + text + "</log_msg>";
}

TEST_F(SendLogTest, DeferredRecordsArriveInOrderAfterTheLockIsReleased) {
    plugin_.Channel.SetCallback(&RecordAndProbeLock);
    Delivered.clear();
    LockFreeAtDelivery.clear();
    {
        // Declared before the guard and therefore destroyed after it: the mutex is released first,
        // then the records go out. Swapping the two lines would deliver them under the lock.
        DeferLogRecords deferred;
        std::lock_guard<std::mutex> guard(StandInLock);
        SendLog(75, "first");
        {
            DeferLogRecords inner;
            SendLog(75, "second");
        }
        // Another thread's records are its own business: sent at once.
        std::thread([] { SendLog(75, "other thread"); }).join();
        SendLog(75, "third");
        // "second" is still missing although its inner scope has closed: only the end of the
        // outermost scope delivers.
        EXPECT_EQ(Delivered, std::vector<std::string>{Record("other thread")});
        Delivered.clear();
        LockFreeAtDelivery.clear();
    }
    EXPECT_EQ(Delivered,
              (std::vector<std::string>{Record("first"), Record("second"), Record("third")}));
    EXPECT_EQ(LockFreeAtDelivery, std::vector<bool>(3, true));

    // Without a scope a record goes out at once, under whatever lock is held.
    Delivered.clear();
    LockFreeAtDelivery.clear();
    {
        std::lock_guard<std::mutex> guard(StandInLock);
        SendLog(75, "at once");
        EXPECT_EQ(Delivered.size(), 1u);
    }
    // Shows that the probe does report a held lock, which gives the three true values above their
    // meaning.
    EXPECT_EQ(LockFreeAtDelivery, std::vector<bool>{false});
}

TEST_F(SendLogTest, LevelZeroIsNotHeldBack) {
    testing::internal::CaptureStdout();
    {
        DeferLogRecords deferred;
        SendLog(0, "now");
        // Read while the scope is still open, so the text must already have been written.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "now\n\n");
    }
    EXPECT_EQ(Calls, 0);
}

}  // namespace
}  // namespace brackenfold_test
