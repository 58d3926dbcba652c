// The configuration file survives the host dying at any moment: a child
// process loads the module and keeps switching it between complete
// configurations of different sizes until it is killed with SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>

#include "configuration_model.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

constexpr int Kills = 60;
constexpr int MaxDelayMicroseconds = 30000;
// Every configuration uses numbers below this; each update deletes them all
// first, so that it leaves exactly its own configuration in the tables.
constexpr int NumberRange = 64;

struct Configuration {
    std::string Label;
    Tables Contents;
};

std::vector<Configuration> Configurations() {
    Configuration small{"small", {{{1, "Door"}, {2, "Yard"}}, {{5, {"Night", 79200, 21599, 62}}}}};
    Configuration large{"large", {}};
    for (uint32_t n = 0; n < 40; ++n) {
        large.Contents.Soft[n] = "Soft trigger number " + std::to_string(n) + std::string(40, 'x');
    }
    for (int32_t n = 10; n < 35; ++n) {
        large.Contents.Time[static_cast<uint32_t>(n)] = {"Window " + std::to_string(n), n * 100,
                                                         n * 2000, n % 128};
    }
    Configuration timeOnly{"time only", {{}, {{3, {"A", 0, 1, 1}}, {60, {"B", 2, 3, 4}}}}};
    return {small, large, timeOnly};
}

// An update that replaces whatever is configured with c.
std::string ReplacingUpdate(const Configuration& c) {
    std::string deletions;
    for (int n = 0; n < NumberRange; ++n) {
        deletions += "<Input Number=\"" + std::to_string(n) + "\" Delete=\"1\" />";
    }
    const std::string id = " ID=\"" + std::to_string(ModuleId) + "\">";
    std::string text = "<Kelm Delta=\"1\"><SoftTriggers" + id + deletions;
    for (const auto& [number, name] : c.Contents.Soft) {
        text += "<Input Number=\"" + std::to_string(number) + "\" Name=\"" + name + "\" />";
    }
    text += "</SoftTriggers><TimeTriggers" + id + deletions;
    for (const auto& [number, t] : c.Contents.Time) {
        text += "<Input Number=\"" + std::to_string(number) + "\" Name=\"" + t.Name +
                "\" Start=\"" + std::to_string(t.Start) + "\" End=\"" + std::to_string(t.End) +
                "\" Days=\"" + std::to_string(t.Days) + "\" />";
    }
    return text + "</TimeTriggers></Kelm>";
}

int32_t Discard(HostMessage*, HostReply*) { return 0; }

// The child: a host that loads, opens and then applies updates until killed.
// Writes one byte to progress after Open and one after every update.
[[noreturn]] void RunChild(const std::vector<std::string>& updates, int progress) {
    std::string error;
    std::unique_ptr<LoadedModule> module = LoadedModule::FromFile(BRACKENFOLD_MODULE_PATH, &error);
    if (module == nullptr) _exit(3);
    LoadRequest load;
    memset(&load, 0, sizeof load);
    load.HostCallback = &Discard;
    PluginDescriptor descriptor;
    module->Load(&load, &descriptor);
    OpenReply open;
    module->Open(nullptr, &open);
    const char opened = 'o';
    if (write(progress, &opened, 1) != 1) _exit(4);
    for (size_t i = 0;; ++i) {
        const std::string& update = updates[i % updates.size()];
        IoctlRequest request;
        memset(&request, 0, sizeof request);
        request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
        request.Length = static_cast<uint32_t>(update.size());
        request.Data = update.data();
        IoctlReply reply;
        module->IOCTL(&request, &reply);
        const char applied = 'u';
        if (write(progress, &applied, 1) != 1) _exit(5);
    }
}

using CrashTest = ModuleTest;

TEST_F(CrashTest, FileHoldsACompleteConfigurationAfterEverySigkill) {
    const std::vector<Configuration> configurations = Configurations();
    std::vector<std::string> updates, files;
    for (const Configuration& c : configurations) {
        updates.push_back(ReplacingUpdate(c));
        files.push_back(ExpectedFile(c.Contents));
    }
    // The children load the library afresh; this process keeps no copy.
    UnloadLibrary();
    WriteFile("Brackenfold.xml", files[0]);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
    std::mt19937 random(7);
    std::map<std::string, int> seen;
    int survived = 0, updatesApplied = 0;
    for (int kill = 0; kill < Kills; ++kill) {
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            RunChild(updates, pipeFds[1]);
        }
        // Every other round counts the delay from the end of Open, so that
        // updates are under way; the others may hit Open's own save.
        if (kill % 2 == 0) {
            char byte = 0;
            for (;;) {
                const ssize_t got = read(pipeFds[0], &byte, 1);
                if (got == 1 && byte == 'o') break;
                if (got == 1) ++updatesApplied;
                int status = 0;
                if (waitpid(child, &status, WNOHANG) == child) {
                    FAIL() << "child ended before Open, status " << status;
                }
                usleep(200);
            }
        }
        usleep(random() % (MaxDelayMicroseconds + 1));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended on its own, status " << status;
        for (char byte; read(pipeFds[0], &byte, 1) == 1;) {
            if (byte == 'u') ++updatesApplied;
        }

        const std::string text = ConfigurationFile();
        TiXmlDocument document("Brackenfold.xml");
        ASSERT_TRUE(document.LoadFile()) << "kill " << kill << ": " << document.ErrorDesc();
        size_t which = 0;
        while (which < files.size() && files[which] != text) ++which;
        ASSERT_LT(which, files.size()) << "kill " << kill << " left:\n" << text;
        ++seen[configurations[which].Label];
        ++survived;
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_GT(updatesApplied, 0) << "no child got as far as an update";
    // A torn file would have been kept aside by the next child's Open.
    EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.unloadable-").empty());

    std::string tally;
    for (const auto& [label, count] : seen) tally += " " + label + "=" + std::to_string(count);
    std::printf(
        "crash: %d kills survived, %d updates applied, files seen:%s, %zu temporary "
        "files left by killed saves\n",
        survived, updatesApplied, tally.c_str(), FilesStartingWith("Brackenfold.xml.tmp-").size());
}

}  // namespace
}  // namespace brackenfold_test
