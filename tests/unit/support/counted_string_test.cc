/*
 * Exercises the shared string value, the byte total behind it, the time formatting that returns
 * such values, and the atomic counter helpers. Copies of a CountedString share one block and raise
 * its count; a change to a shared value first moves that value to a block of its own, and the last
 * release frees the old one. The tests follow this through three views: the Characters pointer
 * shows sharing or moving, Count shows the holders, and ByteDelta shows what was allocated or
 * freed. The byte total, the clock source and the time zone are state of the whole process, so a
 * test that changes the last two puts them back before it ends.
 */
#include "support/counted_string.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "port/atomic.h"
#include "tests/emulator.h"

namespace brackenfold {
namespace {

using ::testing::ExitedWithCode;

// Goes by Length and not by the terminator, so a text with NUL bytes inside is compared whole.
std::string TextOf(const CountedString& value) {
    return std::string(value.Characters(), static_cast<size_t>(value.Length()));
}

// Bytes allocated since construction.
class ByteDelta {
  public:
    // The baseline is taken here, so the place of the declaration decides what is counted: blocks
    // that exist before it are left out, and freeing one of them later makes the result negative.
    ByteDelta() : start_(StringBytesAllocatedNow()) {}
    int32_t operator()() const { return StringBytesAllocatedNow() - start_; }

