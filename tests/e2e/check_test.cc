// brackenfold-check as an operator runs it: what it makes of a hand-edited
// file must be what the module makes of it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "json_value.h"
#include "module_fixture.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

// What one run of the tool left behind. RunCheck fills the fields after the process has ended; -1
// is a value that its translation of the exit status cannot produce. After a merged run Err is
// empty, and what went to standard error is found in Out.
struct CheckRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// Runs the check in the working directory with TZ set to zone and input as
// its standard input; with merged, standard error goes into Out as well, as
// with 2>&1.
CheckRun RunCheck(const std::vector<std::string>& args, const char* zone = "Europe/Berlin",
                  const std::string& input = "", bool merged = false) {
    // Written even when input is empty, so that the child reads an end of file at once instead of
    // sharing the standard input of the test program. The names of this file and of the two output
    // files are fixed, so two runs in one directory must follow each other; every result is read
    // back before RunCheck returns.
    WriteFile(".check-stdin", input);
    CheckRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        // ProgramWords gives a list, so the program may take more than one word to start. The
        // first word must be a path, because execv does not search PATH, and the arguments of the
        // test go behind the last one.
        std::vector<std::string> all = brackenfold_tests::ProgramWords(BRACKENFOLD_CHECK_PATH);
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of all, so all must not grow or change after this
        // loop. execv takes no count: the null pointer at the end is what tells it where the
        // arguments stop.
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        // Set in the child, after the fork, so the zone holds for this run alone and the test
        // process keeps its own TZ.
        setenv("TZ", zone, 1);
        const int in = open(".check-stdin", O_RDONLY);
        const int out = open(".check-out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // When merged, both streams share one open file and therefore one write position, so their
        // text lands in the order it was written. Opening .check-out a second time would give
        // standard error a position of its own, and the two would overwrite each other.
        const int err = merged ? out : open(".check-err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A child that cannot set up its streams must not go on as a second copy of the test
        // program. _exit leaves without running exit handlers or flushing buffers copied from the
        // parent, and 126 differs from the 0, 1 and 2 that the tests expect of the tool.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(126);
        }
        // execv comes back only when it fails, so the next line is reached just then, and 127
        // tells a program that did not start from one that ran and failed.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status of its own. It is reported as 128 plus the
    // signal, as shells do: an abort, signal 6 on Linux, becomes 134. A crash can thus not pass
    // for one of the expected statuses 0, 1 and 2.
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = ReadFile(".check-out");
    // A merged run does not open .check-err, which may still hold the text of an earlier run in
    // the same directory; reading it here would report stale diagnostics.
    run.Err = merged ? "" : ReadFile(".check-err");
    return run;
}

// Compares whole lines, so a line with something extra before or after the wanted text does not
// count, as it would in a plain search for the text. The line must be given without its newline,
// which getline removes; a last line without a newline is found too.
bool HasLine(const std::string& output, const std::string& line) {
    std::istringstream in(output);
    for (std::string each; std::getline(in, each);) {
        if (each == line) return true;
    }
    return false;
}

// Joins count copies of text. A count of zero or less gives an empty string.
std::string Repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

using CheckTest = ModuleTest;

// Puts one example of many kinds of slip into a single file, compares the whole report, and then
// lets the module load the same file. The check has to run first: the module writes the file anew,
// and the rows that the report is about are gone from it afterwards.
TEST_F(CheckTest, HandEditedFileReadsAsTheModuleReadsIt) {
    WriteFile("Brackenfold.xml",
              "<?xml ?>\n"
              "<Kelm Delta=\"0\">\n"
              "    <SoftTriggers ID=\"2097152\">\n"
              "        <Input Number=\"1\" Name=\"Door\" />\n"
              "        <Input Number=\"x\" Name=\"Gate\" />\n"
              "        <Input Number=\"2\" Name=\"Yard\" name=\"yard\" />\n"
              "        <Input Number=\"1\" Delete=\"1\" />\n"
              "    </SoftTriggers>\n"
              "    <SoftTriggers ID=\"7\">\n"
              "        <Input Number=\"3\" Name=\"Other\" />\n"
              "    </SoftTriggers>\n"
              "    <TimeTriggers ID=\"2097152\">\n"
              "        <Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" />\n"
              "        <Input Number=\"6\" Name=\"Late\" Start=\"79200\" End=\"90000\" "
              "Days=\"129\" />\n"
              "        <Input Number=\"7\" Name=\"Wrap\" Start=\"79200\" End=\"21599\" "
              "Days=\"0\" />\n"
              "    </TimeTriggers>\n"
              "</Kelm>\n");
    // No path is given, so the tool takes Brackenfold.xml from the working directory. The fixed
    // moment keeps the "At" part the same on every day the test runs. The status is 0 in spite of
    // the notes, because --strict is not set.
    const CheckRun run = RunCheck({"--now", "2024-03-29 12:00:00"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Err, "");
    // The full text is compared, which also fixes the order of the sections and of the notes in
    // them. Start 79200 is 22 times 3600, hence 22:00:00, and End 21599 is one second short of 6
    // times 3600, hence 05:59:59. Days 129 is 128 + 1: bit 0 is Sunday and bit 7 names no day. 29
    // March 2024 is a Friday, so "Late" waits for Sunday the 31st, by when the clock is on CEST.
    EXPECT_EQ(run.Out,
              "Brackenfold.xml: loads\n"
              "Soft triggers (1):\n"
              "  2 \"Yard\"\n"
              "Time triggers (2):\n"
              "  6 \"Late\": 22:00:00-23:59:59 (End 90000: to the end of the day); Sunday (Days "
              "129; bits above 6 ignored)\n"
              "  7 \"Wrap\": 22:00:00-05:59:59, wraps past midnight; no days: never due (Days 0)\n"
              "Skipped or ignored (4):\n"
              "  row 5, column 9: \"Input\" Number=\"x\": no integer \"Number\": the \"Input\" is "
              "skipped\n"
              "  row 6, column 39: attribute \"name\" of \"Input\" Number=\"2\" in "
              "\"SoftTriggers\": ignored\n"
              "  row 9, column 5: \"SoftTriggers\" ID=\"7\": section for another \"ID\": the "
              "section is skipped\n"
              "  row 13, column 9: \"Input\" Number=\"5\": no integer \"Days\": the \"Input\" is "
              "skipped\n"
              "Deletions and overrides (1):\n"
              "  row 7, column 9: soft trigger 1 is deleted by a later \"Input\"\n"
              "Warnings (3):\n"
              "  row 14, column 53: attribute \"End\"=\"90000\" of \"Input\" Number=\"6\" in "
              "\"TimeTriggers\": not a second of the day (0 to 86399): the window holds "
              "22:00:00-23:59:59\n"
              "  row 14, column 65: attribute \"Days\"=\"129\" of \"Input\" Number=\"6\" in "
              "\"TimeTriggers\": bit 7 ignored: only 1 (Sunday) to 64 (Saturday) name days\n"
              "  row 15, column 9: time trigger 7 \"Wrap\" can never fire: \"Days\" sets no "
              "weekday\n"
              "At 2024-03-29 12:00:00 CET (+0100):\n"
              "  6 \"Late\": not due; due from 2024-03-31 22:00:00 CEST (+0200)\n"
              "  7 \"Wrap\": not due; never changes within 8 days\n");

    // The module keeps exactly the triggers that the check lists.
    LoadAndOpen();
    // Soft trigger 1, the two unreadable inputs and the section of the other ID are gone, and so
    // is the second "name" attribute. End 90000 and Days 129 come back as they were typed: the
    // tool warns about such values, but the module does not correct them in the file.
    EXPECT_EQ(ConfigurationFile(),
              "<?xml ?>\n"
              "<Kelm Delta=\"0\">\n"
              "    <SoftTriggers ID=\"2097152\">\n"
              "        <Input Number=\"2\" Name=\"Yard\" />\n"
              "    </SoftTriggers>\n"
              "    <TimeTriggers ID=\"2097152\">\n"
              "        <Input Number=\"6\" Name=\"Late\" Start=\"79200\" End=\"90000\" "
              "Days=\"129\" />\n"
              "        <Input Number=\"7\" Name=\"Wrap\" Start=\"79200\" End=\"21599\" "
              "Days=\"0\" />\n"
              "    </TimeTriggers>\n"
              "</Kelm>\n");
}

// Asks about three triggers at moments around both changes of the clock in 2024. Days 62 is
// 2+4+8+16+32, Monday to Friday; 65 is 1+64, Sunday and Saturday; 1 is Sunday. "Small hours" runs
// from 8100 to 9900, which is 02:15:00 to 02:45:00 and so lies inside the hour that is skipped in
// spring and repeated in autumn.
TEST_F(CheckTest, DueNowAndNextChangeInBerlinAcrossDaylightSaving) {
    WriteFile("Brackenfold.xml",
              "<Kelm><TimeTriggers ID=\"2097152\">"
              "<Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />"
              "<Input Number=\"6\" Name=\"Weekend\" Start=\"0\" End=\"86399\" Days=\"65\" />"
              "<Input Number=\"8\" Name=\"Small hours\" Start=\"8100\" End=\"9900\" Days=\"1\" />"
              "</TimeTriggers></Kelm>");
    // One moment and the line that the report must hold for one of the three triggers at that
    // moment. The number at the start of the line says which trigger is meant.
    struct Case {
        const char* now;
        const char* line;
    };
    // The expected offset belongs to the moment of the change, not to now: asked on Saturday 30
    // March in CET, the weekend ends on Monday in CEST. The last case stands on the final second
    // of a morning; End is part of the window, so the state changes at 06:00:00, one second after
    // 05:59:59.
    const Case cases[] = {
        // Friday night: the wrapped window ends at midnight, Saturday is not in Days.
        {"2024-03-29 23:00:00", "  5 \"Night\": due; not due from 2024-03-30 00:00:00 CET (+0100)"},
        // 02:15-02:45 on Sunday 31 March is skipped by the clock: due a week later.
        {"2024-03-30 12:00:00",
         "  8 \"Small hours\": not due; due from 2024-04-07 02:15:00 CEST (+0200)"},
        {"2024-03-31 01:59:59",
         "  8 \"Small hours\": not due; due from 2024-04-07 02:15:00 CEST (+0200)"},
        {"2024-03-30 12:00:00",
         "  6 \"Weekend\": due; not due from 2024-04-01 00:00:00 CEST (+0200)"},
        // The weekend of the 25-hour Sunday.
        {"2024-10-26 12:00:00",
         "  6 \"Weekend\": due; not due from 2024-10-28 00:00:00 CET (+0100)"},
        // The repeated hour: due first in summer time, then once more in winter time.
        {"2024-10-27 01:00:00",
         "  8 \"Small hours\": not due; due from 2024-10-27 02:15:00 CEST (+0200)"},
        {"2024-10-27 03:00:00",
         "  8 \"Small hours\": not due; due from 2024-11-03 02:15:00 CET (+0100)"},
        {"2024-10-28 05:59:59", "  5 \"Night\": due; not due from 2024-10-28 06:00:00 CET (+0100)"},
    };
    // The file is written once, before the loop, since the check reads it and leaves it as it is.
    // The trace names the moment, which a failed comparison alone would not show.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        const CheckRun run = RunCheck({"--now", c.now, "Brackenfold.xml"});
        EXPECT_EQ(run.ExitCode, 0);
        // The report has a line for each of the three triggers, so the wanted line is searched for
        // and not compared with the whole output. On a failure the full report is printed.
        EXPECT_TRUE(HasLine(run.Out, c.line)) << run.Out;
    }
}

// A file that cannot be loaded gives status 1, with the reason on standard error and nothing on
// standard output. A call that is wrong in itself gives 2.
TEST_F(CheckTest, FilesThatDoNotLoadExitWithOne) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string line;
    };
    // The position is where the parser gave up, not where the slip is: the tag left open on row 3
    // is noticed at the "<" that starts row 4. In the deep file each "<a>" has a row of its own,
    // so the row equals the depth, and row 257 is the first one beyond the 256 levels allowed.
    const Case cases[] = {
        {"unclosed tag",
         "<Kelm>\n  <SoftTriggers ID=\"2097152\">\n    <Input Number=\"1\" "
         "Name=\"Door\"\n</Kelm>\n",
         "Brackenfold.xml: does not load: Error reading Attributes. at row 4 column 1"},
        {"nested too deep", Repeated("<a>\n", 300),
         "Brackenfold.xml: does not load: Error document refused: elements nested deeper than "
         "256 levels. at row 257 column 1"},
        {"empty", "", "Brackenfold.xml: does not load: Error document empty. at row 0 column 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", c.bytes);
        const CheckRun run = RunCheck({});
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_TRUE(HasLine(run.Err, c.line)) << run.Err;
    }
    // With the file gone, the default path leads nowhere, which is status 1 like a file that does
    // not load. The second call still has no file but gets 2, as 30 February is no date: a usage
    // error takes precedence over what became of the file.
    ASSERT_EQ(unlink("Brackenfold.xml"), 0);
    EXPECT_EQ(RunCheck({}).ExitCode, 1);
    EXPECT_EQ(RunCheck({"--now", "2024-02-30 00:00:00"}).ExitCode, 2);
}

