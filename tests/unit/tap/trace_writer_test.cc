// The trace writer: private files, nothing followed or taken over, two
// bounded parts that the reader joins, and lines and thread numbers in
// order from many threads at once.
#include "tap/trace_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/temporary_folder.h"

namespace brackenfold_tap {
namespace {

class TraceWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Folder = brackenfold_tests::MakeTemporaryFolder("brackenfold-trace-writer");
        ASSERT_FALSE(Folder.empty());
        Path = Folder + "/Brackenfold.trace";
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + Folder + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    static TraceRecord Header() {
        TraceRecord header;
        header.Event = TraceEvent::Header;
        header.Arch = "x86_64";
        header.Pid = 77;
        header.Module = "/m/libbrackenfold.so";
        return header;
    }
    static TraceRecord Write(const std::string& payload) {
        TraceRecord record;
        record.Event = TraceEvent::Call;
        record.Export = "Write";
        record.Length = static_cast<uint32_t>(payload.size());
        record.Data = payload;
        return record;
    }
    std::vector<TraceRecord> Read(uint32_t* truncated = nullptr) {
        std::vector<TraceRecord> records;
        uint32_t torn;
        std::string error;
        EXPECT_TRUE(ReadTrace(Path, &records, &torn, &error)) << error;
        EXPECT_EQ(torn, 0u);
        if (truncated != nullptr) *truncated = torn;
        return records;
    }
    std::string Folder, Path;
};

TEST_F(TraceWriterTest, FileIsCreatedPrivateWhateverTheUmask) {
    const mode_t previous = umask(0);
    {
        TraceWriter writer;
        EXPECT_TRUE(writer.Open(Path, Header()));
        writer.Append(Write("<a/>"), TraceTimeNow());
    }
    umask(previous);
    struct stat status;
    ASSERT_EQ(lstat(Path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::vector<TraceRecord> records = Read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Part, 1u);
    EXPECT_EQ(records[0].Pid, 77);
    EXPECT_EQ(records[1].Seq, 1u);
    EXPECT_EQ(records[1].Thread, 1u);
    EXPECT_EQ(records[1].Data, "<a/>");
}

// What is at the path already: a regular file of this user becomes the
// older part; anything else is left as it is and nothing is traced.
TEST_F(TraceWriterTest, OnlyARegularFileOfThisUserIsReplaced) {
    const std::string target = Folder + "/target";
    const struct {
        const char* Name;
        bool Opens;
    } cases[] = {{"nothing", true}, {"earlier trace", true}, {"link", false}, {"directory", false},
                 {"fifo", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string what = c.Name;
        unlink(Path.c_str());
        unlink((Path + ".1").c_str());
        rmdir(Path.c_str());
        {
            FILE* file = fopen(target.c_str(), "w");
            ASSERT_NE(file, nullptr);
            fputs("keep\n", file);
            fclose(file);
        }
        if (what == "earlier trace") {
            ASSERT_EQ(rename(target.c_str(), Path.c_str()), 0);
        }
        if (what == "link") {
            ASSERT_EQ(symlink(target.c_str(), Path.c_str()), 0);
        }
        if (what == "directory") {
            ASSERT_EQ(mkdir(Path.c_str(), 0700), 0);
        }
        if (what == "fifo") {
            ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0);
        }
        TraceWriter writer;
        testing::internal::CaptureStderr();
        EXPECT_EQ(writer.Open(Path, Header()), c.Opens);
        writer.Append(Write("x"), TraceTimeNow());
        writer.Append(Write("y"), TraceTimeNow());
        writer.Flush();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(writer.Active(), c.Opens);
        if (c.Opens) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(Read().size(), 3u);
        } else {
            EXPECT_EQ(err, "brackenfold-tap: the trace " + Path +
                               " is not a regular file of this user; the calls go on untraced\n");
        }
        if (what == "earlier trace") {
            std::vector<TraceRecord> records;
            EXPECT_EQ(Read().size(), 3u);  // the older part is another run's
            FILE* older = fopen((Path + ".1").c_str(), "r");
            ASSERT_NE(older, nullptr);
            char line[16] = {};
            EXPECT_NE(fgets(line, sizeof line, older), nullptr);
            fclose(older);
            EXPECT_STREQ(line, "keep\n");
        }
        if (what == "link") {
            FILE* file = fopen(target.c_str(), "r");
            char line[16] = {};
            EXPECT_NE(fgets(line, sizeof line, file), nullptr);
            fclose(file);
            EXPECT_STREQ(line, "keep\n");
        }
    }
}

TEST_F(TraceWriterTest, RotationKeepsTwoPartsThatTheReaderJoins) {
    const std::string payload(200, 'p');
    const size_t line = FormatTraceRecord(Write(payload)).size();
    const uint64_t partBytes = 10 * line;
    constexpr int Records = 95;
    {
        TraceWriter writer(partBytes);
        ASSERT_TRUE(writer.Open(Path, Header()));
        for (int i = 0; i < Records; ++i) writer.Append(Write(payload), TraceTimeNow());
    }
    struct stat status;
    for (const std::string& part : {Path, Path + ".1"}) {
        ASSERT_EQ(stat(part.c_str(), &status), 0) << part;
        EXPECT_LE(static_cast<uint64_t>(status.st_size), partBytes);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    EXPECT_NE(stat((Path + ".2").c_str(), &status), 0);
    const std::vector<TraceRecord> records = Read();
    ASSERT_GE(records.size(), 12u);
    // Two headers, each part's in its place, the parts one after the other.
    EXPECT_EQ(records[0].Event, TraceEvent::Header);
    const uint32_t newerPart = records[0].Part + 1;
    size_t second = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].Event == TraceEvent::Header) second = i;
    }
    ASSERT_GT(second, 1u);
    EXPECT_EQ(records[second].Part, newerPart);
    EXPECT_GT(newerPart, 2u);  // earlier parts were dropped
    uint64_t seq = records[1].Seq;
    for (size_t i = 1; i < records.size(); ++i) {
        if (i == second) continue;
        EXPECT_EQ(records[i].Seq, seq++);
        EXPECT_EQ(records[i].Data, payload);
    }
    EXPECT_EQ(seq - 1, static_cast<uint64_t>(Records));
}

