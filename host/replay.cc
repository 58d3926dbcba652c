/*
 * Runs a recorded trace against a module again and compares the messages it sends with the
 * recorded ones. RunReplay sorts the records into calls per thread and answers per kind, prepares
 * a temporary folder, loads the module there and starts the virtual clock. One thread per recorded
 * thread then makes its calls in RunThread, held to the trace's order by NextTurn, while
 * ReplayCallback collects messages and gives back the recorded answers. The shared ReplayState
 * must outlive the module, since the callback reaches it through a global pointer.
 */
#include "host/replay.h"

#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host_files.h"
#include "host/module_loader.h"
#include "host/replay_compare.h"
#include "host/virtual_clock.h"
#include "support/module_constants.h"
#include "tap/trace_format.h"

namespace brackenfold_host {

namespace {

using brackenfold_tap::TraceEvent;
using brackenfold_tap::TraceRecord;

struct ReplayCall {
    const TraceRecord* Record = nullptr;
    size_t Turn = 0;  // its place among all calls, in the trace's order
    bool RunsLoop = false;
};

// The recorded answer to a message: the reply's Status and the return value.
struct RecordedAnswer {
    int32_t Status = 0;
    int32_t Return = 0;
};

// What the replay threads and the callback share. The turnstile fields are
// changed only under VirtualClock::Update; the messages under mutex.
struct ReplayState {
    LoadedModule* Module = nullptr;
    // The Turn of the call that may start next; it equals the number of calls once the last one
    // has started.
    size_t NextTurn = 0;
    size_t Returned = 0;      // calls that returned, the worker loop's excepted
    size_t LoopsRunning = 0;  // worker loop calls that started and have not returned
    std::mutex Mutex;
    std::vector<SentMessage> Sent;
    std::map<int32_t, std::vector<RecordedAnswer>> Answers;  // by kind, in order
    std::map<int32_t, size_t> Answered;                      // by kind
};

// The callback takes no context argument, so it finds its state here. Set before the first call
// and cleared after the module is unloaded; ReplayCallback does not check it for null.
ReplayState* replayState = nullptr;

int32_t ReplayCallback(HostMessage* message, HostReply* reply) {
    ReplayState& state = *replayState;
    SentMessage sent;
    sent.Kind = message->Kind;
    if (message->Text != nullptr) sent.Text.assign(message->Text, message->TextLength);
    std::lock_guard<std::mutex> lock(state.Mutex);
    state.Sent.push_back(sent);
    const std::vector<RecordedAnswer>& answers = state.Answers[sent.Kind];
    // Counts per kind, so a change in the order of different kinds does not shift the answers.
    // With two recorded answers for a kind, its third message has place 2 and gets zeros for both
    // values.
    const size_t place = state.Answered[sent.Kind]++;
    const RecordedAnswer answer = place < answers.size() ? answers[place] : RecordedAnswer{};
    reply->Status = answer.Status;
    return answer.Return;
}

template <typename Record>
Record Zeroed() {
    Record record;
    memset(&record, 0, sizeof record);
    return record;
}

// Makes one recorded call. The payload buffer holds Length bytes at least.
void MakeCall(LoadedModule& module, const TraceRecord& call) {
    std::string payload = call.Data;
    // With 3 recorded bytes and a Length of 10, seven zero bytes are added, so the module can read
    // as far as Length says.
    if (payload.size() < call.Length) payload.resize(call.Length, '\0');
    const std::string& name = call.Export;
    if (name == "Load") {
        LoadRequest request = Zeroed<LoadRequest>();
        request.HostCallback = &ReplayCallback;
        PluginDescriptor descriptor = Zeroed<PluginDescriptor>();
        module.Load(&request, &descriptor);
    } else if (name == "Unload") {
        UnloadReply reply = Zeroed<UnloadReply>();
        module.Unload(nullptr, &reply);
    } else if (name == "Open") {
        OpenReply reply = Zeroed<OpenReply>();
        module.Open(nullptr, &reply);
    } else if (name == "Close") {
        CloseReply reply = Zeroed<CloseReply>();
        // Close waits for the worker loop to end, which takes the loop's time.
        VirtualClock::Idle idle;
        module.Close(nullptr, &reply);
    } else if (name == "Read") {
        ReadReply reply = Zeroed<ReadReply>();
        module.Read(nullptr, &reply);
    } else if (name == "Seek") {
        SeekReply reply = Zeroed<SeekReply>();
        module.Seek(nullptr, &reply);
    } else if (name == "Write") {
        WriteRequest request = Zeroed<WriteRequest>();
        request.Refuse = call.Refuse;
        request.Length = call.Length;
        request.Data = payload.data();
        request.SenderId = call.SenderId;
        WriteReply reply = Zeroed<WriteReply>();
        module.Write(&request, &reply);
    } else if (name == "IOCTL") {
        IoctlRequest request = Zeroed<IoctlRequest>();
        request.Command = call.Command;
        request.Length = call.Length;
        // The worker loop command stays in the module until the loop ends, so its thread makes no
        // further call before then.
        request.Data = call.Command == BRACKENFOLD_IOCTL_RUN_WORKER_LOOP ? nullptr : payload.data();
        IoctlReply reply = Zeroed<IoctlReply>();
        module.IOCTL(&request, &reply);
    }
}

// The calls of one recorded thread, in order, each at its time and turn.
void RunThread(ReplayState& state, const std::vector<ReplayCall>& calls) {
    VirtualClock& clock = VirtualClock::Instance();
    for (const ReplayCall& call : calls) {
        const std::function<bool()> myTurn = [&state, &call] {
            return state.NextTurn == call.Turn;
        };
        clock.SleepUntil(call.Record->MonotonicNanoseconds, myTurn);
        clock.Update([&state, &call] {
            // Passed on before the call is made, not after: the worker loop call can depend on a
            // later Close to end it, and that Close could not get its turn otherwise.
            ++state.NextTurn;
            if (call.RunsLoop) ++state.LoopsRunning;
        });
        MakeCall(*state.Module, *call.Record);
        clock.Update([&state, &call] {
            if (call.RunsLoop) {
                --state.LoopsRunning;
            } else {
                ++state.Returned;
            }
        });
    }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    // Zero keeps nftw going, even past an entry that could not be removed.
    return 0;
}

// A fresh folder holding the trace's configuration file, if it had one.
bool MakeReplayFolder(const std::vector<TraceRecord>& records, std::string* folder,
                      std::string* error) {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/brackenfold-replay-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = "cannot make a folder " + pattern + ": " + strerror(errno);
        return false;
    }
    *folder = pattern;
    for (const TraceRecord& record : records) {
        if (record.Event != TraceEvent::File) continue;
        // Only the first File record counts. If it is marked missing or carries an error, the
        // folder stays empty.
        if (record.Missing || !record.Error.empty()) break;
        const std::string path = *folder + "/" + brackenfold::ConfigurationFileName;
        FILE* file = fopen(path.c_str(), "wb");
        const bool written = file != nullptr &&
                             fwrite(record.Data.data(), 1, record.Data.size(), file) ==
                                 record.Data.size();
        // fclose comes before the test of written, so the file is closed after a short write too;
        // its own failure can reveal buffered data that could not be written out.
        if (file == nullptr || fclose(file) != 0 || !written) {
            *error = "cannot write " + path;
            return false;
        }
        break;
    }
    return true;
}

}  // namespace