// The example must be free of notes and must already have the exact form in which the module
// writes a file. Whoever edits the example has to keep the module's layout too, or the last
// comparison fails.
TEST_F(CheckTest, ShippedExampleIsAFileTheModuleWritesUnchanged) {
    const std::string example =
        ReadFile(std::string(BRACKENFOLD_SOURCE_DIR) + "/examples/Brackenfold.xml");
    // Stops the test here if nothing was read, so that the checks below do not judge an empty
    // file.
    ASSERT_FALSE(example.empty());
    WriteFile("Brackenfold.xml", example);
    // With --strict the status 0 says more than the count of skipped rows does: it also rules out
    // deletions, warnings and numbers read lossily.
    const CheckRun run = RunCheck({"--strict", "--now", "2024-03-29 12:00:00"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_TRUE(HasLine(run.Out, "Skipped or ignored (0):")) << run.Out;
    EXPECT_TRUE(HasLine(run.Out, "Time triggers (2):")) << run.Out;
    LoadAndOpen();
    // Compares byte by byte, so indentation, the order of the attributes and the line ends count
    // as well as the values.
    EXPECT_EQ(ConfigurationFile(), example);
}

// One time trigger, so that every run prints its "At" line.
const char* const OneTimeTrigger =
    "<Kelm><TimeTriggers ID=\"2097152\">"
    "<Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />"
    "</TimeTriggers></Kelm>";

// Returns the first line that starts with "At " or an empty string if there is none, which matches
// no expected line. A line shorter than three characters is simply unequal: compare takes what is
// there and does not throw, because position 0 is valid even in an empty line.
std::string AtLine(const std::string& out) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 3, "At ") == 0) return line;
    }
    return std::string();
}

// Results on standard output, diagnostics on standard error, and the exit
// status of each way a call can end.
TEST_F(CheckTest, StreamsAndExitStatus) {
    // good.xml loads without a note. In bad.xml the end tag has another name than the start tag:
    // "<Kelm>" fills columns 1 to 6 and "</Kelm" columns 7 to 12, so the "2" that does not belong
    // is at column 13, the place named in the last case.
    WriteFile("good.xml", OneTimeTrigger);
    WriteFile("bad.xml", "<Kelm></Kelm2>");
    // A directory under the name of a file exists but cannot be read as one, which must give a
    // different message from a path that leads nowhere.
    ASSERT_EQ(mkdir("folder.xml", 0755), 0);
    // One call with its input and what must come of it. A null line is a strict demand, not a
    // missing one: that stream has to be empty. A line that is given must occur somewhere in its
    // stream, which may hold more.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        const char* outLine;  // a line of standard output, or null for none at all
        const char* errLine;  // a line of standard error, or null for none at all
    };
    // With several files the highest status wins, here 1 over 0, and the good file is still
    // reported. The calls with status 2 print nothing to standard output although good.xml could
    // be read: the options are judged before a report is begun. The order of the options does not
    // matter, as --now without a value fails after the file name too.
    const Case cases[] = {
        {"clean", {"good.xml"}, "", 0, "good.xml: loads", nullptr},
        {"missing",
         {"missing.xml"},
         "",
         1,
         nullptr,
         "missing.xml: no such file; the module starts with no triggers and creates it"},
        {"cannot be read",
         {"folder.xml"},
         "",
         1,
         nullptr,
         "folder.xml: cannot be read: it is a directory, not a regular file"},
        {"several files, the worst wins",
         {"good.xml", "missing.xml"},
         "",
         1,
         "good.xml: loads",
         "missing.xml: no such file; the module starts with no triggers and creates it"},
        {"standard input", {"-"}, OneTimeTrigger, 0, "standard input: loads", nullptr},
        {"after --, an option is a file",
         {"--", "-q"},
         "",
         1,
         nullptr,
         "-q: no such file; the module starts with no triggers and creates it"},
        {"unknown option",
         {"--frobnicate", "good.xml"},
         "",
         2,
         nullptr,
         "brackenfold-check: unknown option '--frobnicate'"},
        {"--now without a value",
         {"good.xml", "--now"},
         "",
         2,
         nullptr,
         "brackenfold-check: --now needs a value"},
        {"version", {"--version"}, "", 0, "brackenfold-check 6.8.6.77374", nullptr},
        {"-q with --json",
         {"-q", "--json", "good.xml"},
         "",
         2,
         nullptr,
         "brackenfold-check: -q and --json exclude each other: -q prints one line per problem, "
         "--json the whole report"},
        {"-q with --week",
         {"--week=15", "--quiet", "good.xml"},
         "",
         2,
         nullptr,
         "brackenfold-check: -q and --week exclude each other: -q prints one line per problem, "
         "--week a picture"},
        {"a cell size the picture does not draw",
         {"--week=20", "good.xml"},
         "",
         2,
         nullptr,
         "brackenfold-check: --week takes 15 or 30 (the minutes of a cell), not '20'"},
        {"the fine week",
         {"--week=15", "--now", "2024-03-29 12:00:00", "good.xml"},
         "",
         0,
         "    Fri 2024-03-29 00-11 ########################........................",
         nullptr},
        {"--week=30 is --week",
         {"--week=30", "--now", "2024-03-29 12:00:00", "good.xml"},
         "",
         0,
         "    Fri 2024-03-29 ############................................####",
         nullptr},
        {"-q with --now",
         {"-q", "--now", "2024-03-29 12:00:00", "good.xml"},
         "",
         0,
         nullptr,
         nullptr},
        {"-q, a file that does not load",
         {"-q", "bad.xml"},
         "",
         1,
         nullptr,
         "bad.xml:1:13: error: does not load: Error reading end tag."},
    };
    // The zone is passed explicitly just to reach the input parameter behind it; it is the same as
    // the default.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CheckRun run = RunCheck(c.args, "Europe/Berlin", c.input);
        EXPECT_EQ(run.ExitCode, c.exitCode);
        // Null is tested before HasLine is called, because building the std::string for its
        // parameter from a null pointer is undefined.
        if (c.outLine == nullptr) {
            EXPECT_EQ(run.Out, "");
        } else {
            EXPECT_TRUE(HasLine(run.Out, c.outLine)) << run.Out;
        }
        if (c.errLine == nullptr) {
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_TRUE(HasLine(run.Err, c.errLine)) << run.Err;
        }
    }
    // The pointer to the help follows the message about the option. It is looked for as a piece of
    // text, so the line may hold more around it.
    EXPECT_NE(RunCheck({"--frobnicate"}).Err.find("Try 'brackenfold-check --help'."),
              std::string::npos);
}