  private:
    int32_t start_;
};

// The pairs sit on both sides of each class boundary: 16 bytes still fit the 16-byte class, 17
// need 32, and 2049 need 4096. The smallest class is 16, even for a need of 1.
TEST(CountedStringTest, BlockSizeClasses) {
    struct Case {
        int32_t need, size;
    } cases[] = {
        {1, 16},   {9, 16},      {16, 16},     {17, 32},     {32, 32},     {33, 64},     {64, 64},
        {65, 128}, {2047, 2048}, {2048, 2048}, {2049, 4096}, {4096, 4096}, {4097, 8192},
    };
    for (const Case& c : cases) EXPECT_EQ(StringBlockSize(c.need), c.size) << c.need;
}

// The byte total follows each block's class by its length (header and terminator included).
TEST(CountedStringTest, ByteTotalRisesAndFallsByBlockSize) {
    // A text of n characters needs n + 9 bytes. Length 7 needs 16 and stays in the smallest class,
    // length 8 needs 17 and takes 32; likewise 2039 needs exactly 2048, while 2040 needs 2049 and
    // takes 4096.
    struct Case {
        int32_t length, blockSize;
    } cases[] = {{1, 16},  {7, 16},      {8, 32},      {23, 32},    {24, 64},
                 {55, 64}, {2039, 2048}, {2040, 4096}, {5000, 8192}};
    for (const Case& c : cases) {
        std::string text(static_cast<size_t>(c.length), 'x');
        // Declared outside the inner scope, so that it outlives the value and can show that the
        // destructor gave the block back.
        ByteDelta delta;
        {
            CountedString value = CountedString::FromCString(text.c_str());
            EXPECT_EQ(delta(), c.blockSize) << c.length;
            EXPECT_EQ(value.Length(), c.length);
            EXPECT_EQ(value.Count(), 1);
            EXPECT_EQ(TextOf(value), text);
            EXPECT_EQ(value.Characters()[c.length], '\0');
        }
        EXPECT_EQ(delta(), 0) << c.length;
    }
}

TEST(CountedStringTest, FromCStringAndRelease) {
    ByteDelta delta;
    CountedString value = CountedString::FromCString("abc");
    EXPECT_STREQ(value.Characters(), "abc");
    EXPECT_EQ(value.Length(), 3);
    EXPECT_EQ(value.Count(), 1);
    EXPECT_EQ(delta(), 16);
    // Release leaves a usable empty value behind, not a dangling one, so the accessors below may
    // still be called.
    value.Release();
    EXPECT_EQ(delta(), 0);
    EXPECT_EQ(value.Length(), 0);
    EXPECT_STREQ(value.Characters(), "");
    value.Release();  // releasing an empty value changes nothing
    EXPECT_EQ(delta(), 0);
}

// Zero and negative lengths, null pointers and an empty C string all lead to the same static
// block. The pointers are compared, not just the texts, because an allocated empty block would
// also read as "". The count stays 0 however many values point there, so the static block is not
// counted like an allocated one.
TEST(CountedStringTest, EmptyValuesShareTheStaticBlockAndAllocateNothing) {
    const char bytes[] = "xyz";
    ByteDelta delta;
    CountedString values[] = {
        CountedString(),
        CountedString::FromBuffer(bytes, 0),
        CountedString::FromBuffer(bytes, -3),
        CountedString::FromBuffer(nullptr, 5),
        CountedString::FromCString(nullptr),
        CountedString::FromCString(""),
        EmptyString,
    };
    for (const CountedString& value : values) {
        EXPECT_EQ(value.Characters(), EmptyStringBlock.Characters);
        EXPECT_EQ(value.Length(), 0);
        EXPECT_EQ(value.Count(), 0);
    }
    EXPECT_EQ(EmptyString.Characters(), EmptyStringBlock.Characters);
    EXPECT_EQ(delta(), 0);
}

TEST(CountedStringTest, FromBufferKeepsNulBytesAndFromChar) {
    // The length is given, so the NUL in the middle is copied like any other character.
    // FromCString would have to stop there.
    CountedString value = CountedString::FromBuffer("a\0b", 3);
    EXPECT_EQ(value.Length(), 3);
    EXPECT_EQ(TextOf(value), std::string("a\0b", 3));
    CountedString single = CountedString::FromChar('q');
    EXPECT_EQ(single.Length(), 1);
    EXPECT_STREQ(single.Characters(), "q");
}

TEST(CountedStringTest, SharingCountsHoldersAndFreesOnLastRelease) {
    ByteDelta delta;
    CountedString first = CountedString::FromCString("shared");
    EXPECT_EQ(first.Count(), 1);
    {
        CountedString second(first);
        EXPECT_EQ(second.Characters(), first.Characters());
        EXPECT_EQ(first.Count(), 2);
        EXPECT_EQ(delta(), 16);
        // Gives up only this holder's share: the count goes from 2 to 1 and the 16 bytes stay
        // allocated until second is destroyed at the end of the scope.
        first.Release();
        EXPECT_EQ(second.Count(), 1);
        EXPECT_EQ(delta(), 16) << "freed while still held";
        EXPECT_STREQ(second.Characters(), "shared");
    }
    EXPECT_EQ(delta(), 0);
}

TEST(CountedStringTest, Assign) {
    ByteDelta delta;
    CountedString a = CountedString::FromCString("aaa");
    CountedString b = CountedString::FromCString("bbbbbbbbbbbb");
    // The 3 characters need 12 bytes and take 16; the 12 characters need 21 and take 32.
    EXPECT_EQ(delta(), 16 + 32);

    // Self-assignment on a sole holder: releasing the old block before taking the new one would
    // free the very text being assigned.
    a.Assign(a);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_STREQ(a.Characters(), "aaa");

    a = b;  // a's old block is freed, b's is shared
    EXPECT_EQ(delta(), 32);
    EXPECT_EQ(a.Characters(), b.Characters());
    EXPECT_EQ(b.Count(), 2);
    a.Assign(b);  // already sharing: no change
    EXPECT_EQ(b.Count(), 2);

    // Assigning an empty value drops the hold on the shared block, so b is its only holder again.
    a.Assign(CountedString());
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(a.Length(), 0);
}

// Both conditions count for staying in place: the value must be the only holder and the new text
// must fall in the same class. Each change of class is seen in the byte total.
TEST(CountedStringTest, AssignBufferReusesPrivateBlockAndCopiesSharedOne) {
    ByteDelta delta;
    CountedString value = CountedString::FromCString("abc");
    const char* before = value.Characters();
    // 3 and 5 characters need 12 and 14 bytes, both in the 16-byte class, so the old pointer stays
    // valid here.
    value.AssignBuffer("hello", 5);
    EXPECT_EQ(value.Characters(), before) << "same size class must stay in place";
    EXPECT_EQ(value.Length(), 5);
    EXPECT_STREQ(value.Characters(), "hello");
    EXPECT_EQ(delta(), 16);

    value.AssignBuffer("a longer text of thirty chars.", 30);  // 16 -> 64 bytes
    EXPECT_STREQ(value.Characters(), "a longer text of thirty chars.");
    EXPECT_EQ(delta(), 64);

    CountedString other(value);
    // The block is shared now, so value must leave it untouched and take a new one: other keeps
    // its 64 bytes and the 3 new characters take 16 more.
    value.AssignBuffer("new", 3);
    EXPECT_STREQ(value.Characters(), "new");
    EXPECT_STREQ(other.Characters(), "a longer text of thirty chars.");
    EXPECT_EQ(other.Count(), 1);
    EXPECT_EQ(value.Count(), 1);
    EXPECT_EQ(delta(), 64 + 16);

    value.AssignChar('z');
    EXPECT_STREQ(value.Characters(), "z");
    EXPECT_EQ(value.Length(), 1);
    value.AssignCString(nullptr);
    EXPECT_EQ(value.Length(), 0);
    value.AssignCString("from c");
    EXPECT_STREQ(value.Characters(), "from c");
    value.AssignBuffer("ignored", 0);
    EXPECT_EQ(value.Length(), 0);
    other.Release();
    EXPECT_EQ(delta(), 0);
}

// The source lies in the value's own text; the result must be as if it had
// been copied out first, also when the block shrinks into another class.
TEST(CountedStringTest, AssignBufferFromOwnCharacters) {
    struct Case {
        int32_t length, offset, newLength;
    } cases[] = {
        {24, 1, 23},    // 64 -> 32 bytes
        {24, 0, 23},    // 64 -> 32 bytes, source at the start
        {100, 50, 30},  // 128 -> 64 bytes, source beyond the new block's end
        {40, 3, 35},    // same class, overlapping
        {5, 2, 3},
    };
    for (const Case& c : cases) {
        std::string text;
        for (int i = 0; i < c.length; ++i) text += static_cast<char>('A' + i % 50);
        CountedString value = CountedString::FromCString(text.c_str());
        // Starts after the value exists, so it measures only the change of class. For the first
        // case, 24 characters need 33 bytes and take 64, and 23 need 32 and take 32, which gives
        // -32.
        ByteDelta delta;
        value.AssignBuffer(value.Characters() + c.offset, c.newLength);
        EXPECT_EQ(TextOf(value),
                  text.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.newLength)))
            << c.length << " " << c.offset << " " << c.newLength;
        EXPECT_EQ(value.Characters()[c.newLength], '\0');
        EXPECT_EQ(delta(), StringBlockSize(c.newLength + 9) - StringBlockSize(c.length + 9));
    }
}