// The concurrent cases run with the lines formatted by the writer's thread,
// by the callers, and by both in one round (and in one carry).
std::string WhoFormats(const ::testing::TestParamInfo<TraceWriter::CallersFormat>& info) {
    static const char* const names[] = {"WhenBehind", "Always", "Never", "Alternately"};
    return names[static_cast<int>(info.param)];
}

class TraceWriterFormatTest : public TraceWriterTest,
                              public ::testing::WithParamInterface<TraceWriter::CallersFormat> {};

INSTANTIATE_TEST_SUITE_P(ByWhoFormats, TraceWriterFormatTest,
                         ::testing::Values(TraceWriter::CallersFormat::Never,
                                           TraceWriter::CallersFormat::Always,
                                           TraceWriter::CallersFormat::Alternately,
                                           TraceWriter::CallersFormat::WhenBehind),
                         WhoFormats);

TEST_P(TraceWriterFormatTest, ThreadsAreNumberedInOrderOfFirstAppearanceAndKeepTheirOrder) {
    constexpr int Threads = 8;
    constexpr int PerThread = 300;
    {
        TraceWriter writer(TracePartBytes, ThreadQueueBytes, GetParam());
        ASSERT_TRUE(writer.Open(Path, Header()));
        writer.Append(Write("main"), TraceTimeNow());
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < PerThread; ++i) {
                    writer.Append(Write(std::to_string(t) + ":" + std::to_string(i)), TraceTimeNow());
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        writer.Append(Write("main"), TraceTimeNow());
    }
    const std::vector<TraceRecord> records = Read();
    ASSERT_EQ(records.size(), 1u + 2 + Threads * PerThread);
    EXPECT_EQ(records[1].Thread, 1u);
    EXPECT_EQ(records.back().Thread, 1u);
    std::vector<int> next(Threads, 0);
    std::vector<uint32_t> numberOf(Threads, 0);
    uint32_t highest = 1;
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].Seq, i);
        if (records[i].Data == "main") continue;
        const int t = std::stoi(records[i].Data);
        EXPECT_EQ(records[i].Data, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
        if (numberOf[t] == 0) {
            numberOf[t] = records[i].Thread;
            EXPECT_EQ(numberOf[t], ++highest);  // a new thread gets the next number
        }
        EXPECT_EQ(records[i].Thread, numberOf[t]);
    }
}