// Every kind of note fails --strict, and -q prints exactly the notes.
TEST_F(CheckTest, StrictAndQuietOnEachKindOfNote) {
    // The head takes rows 1 and 2, so the first line of a case is row 3; the positions in the
    // table count on that.
    const std::string head = "<Kelm>\n<SoftTriggers ID=\"2097152\">\n";
    const std::string foot = "</SoftTriggers>\n</Kelm>\n";
    // counted is null for the clean case alone, in which quiet is empty too. The loop tells clean
    // from not clean by quiet, so a new case needs both or neither.
    struct Case {
        const char* what;
        std::string inputs;   // the lines inside the soft section
        std::string quiet;    // the whole -q output
        const char* counted;  // the --strict summary's count
    };
    // One case for each kind of note, so that a kind left out of the count of --strict shows up.
    // Columns can be counted in the text: before "Colour" come "<Input" with 6 characters,
    // Number="1" with 10, Name="Door" with 11 and three blanks, together 30, so it stands at 31.
    // The warning case closes the section and opens another, which the foot then closes; that puts
    // the second section on row 5.
    const Case cases[] = {
        {"clean", "<Input Number=\"1\" Name=\"Door\" />\n", "", nullptr},
        {"skipped", "<Input Number=\"x\" Name=\"Door\" />\n",
         "Brackenfold.xml:3:1: skipped: \"Input\" Number=\"x\": no integer \"Number\": the "
         "\"Input\" is skipped\n",
         "1 skipped"},
        {"ignored", "<Input Number=\"1\" Name=\"Door\" Colour=\"red\" />\n",
         "Brackenfold.xml:3:31: ignored: attribute \"Colour\" of \"Input\" Number=\"1\" in "
         "\"SoftTriggers\": ignored\n",
         "1 ignored"},
        {"lossy", "<Input Number=\"1st\" Name=\"Door\" />\n",
         "Brackenfold.xml:3:8: lossy: attribute \"Number\"=\"1st\" of \"Input\" Number=\"1st\" in "
         "\"SoftTriggers\": read as 1: text after the digits ignored\n",
         "1 read lossily"},
        // At the later "Input", the one that takes effect.
        {"dropped", "<Input Number=\"1\" Name=\"Door\" />\n<Input Number=\"1\" Delete=\"1\" />\n",
         "Brackenfold.xml:4:1: dropped: soft trigger 1 is deleted by a later \"Input\"\n",
         "1 dropped"},
        {"warning",
         "<Input Number=\"1\" Name=\"D\" />\n</SoftTriggers>\n<SoftTriggers ID=\"2097152\">\n"
         "<Input Number=\"2\" Name=\"E\" />\n",
         "Brackenfold.xml:5:1: warning: \"SoftTriggers\" ID=\"2097152\": another section for the "
         "module: read as part of the one at row 2, after its inputs, and written back into it\n",
         "1 warning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", head + c.inputs + foot);
        const bool clean = c.quiet.empty();
        // The same file passes without --strict, notes or not: problems alone do not change the
        // status.
        EXPECT_EQ(RunCheck({}).ExitCode, 0);
        const CheckRun strict = RunCheck({"--strict"});
        EXPECT_EQ(strict.ExitCode, clean ? 0 : 1);
        // The choice keeps counted out of the expression in the clean case, where it is null and
        // must not be added to a string.
        EXPECT_EQ(strict.Err,
                  clean ? "" : std::string("Brackenfold.xml: fails --strict: ") + c.counted + "\n");
        const CheckRun quiet = RunCheck({"-q"});
        // -q changes what is printed but not the verdict; with problems in the output the status
        // is still 0 until --strict is added, as the run below shows.
        EXPECT_EQ(quiet.ExitCode, 0);
        EXPECT_EQ(quiet.Out, c.quiet);
        // -q is one line per problem: no summary beside it.
        const CheckRun both = RunCheck({"-q", "--strict"});
        EXPECT_EQ(both.ExitCode, clean ? 0 : 1);
        EXPECT_EQ(both.Out, c.quiet);
        EXPECT_EQ(both.Err, "");
    }
}

// The check's reading of an integer is the module's: the value in its note
// is the value that the module writes back into the file.
TEST_F(CheckTest, LossyIntegersAreFlaggedWithTheValueTheModuleReads) {
    // Names one attribute, the text put into it and the reason that the note must give. The number
    // that was read is not in the table: the test takes it from the file that the module saved, so
    // the tool is held against the module and not against a value worked out by hand.
    struct Case {
        const char* attribute;
        const char* text;
        const char* reason;  // null: read exactly
    };
    // The last three are odd to look at but lose nothing: blanks around the number, a plus sign
    // and leading zeros must bring no note. The fifth has two faults at once, and the note has to
    // name both.
    const Case cases[] = {
        {"Start", "8:00", "text after the digits ignored"},
        {"End", "0x3e", "text after the digits ignored"},
        {"Days", "62 days", "text after the digits ignored"},
        {"End", "99999999999", "outside the 32-bit range"},
        {"End", "-99999999999x", "outside the 32-bit range, and text after the digits ignored"},
        {"Start", " 28800 ", nullptr},
        {"Start", "+28800", nullptr},
        {"Days", "0062", nullptr},
    };
    std::string file = "<Kelm><TimeTriggers ID=\"2097152\">";
    // The inputs are numbered from 10 in the order of the table, 10 to 17 for the eight cases. The
    // second loop starts at 10 again and goes through the same order; that is how it finds the
    // input of a case.
    int number = 10;
    for (const Case& c : cases) {
        std::string input = "<Input Number=\"" + std::to_string(number++) +
                            "\" Name=\"T\" Start=\"1\" End=\"2\" Days=\"127\" />";
        // The blank in front makes the search match the start of an attribute. What lies between
        // its quotes is then replaced: for "Start" the text 1 becomes 8:00, and the other
        // attributes keep good values, so that a note can only come from the text under test.
        const std::string plain = std::string(" ") + c.attribute + "=\"";
        const size_t at = input.find(plain);
        const size_t close = input.find('"', at + plain.size());
        input.replace(at + plain.size(), close - at - plain.size(), c.text);
        file += input;
    }
    WriteFile("Brackenfold.xml", file + "</TimeTriggers></Kelm>");
    // The check reads the file before the module loads it, because the module replaces the odd
    // texts by the numbers it understood. With -q the output holds nothing but notes, so a match
    // below is a note.
    const CheckRun run = RunCheck({"-q"});
    EXPECT_EQ(run.ExitCode, 0);
    LoadAndOpen();
    const std::string saved = ConfigurationFile();
    number = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + "=\"" + c.text + "\"");
        const std::string key = "Number=\"" + std::to_string(number++) + "\"";
        // The module's value, from the file that it saved.
        const size_t input = saved.find("<Input " + key);
        ASSERT_NE(input, std::string::npos) << saved;
        // The search starts at the input of this case and takes the first attribute of that name
        // after it, so it stays within the right input as long as the module writes all three
        // attributes. The text up to the next quote is the module's number.
        const std::string field = std::string(c.attribute) + "=\"";
        const size_t value = saved.find(field, input) + field.size();
        const std::string read = saved.substr(value, saved.find('"', value) - value);
        // Rebuilds the start of the note, up to where the value that was read would follow. The
        // original text and the number of the input are both in it, so the notes of two cases
        // cannot be confused.
        const std::string prefix = std::string("\"") + c.attribute + "\"=\"" + c.text +
                                   "\" of \"Input\" " + key + " in \"TimeTriggers\": ";
        const size_t note = run.Out.find(prefix);
        // Read exactly: there must be no such note, and so there is nothing further to compare.
        if (c.reason == nullptr) {
            EXPECT_EQ(note, std::string::npos) << run.Out;
            continue;
        }
        ASSERT_NE(note, std::string::npos) << run.Out;
        const std::string rest = run.Out.substr(note + prefix.size());
        // Compares the rest of that line to its end. For Start="8:00" the module saves 8, and the
        // note must go on with "read as 8: text after the digits ignored".
        EXPECT_EQ(rest.substr(0, rest.find('\n')), "read as " + read + ": " + c.reason);
    }
}