TEST(CountedStringTest, AssignBufferFromOwnCharactersWhileShared) {
    CountedString value = CountedString::FromCString("0123456789");
    CountedString other(value);
    // The source lies in the block that value is about to leave. That block lives on through
    // other, whose text must not show the change.
    value.AssignBuffer(value.Characters() + 4, 3);
    EXPECT_STREQ(value.Characters(), "456");
    EXPECT_STREQ(other.Characters(), "0123456789");
}

TEST(CountedStringTest, MakeUnique) {
    CountedString value = CountedString::FromCString("text");
    const char* before = value.Characters();
    // A sole holder is already private, so no copy is made and the pointer stays the same.
    EXPECT_EQ(value.MakeUnique(), before);

    CountedString other(value);
    // Started after both values exist, so the 16 bytes seen below are the private copy alone.
    ByteDelta delta;
    char* unique = value.MakeUnique();
    EXPECT_NE(unique, before);
    EXPECT_EQ(unique, value.Characters());
    unique[0] = 'n';
    EXPECT_STREQ(value.Characters(), "next");
    EXPECT_STREQ(other.Characters(), "text");
    EXPECT_EQ(value.Count(), 1);
    EXPECT_EQ(other.Count(), 1);
    EXPECT_EQ(delta(), 16);

    CountedString empty;
    // An empty value gets the shared static block back, without a private copy. It has length 0,
    // so a caller has no characters to write there.
    EXPECT_EQ(empty.MakeUnique(), EmptyStringBlock.Characters);
}

