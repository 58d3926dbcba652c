// A host that may not start a thread (its user's process limit is reached)
// says which thread it could not start and exits with status 1, as a host
// that could not start; the module, when it was opened, is closed first, so
// that its configuration is saved.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

// A user of its own, so that no other test's processes count against it.
constexpr uid_t LimitedUser = 47101;

TEST(HostThreadLimitTest, ThreadThatCannotStartIsNamedAndTheHostExitsOne) {
    if (geteuid() != 0) GTEST_SKIP() << "running the host as a user of its own needs root";
    if (brackenfold_tests::Emulated) GTEST_SKIP() << "qemu-i386 starts a thread of its own";
    if (BRACKENFOLD_SANITIZED) GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
    struct Case {
        rlim_t processes;  // the limit: the host's process, then its threads
        const char* message;
        bool saved;  // the module was opened and closed: the file is there
    };
    const Case cases[] = {
        {1,
         "brackenfold-host: cannot start the thread that waits for signals: Resource "
         "temporarily unavailable\n",
         false},
        {2,
         "brackenfold-host: cannot start the thread of the worker loop: Resource temporarily "
         "unavailable\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processes);
        const std::string folder = MakeFolder();
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(chown(folder.c_str(), LimitedUser, LimitedUser), 0);
        // setpriv takes the user and prlimit the limit, then each becomes the next.
        std::vector<std::string> args = {"--reuid=" + std::to_string(LimitedUser),
                                         "--regid=" + std::to_string(LimitedUser),
                                         "--clear-groups",
                                         "prlimit",
                                         "--nproc=" + std::to_string(c.processes),
                                         "--"};
        for (const std::string& word : brackenfold_tests::ProgramWords(BRACKENFOLD_HOST_PATH)) {
            args.push_back(word);
        }
        args.insert(args.end(), {"--dir", folder + "/work"});
        const ProgramRun run = RunProgram("/usr/bin/setpriv", args, folder);
        EXPECT_EQ(run.ExitCode, 1) << run.Err;
        EXPECT_EQ(run.Err, c.message);
        struct stat status;
        EXPECT_EQ(stat((folder + "/work/Brackenfold.xml").c_str(), &status) == 0, c.saved);
        RemoveFolder(folder);
    }
}

}  // namespace
}  // namespace brackenfold_test
