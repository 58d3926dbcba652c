// Many host threads at once through the real exports: alarms on several
// threads, configuration updates on others, the worker loop running, then
// Close. Sizes are counted in operations, so every run does the same work.
#include <time.h>
#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "configuration_model.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

constexpr int AlarmThreads = 3;
constexpr int WritesPerAlarmThread = 400;
constexpr int UpdaterThreads = 2;
constexpr int UpdatesPerUpdater = 100;
// Pauses of the first updater until the worker loop has reported a fresh
// time trigger active: the loop then provably took part.
constexpr int LoopCheckpoints = 3;
// Each updater owns its own numbers, so the final tables do not depend on
// how the updaters interleave.
constexpr uint32_t SoftPerUpdater = 6;
constexpr uint32_t TimePerUpdater = 4;
// Alarms are also sent for these; nothing ever configures them.
constexpr uint32_t NeverConfigured[] = {100, 101};
// Only guards against a hung loop; the loop passes every 250 ms.
constexpr auto CheckpointDeadline = std::chrono::seconds(60);
// How long a soft trigger stays on without an alarm, in ms.
constexpr int64_t SoftHoldMs = 5000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds one update and applies it to the model in the module's order: every
// soft Input, then every time Input, each in document order.
class UpdateBuilder {
  public:
    void SetSoft(uint32_t number, const std::string& name) {
        soft_ += Input(number) + " Name=\"" + name + "\" />";
        softOps_.push_back([=](Tables* t) { t->Soft[number] = name; });
    }
    void DeleteSoft(uint32_t number) {
        soft_ += Input(number) + " Delete=\"1\" />";
        softOps_.push_back([=](Tables* t) { t->Soft.erase(number); });
    }
    void SetTime(uint32_t number, const TimeWindow& w) {
        time_ += Input(number) + " Name=\"" + w.Name + "\" Start=\"" + std::to_string(w.Start) +
                 "\" End=\"" + std::to_string(w.End) + "\" Days=\"" + std::to_string(w.Days) +
                 "\" />";
        timeOps_.push_back([=](Tables* t) { t->Time[number] = w; });
    }
    void DeleteTime(uint32_t number) {
        time_ += Input(number) + " Delete=\"1\" />";
        timeOps_.push_back([=](Tables* t) { t->Time.erase(number); });
    }
    // The time section first: the module still applies soft Inputs first.
    std::string Document() const {
        const std::string id = " ID=\"" + std::to_string(ModuleId) + "\">";
        return "<Kelm Delta=\"1\"><TimeTriggers" + id + time_ + "</TimeTriggers><SoftTriggers" +
               id + soft_ + "</SoftTriggers></Kelm>";
    }
    void ApplyTo(Tables* tables) const {
        for (const auto& op : softOps_) op(tables);
        for (const auto& op : timeOps_) op(tables);
    }

  private:
    static std::string Input(uint32_t number) {
        return "<Input Number=\"" + std::to_string(number) + "\"";
    }
    std::string soft_, time_;
    std::vector<std::function<void(Tables*)>> softOps_, timeOps_;
};

// Windows that are due all day, never due, or anything at all.
TimeWindow RandomWindow(std::mt19937* random, const std::string& name) {
    TimeWindow w;
    w.Name = name;
    switch ((*random)() % 3) {
        case 0:
            w.Start = 0, w.End = 86399, w.Days = 127;
            break;
        case 1:
            w.Start = 0, w.End = 86399, w.Days = 0;
            break;
        default:
            w.Start = static_cast<int32_t>((*random)() % 86400);
            w.End = static_cast<int32_t>((*random)() % 86400);
            w.Days = static_cast<int32_t>((*random)() % 128);
    }
    return w;
}

// The numbers of both sections of a configuration report.
bool ParseReport(const std::string& text, std::set<uint32_t>* soft, std::set<uint32_t>* time) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* root = document.RootElement();
    if (document.Error() || root == nullptr) return false;
    soft->clear();
    time->clear();
    for (const TiXmlElement* section = root->FirstChildElement(); section != nullptr;
         section = section->NextSiblingElement()) {
        std::set<uint32_t>* numbers = section->ValueStr() == "SoftTriggers" ? soft : time;
        for (const TiXmlElement* input = section->FirstChildElement("Input"); input != nullptr;
             input = input->NextSiblingElement("Input")) {
            int number = 0;
            if (input->QueryIntAttribute("Number", &number) != TIXML_SUCCESS) return false;
            numbers->insert(static_cast<uint32_t>(number));
        }
    }
    return true;
}