TEST(CountedStringTest, SetLength) {
    ByteDelta delta;
    CountedString value = CountedString::FromCString("abcd");
    // A negative length is refused with null and leaves the value as it was.
    EXPECT_EQ(value.SetLength(-1), nullptr);
    EXPECT_STREQ(value.Characters(), "abcd");

    CountedString other(value);
    // Shortening a shared value copies the part that is kept and puts a terminator after it; other
    // keeps all four characters and becomes sole holder of the old block.
    char* characters = value.SetLength(2);
    ASSERT_NE(characters, nullptr);
    EXPECT_EQ(characters, value.Characters());
    EXPECT_STREQ(value.Characters(), "ab");
    EXPECT_EQ(value.Length(), 2);
    EXPECT_STREQ(other.Characters(), "abcd");
    EXPECT_EQ(other.Count(), 1);
    EXPECT_EQ(value.Count(), 1);

    // Private, same class: in place; the caller fills the new characters.
    const char* before = value.Characters();
    // 6 characters need 15 bytes, still within 16, so the block stays. Only the length and the
    // terminator are set up: characters 2 to 5 hold nothing defined until the memcpy below.
    characters = value.SetLength(6);
    EXPECT_EQ(characters, before);
    memcpy(characters + 2, "cdef", 4);
    EXPECT_STREQ(value.Characters(), "abcdef");
    // Private, larger class: the old text is kept.
    characters = value.SetLength(40);
    EXPECT_EQ(memcmp(characters, "abcdef", 6), 0);
    EXPECT_EQ(characters[40], '\0');
    EXPECT_EQ(value.Length(), 40);

    // Shared at the same length: becomes private.
    CountedString third(value);
    // The length does not change, yet the call must still separate the two values, because the
    // caller may write through the returned pointer.
    characters = value.SetLength(40);
    EXPECT_NE(characters, third.Characters());
    EXPECT_EQ(memcmp(characters, third.Characters(), 40), 0);
    third.Release();

    EXPECT_EQ(value.SetLength(0), EmptyStringBlock.Characters);
    EXPECT_EQ(value.Length(), 0);
    characters = value.SetLength(3);  // from empty: a new block
    memcpy(characters, "xyz", 3);
    EXPECT_STREQ(value.Characters(), "xyz");
    EXPECT_EQ(value.Count(), 1);

    value.Release();
    other.Release();
    EXPECT_EQ(delta(), 0);
}

// The lower-level pair behind a change of length. ResizeBlock keeps the text up to the shorter of
// the two lengths and sets the terminator: 7 characters need exactly 16 bytes and stay in place,
// 3000 need 3009 and move to 4096. It takes a value that has a block and a length above 0; the
// death test below shows what happens otherwise.
TEST(CountedStringTest, ResizeBlockAndFreeBlock) {
    ByteDelta delta;
    CountedString value = CountedString::FromCString("abcdef");
    const char* before = value.Characters();
    value.ResizeBlock(7);
    EXPECT_EQ(value.Characters(), before);
    EXPECT_EQ(value.Length(), 7);
    EXPECT_EQ(value.Characters()[7], '\0');
    value.ResizeBlock(3);
    EXPECT_STREQ(value.Characters(), "abc");
    value.ResizeBlock(3000);
    EXPECT_EQ(memcmp(value.Characters(), "abc", 3), 0);
    EXPECT_EQ(delta(), 4096);
    value.FreeBlock();
    EXPECT_EQ(value.Length(), 0);
    EXPECT_EQ(delta(), 0);
}