// --now takes a local time or one with an offset, and the "At" line must show which moment was
// meant. Where the text leaves room for doubt, the line says in brackets how it was taken.
TEST_F(CheckTest, NowTakesLocalTimesAndOffsetsAndSaysWhichMomentItTook) {
    WriteFile("Brackenfold.xml", OneTimeTrigger);
    struct Case {
        const char* now;
        const char* at;  // the "At" line; null for a usage error
    };
    // At +05:00 noon is 07:00 UTC, which Berlin in CET shows as 08:00. The fraction .250 is
    // accepted and dropped. On 31 March 02:30 does not exist; counted with the offset before the
    // change it is 01:30 UTC, which the clock shows as 03:30 CEST. Among the refused texts are a
    // date alone, a time without seconds, a blank before the offset, an offset of one digit and a
    // point without digits.
    const Case cases[] = {
        {"2024-03-29 12:00:00", "At 2024-03-29 12:00:00 CET (+0100):"},
        {"2024-03-29T12:00:00", "At 2024-03-29 12:00:00 CET (+0100):"},
        {"2024-03-29T12:00:00.250", "At 2024-03-29 12:00:00 CET (+0100):"},
        {"2024-03-29T12:00:00+01:00", "At 2024-03-29 12:00:00 CET (+0100):"},
        {"2024-03-29T12:00:00+0100", "At 2024-03-29 12:00:00 CET (+0100):"},
        {"2024-03-29T11:00:00Z", "At 2024-03-29 12:00:00 CET (+0100) (given in UTC):"},
        {"2024-03-29T12:00:00+05:00",
         "At 2024-03-29 08:00:00 CET (+0100) (given with the offset +05:00, the zone's is "
         "+01:00):"},
        // The repeated hour of 27 October: the first by default, the offset picks.
        {"2024-10-27 02:30:00",
         "At 2024-10-27 02:30:00 CEST (+0200) (the hour repeats: taken as the first 02:30:00; "
         "give the offset +01:00 for the second):"},
        {"2024-10-27T02:30:00+02:00", "At 2024-10-27 02:30:00 CEST (+0200):"},
        {"2024-10-27T02:30:00+01:00", "At 2024-10-27 02:30:00 CET (+0100):"},
        // The skipped hour of 31 March.
        {"2024-03-31 02:30:00",
         "At 2024-03-31 03:30:00 CEST (+0200) (the clock skips 02:30:00 that day; taken as "
         "2024-03-31 03:30:00 CEST (+0200)):"},
        {"2024-02-30 00:00:00", nullptr},
        {"2024-03-29", nullptr},
        {"2024-03-29T12:00", nullptr},
        {"2024-03-29 12:00:00 +01:00", nullptr},
        {"2024-03-29T12:00:00+1", nullptr},
        {"2024-03-29T12:00:00.", nullptr},
        {"24-03-29 12:00:00", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        const CheckRun run = RunCheck({"--now", c.now});
        if (c.at == nullptr) {
            EXPECT_EQ(run.ExitCode, 2);
            EXPECT_EQ(run.Out, "");
            // The message has to repeat the text that was refused, so that the user sees which
            // value is meant.
            EXPECT_NE(run.Err.find(c.now), std::string::npos) << run.Err;
        } else {
            EXPECT_EQ(run.ExitCode, 0) << run.Err;
            EXPECT_EQ(AtLine(run.Out), c.at);
        }
    }
}

// A parse error is shown with its line and a caret under its column. The
// check counts display columns (a tab to the next multiple of 8, a column a
// character); where the parser's count differs (a tab to the next multiple
// of 4, bytes until a declaration has said UTF-8) it names both.
TEST_F(CheckTest, ParseErrorShowsItsLineWithACaret) {
    // This advice ends the message in every case below. It stands apart from the table so that a
    // change of its wording is made in one place.
    const char* const keptAside =
        "As Brackenfold.xml, the module keeps such a file aside as "
        "Brackenfold.xml.unloadable-YYYYMMDD-HHMMSS and starts with no triggers.\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::string err;
    };
    // The row under the text repeats its tabs instead of counting blanks, so the caret stays under
    // its character whatever the width of a tab on the screen. With tabs of 8 the two take columns
    // 1 to 16, the 28 blanks end at 44, and the caret is at 45. In the last case the carriage
    // return is not part of the line as shown, and column 19 is where the attribute with the open
    // quote starts.
    const Case cases[] = {
        // The two tabs are display columns 1-16 (the parser's 1-8); 45 is
        // the blank after the "/".
        {"tabs",
         "<Kelm>\n\t<SoftTriggers ID=\"2097152\">\n\t\t<Input Number=\"1\" Name=\"D\" / >\n"
         "</Kelm>\n",
         "Brackenfold.xml: does not load: Error: empty tag. at row 3 column 45 (the parser's "
         "column 37, as the module logs it)\n"
         "     3 | \t\t<Input Number=\"1\" Name=\"D\" / >\n"
         "       | \t\t" +
             std::string(28, ' ') + "^\n"},
        // Without a declaration the parser counts the two bytes of the u
        // with diaeresis as two columns; the screen shows one.
        {"bytes before a declaration", "<Kelm>\n<Input Name=\"T\xC3\xBCr\" / >\n</Kelm>\n",
         "Brackenfold.xml: does not load: Error: empty tag. at row 2 column 20 (the parser's "
         "column 21, as the module logs it)\n"
         "     2 | <Input Name=\"T\xC3\xBCr\" / >\n"
         "       | " +
             std::string(19, ' ') + "^\n"},
        {"characters after a declaration",
         "<?xml ?>\n<Kelm>\n<Input Name=\"T\xC3\xBCr\" / >\n</Kelm>\n",
         "Brackenfold.xml: does not load: Error: empty tag. at row 3 column 20\n"
         "     3 | <Input Name=\"T\xC3\xBCr\" / >\n"
         "       | " +
             std::string(19, ' ') + "^\n"},
        {"CR LF line ends",
         "<Kelm>\r\n<SoftTriggers ID=\"2097152\">\r\n<Input Number=\"1\" Name=\"D\r\n"
         "</Kelm>\r\n",
         "Brackenfold.xml: does not load: Error parsing Element. at row 3 column 19\n"
         "     3 | <Input Number=\"1\" Name=\"D\n"
         "       | " +
             std::string(18, ' ') + "^\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", c.bytes);
        const CheckRun run = RunCheck({});
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_EQ(run.Out, "");
        // Compares the whole of standard error, so a second caret or an extra message would fail
        // as well.
        EXPECT_EQ(run.Err, c.err + keptAside);
    }
}

TEST_F(CheckTest, NamesAreEscapedSoThatEachStaysOnItsLine) {
    // The names carry a line feed, a tab, quotes and a backslash, the first two as character
    // references so that they survive the parser's reading of an attribute. Printed raw, the line
    // feed would split an entry of the report in two.
    WriteFile("Brackenfold.xml",
              "<Kelm><SoftTriggers ID=\"2097152\">"
              "<Input Number=\"1\" Name=\"Back&#10;door\" />"
              "<Input Number=\"2\" Name='say \"hi\"&#9;\\now' />"
              "</SoftTriggers></Kelm>");
    const CheckRun run = RunCheck({});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(HasLine(run.Out, "  1 \"Back\\ndoor\"")) << run.Out;
    EXPECT_TRUE(HasLine(run.Out, "  2 \"say \\\"hi\\\"\\t\\\\now\"")) << run.Out;
    JsonValue json;
    // JSON has escapes of its own, so after parsing the names must be the original characters
    // again and not the escaped form of the text report.
    ASSERT_TRUE(ParseJson(RunCheck({"--json"}).Out, &json));
    // A reference into json, which must therefore stay unchanged while soft is in use. at(0)
    // throws if the list is empty, so a report without files fails the test instead of reading
    // past the end.
    const JsonValue& soft = json["files"].Array.at(0)["softTriggers"];
    ASSERT_EQ(soft.Array.size(), 2u);
    EXPECT_EQ(soft.Array[0]["name"].String, "Back\ndoor");
    EXPECT_EQ(soft.Array[1]["name"].String, "say \"hi\"\t\\now");
}

// --json: one document for the whole call, every file in it, whatever became
// of it, with the same facts as the text report.
TEST_F(CheckTest, JsonIsOneDocumentForTheWholeCall) {
    // The first file has a good soft trigger, an input that is skipped and a time trigger, the
    // second breaks off inside a quoted value, and the third does not exist. One call thus meets
    // three different outcomes.
    WriteFile("good.xml",
              "<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"1\" Name=\"Door\" />"
              "<Input Number=\"x\" Name=\"Gate\" /></SoftTriggers>"
              "<TimeTriggers ID=\"2097152\"><Input Number=\"5\" Name=\"Night\" Start=\"79200\" "
              "End=\"21599\" Days=\"62\" /></TimeTriggers></Kelm>");
    WriteFile("bad.xml", "<Kelm>\n<Input Name=\"x\n");
    const CheckRun run = RunCheck({"--json", "--week=15", "--now", "2024-03-29T23:00:00+01:00",
                                   "good.xml", "bad.xml", "gone.xml"});
    // The status of the call is the worst of the files. The message about bad.xml still goes to
    // standard error, which leaves standard output as one document that can be parsed.
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("bad.xml: does not load"), std::string::npos) << run.Err;
    JsonValue json;
    ASSERT_TRUE(ParseJson(run.Out, &json)) << run.Out;
    EXPECT_EQ(json["version"].String, "6.8.6.77374");
    EXPECT_EQ(json["now"]["time"].String, "2024-03-29T23:00:00+01:00");
    // The moment as seconds since 1970 in UTC. 23:00 at +01:00 is 22:00 UTC: 1711670400 for the
    // start of 29 March plus 79200 for the 22 hours gives 1711749600.
    EXPECT_EQ(json["now"]["unix"].Number, 1711749600);
    EXPECT_EQ(json["exitStatus"].Number, 1);
    EXPECT_EQ(json["weekCellMinutes"].Number, 15);
    const std::vector<JsonValue>& files = json["files"].Array;
    ASSERT_EQ(files.size(), 3u);

    const JsonValue& good = files[0];
    EXPECT_EQ(good["path"].String, "good.xml");
    EXPECT_EQ(good["status"].String, "loads");
    // This status is the file's own and stays 0, while the one at the top of the document is 1
    // because of the other two files.
    EXPECT_EQ(good["exitStatus"].Number, 0);
    EXPECT_EQ(good["error"].Kind, JsonValue::Type::Null);
    ASSERT_EQ(good["softTriggers"].Array.size(), 1u);
    EXPECT_EQ(good["softTriggers"].Array[0]["number"].Number, 1);
    ASSERT_EQ(good["notes"].Array.size(), 1u);
    EXPECT_EQ(good["notes"].Array[0]["kind"].String, "skipped");
    // The file is written without a line break, so whatever is in it stands on row 1.
    EXPECT_EQ(good["notes"].Array[0]["row"].Number, 1);
    ASSERT_EQ(good["timeTriggers"].Array.size(), 1u);
    const JsonValue& night = good["timeTriggers"].Array[0];
    EXPECT_EQ(night["start"].Number, 79200);
    EXPECT_EQ(night["days"].Number, 62);
    // Friday 23:00 lies in the evening part of the window. It ends at midnight and not at 06:00,
    // since Saturday is not among the days of 62.
    EXPECT_TRUE(night["due"].Bool);
    EXPECT_EQ(night["nextChange"].String, "2024-03-30T00:00:00+01:00");
    ASSERT_EQ(night["week"].Array.size(), 7u);
    EXPECT_EQ(night["week"].Array[0]["day"].String, "Fri 2024-03-29");
    // A day has 96 cells of 15 minutes: 24 for 00:00 to 05:59, 64 that are not due, and 8 from
    // 22:00 on. JSON gives the day as one string, not in the two rows of the text picture.
    EXPECT_EQ(night["week"].Array[0]["cells"].String,
              std::string(24, '#') + std::string(64, '.') + std::string(8, '#'));
    // The week starts with the day of now, Friday the 29th, so index 2 is Sunday the 31st, the day
    // of the change. The time given is the first one after the jump, already with the new offset.
    const JsonValue& sunday = night["week"].Array[2];
    ASSERT_EQ(sunday["clockChanges"].Array.size(), 1u);
    EXPECT_EQ(sunday["clockChanges"].Array[0]["time"].String, "2024-03-31T03:00:00+02:00");

    EXPECT_EQ(files[1]["status"].String, "does not load");
    EXPECT_EQ(files[1]["exitStatus"].Number, 1);
    // The quote opened on row 2 is not closed before the file ends. The error names that row and
    // brings its text without the line break.
    EXPECT_EQ(files[1]["error"]["row"].Number, 2);
    EXPECT_EQ(files[1]["error"]["line"].String, "<Input Name=\"x");
    EXPECT_EQ(files[2]["status"].String, "missing");
}