// Gives ReplayUnreadable when the trace cannot serve as input, ReplayDiffers when the folder or
// module cannot be set up or the messages differ, ReplaySame otherwise.
int RunReplay(const std::string& tracePath, const std::string& modulePath, FILE* out, FILE* err) {
    std::vector<TraceRecord> records;
    uint32_t truncated = 0;
    std::string error;
    if (!brackenfold_tap::ReadTrace(tracePath, &records, &truncated, &error)) {
        fprintf(err, "brackenfold-host: %s\n", error.c_str());
        return ReplayUnreadable;
    }
    if (truncated != 0) {
        fprintf(err, "brackenfold-host: %s: the last line is cut short and left out\n",
                tracePath.c_str());
    }

    ReplayState state;
    std::vector<SentMessage> recorded;
    std::map<uint32_t, std::vector<ReplayCall>> threads;
    const TraceRecord* first = nullptr;
    size_t calls = 0;
    size_t loops = 0;
    for (const TraceRecord& record : records) {
        if (record.Event == TraceEvent::Header) continue;
        if (first == nullptr) first = &record;
        if (record.Event == TraceEvent::Message) {
            recorded.push_back(SentMessage{record.Kind, record.Data});
            state.Answers[record.Kind].push_back(RecordedAnswer{record.Status, record.CallbackReturn});
        } else if (record.Event == TraceEvent::Call) {
            ReplayCall call;
            call.Record = &record;
            // Numbers calls across all threads: if thread A calls, then B, then A, A's list holds
            // turns 0 and 2 and B's holds 1.
            call.Turn = calls++;
            call.RunsLoop = record.Export == "IOCTL" && record.Command == BRACKENFOLD_IOCTL_RUN_WORKER_LOOP;
            if (call.RunsLoop) ++loops;
            threads[record.Thread].push_back(call);
        }
    }
    // A trace whose older part was dropped (rotation) starts in mid-run:
    // there is no Load to replay first.
    if (first != nullptr && first->Seq != 1) {
        fprintf(err,
                "brackenfold-host: %s starts at record %llu, not at the run's start (its older "
                "part is gone): it cannot be replayed\n",
                tracePath.c_str(), static_cast<unsigned long long>(first->Seq));
        return ReplayUnreadable;
    }
    // Also catches a trace with nothing but a header, so first is not null from here on.
    if (calls == 0) {
        fprintf(err, "brackenfold-host: %s holds no calls to replay\n", tracePath.c_str());
        return ReplayUnreadable;
    }

    // The module judges time triggers in the recording host's zone, so the
    // replay runs in it too, whatever this machine's zone is.
    for (const TraceRecord& record : records) {
        if (record.Event == TraceEvent::Header && !record.Zone.empty()) {
            // Done while no replay thread runs, because setenv is not safe beside threads that
            // read the environment.
            setenv("TZ", record.Zone.c_str(), 1);
            tzset();
            break;
        }
    }

    std::string folder;
    if (!MakeReplayFolder(records, &folder, &error)) {
        fprintf(err, "brackenfold-host: %s\n", error.c_str());
        return ReplayDiffers;
    }
    const std::string start = CurrentDirectory();
    std::unique_ptr<LoadedModule> module;
    if (chdir(folder.c_str()) != 0) {
        error = "cannot enter " + folder;
    } else {
        module = LoadedModule::FromFile(modulePath, &error);
        if (module == nullptr) error = "cannot load " + modulePath + ": " + error;
    }
    if (module == nullptr) {
        fprintf(err, "brackenfold-host: %s\n", error.c_str());
        if (!start.empty() && chdir(start.c_str()) != 0) {
            // The folder is removed by its absolute path either way.
        }
        // FTW_DEPTH visits a folder after its contents, so it can be empty when its turn to be
        // removed comes; FTW_PHYS does not follow symbolic links.
        nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        return ReplayDiffers;
    }
    state.Module = module.get();
    replayState = &state;

    VirtualClock& clock = VirtualClock::Instance();
    // Both clocks start at the first record after the header, so the recorded monotonic times
    // serve unchanged as wake-up times. Microseconds times 1000 gives nanoseconds.
    clock.Start(first->RealMicroseconds * 1000, first->MonotonicNanoseconds);
    {
        VirtualClock::Participant participant;
        // Every replay thread takes part before time may move.
        std::vector<std::thread> running;
        std::mutex mutex;
        std::condition_variable changed;
        size_t joined = 0;
        for (const auto& thread : threads) {
            const std::vector<ReplayCall>* own = &thread.second;
            running.emplace_back([&state, own, &mutex, &changed, &joined] {
                VirtualClock::Participant replayThread;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++joined;
                    changed.notify_all();
                }
                RunThread(state, *own);
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return joined == running.size(); });
        }
        // INT64_MAX leaves the condition to end the wait. With 10 calls of which 1 runs the loop,
        // it holds at NextTurn 10 and Returned 9; waiting for the loop too would hang on a trace
        // that lacks a Close.
        clock.SleepUntil(INT64_MAX, [&state, calls, loops] {
            return state.NextTurn == calls && state.Returned == calls - loops;
        });
        bool stillOpen = false;
        clock.Update([&state, &stillOpen] { stillOpen = state.LoopsRunning > 0; });
        if (stillOpen) {
            fprintf(err, "brackenfold-host: the trace ends with the module open; closed it\n");
            CloseReply reply = Zeroed<CloseReply>();
            VirtualClock::Idle idle;
            // Ends the loop so that its thread can be joined below.
            module->Close(nullptr, &reply);
        }
        // Joining blocks outside the clock, so this thread must not hold back the time that the
        // others may still need.
        VirtualClock::Idle idle;
        for (std::thread& thread : running) thread.join();
    }
    // Unloaded while replayState is still set, so a message sent during unloading finds its state,
    // and before the folder is removed.
    module.reset();
    replayState = nullptr;
    if (!start.empty() && chdir(start.c_str()) != 0) {
        // Nothing after this needs the starting directory.
    }
    nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);

    std::vector<SentMessage> sent;
    {
        std::lock_guard<std::mutex> lock(state.Mutex);
        sent = state.Sent;
    }
    EventTolerance tolerance;
    for (const auto& thread : threads) {
        for (const ReplayCall& call : thread.second) {
            // Keeps the earliest loop start, in whole milliseconds: 5999999 microseconds become
            // 5999.
            if (call.RunsLoop) {
                tolerance.LoopStartMs =
                    std::min(tolerance.LoopStartMs, call.Record->RealMicroseconds / 1000);
            }
        }
    }
    const std::vector<ReplayDifference> differences = CompareMessages(recorded, sent, tolerance);
    fputs(FormatDifferences(differences, ShownDifferences, tracePath, modulePath).c_str(), out);
    fprintf(out, "%zu calls replayed, %zu messages, %zu differences\n", calls, sent.size(),
            differences.size());
    // The result and the count use the full list, whatever the formatted text shows of it.
    return differences.empty() ? ReplaySame : ReplayDiffers;
}

}  // namespace brackenfold_host
