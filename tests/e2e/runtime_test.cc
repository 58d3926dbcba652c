// The runtime that the shipped binaries carry for glibc 2.17 and later: an
// exception inside the module unwinds through the module's own code with
// its statically linked unwinder, which finds the unwind tables through the
// module's own object lookup; and a program started through the old entry
// point runs its initialisers and finalisers.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <string>

#include "module_fixture.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

using ::testing::ExitedWithCode;

class ModuleRuntimeDeathTest : public ModuleTest {
  protected:
    void SetUp() override {
        if (BRACKENFOLD_SANITIZED) {
            GTEST_SKIP() << "sanitizer allocators report instead of throwing std::bad_alloc";
        }
        GTEST_FLAG_SET(death_test_style, brackenfold_tests::ThreadsafeDeathTestStyle());
        ModuleTest::SetUp();
    }
};

// Leaves the process 16 MiB of address space beyond what it holds now
// (/proc/self/statm).
void LimitAddressSpace() {
    unsigned long pages = 0;
    FILE* file = fopen("/proc/self/statm", "r");
    if (file == nullptr || fscanf(file, "%lu", &pages) != 1) abort();
    fclose(file);
    struct rlimit limit;
    limit.rlim_cur =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
    limit.rlim_max = limit.rlim_cur;
    setrlimit(RLIMIT_AS, &limit);
}

// The module copies a payload before it parses it; with too little address
// space left, the copy of the longest payload that it takes (or the text
// parsed from it) throws std::bad_alloc inside the module's C++ runtime,
// which unwinds to the guard of the export and ends the process with 0xC0005.
// An unwinder that cannot find the module's unwind tables ends it with
// std::terminate (SIGABRT) instead.
TEST_F(ModuleRuntimeDeathTest, OutOfMemoryInsideTheModuleUnwindsToTheFatalPath) {
    if (brackenfold_tests::Emulated) {
        GTEST_SKIP() << "qemu-i386 keeps an address-space limit from the kernel";
    }
    CallLoad();
    auto writeTooMuch = [this] {
        const std::string payload = "<r>" + std::string(TIXML_MAX_DOCUMENT_BYTES - 3, 'x');
        LimitAddressSpace();
        SendWrite(payload);
    };
    EXPECT_EXIT(writeTooMuch(), ExitedWithCode(5), "\nInternal \\[c0005\\]: Not enough memory\n");
}

TEST(ProgramStartTest, InitialisersMainAndFinalisersRunInOrder) {
    const std::string command =
        "env PROBE=yes " + brackenfold_tests::ShellProgram(BRACKENFOLD_START_PROBE_PATH) + " hello";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(output,
              "initialiser: argc 2, argv[1] hello, PROBE=yes\n"
              "object constructed\n"
              "main: argc 2\n"
              "object destroyed\n"
              "finaliser\n");
}

// Only then is the order above that of the wrapped start.
TEST(ProgramStartTest, ProbeStartsThroughTheOldEntryPoint) {
    if (BRACKENFOLD_SANITIZED) GTEST_SKIP() << "sanitizer builds start programs as glibc 2.36 does";
    const std::string command =
        std::string("objdump -T '") + BRACKENFOLD_START_PROBE_PATH + "' | grep __libc_start_main";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    EXPECT_TRUE(output.find(BRACKENFOLD_I386 ? "(GLIBC_2.0)" : "(GLIBC_2.2.5)") !=
                std::string::npos)
        << output;
}

}  // namespace
}  // namespace brackenfold_test
