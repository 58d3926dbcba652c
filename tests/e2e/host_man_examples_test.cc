// The examples of brackenfold-host(1) run as written, each in a shell with
// the built host first on PATH, and do what the page says they do.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "host_cli_fixture.h"
#include "module_fixture.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

class HostManExamplesTest : public HostCliTest {};

// The roff escapes that the examples may use, and what they stand for.
const std::pair<const char*, const char*> Escapes[] = {
    {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(rs", "\\"}};

// The text of line with its escapes resolved; false on an escape that is not
// in Escapes (the test would not know what the reader sees).
bool Unescape(const std::string& line, std::string* text) {
    text->clear();
    for (size_t i = 0; i < line.size();) {
        if (line[i] != '\\') {
            *text += line[i++];
            continue;
        }
        bool known = false;
        for (const auto& escape : Escapes) {
            const std::string from = escape.first;
            if (line.compare(i, from.size(), from) == 0) {
                *text += escape.second;
                i += from.size();
                known = true;
                break;
            }
        }
        if (!known) return false;
    }
    return true;
}

// Each .nf ... .fi block of the EXAMPLES section, unescaped, as a script.
std::vector<std::string> ManPageExamples(const std::string& page) {
    std::vector<std::string> examples;
    std::istringstream in(page);
    bool inSection = false;
    bool inExample = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) inSection = line == ".SH EXAMPLES";
        if (!inSection) continue;
        if (line == ".nf") {
            inExample = true;
            examples.emplace_back();
        } else if (line == ".fi") {
            inExample = false;
        } else if (inExample) {
            std::string text;
            EXPECT_TRUE(Unescape(line, &text)) << "an escape the test does not know: " << line;
            examples.back() += text + "\n";
        }
    }
    return examples;
}

// The folders in directory.
std::vector<std::string> Folders(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name != "." && name != ".." && stat((directory + "/" + name).c_str(), &info) == 0 &&
            S_ISDIR(info.st_mode)) {
            names.push_back(name);
        }
    }
    closedir(listing);
    return names;
}

TEST_F(HostManExamplesTest, EveryExampleWorksInAFreshPrivateFolder) {
    const std::vector<std::string> examples =
        ManPageExamples(ReadFile(BRACKENFOLD_SOURCE_DIR "/man/brackenfold-host.1.in"));
    struct Expected {
        std::vector<const char*> out;  // found in standard output
        const char* err;               // found in standard error ("" for empty)
    };
    // In the page's order; a new example needs its line here.
    const Expected expected[] = {
        {{" announcement <?xml ?><Kelm Delta=\"0\"><Modules>"}, ""},
        {{" step stdin:2: alarm 3 1\n", "Alarm=\"1\"", " step stdin:3: alarm 3 0\n", "Alarm=\"0\""},
         ""},
        {{" log <?xml ?><log_msg level=\"75\">", "smoke test failed: 1\n"},
         "--fail-on-log=75: the module logged 1 record at that level or above"},
    };
    ASSERT_EQ(examples.size(), std::size(expected));
    const std::string host = BRACKENFOLD_HOST_PATH;
    std::string bin = host.substr(0, host.rfind('/'));
    if (brackenfold_tests::ProgramWords(host).size() > 1) {
        // The shell finds the host by its name: a script of that name runs it.
        bin = root_ + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        WriteFile(bin + "/brackenfold-host",
                  "#!/bin/sh\nexec " + brackenfold_tests::ShellProgram(host) + " \"$@\"\n");
        ASSERT_EQ(chmod((bin + "/brackenfold-host").c_str(), 0700), 0);
    }
    const std::string path = bin + ":" + getenv("PATH");
    for (size_t i = 0; i < examples.size(); ++i) {
        SCOPED_TRACE(examples[i]);
        const std::string temporary = root_ + "/tmp-" + std::to_string(i);
        ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
        const int out = open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(root_.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            setenv("PATH", path.c_str(), 1);
            setenv("TMPDIR", temporary.c_str(), 1);
            execl("/bin/sh", "sh", "-c", examples[i].c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out);
        close(err);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitForChild(pid), 0);
        const std::string stdoutText = ReadFile(root_ + "/stdout");
        const std::string stderrText = ReadFile(root_ + "/stderr");
        for (const char* text : expected[i].out) {
            EXPECT_NE(stdoutText.find(text), std::string::npos) << text << "\n" << stdoutText;
        }
        EXPECT_EQ(stdoutText.find(" note "), std::string::npos) << stdoutText;
        if (*expected[i].err == '\0') {
            EXPECT_EQ(stderrText, "");
        } else {
            EXPECT_NE(stderrText.find(expected[i].err), std::string::npos) << stderrText;
        }
        // The module worked in one new folder of the example's own.
        const std::vector<std::string> made = Folders(temporary);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(FileExists(temporary + "/" + made[0] + "/Brackenfold.xml"));
    }
}

}  // namespace
}  // namespace brackenfold_test