// A day of the fine picture: its two rows of 48 quarter hours.
std::string FineDay(const std::string& label, const std::string& cells) {
    // Four blanks, a label of 14 characters and one more blank make 19, so the 19 blanks of the
    // second row put "12-23" right under "00-11". cells must hold the 96 cells of a day; the first
    // 48 are the morning row.
    return "    " + label + " 00-11 " + cells.substr(0, 48) + "\n" + std::string(19, ' ') +
           "12-23 " + cells.substr(48) + "\n";
}

// The picture of the week, drawn with the module's rule code: Berlin from
// Saturday 30 March 2024, across the night that skips 02:00-02:59, a cell
// every 15 minutes.
TEST_F(CheckTest, WeekAcrossTheSpringChangeInBerlin) {
    // The three triggers show three ways a cell can look. "Odd" runs from 29250, which is
    // 08:07:30, to 29699, which is 08:14:59, and so fills the second half of one cell. "Small
    // hours" on Sunday falls into the hour that the clock skips.
    WriteFile("Brackenfold.xml",
              "<Kelm><TimeTriggers ID=\"2097152\">"
              "<Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />"
              "<Input Number=\"8\" Name=\"Small hours\" Start=\"8100\" End=\"9900\" Days=\"1\" />"
              "<Input Number=\"9\" Name=\"Odd\" Start=\"29250\" End=\"29699\" Days=\"127\" />"
              "</TimeTriggers></Kelm>");
    const CheckRun run = RunCheck({"--week=15", "--now", "2024-03-30 12:00:00"});
    EXPECT_EQ(run.ExitCode, 0);
    // The figures mark the hours, four cells apart. The ruler is printed once for each trigger,
    // above its seven days.
    const std::string rulers =
        "                   00-11 0   1   2   3   4   5   6   7   8   9   10  11\n"
        "                   12-23 12  13  14  15  16  17  18  19  20  21  22  23\n";
    const std::string change =
        "        02:00-02:59 does not occur: the clock goes forward, CET to CEST\n";
    const std::string none(96, '.');
    // 8 cells for the two hours before the jump, 4 for the hour that is not on the clock, and 84
    // for the rest. A day of 23 hours keeps its 96 cells, so a time of day has the same column on
    // every row.
    const std::string spring = std::string(8, '.') + "~~~~" + std::string(84, '.');
    const std::string night = std::string(24, '#') + std::string(64, '.') + std::string(8, '#');
    // 08:00 is cell 32, counted from 0. The cell gets "+" because the window covers part of it.
    const std::string odd = std::string(32, '.') + "+" + std::string(63, '.');
    // The same day with the skipped hour drawn in: 8 + 4 + 20 cells again put the "+" at cell 32.
    const std::string oddSpring =
        std::string(8, '.') + "~~~~" + std::string(20, '.') + "+" + std::string(63, '.');
    // The rest of the week, Monday to Friday. Saturday and Sunday are written out for each
    // trigger, because Sunday has the skipped hour and the line about it.
    const char* const days[] = {"Mon 2024-04-01", "Tue 2024-04-02", "Wed 2024-04-03",
                                "Thu 2024-04-04", "Fri 2024-04-05"};
    std::string expected =
        "Brackenfold.xml: loads\n"
        "Soft triggers (0):\n"
        "Time triggers (3):\n"
        "  5 \"Night\": 22:00:00-05:59:59, wraps past midnight; Monday Tuesday Wednesday "
        "Thursday Friday (Days 62)\n"
        "    due on Monday Tuesday Wednesday Thursday Friday 00:00:00-05:59:59 and "
        "22:00:00-23:59:59\n"
        "    a morning is due by its own weekday: not on Saturday morning, after Friday evening\n"
        "  8 \"Small hours\": 02:15:00-02:45:00; Sunday (Days 1)\n"
        "  9 \"Odd\": 08:07:30-08:14:59; every day (Days 127)\n"
        "Skipped or ignored (0):\n"
        "At 2024-03-30 12:00:00 CET (+0100):\n"
        "  5 \"Night\": not due; due from 2024-04-01 00:00:00 CEST (+0200)\n"
        "  8 \"Small hours\": not due; due from 2024-04-07 02:15:00 CEST (+0200)\n"
        "  9 \"Odd\": not due; due from 2024-03-31 08:07:30 CEST (+0200)\n"
        "Week from Sat 2024-03-30, local time, a cell every 15 minutes:\n"
        "  # due at every second of the cell, + at some, . at none, ~ not on the clock\n";
    // The line about the change comes right after Sunday's two rows, before Monday's. "Night" has
    // neither Saturday nor Sunday among its days, so both are blank but for the skipped hour.
    expected += "  5 \"Night\":\n" + rulers + FineDay("Sat 2024-03-30", none) +
                FineDay("Sun 2024-03-31", spring) + change;
    for (const char* day : days) expected += FineDay(day, night);
    // Sunday's window lies in the skipped hour: not due at all that day.
    expected += "  8 \"Small hours\":\n" + rulers + FineDay("Sat 2024-03-30", none) +
                FineDay("Sun 2024-03-31", spring) + change;
    for (const char* day : days) expected += FineDay(day, none);
    // Due for half of the cell from 08:00.
    expected += "  9 \"Odd\":\n" + rulers + FineDay("Sat 2024-03-30", odd) +
                FineDay("Sun 2024-03-31", oddSpring) + change;
    for (const char* day : days) expected += FineDay(day, odd);
    // The whole report is compared. A new line anywhere in the text form has to be added to the
    // expected text here.
    EXPECT_EQ(run.Out, expected);
}

// Autumn: the repeated hour's cells count the seconds of both passes.
TEST_F(CheckTest, WeekAcrossTheAutumnChangeInBerlin) {
    // Both triggers start at 8100, 02:15:00, on Sundays. The first ends with 9900, 02:45:00, the
    // second with 8999, 02:29:59. The second thus fills exactly one cell, and the first runs one
    // second into a third cell.
    WriteFile("Brackenfold.xml",
              "<Kelm><TimeTriggers ID=\"2097152\">"
              "<Input Number=\"8\" Name=\"Small hours\" Start=\"8100\" End=\"9900\" Days=\"1\" />"
              "<Input Number=\"9\" Name=\"Quarter past two\" Start=\"8100\" End=\"8999\" "
              "Days=\"1\" />"
              "</TimeTriggers></Kelm>");
    // The offset +01:00 picks the second 02:30 of that night. Without it the first one would be
    // taken, and the two lines checked at the end would be different.
    const CheckRun run = RunCheck({"--week=15", "--now", "2024-10-27T02:30:00+01:00"});
    EXPECT_EQ(run.ExitCode, 0);
    const std::string quiet = std::string(19, ' ') + "12-23 " + std::string(48, '.') + "\n";
    const std::string change =
        "        02:00-02:59 occurs twice: the clock goes back, CEST to CET\n";
    // Nine cells lead up to 02:15. The first window fills the cells of 02:15 and 02:30 in both
    // passes, and of the cell of 02:45 it has one second in each pass, which is a "+". The second
    // window fills its one cell and no more. The Monday block has no line about a change.
    const std::string days[] = {
        "    Sun 2024-10-27 00-11 " + std::string(9, '.') + "##+" + std::string(36, '.') + "\n" +
            quiet + change,
        "    Sun 2024-10-27 00-11 " + std::string(9, '.') + "#" + std::string(38, '.') + "\n" +
            quiet + change,
        "    Mon 2024-10-28 00-11 " + std::string(48, '.') + "\n" + quiet,
    };
    for (const std::string& day : days) {
        SCOPED_TRACE(day);
        EXPECT_NE(run.Out.find(day), std::string::npos) << run.Out;
    }
    EXPECT_TRUE(HasLine(run.Out, "At 2024-10-27 02:30:00 CET (+0100):")) << run.Out;
    // End belongs to the window: 02:45:00 is still due, and 02:45:01 is the first second that is
    // not. It is the second pass, so the state changes in CET.
    EXPECT_TRUE(
        HasLine(run.Out, "  8 \"Small hours\": due; not due from 2024-10-27 02:45:01 CET (+0100)"))
        << run.Out;
}

// The picture fits a terminal of 80 columns in both grids, with each change
// of the clock on a line of its own, also where the clock moves by half an
// hour and the zones' names are long.
TEST_F(CheckTest, WeekFitsEightyColumns) {
    // One trigger that is due at every second, so the cells can only be "#" or, where the clock
    // skips, "~". What is under test is the layout.
    WriteFile("Brackenfold.xml",
              "<Kelm><TimeTriggers ID=\"2097152\">"
              "<Input Number=\"6\" Name=\"All day\" Start=\"0\" End=\"86399\" Days=\"127\" />"
              "</TimeTriggers></Kelm>");
    struct Case {
        const char* zone;
        const char* now;
        const char* change;  // the line of the change, as drawn
        const char* sunday;  // Sunday's row in the 30-minute grid
    };
    const std::string full(48, '#');
    // A cell of this grid is 30 minutes, so the hour from 02:00 is cells 4 and 5. Lord Howe Island
    // skips half an hour and loses cell 4 alone. In autumn the row is full, because the trigger is
    // due in both passes of the hour.
    const Case cases[] = {
        {"Europe/Berlin", "2024-03-29 12:00:00",
         "        02:00-02:59 does not occur: the clock goes forward, CET to CEST",
         "    Sun 2024-03-31 ####~~##########################################"},
        {"Europe/Berlin", "2024-10-25 12:00:00",
         "        02:00-02:59 occurs twice: the clock goes back, CEST to CET",
         "    Sun 2024-10-27 ################################################"},
        // Lord Howe Island moves by 30 minutes, between +1030 and +11.
        {"Australia/Lord_Howe", "2024-10-04 12:00:00",
         "        02:00-02:29 does not occur: the clock goes forward, +1030 to +11",
         "    Sun 2024-10-06 ####~###########################################"},
        {"America/St_Johns", "2024-03-08 12:00:00",
         "        02:00-02:59 does not occur: the clock goes forward, NST to NDT",
         "    Sun 2024-03-10 ####~~##########################################"},
    };
    for (const Case& c : cases) {
        for (const char* week : {"--week", "--week=15"}) {
            SCOPED_TRACE(std::string(c.zone) + " " + week);
            const CheckRun run = RunCheck({week, "--now", c.now}, c.zone);
            EXPECT_EQ(run.ExitCode, 0);
            // The limit holds for the picture, so the lines before it, which may be longer, are
            // cut off first.
            const size_t picture = run.Out.find("Week from ");
            ASSERT_NE(picture, std::string::npos) << run.Out;
            std::istringstream in(run.Out.substr(picture));
            for (std::string line; std::getline(in, line);) {
                // size counts bytes, which equals columns here because the picture is drawn in
                // plain ASCII and so is the name of the trigger.
                EXPECT_LE(line.size(), 80u) << line;
            }
            EXPECT_TRUE(HasLine(run.Out, c.change)) << run.Out;
            // The row in the table is drawn for cells of 30 minutes and has 48 of them. The grid
            // of 15 minutes breaks a day into two rows, so the row cannot occur there.
            if (std::string(week) == "--week") {
                EXPECT_TRUE(HasLine(run.Out, c.sunday)) << run.Out;
            }
        }
    }
    // Without a change, every row is due all day.
    const CheckRun plain = RunCheck({"--week", "--now", "2024-06-05 12:00:00"});
    EXPECT_TRUE(HasLine(plain.Out, "    Wed 2024-06-05 " + full)) << plain.Out;
    EXPECT_TRUE(
        HasLine(plain.Out, "                   0   2   4   6   8   10  12  14  16  18  20  22"))
        << plain.Out;
}