TEST(CountedStringTest, DuplicateStopsAtNul) {
    CountedString source = CountedString::FromBuffer("ab\0de", 5);
    // Copies as a C string does, so the 5 characters shrink to the 2 before the NUL. The result
    // has its own block and source's count stays 1.
    CountedString copy = CountedString::Duplicate(source);
    EXPECT_EQ(copy.Length(), 2);
    EXPECT_STREQ(copy.Characters(), "ab");
    EXPECT_NE(copy.Characters(), source.Characters());
    EXPECT_EQ(source.Count(), 1);
}

TEST(CountedStringTest, FormatCalendarTime) {
    // Must outlive the cases, which keep only its c_str pointer.
    const std::string tooLong(130, 'x');
    struct Case {
        // Milliseconds from 0001-01-01 00:00:00: 63087510896789 is 730179 days, 45296 seconds and
        // 789 ms, which is 12:34:56 on 2000-03-01. Times outside the range, a text that is too
        // long and an empty format all give an empty value.
        CalendarTime time;
        const char* format;
        const char* expected;
    } cases[] = {
        {63087510896789, "%Y-%m-%d %H:%M:%S", "2000-03-01 12:34:56"},
        {63087510896789, "%a %j", "Wed 061"},
        {0, "%Y-%m-%d %A", "1-01-01 Monday"},
        {MaxCalendarTime, "%Y-%m-%d %H:%M:%S %a", "9999-12-31 23:59:59 Fri"},
        {NoCalendarTime, "%Y", ""},
        {MaxCalendarTime + 1, "%Y", ""},
        {63087510896789, tooLong.c_str(), ""},
        {63087510896789, "", ""},
    };
    for (const Case& c : cases) {
        CountedString text = FormatCalendarTime(c.time, c.format);
        EXPECT_STREQ(text.Characters(), c.expected) << c.time << " " << c.format;
        EXPECT_EQ(text.Length(), static_cast<int32_t>(strlen(c.expected)));
    }
    // 127 characters still fit.
    const std::string longest(127, 'y');
    EXPECT_EQ(FormatCalendarTime(0, longest.c_str()).Length(), 127);
}

// The seconds are above 2147483647, so they do not fit a signed 32-bit time.
SystemTime FixedClock() { return SystemTime{2222164800, 0}; }  // 2040-06-01 12:00:00 UTC

TEST(CountedStringTest, FormatCurrentTime) {
    SystemClockSource previous = SetSystemClockSource(FixedClock);
    const char* tz = getenv("TZ");
    // Copied before setenv, which may change or free the storage that getenv points into.
    // Afterwards tz itself only tells whether the variable was set.
    std::string savedTz = tz != nullptr ? tz : "";
    setenv("TZ", "Asia/Kolkata", 1);
    // Needed after each change of TZ, here and at the end, so that local times follow the new
    // value.
    RefreshTimeZone();

    // True asks for UTC and false for local time, which is 5 hours 30 minutes later in this zone.
    EXPECT_STREQ(FormatCurrentTime("%Y-%m-%d %H:%M:%S", true).Characters(), "2040-06-01 12:00:00");
    EXPECT_STREQ(FormatCurrentTime("%Y-%m-%d %H:%M:%S %z", false).Characters(),
                 "2040-06-01 17:30:00 +0530");
    // One character above the limit of 127 gives an empty text, not a cut one.
    EXPECT_EQ(FormatCurrentTime(std::string(128, 'x').c_str(), true).Length(), 0);

    if (tz != nullptr) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    RefreshTimeZone();
    SetSystemClockSource(previous);
}

class CountedStringDeathTest : public ::testing::Test {
  protected:
    // Runs before each test body, as the style has to be set before EXPECT_EXIT is reached.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, brackenfold_tests::ThreadsafeDeathTestStyle()); }
};