// Queues far smaller than the threads' output make them wait for the
// writer again and again: still every record, each pair's two lines
// adjacent, seq without a gap, each thread's records in its order, and the
// ones still queued when the writer is destroyed (no Flush) written too.
TEST_P(TraceWriterFormatTest, ThreadsThatOutrunTheWriterWaitAndLoseNothing) {
    constexpr int Threads = 8;
    constexpr int PerThread = 2000;
    // Quotes and a backslash, which a formatted line escapes.
    const std::string payload = std::string(200, 'p') + "\"q\\";
    {
        TraceWriter writer(TracePartBytes, 4096, GetParam());
        ASSERT_TRUE(writer.Open(Path, Header()));
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&writer, &payload, t] {
                for (int i = 0; i < PerThread; ++i) {
                    const std::string data = std::to_string(t) + ":" + std::to_string(i) + payload;
                    TraceEntry call;
                    call.Event = TraceEvent::Call;
                    call.Export = "Write";
                    call.Length = static_cast<uint32_t>(data.size());
                    call.Data = data;
                    if (i % 2 == 0) {
                        writer.Append(call, TraceTimeNow());
                        continue;
                    }
                    TraceEntry back;
                    back.Event = TraceEvent::Return;
                    back.Export = "Write";
                    back.Result = i;
                    writer.Append(call, TraceTime{1000, 2000}, back, TraceTime{4000, 3002000});
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    const std::vector<TraceRecord> records = Read();
    ASSERT_EQ(records.size(), 1u + Threads * PerThread * 3 / 2);
    std::vector<int> next(Threads, 0);
    for (size_t i = 1; i < records.size(); ++i) {
        ASSERT_EQ(records[i].Seq, i);
        if (records[i].Event == TraceEvent::Return) {
            // Right after its call, from the same thread, with its own time.
            EXPECT_EQ(records[i - 1].Event, TraceEvent::Call);
            EXPECT_EQ(records[i].Thread, records[i - 1].Thread);
            EXPECT_EQ(records[i].Result, next[std::stoi(records[i - 1].Data)] - 1);
            EXPECT_EQ(records[i].RealMicroseconds, 4000);
            EXPECT_EQ(records[i].MonotonicNanoseconds, 3002000);
            continue;
        }
        const int t = std::stoi(records[i].Data);
        ASSERT_EQ(records[i].Data, std::to_string(t) + ":" + std::to_string(next[t]) + payload);
        if (next[t] % 2 == 1) {
            EXPECT_EQ(records[i].RealMicroseconds, 1000);
        }
        ++next[t];
    }
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(next[t], PerThread) << t;
}

// Flush waits for the records appended before it on any thread, also while
// other threads go on appending.
TEST_F(TraceWriterTest, FlushWritesWhatCameBeforeIt) {
    TraceWriter writer;
    ASSERT_TRUE(writer.Open(Path, Header()));
    std::atomic<bool> done{false};
    // Bounded, so that the file stays one part.
    std::thread other([&] {
        for (int i = 0; i < 3000 && !done; ++i) writer.Append(Write("other"), TraceTimeNow());
    });
    for (int round = 1; round <= 10; ++round) {
        writer.Append(Write("mine " + std::to_string(round)), TraceTimeNow());
        writer.Flush();
        // The file now holds it: read while the writer goes on (a last line
        // being written may be seen torn).
        std::vector<TraceRecord> records;
        uint32_t torn;
        std::string error;
        const bool read = ReadTrace(Path, &records, &torn, &error);
        EXPECT_TRUE(read) << error;
        size_t mine = 0;
        for (const TraceRecord& record : records) mine += record.Data.rfind("mine ", 0) == 0;
        EXPECT_EQ(mine, static_cast<size_t>(round));
        if (!read || mine != static_cast<size_t>(round)) break;
    }
    done = true;
    other.join();
}

// One clock read an event: the real time is derived from the monotonic one,
// and must still be the wall clock's.
TEST(TraceTimeTest, RealTimeIsTheWallClocksAndFollowsTheMonotonicOne) {
    for (int i = 0; i < 2000; ++i) {
        struct timespec before, after;
        clock_gettime(CLOCK_REALTIME, &before);
        const TraceTime time = TraceTimeNow();
        clock_gettime(CLOCK_REALTIME, &after);
        const int64_t low = static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_nsec / 1000;
        const int64_t high = static_cast<int64_t>(after.tv_sec) * 1000000 + after.tv_nsec / 1000;
        // Two microseconds either way: the wall clock counts whole ones, and
        // the two clocks are read apart.
        ASSERT_GE(time.RealMicroseconds, low - 2) << i;
        ASSERT_LE(time.RealMicroseconds, high + 2) << i;
        if (i % 100 == 0) usleep(1500);  // past the time a difference is kept
    }
}

}  // namespace
}  // namespace brackenfold_tap