// A change of the clock on the day just before or just after the drawn week
// belongs to no row of it (in the sanitizer build a slip there writes past
// the days).
TEST_F(CheckTest, WeekNextToAClockChangeNamesNone) {
    // A trigger that is due the whole time makes a stray mark easy to see: a cell that is not "#"
    // is wrong.
    WriteFile("Brackenfold.xml",
              "<Kelm><TimeTriggers ID=\"2097152\">"
              "<Input Number=\"6\" Name=\"All day\" Start=\"0\" End=\"86399\" Days=\"127\" />"
              "</TimeTriggers></Kelm>");
    struct Case {
        const char* now;
        const char* first;  // the first row's day
        const char* last;   // the last row's day
    };
    // The clock goes forward on Sunday 31 March 2024 and back on Sunday 27 October.
    const Case cases[] = {
        {"2024-03-24 12:00:00", "Sun 2024-03-24", "Sat 2024-03-30"},
        {"2024-04-01 12:00:00", "Mon 2024-04-01", "Sun 2024-04-07"},
        {"2024-10-20 00:00:00", "Sun 2024-10-20", "Sat 2024-10-26"},
        {"2024-10-28 23:59:59", "Mon 2024-10-28", "Sun 2024-11-03"},
    };
    for (const Case& c : cases) {
        for (const char* week : {"--week", "--week=15"}) {
            SCOPED_TRACE(std::string(c.now) + " " + week);
            const CheckRun run = RunCheck({week, "--now", c.now});
            EXPECT_EQ(run.ExitCode, 0) << run.Err;
            EXPECT_EQ(run.Out.find("the clock goes"), std::string::npos) << run.Out;
            // The search starts at the rows of the trigger, since the legend above them explains
            // "~", "." and "+" and would match. From there to the end of the output none of the
            // three may occur.
            const size_t rows = run.Out.find("  6 \"All day\":\n");
            ASSERT_NE(rows, std::string::npos) << run.Out;
            EXPECT_EQ(run.Out.find_first_of("~.+", rows), std::string::npos) << run.Out;
            EXPECT_NE(run.Out.find(std::string("    ") + c.first + " "), std::string::npos);
            EXPECT_NE(run.Out.find(std::string("    ") + c.last + " "), std::string::npos);
        }
        JsonValue json;
        // The same week as data: 48 full cells for each of the seven days, and an empty list of
        // changes rather than one that names a day outside the week.
        ASSERT_TRUE(ParseJson(RunCheck({"--json", "--week", "--now", c.now}).Out, &json));
        const JsonValue& week = json["files"].Array.at(0)["timeTriggers"].Array.at(0)["week"];
        ASSERT_EQ(week.Array.size(), 7u);
        for (const JsonValue& day : week.Array) {
            EXPECT_EQ(day["cells"].String, std::string(48, '#')) << day["day"].String;
            EXPECT_TRUE(day["clockChanges"].Array.empty()) << day["day"].String;
        }
    }
}

// A time trigger that can never fire, "Days" bits that no weekday has and a
// Start or End outside the day: a warning each, at the attribute or the
// "Input", and each fails --strict. Only the "Input" that takes effect counts.
TEST_F(CheckTest, TriggersThatCanNeverFireWarnAtTheirAttributes) {
    // inputs has no line break at its end; the loop adds it. counted is null just where the file
    // is clean, and the expected statuses are derived from that.
    struct Case {
        const char* what;
        std::string inputs;   // inside the time section, which starts on row 2
        std::string quiet;    // the whole -q output
        const char* counted;  // the --strict summary's count; null: clean
    };
    // Row 3 is the first row inside the section, and the column follows. The two cases with two
    // inputs name row 4 and so do not use this prefix.
    const std::string at = "Brackenfold.xml:3:";
    const std::string of = " of \"Input\" Number=\"5\" in \"TimeTriggers\": ";
    // Columns follow from the text: "Start" is always at 28, "End" at 42 after a Start of five
    // digits, and "Days" at 48. 640 is 512 + 128, bits 9 and 7, and sets no weekday; -1 sets all
    // 32 bits, so the seven weekdays are there and 7 to 31 are too many. A Start of -100 leaves 0
    // to 100, which is 00:00:00-00:01:40. End -1 lies before Start, so the window wraps, but its
    // morning part is empty.
    const Case cases[] = {
        {"clean", "<Input Number=\"5\" Name=\"N\" Start=\"0\" End=\"86399\" Days=\"127\" />", "",
         nullptr},
        {"a window beyond the day",
         "<Input Number=\"5\" Name=\"N\" Start=\"90000\" End=\"99999\" Days=\"1\" />",
         at +
             "1: warning: time trigger 5 \"N\" can never fire: its window holds no second of the "
             "day\n" +
             at + "28: warning: attribute \"Start\"=\"90000\"" + of +
             "not a second of the day (0 to 86399): the window holds no second of the day\n" + at +
             "42: warning: attribute \"End\"=\"99999\"" + of +
             "not a second of the day (0 to 86399): the window holds no second of the day\n",
         "3 warnings"},
        {"bits above 6", "<Input Number=\"5\" Name=\"N\" Start=\"0\" End=\"100\" Days=\"255\" />",
         at + "48: warning: attribute \"Days\"=\"255\"" + of +
             "bit 7 ignored: only 1 (Sunday) to 64 (Saturday) name days\n",
         "1 warning"},
        {"every bit", "<Input Number=\"5\" Name=\"N\" Start=\"0\" End=\"100\" Days=\"-1\" />",
         at + "48: warning: attribute \"Days\"=\"-1\"" + of +
             "bits 7-31 ignored: only 1 (Sunday) to 64 (Saturday) name days\n",
         "1 warning"},
        {"only bits above 6",
         "<Input Number=\"5\" Name=\"N\" Start=\"0\" End=\"100\" Days=\"640\" />",
         at + "1: warning: time trigger 5 \"N\" can never fire: \"Days\" sets no weekday\n" + at +
             "48: warning: attribute \"Days\"=\"640\"" + of +
             "bits 7, 9 ignored: only 1 (Sunday) to 64 (Saturday) name days\n",
         "2 warnings"},
        {"no days", "<Input Number=\"5\" Name=\"N\" Start=\"0\" End=\"100\" Days=\"0\" />",
         at + "1: warning: time trigger 5 \"N\" can never fire: \"Days\" sets no weekday\n",
         "1 warning"},
        {"a Start before the day",
         "<Input Number=\"5\" Name=\"N\" Start=\"-100\" End=\"100\" Days=\"1\" />",
         at + "28: warning: attribute \"Start\"=\"-100\"" + of +
             "not a second of the day (0 to 86399): the window holds 00:00:00-00:01:40\n",
         "1 warning"},
        {"an End after the day",
         "<Input Number=\"5\" Name=\"N\" Start=\"79200\" End=\"90000\" Days=\"1\" />",
         at + "42: warning: attribute \"End\"=\"90000\"" + of +
             "not a second of the day (0 to 86399): the window holds 22:00:00-23:59:59\n",
         "1 warning"},
        {"a wrap whose End lies before the day",
         "<Input Number=\"5\" Name=\"N\" Start=\"79200\" End=\"-1\" Days=\"1\" />",
         at + "42: warning: attribute \"End\"=\"-1\"" + of +
             "not a second of the day (0 to 86399): the window holds 22:00:00-23:59:59\n",
         "1 warning"},
        {"an overridden Input does not count",
         "<Input Number=\"5\" Name=\"N\" Start=\"-1\" End=\"1\" Days=\"0\" />\n"
         "<Input Number=\"5\" Name=\"N\" Start=\"0\" End=\"1\" Days=\"1\" />",
         "Brackenfold.xml:4:1: dropped: time trigger 5 is set again: the later \"Input\" wins\n",
         "1 dropped"},
        {"a deleted one neither",
         "<Input Number=\"5\" Name=\"N\" Start=\"-1\" End=\"1\" Days=\"0\" />\n"
         "<Input Number=\"5\" Delete=\"1\" />",
         "Brackenfold.xml:4:1: dropped: time trigger 5 is deleted by a later \"Input\"\n",
         "1 dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", "<Kelm>\n<TimeTriggers ID=\"2097152\">\n" + c.inputs +
                                         "\n</TimeTriggers>\n</Kelm>\n");
        // Without --strict a warning does not change the status, not even for a trigger that can
        // never fire.
        const CheckRun quiet = RunCheck({"-q"});
        EXPECT_EQ(quiet.ExitCode, 0);
        EXPECT_EQ(quiet.Out, c.quiet);
        const CheckRun strict = RunCheck({"--strict"});
        EXPECT_EQ(strict.ExitCode, c.counted == nullptr ? 0 : 1);
        EXPECT_EQ(strict.Err,
                  c.counted == nullptr
                      ? ""
                      : std::string("Brackenfold.xml: fails --strict: ") + c.counted + "\n");
        JsonValue json;
        ASSERT_TRUE(ParseJson(RunCheck({"--json", "--strict"}).Out, &json));
        const JsonValue& file = json["files"].Array.at(0);
        // Counted from the notes themselves and then compared with the total that the tool gives
        // for the file, so the two cannot drift apart.
        size_t warnings = 0;
        for (const JsonValue& note : file["notes"].Array)
            warnings += note["kind"].String == "warning";
        EXPECT_EQ(file["counts"]["warning"].Number, warnings);
        // The -q text has one line for each note, so its line breaks are the number of notes. The
        // two cases with a dropped input have one line that is no warning, and 1 is taken off for
        // it: 1 - 1 gives 0.
        EXPECT_EQ(warnings, static_cast<size_t>(std::count(c.quiet.begin(), c.quiet.end(), '\n')) -
                                (c.quiet.find("dropped") != std::string::npos ? 1 : 0));
        // The status in JSON must follow --strict as well, and not just the exit status of the
        // process.
        EXPECT_EQ(file["exitStatus"].Number, c.counted == nullptr ? 0 : 1);
    }
}