TEST_F(CountedStringDeathTest, BadBlockLengthsEndTheProcess) {
    // The exit code is the low byte of the printed code: 0x15 is 21. The three calls cover a new
    // block of length 0, a resize of a value that has no block, and a resize to length 0.
    const std::string line = "\nInternal [c0015]: String overflow\n";
    EXPECT_EXIT(CountedString().AllocateBlock(0), ExitedWithCode(21), ::testing::Eq(line));
    EXPECT_EXIT(CountedString().ResizeBlock(4), ExitedWithCode(21), ::testing::Eq(line));
    EXPECT_EXIT(CountedString::FromCString("abc").ResizeBlock(0), ExitedWithCode(21),
                ::testing::Eq(line));
}

// Increment and decrement return the new value, exchange returns the old one. A holder count
// relies on this: the caller whose decrement returns 0 knows that it was the last.
TEST(AtomicTest, IncrementDecrementExchange) {
    int32_t value = 5;
    EXPECT_EQ(AtomicIncrement(&value), 6);
    EXPECT_EQ(AtomicDecrement(&value), 5);
    EXPECT_EQ(AtomicExchange(&value, -7), 5);
    EXPECT_EQ(value, -7);
    int32_t edge = INT32_MAX;
    EXPECT_EQ(AtomicIncrement(&edge), INT32_MIN);  // wraps; no undefined behaviour
}

TEST(AtomicTest, ConcurrentIncrementsAreNotLost) {
    constexpr int Threads = 4;
    constexpr int Iterations = 20000;
    int32_t counter = 0;
    std::vector<std::thread> threads;
    // Each round adds 2 and takes away 1, so a thread adds 20000 and the four together 80000. One
    // lost update in either direction changes the sum.
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < Iterations; ++i) {
                AtomicIncrement(&counter);
                AtomicIncrement(&counter);
                AtomicDecrement(&counter);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, Threads * Iterations);
}

// Readers copy and release values that share one block while writers take
// private copies of it and change them. Each thread starts with its own
// hold on the block and drops it at the end, so the last drop (on whichever
// thread) frees it. The byte total must come back to where it started.
TEST(CountedStringTest, SharingAcrossThreads) {
    constexpr int Readers = 4;
    constexpr int Writers = 4;
    constexpr int Iterations = 10000;
    const std::string text = "the shared block of forty-two characters!!";
    const int32_t startBytes = StringBytesAllocatedNow();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    {
        CountedString shared = CountedString::FromCString(text.c_str());
        for (int t = 0; t < Readers; ++t) {
            // The hold is taken in the capture, on the creating thread, so it exists before shared
            // goes out of scope. Text and mismatches are captured by reference and outlive the
            // threads, which are joined below.
            threads.emplace_back([&, own = CountedString(shared)]() mutable {
                for (int i = 0; i < Iterations; ++i) {
                    CountedString a(own);
                    CountedString b;
                    b = a;
                    if (b.Characters() != own.Characters() || TextOf(b) != text) ++mismatches;
                }
                own.Release();
            });
        }
        for (int t = 0; t < Writers; ++t) {
            threads.emplace_back([&, t, own = CountedString(shared)]() mutable {
                for (int i = 0; i < Iterations; ++i) {
                    CountedString copy(own);
                    std::string expected = text;
                    // Adding t makes the writers do different kinds of change in the same round:
                    // with i = 0, threads 0, 1 and 2 take one case each. All three must leave copy
                    // as sole holder of its block.
                    switch ((i + t) % 3) {
                        case 0:
                            copy.MakeUnique()[0] = 'T';
                            expected[0] = 'T';
                            break;
                        case 1:
                            copy.SetLength(10);
                            expected.resize(10);
                            break;
                        default:
                            copy.AssignBuffer("private", 7);
                            expected = "private";
                            break;
                    }
                    if (TextOf(copy) != expected || copy.Count() != 1) ++mismatches;
                }
                // Copy on write of the thread's own hold: may be the decrement
                // that frees the shared block.
                own.SetLength(5);
                if (TextOf(own) != text.substr(0, 5)) ++mismatches;
            });
        }
    }  // the creating value is gone; only the threads hold the block now
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Read only after the joins, when the writers' last private blocks have gone with their
    // closures.
    EXPECT_EQ(StringBytesAllocatedNow(), startBytes);
}

}  // namespace
}  // namespace brackenfold
