// Close saves the configuration file while alarms and configuration updates
// are still arriving on other host threads (both are handled after Close).
// The save must take InstanceLock like every other reader of the tables:
// without it, ThreadSanitizer reports the race with the updates, and a plain
// build may save a torn table or crash.
#include <tinyxml.h>

#include <map>

#include "module_fixture.h"

namespace brackenfold_test {
namespace {

constexpr int Updaters = 2;
constexpr int AlarmThreads = 2;
constexpr int Closes = 30;
// Soft triggers that no update touches; updater u owns the numbers from
// 100 + 10 u on.
constexpr int Baseline = 40;
constexpr int NumbersPerUpdater = 10;

std::string SoftInput(int number, const std::string& name) {
    return "<Input Number=\"" + std::to_string(number) + "\" Name=\"" + name + "\" />";
}
std::string SoftUpdate(const std::string& inputs) {
    return "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">" + inputs + "</SoftTriggers></Kelm>";
}

// The soft triggers of the configuration file, by number; false when the
// file does not parse.
bool SoftTriggersOfFile(std::map<int, std::string>* soft) {
    TiXmlDocument document;
    document.Parse(ReadFile("Brackenfold.xml").c_str());
    TiXmlElement* root = document.RootElement();
    if (document.Error() || root == nullptr) return false;
    soft->clear();
    for (const TiXmlElement* input = TiXmlHandle(root)
                                         .FirstChildElement("SoftTriggers")
                                         .FirstChildElement("Input")
                                         .ToElement();
         input != nullptr; input = input->NextSiblingElement("Input")) {
        int number = 0;
        if (input->QueryIntAttribute("Number", &number) != TIXML_SUCCESS) return false;
        const char* name = input->Attribute("Name");
        (*soft)[number] = name != nullptr ? name : "";
    }
    return true;
}

using CloseRaceTest = ModuleTest;

TEST_F(CloseRaceTest, CloseSavesUnderTheLockWhileWritesAndUpdatesArrive) {
    LoadAndOpen();
    std::map<int, std::string> expected;
    std::string inputs;
    for (int n = 1; n <= Baseline; ++n) {
        expected[n] = "Base " + std::to_string(n);
        inputs += SoftInput(n, expected[n]);
    }
    ASSERT_EQ(SendUpdate(SoftUpdate(inputs)), 0);
    StartWorkerLoop();

    // Progress is read relaxed: the counters must not order the updates
    // before a Close, or they would hide a missing lock from the race
    // detector. Nothing else that the main thread touches below is shared
    // with the other threads.
    std::atomic<bool> stop{false};
    std::atomic<int> updates{0};
    std::vector<std::map<int, std::string>> owned(Updaters);
    std::vector<std::thread> threads;
    for (int u = 0; u < Updaters; ++u) {
        threads.emplace_back([&, u] {
            std::map<int, std::string>& mine = owned[u];
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const int number = 100 + NumbersPerUpdater * u + i % NumbersPerUpdater;
                // Created, renamed and deleted in turn.
                const int step = (i / NumbersPerUpdater) % 3;
                const std::string name = "u" + std::to_string(u) + " i" + std::to_string(i);
                if (step < 2) {
                    EXPECT_EQ(SendUpdate(SoftUpdate(SoftInput(number, name))), 0);
                    mine[number] = name;
                } else {
                    EXPECT_EQ(SendUpdate(SoftUpdate("<Input Number=\"" + std::to_string(number) +
                                                    "\" Delete=\"1\" />")),
                              0);
                    mine.erase(number);
                }
                updates.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int a = 0; a < AlarmThreads; ++a) {
        threads.emplace_back([&, a] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const int number = 1 + (i * AlarmThreads + a) % Baseline;
                EXPECT_EQ(SendWrite("<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"" +
                                    std::to_string(number) + "\" Alarm=\"" + std::to_string(i % 2) +
                                    "\" /></SoftTriggers></Kelm>"),
                          0);
            }
        });
    }

    // The first Close ends the worker loop; every later one only saves. Each
    // comes after at least one more update, while more are in flight.
    int seen = 0;
    for (int c = 0; c < Closes; ++c) {
        while (updates.load(std::memory_order_relaxed) < seen + Updaters) std::this_thread::yield();
        seen = updates.load(std::memory_order_relaxed);
        CallClose();
        std::map<int, std::string> saved;
        ASSERT_TRUE(SoftTriggersOfFile(&saved)) << "Close " << c << " saved a torn file";
        for (int n = 1; n <= Baseline; ++n) {
            EXPECT_EQ(saved[n], expected[n]) << "Close " << c << ", soft " << n;
        }
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
    JoinWorkerLoop();
    EXPECT_EQ(loopResult_.load(), 0);

    // Once all is quiet, Close saves exactly the tables that the updates left.
    for (const auto& mine : owned) expected.insert(mine.begin(), mine.end());
    CallClose();
    std::map<int, std::string> saved;
    ASSERT_TRUE(SoftTriggersOfFile(&saved));
    EXPECT_EQ(saved, expected);
}

}  // namespace
}  // namespace brackenfold_test