// Columns as an editor counts them: a tab to the next multiple of 8 and a
// column for each character on the screen; the long form names the
// parser's column too where it differs, and JSON has both.
TEST_F(CheckTest, ColumnsAreDisplayColumns) {
    // No declaration: the parser counts the bytes of "ü" and of the wide
    // characters; after one, characters.
    const std::string body =
        "<Kelm>\n"
        "\t<SoftTriggers ID=\"2097152\">\n"
        "\t\t<Input Number=\"1\" Name=\"T\xC3\xBCr\" Colour=\"red\" />\n"
        "\t\t<Input Number=\"2\" Name=\"\xE6\x97\xA5\xE6\x9C\xAC\" Colour=\"red\" />\n"
        "\t</SoftTriggers>\n"
        "</Kelm>\n";
    // Holds a file and where the parser sees "Colour" in it. The second "Colour" is on the row
    // after the first, so one row number is enough for both.
    struct Case {
        const char* what;
        std::string file;
        int row;        // of the first "Colour"
        int parser[2];  // the parser's columns of the two "Colour"s
    };
    // The parser takes the two tabs as columns 1 to 8 and the input starts at 9. On the first row
    // that puts "Colour" at 39 if the two bytes of the letter count separately and at 38 if they
    // are one. On the second row the two wide characters are six bytes or two characters, which
    // gives 41 or 37.
    const Case cases[] = {
        {"bytes", body, 3, {39, 41}},
        {"characters after a declaration", "<?xml version=\"1.0\"?>\n" + body, 4, {38, 37}},
    };
    // The same for both files, because what is on the screen does not depend on the declaration.
    const int display[2] = {46, 47};  // 16 for the tabs, "ü" one column, each wide one two
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", c.file);
        const std::string label[2] = {"of \"Input\" Number=\"1\" in \"SoftTriggers\": ignored",
                                      "of \"Input\" Number=\"2\" in \"SoftTriggers\": ignored"};
        std::string quiet;
        for (int i = 0; i < 2; ++i) {
            // -q names one column, the one on the screen, in the usual form of file, row and
            // column.
            quiet += "Brackenfold.xml:" + std::to_string(c.row + i) + ":" +
                     std::to_string(display[i]) + ": ignored: attribute \"Colour\" " + label[i] +
                     "\n";
        }
        EXPECT_EQ(RunCheck({"-q"}).Out, quiet);
        const CheckRun full = RunCheck({});
        for (int i = 0; i < 2; ++i) {
            // The long form adds the parser's column in brackets, so that the place can be matched
            // with what the module logs.
            EXPECT_TRUE(HasLine(
                full.Out, "  row " + std::to_string(c.row + i) + ", column " +
                              std::to_string(display[i]) + " (the parser's column " +
                              std::to_string(c.parser[i]) + "): attribute \"Colour\" " + label[i]))
                << full.Out;
        }
        JsonValue json;
        ASSERT_TRUE(ParseJson(RunCheck({"--json"}).Out, &json));
        const JsonValue& notes = json["files"].Array.at(0)["notes"];
        ASSERT_EQ(notes.Array.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(notes.Array[i]["row"].Number, c.row + i);
            EXPECT_EQ(notes.Array[i]["column"].Number, display[i]);
            // JSON keeps the two counts in fields of their own, so a reader need not take them out
            // of a text.
            EXPECT_EQ(notes.Array[i]["parserColumn"].Number, c.parser[i]);
        }
    }
    // Where both counts agree, one column is named.
    WriteFile(
        "Brackenfold.xml",
        "<Kelm>\n<SoftTriggers ID=\"2097152\">\n<Input Number=\"1\" Name=\"D\" Colour=\"red\" />\n"
        "</SoftTriggers>\n</Kelm>\n");
    // Without tabs and with ASCII alone the counts agree, and the brackets are left out. Column 28
    // is the 27 characters before "Colour" plus one.
    EXPECT_TRUE(HasLine(RunCheck({}).Out,
                        "  row 3, column 28: attribute \"Colour\" of \"Input\" Number=\"1\" in "
                        "\"SoftTriggers\": ignored"));
}

// -q: one line per problem for every kind of file, parse errors included, and
// with both streams in one file the files come in the order given.
TEST_F(CheckTest, QuietIsOneLinePerProblemInTheOrderOfTheFiles) {
    // Six files, five of them with a different kind of trouble and the last with an element that
    // is not known. In broken.xml the two tabs take the display columns 1 to 16, and the blank
    // after the "/" is 18 characters further, at 34.
    WriteFile("first.xml",
              "<Kelm>\n<SoftTriggers ID=\"2097152\">\n<Input Number=\"x\" Name=\"D\" />\n"
              "</SoftTriggers>\n</Kelm>\n");
    WriteFile("broken.xml", "<Kelm>\n\t<SoftTriggers ID=\"2097152\">\n\t\t<Input Name=\"D\" / >\n");
    WriteFile("text.txt", "hello\n");
    ASSERT_EQ(mkdir("folder.xml", 0755), 0);
    WriteFile("last.xml", "<Kelm><Other /></Kelm>");
    // Notes and errors alternate here. Problems with a whole path, such as a missing file or a
    // directory, have no row and column.
    const std::string expected =
        "first.xml:3:1: skipped: \"Input\" Number=\"x\": no integer \"Number\": the \"Input\" is "
        "skipped\n"
        "broken.xml:3:34: error: does not load: Error: empty tag.\n"
        "gone.xml: error: no such file; the module starts with no triggers and creates it\n"
        "text.txt: error: does not load: Error document empty. (not an XML document: it starts "
        "with \"hello\", not with \"<\")\n"
        "folder.xml: error: cannot be read: it is a directory, not a regular file\n"
        "last.xml:1:7: ignored: \"Other\": not \"SoftTriggers\" or \"TimeTriggers\" (names are "
        "compared exactly): ignored\n";
    const std::vector<std::string> files = {"first.xml", "broken.xml", "gone.xml",
                                            "text.txt",  "folder.xml", "last.xml"};
    for (const char* strict : {"", "--strict"}) {
        SCOPED_TRACE(strict);
        std::vector<std::string> args = {"-q"};
        // The empty string stands for a run without the option. It must not be passed on, since an
        // empty argument is still an argument.
        if (*strict != '\0') args.push_back(strict);
        args.insert(args.end(), files.begin(), files.end());
        // Notes go to one stream and errors to the other, so their order can be seen only when
        // both end in one file. Output held back in a buffer would appear too late and fail the
        // comparison.
        const CheckRun run = RunCheck(args, "Europe/Berlin", "", /*merged=*/true);
        // 1 with and without --strict, because four of the files cannot be loaded at all.
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_EQ(run.Out, expected);
    }
}