// Waits for the worker loop's active event of a time trigger that a
// checkpoint update has just recreated (named uniquely, so inactive and due).
class CheckpointWatch {
  public:
    explicit CheckpointWatch(uint32_t number) : number_(number) {}

    // Runs on the module's threads, under its instance lock.
    void Observe(const RecordedMessage& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (message.Kind == 256) {
            const size_t at = message.Text.find("Name=\"checkpoint");
            if (at != std::string::npos) armed_ = std::stoi(message.Text.substr(at + 16));
            return;
        }
        Event event;
        if (armed_ > reached_ && ParseEvent(message.Text, &event) &&
            event.Section == "TimeTriggers" && event.Number == number_ && event.Alarm == 1) {
            reached_ = armed_;
            changed_.notify_all();
        }
    }
    bool WaitFor(int checkpoint) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, CheckpointDeadline, [&] { return reached_ >= checkpoint; });
    }

  private:
    const uint32_t number_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int armed_ = 0;
    int reached_ = 0;
};

// Opens on the first soft-trigger event: the updaters, which delete soft
// triggers too, start once the alarms have provably switched one.
class FirstSoftSwitch {
  public:
    void Observe(const RecordedMessage& message) {
        if (message.Kind != 4 || message.Text.find("<SoftTriggers") == std::string::npos) return;
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, CheckpointDeadline, [&] { return seen_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool seen_ = false;
};

// Every message with the thread that it came on, in the order sent.
class SenderLog {
  public:
    struct Entry {
        std::thread::id Thread;
        std::string Text;
    };
    void Observe(const RecordedMessage& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({std::this_thread::get_id(), message.Text});
    }
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Unix milliseconds of an event's Time and Milliseconds; -1 when absent.
int64_t EventMs(const std::string& text) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* input = TiXmlHandle(document.RootElement())
                                    .FirstChildElement()
                                    .FirstChildElement("Input")
                                    .ToElement();
    int seconds = 0, milliseconds = 0;
    if (input == nullptr || input->QueryIntAttribute("Time", &seconds) != TIXML_SUCCESS ||
        input->QueryIntAttribute("Milliseconds", &milliseconds) != TIXML_SUCCESS) {
        return -1;
    }
    return int64_t{static_cast<uint32_t>(seconds)} * 1000 + milliseconds;
}

bool DueAt(const TimeWindow& w, time_t t) {
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return false;
    const int32_t second = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    const bool inside = w.Start <= w.End ? w.Start <= second && second <= w.End
                                         : second >= w.Start || second <= w.End;
    return inside && (w.Days & (1 << local.tm_wday)) != 0;
}

// Whether a pass of the worker loop that ran on the final tables may have
// sent text, when every update had started by lastUpdateMs and every soft
// trigger was switched on or refreshed from refreshedMs on: an expiry that
// long after, or a time trigger switched to what its window gives at a
// second from then on.
bool SentByAPass(const std::string& text, const Tables& tables, int64_t lastUpdateMs,
                 int64_t refreshedMs) {
    Event event;
    const int64_t at = EventMs(text);
    if (!ParseEvent(text, &event) || at < 0) return false;
    if (event.Section == "SoftTriggers") {
        return event.Alarm == 0 && tables.Soft.count(event.Number) == 1 &&
               at > refreshedMs + SoftHoldMs;
    }
    const auto window = tables.Time.find(event.Number);
    if (event.Section != "TimeTriggers" || window == tables.Time.end()) return false;
    for (int64_t second = lastUpdateMs / 1000; second <= at / 1000; ++second) {
        if (DueAt(window->second, static_cast<time_t>(second)) == (event.Alarm == 1)) return true;
    }
    return false;
}

using StressTest = ModuleTest;

TEST_F(StressTest, ConcurrentAlarmsUpdatesAndLoopKeepEventsPairedAndTheFileExact) {
    LoadAndOpen();
    const uint32_t checkpointNumber = 1;  // a time number of updater 0
    CheckpointWatch watch(checkpointNumber);
    FirstSoftSwitch firstSoftSwitch;
    SenderLog senders;
    MessageRecorder::Instance().SetListener([&](const RecordedMessage& message) {
        watch.Observe(message);
        firstSoftSwitch.Observe(message);
        senders.Observe(message);
    });

    // Every soft trigger is configured before the alarms come.
    std::vector<Tables> finalTables(UpdaterThreads);
    UpdateBuilder initial;
    for (int u = 0; u < UpdaterThreads; ++u) {
        for (uint32_t n = 0; n < SoftPerUpdater; ++n) {
            const uint32_t number = 1 + u * SoftPerUpdater + n;
            initial.SetSoft(number, "initial");
            finalTables[u].Soft[number] = "initial";
        }
    }
    ASSERT_EQ(SendUpdate(initial.Document()), 0);
    StartWorkerLoop();
    const std::thread::id loopThread = loop_.get_id();

    std::atomic<int> checkpointsMissed{0};
    std::atomic<bool> alarmsSwitched{true};
    std::vector<int64_t> lastUpdateMs(UpdaterThreads, 0);
    std::vector<std::thread> threads;
    for (int u = 0; u < UpdaterThreads; ++u) {
        threads.emplace_back([&, u] {
            if (!firstSoftSwitch.Wait()) alarmsSwitched = false;
            std::mt19937 random(1000 + u);
            Tables& tables = finalTables[u];
            const uint32_t softBase = 1 + u * SoftPerUpdater;
            const uint32_t timeBase = 1 + u * TimePerUpdater;
            int checkpoint = 0;
            for (int i = 0; i < UpdatesPerUpdater; ++i) {
                UpdateBuilder update;
                const int ops = 1 + random() % 4;
                for (int k = 0; k < ops; ++k) {
                    const uint32_t soft = softBase + random() % SoftPerUpdater;
                    const uint32_t time = timeBase + random() % TimePerUpdater;
                    const std::string name = "u" + std::to_string(u) + "i" + std::to_string(i);
                    switch (random() % 4) {
                        case 0:
                            update.SetSoft(soft, name);
                            break;
                        case 1:
                            update.DeleteSoft(soft);
                            break;
                        case 2:
                            update.SetTime(time, RandomWindow(&random, name));
                            break;
                        default:
                            update.DeleteTime(time);
                    }
                }
                lastUpdateMs[u] = NowMs();
                EXPECT_EQ(SendUpdate(update.Document()), 0);
                update.ApplyTo(&tables);

                if (u == 0 && i % (UpdatesPerUpdater / (LoopCheckpoints + 1)) == 0 && i > 0 &&
                    checkpoint < LoopCheckpoints) {
                    ++checkpoint;
                    UpdateBuilder fresh;
                    fresh.DeleteTime(checkpointNumber);
                    fresh.SetTime(
                        checkpointNumber,
                        TimeWindow{"checkpoint" + std::to_string(checkpoint), 0, 86399, 127});
                    lastUpdateMs[u] = NowMs();
                    EXPECT_EQ(SendUpdate(fresh.Document()), 0);
                    fresh.ApplyTo(&tables);
                    if (!watch.WaitFor(checkpoint)) ++checkpointsMissed;
                }
            }
        });
    }
    std::atomic<int> writes{0};
    for (int a = 0; a < AlarmThreads; ++a) {
        threads.emplace_back([&, a] {
            std::mt19937 random(2000 + a);
            const uint32_t configurable = UpdaterThreads * SoftPerUpdater;
            for (int i = 0; i < WritesPerAlarmThread; ++i) {
                std::string inputs;
                const int count = 1 + random() % 3;
                for (int k = 0; k < count; ++k) {
                    const uint32_t pick = random() % (configurable + 2);
                    const uint32_t number =
                        pick < configurable ? 1 + pick : NeverConfigured[pick - configurable];
                    static const int32_t alarms[] = {1, 2, -1, 0, 0};
                    inputs += "<Input Number=\"" + std::to_string(number) + "\" Alarm=\"" +
                              std::to_string(alarms[random() % 5]) + "\" />";
                }
                EXPECT_EQ(SendWrite("<Kelm><SoftTriggers ID=\"2097152\">" + inputs +
                                    "</SoftTriggers></Kelm>"),
                          0);
                ++writes;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(checkpointsMissed.load(), 0) << "the worker loop never reported a due trigger";
    EXPECT_TRUE(alarmsSwitched.load()) << "no alarm switched a soft trigger on";

    Tables expected;
    for (const Tables& t : finalTables) {
        expected.Soft.insert(t.Soft.begin(), t.Soft.end());
        expected.Time.insert(t.Time.begin(), t.Time.end());
    }
    // Every soft trigger is on when Close comes, and none can expire for the
    // hold time from here.
    const int64_t refreshedMs = NowMs();
    std::string everyOn;
    for (const auto& soft : expected.Soft) {
        everyOn += "<Input Number=\"" + std::to_string(soft.first) + "\" Alarm=\"1\" />";
    }
    if (!everyOn.empty()) {
        EXPECT_EQ(
            SendWrite("<Kelm><SoftTriggers ID=\"2097152\">" + everyOn + "</SoftTriggers></Kelm>"),
            0);
    }

    const size_t beforeClose = senders.Entries().size();
    CallClose();
    JoinWorkerLoop();
    MessageRecorder::Instance().SetListener(nullptr);
    EXPECT_EQ(loopResult_.load(), 0);
    const std::vector<RecordedMessage> messages = Messages();
    // Close sends nothing itself; the pass that the loop may have under way
    // when Close comes still sends on the loop's thread, and Close waits for
    // it. What it sends must be what a pass sends.
    const int64_t lastUpdate = *std::max_element(lastUpdateMs.begin(), lastUpdateMs.end());
    const std::vector<SenderLog::Entry> sent = senders.Entries();
    ASSERT_EQ(sent.size(), messages.size());
    for (size_t i = beforeClose; i < sent.size(); ++i) {
        if (sent[i].Thread != loopThread) {
            ADD_FAILURE() << "Close sent something: " << sent[i].Text;
        } else {
            EXPECT_TRUE(SentByAPass(sent[i].Text, expected, lastUpdate, refreshedMs))
                << "while Close waited, the loop sent what no pass sends: " << sent[i].Text;
        }
    }

    // Walk every message in the order the module sent it (all under its lock).
    std::set<uint32_t> softConfigured, timeConfigured;
    std::map<std::pair<std::string, uint32_t>, bool> on;
    int reports = 0, softSwitches = 0, timeSwitches = 0;
    std::string lastReport;
    for (const RecordedMessage& m : messages) {
        if (m.Kind == 256) {
            std::set<uint32_t> soft, time;
            ASSERT_TRUE(ParseReport(m.Text, &soft, &time)) << m.Text;
            // A deleted trigger must have reported off before the report drops it.
            for (uint32_t n : softConfigured) {
                if (soft.count(n) == 0) {
                    EXPECT_FALSE((on[{"SoftTriggers", n}])) << "soft " << n << " deleted while on";
                }
            }
            for (uint32_t n : timeConfigured) {
                if (time.count(n) == 0) {
                    EXPECT_FALSE((on[{"TimeTriggers", n}])) << "time " << n << " deleted while on";
                }
            }
            softConfigured = soft;
            timeConfigured = time;
            lastReport = m.Text;
            ++reports;
            continue;
        }
        ASSERT_EQ(m.Kind, 4) << m.Text;
        Event event;
        ASSERT_TRUE(ParseEvent(m.Text, &event)) << m.Text;
        const bool soft = event.Section == "SoftTriggers";
        ASSERT_TRUE(soft || event.Section == "TimeTriggers") << m.Text;
        EXPECT_EQ((soft ? softConfigured : timeConfigured).count(event.Number), 1u)
            << "event for a number that is not configured: " << m.Text;
        bool& state = on[{event.Section, event.Number}];
        EXPECT_NE(state, event.Alarm != 0) << "events do not alternate: " << m.Text;
        state = event.Alarm != 0;
        ++(soft ? softSwitches : timeSwitches);
    }
    EXPECT_EQ(reports, 1 + UpdaterThreads * UpdatesPerUpdater + LoopCheckpoints);
    // The run exercised what it claims: alarms switched, the loop switched.
    EXPECT_GT(softSwitches, 0);
    EXPECT_GE(timeSwitches, LoopCheckpoints);

    EXPECT_EQ(ConfigurationFile(), ExpectedFile(expected));
    EXPECT_EQ(lastReport, ExpectedReport(expected));
    EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.").empty()) << "temporary file left behind";

    RecordProperty("writes", writes.load());
    RecordProperty("reports", reports);
    std::printf(
        "stress: %d alarm threads x %d writes, %d updater threads x %d updates + %d "
        "checkpoints, %d soft and %d time switches, %zu messages\n",
        AlarmThreads, WritesPerAlarmThread, UpdaterThreads, UpdatesPerUpdater, LoopCheckpoints,
        softSwitches, timeSwitches, messages.size());
}

}  // namespace
}  // namespace brackenfold_test
