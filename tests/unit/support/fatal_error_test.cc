/*
 * Checks how the process ends on a fatal error, and the memory functions that end it when an
 * allocation fails. A raiser passes its code and message to the installed hook, which by default
 * prints one line; when the hook returns or is null, the process still exits, with the low byte of
 * the code as status. Tests that end the process run their statement in a child, so hooks, exit
 * handlers and limits set there do not reach the other tests. The hook test runs in the parent and
 * therefore has to put the default back.
 */
#include "support/fatal_error.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include "tests/emulator.h"

namespace brackenfold {
namespace {

using ::testing::ExitedWithCode;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers by macros and Clang by __has_feature. That check sits in a nested
// #if because a compiler without __has_feature could not parse the call, even behind a defined
// test.
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

class FatalErrorDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, brackenfold_tests::ThreadsafeDeathTestStyle()); }
};

// Exact text on standard error, nothing else.
::testing::Matcher<const std::string&> StderrIs(const char* text) {
    // Eq compares the whole output. A plain string given to EXPECT_EXIT would be taken as a
    // regular expression that may match just a part.
    return ::testing::Eq(std::string(text));
}

// An exit status keeps 8 bits, so c0029 ends with 0x29, which is 41, and c0014 with 0x14, which is
// 20.
TEST_F(FatalErrorDeathTest, RaisersPrintTheirLineAndExitWithTheirCode) {
    EXPECT_EXIT(RaiseTriggerFailed(), ExitedWithCode(41),
                StderrIs("\nInternal [c0029]: Trigger failed\n"));
    EXPECT_EXIT(RaiseNotEnoughMemory(), ExitedWithCode(5),
                StderrIs("\nInternal [c0005]: Not enough memory\n"));
    EXPECT_EXIT(RaiseStringIndexOverflow(), ExitedWithCode(20),
                StderrIs("\nInternal [c0014]: String index overflow\n"));
    EXPECT_EXIT(RaiseStringOverflow(), ExitedWithCode(21),
                StderrIs("\nInternal [c0015]: String overflow\n"));
}

TEST_F(FatalErrorDeathTest, CodeIsPrintedWithAtLeastFourHexDigits) {
    // Short codes are padded with zeros to four digits. Longer ones are printed in full, though
    // only their low byte, 0x23 for abc123, reaches the exit status.
    EXPECT_EXIT(FatalError(0x2a, "short"), ExitedWithCode(0x2a),
                StderrIs("\nInternal [002a]: short\n"));
    EXPECT_EXIT(FatalError(0xABC123, "long"), ExitedWithCode(0x23),
                StderrIs("\nInternal [abc123]: long\n"));
}

TEST_F(FatalErrorDeathTest, NullHookExitsSilently) {
    EXPECT_EXIT(
        {
            SetFatalHook(nullptr);
            RaiseTriggerFailed();
        },
        ExitedWithCode(41), StderrIs(""));
}

// Comes back to its caller, unlike a hook that ends the process itself.
void ReturningHook(int32_t code, const char* message) {
    fprintf(stderr, "hook %x %s\n", static_cast<unsigned>(code), message);
}

// The hook's line is the only output, so an installed hook replaces the default text and does not
// add to it.
TEST_F(FatalErrorDeathTest, ReturningHookIsFollowedByExit) {
    EXPECT_EXIT(
        {
            SetFatalHook(ReturningHook);
            RaiseStringOverflow();
        },
        ExitedWithCode(21), StderrIs("hook c0015 String overflow\n"));
}

// Exit handlers run, as exit always runs them.
TEST_F(FatalErrorDeathTest, ExitHandlersRun) {
    // The expected text also fixes the order: the message is written first, then the handler runs.
    EXPECT_EXIT(
        {
            atexit([] { fputs("at exit\n", stderr); });
            RaiseNotEnoughMemory();
        },
        ExitedWithCode(5), StderrIs("\nInternal [c0005]: Not enough memory\nat exit\n"));
}

TEST_F(FatalErrorDeathTest, AllocationFailureEndsTheProcess) {
    if (Sanitized) GTEST_SKIP() << "sanitizer allocators report instead of returning null";
    if (brackenfold_tests::Emulated) {
        GTEST_SKIP() << "qemu-i386 keeps an address-space limit from the kernel";
    }
    // Called inside the EXPECT_EXIT statements, so only the child is limited. With 256 MiB of
    // address space a request for 512 MiB must fail.
    auto limitAddressSpace = [] {
        struct rlimit limit = {256 << 20, 256 << 20};
        setrlimit(RLIMIT_AS, &limit);
    };
    EXPECT_EXIT(
        {
            limitAddressSpace();
            AllocateMemory(512 << 20);
        },
        ExitedWithCode(5), StderrIs("\nInternal [c0005]: Not enough memory\n"));
    EXPECT_EXIT(
        {
            limitAddressSpace();
            void* block = AllocateMemory(16);
            ReallocateMemory(block, 512 << 20);
        },
        ExitedWithCode(5), StderrIs("\nInternal [c0005]: Not enough memory\n"));
}

// Each call returns what the one before installed, null included. The last one restores the
// default hook for the tests that follow in this process.
TEST(FatalHookTest, SetReturnsPreviousAndGetReturnsInstalled) {
    EXPECT_EQ(GetFatalHook(), DefaultFatalHook);
    EXPECT_EQ(SetFatalHook(ReturningHook), DefaultFatalHook);
    EXPECT_EQ(GetFatalHook(), ReturningHook);
    EXPECT_EQ(SetFatalHook(nullptr), ReturningHook);
    EXPECT_EQ(GetFatalHook(), nullptr);
    EXPECT_EQ(SetFatalHook(DefaultFatalHook), nullptr);
    EXPECT_EQ(GetFatalHook(), DefaultFatalHook);
}

TEST(MemoryTest, AllocateAndFree) {
    // Size 0 gives null and not an empty block, and null may be passed to FreeMemory, so such a
    // result needs no special case.
    EXPECT_EQ(AllocateMemory(0), nullptr);
    FreeMemory(nullptr);

    auto* block = static_cast<unsigned char*>(AllocateMemory(40));
    ASSERT_NE(block, nullptr);
    memset(block, 0xab, 40);  // the sanitizers check that all 40 bytes are there
    FreeMemory(block);
}

TEST(MemoryTest, Reallocate) {
    // A null block makes this a plain allocation.
    auto* block = static_cast<char*>(ReallocateMemory(nullptr, 40));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 40; ++i) block[i] = static_cast<char>(i);

    block = static_cast<char*>(ReallocateMemory(block, 100000));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(block[i], static_cast<char>(i)) << i;
    // Writes the last byte, so that a block that did not really grow is caught by the sanitizers.
    block[99999] = 1;

    // Shrinking keeps the first 8 bytes. The result is stored again because the block may move.
    block = static_cast<char*>(ReallocateMemory(block, 8));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(block[i], static_cast<char>(i)) << i;

    // Size 0 frees; the leak checker of the address sanitizer would see a leak otherwise.
    EXPECT_EQ(ReallocateMemory(block, 0), nullptr);
    EXPECT_EQ(ReallocateMemory(nullptr, 0), nullptr);
}

}  // namespace
}  // namespace brackenfold