// Plain words beside the parser's own for a file in which it finds no
// element: in the long form, with -q and in JSON.
TEST_F(CheckTest, FilesThatAreNotXmlGetAHint) {
    // loads says whether the parser accepts the text as a document. That decides where the hint
    // appears: as part of a skipped note on standard output, or beside an error on standard error.
    struct Case {
        const char* what;
        std::string bytes;
        bool loads;        // the parser finds a document (with no element)
        const char* hint;  // null: none
    };
    // Texts with a NUL in them are built with their length, as the constructor without one would
    // stop at the first NUL. The long line is cut after 24 characters, "a" to "x", and gets three
    // points. White space before the text is passed over, so the JSON case starts at its brace.
    // The cases without a hint are those that are plainly XML, whole or broken.
    const Case cases[] = {
        {"text", "hello, world\n", false,
         "not an XML document: it starts with \"hello, world\", not with \"<\""},
        {"JSON", "  {\"alarm\":1}", false,
         "not an XML document: it starts with \"{\\\"alarm\\\":1}\", like JSON, not with \"<\""},
        {"a long line is cut", "abcdefghijklmnopqrstuvwxyz0123456789", false,
         "not an XML document: it starts with \"abcdefghijklmnopqrstuvwx...\", not with \"<\""},
        {"empty", "", false, "the file is empty"},
        {"white space", " \n\t\r\n", false, "the file holds only white space"},
        {"a NUL first", std::string("\0<Kelm/>", 8), false,
         "the file starts with a NUL byte: the parser reads nothing after it"},
        {"UTF-16 with a byte-order mark", std::string("\xFF\xFE<\0K\0", 6), false,
         "not an XML document that the parser reads: it is UTF-16 or UTF-32 text, with a "
         "byte-order mark or NUL bytes between its characters, and the parser stops at the first "
         "NUL; save it as UTF-8"},
        {"UTF-16 without one", std::string("<\0K\0e\0", 6), true,
         "not an XML document that the parser reads: it is UTF-16 or UTF-32 text, with a "
         "byte-order mark or NUL bytes between its characters, and the parser stops at the first "
         "NUL; save it as UTF-8"},
        {"a lone <", "<", true,
         "not an XML document: the parser passes over \"<\" as markup that it does not know and "
         "finds no element"},
        {"<1>", "\n  <1>\n", true,
         "not an XML document: the parser passes over \"<1>\" as markup that it does not know and "
         "finds no element"},
        {"<>", "<?xml ?><>", true,
         "not an XML document: the parser passes over \"<>\" as markup that it does not know and "
         "finds no element"},
        {"an end tag alone", "</Kelm>", true,
         "not an XML document: the parser passes over \"</Kelm>\" as markup that it does not know "
         "and finds no element"},
        {"a declaration only", "<?xml ?>\n", true, nullptr},
        {"a comment only", "<!-- nothing yet -->", true, nullptr},
        {"a document type only", "<!DOCTYPE Kelm>", true, nullptr},
        {"broken XML", "<Kelm><", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", c.bytes);
        const CheckRun full = RunCheck({});
        EXPECT_EQ(full.ExitCode, c.loads ? 0 : 1);
        const CheckRun quiet = RunCheck({"-q"});
        JsonValue json;
        ASSERT_TRUE(ParseJson(RunCheck({"--json"}).Out, &json));
        const JsonValue& hint = json["files"].Array.at(0)["hint"];
        // The hint must be absent in both forms: no "hint" beside an error, no "not an XML" in a
        // note, and null in JSON rather than an empty string.
        if (c.hint == nullptr) {
            EXPECT_EQ(full.Err.find("hint"), std::string::npos) << full.Err;
            EXPECT_EQ(full.Out.find("not an XML"), std::string::npos) << full.Out;
            EXPECT_EQ(hint.Kind, JsonValue::Type::Null);
            continue;
        }
        EXPECT_EQ(hint.String, c.hint);
        if (c.loads) {
            // The document as a whole is skipped, and the note says why.
            EXPECT_EQ(quiet.Out,
                      std::string("Brackenfold.xml: skipped: the file: the document has no "
                                  "element (") +
                          c.hint + ")\n");
        } else {
            // Each file that does not load and gets a hint fails with the same words of the parser
            // at row 0, column 0, which say nothing about the cause. The hint goes on a line of
            // its own in the long form, and in brackets with -q, where a problem has one line.
            EXPECT_TRUE(HasLine(full.Err,
                                "Brackenfold.xml: does not load: Error document empty. at "
                                "row 0 column 0"))
                << full.Err;
            EXPECT_TRUE(HasLine(full.Err, std::string("  hint: ") + c.hint)) << full.Err;
            EXPECT_EQ(quiet.Err,
                      std::string("Brackenfold.xml: error: does not load: Error document "
                                  "empty. (") +
                          c.hint + ")\n");
        }
    }
}

// A window that wraps past midnight is due by the weekday of the current
// day: the listing says which mornings that leaves out, and the moments and
// the picture agree with it.
TEST_F(CheckTest, WrappingWindowsSayWhichMorningsAreDue) {
    struct Case {
        int days;
        const char* lines;  // the lines under the trigger; null: none
    };
    // 64 is Saturday, and 10 is 2 + 8, Monday and Wednesday, so the mornings after them are
    // Sunday, and Tuesday and Thursday. With 127 no morning is left out, and the sentence ends
    // early. With 0 nothing is ever due, and there is nothing to explain.
    const Case cases[] = {
        {64,
         "    due on Saturday 00:00:00-05:59:59 and 22:00:00-23:59:59\n"
         "    a morning is due by its own weekday: not on Sunday morning, after Saturday "
         "evening\n"},
        {10,
         "    due on Monday Wednesday 00:00:00-05:59:59 and 22:00:00-23:59:59\n"
         "    a morning is due by its own weekday: not on Tuesday morning, after Monday evening, "
         "nor on Thursday morning, after Wednesday evening\n"},
        {127,
         "    due every day 00:00:00-05:59:59 and 22:00:00-23:59:59\n"
         "    a morning is due by its own weekday\n"},
        {0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        WriteFile("Brackenfold.xml",
                  "<Kelm><TimeTriggers ID=\"2097152\"><Input Number=\"5\" Name=\"Night\" "
                  "Start=\"79200\" End=\"21599\" Days=\"" +
                      std::to_string(c.days) + "\" /></TimeTriggers></Kelm>");
        const CheckRun run = RunCheck({"--now", "2024-06-08 12:00:00"});
        const std::string listed = "  5 \"Night\": 22:00:00-05:59:59, wraps past midnight; ";
        const size_t at = run.Out.find(listed);
        ASSERT_NE(at, std::string::npos) << run.Out;
        // The start of the line after the trigger. There is one time trigger, so what lies between
        // here and the next section must be exactly the lines of the table, or nothing.
        const size_t next = run.Out.find('\n', at) + 1;
        const size_t section = run.Out.find("Skipped or ignored", next);
        ASSERT_NE(section, std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.substr(next, section - next), c.lines == nullptr ? "" : c.lines);
        JsonValue json;
        ASSERT_TRUE(ParseJson(RunCheck({"--json"}).Out, &json));
        const JsonValue& wrap = json["files"].Array.at(0)["timeTriggers"].Array.at(0)["wrap"];
        if (c.lines == nullptr) {
            EXPECT_EQ(wrap.Kind, JsonValue::Type::Null);
        } else {
            std::string joined = c.lines;
            // JSON has the two lines as one sentence joined by "; ". The first part drops the
            // indent of 4 and ends before the first line break. The second starts 5 after that
            // break, which passes the break and the next indent, and its length leaves out the
            // last line break.
            joined =
                joined.substr(4, joined.find('\n') - 4) + "; " +
                joined.substr(joined.find('\n') + 5, joined.rfind('\n') - joined.find('\n') - 5);
            EXPECT_EQ(wrap.String, joined);
        }
    }
    // Saturday alone: its morning and its evening, not Sunday's morning.
    WriteFile("Brackenfold.xml",
              "<Kelm><TimeTriggers ID=\"2097152\"><Input Number=\"5\" Name=\"Night\" "
              "Start=\"79200\" End=\"21599\" Days=\"64\" /></TimeTriggers></Kelm>");
    struct Moment {
        const char* now;
        const char* line;
    };
    // 8 June 2024 is a Saturday. Its morning is due until 06:00 and its evening until midnight. At
    // 03:00 on Sunday the trigger is not due, although the window began the evening before, and
    // the next start is 00:00 on Saturday the 15th, not 22:00.
    const Moment moments[] = {
        {"2024-06-08 03:00:00",
         "  5 \"Night\": due; not due from 2024-06-08 06:00:00 CEST (+0200)"},
        {"2024-06-08 23:00:00",
         "  5 \"Night\": due; not due from 2024-06-09 00:00:00 CEST (+0200)"},
        {"2024-06-09 03:00:00",
         "  5 \"Night\": not due; due from 2024-06-15 00:00:00 CEST (+0200)"},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.now);
        EXPECT_TRUE(HasLine(RunCheck({"--now", m.now}).Out, m.line));
    }
    const CheckRun week = RunCheck({"--week", "--now", "2024-06-08 12:00:00"});
    // The picture has to agree: 12 cells of 30 minutes for the morning, 32 blank ones and 4 for
    // the evening, while the row of Sunday stays blank throughout.
    EXPECT_TRUE(HasLine(week.Out, "    Sat 2024-06-08 " + std::string(12, '#') +
                                      std::string(32, '.') + std::string(4, '#')))
        << week.Out;
    EXPECT_TRUE(HasLine(week.Out, "    Sun 2024-06-09 " + std::string(48, '.'))) << week.Out;
}

// The full report lists what is read lossily in a section of its own.
TEST_F(CheckTest, FullReportListsNumbersReadLossily) {
    // One lossy number is in a soft trigger and one in a time trigger, to show that both kinds go
    // into the same section. "8:00" is read as 8, the eighth second of the day and not eight
    // o'clock; that is a valid second, so no warning goes with it.
    WriteFile("Brackenfold.xml",
              "<Kelm>\n<SoftTriggers ID=\"2097152\">\n<Input Number=\"1st\" Name=\"Door\" />\n"
              "</SoftTriggers>\n<TimeTriggers ID=\"2097152\">\n<Input Number=\"5\" Name=\"N\" "
              "Start=\"8:00\" End=\"86399\" Days=\"127\" />\n</TimeTriggers>\n</Kelm>\n");
    const CheckRun run = RunCheck({"--now", "2024-03-29 12:00:00"});
    EXPECT_EQ(run.ExitCode, 0);
    // Searched for as one piece from the section before to the "At" line after it. This fixes the
    // place of the section and leaves no room for a further note or a section of warnings.
    const std::string section =
        "Skipped or ignored (0):\n"
        "Read lossily (2):\n"
        "  row 3, column 8: attribute \"Number\"=\"1st\" of \"Input\" Number=\"1st\" in "
        "\"SoftTriggers\": read as 1: text after the digits ignored\n"
        "  row 6, column 28: attribute \"Start\"=\"8:00\" of \"Input\" Number=\"5\" in "
        "\"TimeTriggers\": read as 8: text after the digits ignored\n"
        "At 2024-03-29 12:00:00 CET (+0100):\n";
    EXPECT_NE(run.Out.find(section), std::string::npos) << run.Out;
    EXPECT_EQ(RunCheck({"--strict"}).Err, "Brackenfold.xml: fails --strict: 2 read lossily\n");
}

// The README shows the week of the example file; it must be the tool's output.
TEST_F(CheckTest, ReadmeShowsTheWeekOfTheExampleAsTheToolDrawsIt) {
    const std::string readme = ReadFile(std::string(BRACKENFOLD_SOURCE_DIR) + "/README.md");
    // The command must stand in the README exactly like this, with its prompt and line break.
    // Whoever changes it there has to change it here and in the call below.
    const std::string command =
        "$ TZ=Europe/Berlin brackenfold-check --week --now \"2024-03-29 12:00:00\" "
        "examples/Brackenfold.xml\n";
    const size_t start = readme.find(command);
    ASSERT_NE(start, std::string::npos);
    const size_t body = start + command.size();
    // The output shown is what follows the command up to the fence that closes the block.
    const std::string shown = readme.substr(body, readme.find("```", body) - body);
    // The path given to the tool appears in its output, so the example is copied to the same
    // relative path as in the README's command instead of being read from the source directory.
    ASSERT_EQ(mkdir("examples", 0755), 0);
    WriteFile("examples/Brackenfold.xml",
              ReadFile(std::string(BRACKENFOLD_SOURCE_DIR) + "/examples/Brackenfold.xml"));
    // The zone is not given here: RunCheck's default, Europe/Berlin, is the one that the command
    // in the README sets.
    const CheckRun run =
        RunCheck({"--week", "--now", "2024-03-29 12:00:00", "examples/Brackenfold.xml"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, shown);
}

}  // namespace
}  // namespace brackenfold_test
