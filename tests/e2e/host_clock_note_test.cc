// brackenfold-host --virtual-clock=START says on standard error how it read a
// start that needed settling, as a note; that a start given with "Z" was UTC
// it says only with --echo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace brackenfold_test {
namespace {

TEST(HostClockNoteTest, NotesHowTheStartWasReadAndTheUtcNoteOnlyWithEcho) {
    const std::string folder = MakeFolder();
    ASSERT_FALSE(folder.empty());
    WriteWhole(folder + "/empty.scenario", "");
    struct Case {
        std::string start;
        bool echo;
        std::string err;  // "" for nothing
    } cases[] = {
        {"2027-03-26 12:00:00", false, ""},
        {"2027-03-26T11:00:00Z", false, ""},
        {"2027-03-26T11:00:00Z", true,
         "brackenfold-host: note: --virtual-clock=2027-03-26T11:00:00Z: given in UTC\n"},
        {"2027-10-31 02:30:00", false,
         "brackenfold-host: note: --virtual-clock=2027-10-31 02:30:00: the hour repeats: taken as"
         " the first "},
        {"2027-03-26 12:00:00+02:00", false,
         "brackenfold-host: note: --virtual-clock=2027-03-26 12:00:00+02:00: given with the"
         " offset +02:00, the zone's is +01:00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + (c.echo ? " --echo" : ""));
        std::vector<std::string> args = {"--dir", folder + "/work", "--virtual-clock=" + c.start};
        if (c.echo) args.push_back("--echo");
        args.push_back("empty.scenario");
        const ProgramRun run =
            RunProgram(BRACKENFOLD_HOST_PATH, args, folder, {{"TZ", "Europe/Berlin"}});
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        if (c.err.empty()) {
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_EQ(run.Err.rfind(c.err, 0), 0u) << run.Err;
            EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << run.Err;
        }
    }
    RemoveFolder(folder);
}

}  // namespace
}  // namespace brackenfold_test
