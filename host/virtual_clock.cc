/*
 * Keeps one simulated time for the whole process and moves it only while no participant is busy.
 * Calls that may let a sleeper go (falling asleep, going idle, leaving, Update, Interrupt) take
 * the one mutex, edit ClockState and run Settle, which releases due sleepers and advances time;
 * SleepUntil then waits for its own release. Both clocks are a start value plus the shared
 * ElapsedNs, so they move in step.
 */
#include "host/virtual_clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace brackenfold_host {

namespace {

// A thread inside SleepUntil. Lives on that thread's stack; listed in
// ClockState::sleepers while it waits.
struct Sleeper {
    int64_t DeadlineNs = 0;
    const std::function<bool()>* Ready = nullptr;
    // Taken from the sleeping thread, because Settle may run on another thread, whose
    // participantDepth is its own.
    bool Participant = false;
    bool Released = false;
    bool Interrupted = false;
};

// Every field is guarded by Mutex except Running, which is written once by
// Start before any other thread reads the clock.
struct ClockState {
    std::atomic<bool> Running{false};
    std::mutex Mutex;
    std::condition_variable Changed;
    int64_t RealStartNs = 0;
    int64_t MonotonicStartNs = 0;
    int64_t ElapsedNs = 0;
    int Participants = 0;
    int Busy = 0;  // participants that are neither asleep nor idle
    bool Interrupted = false;
    std::vector<Sleeper*> Sleepers;
};

ClockState& State() {
    static ClockState* state = new ClockState;  // never destroyed: read until exit
    return *state;
}

thread_local int participantDepth = 0;

// Releases the sleepers that are due and, while every participant sleeps,
// moves time to the next deadline. REQUIRES: state.Mutex held.
void Settle(ClockState& state) {
    bool released = false;
    for (;;) {
        const int64_t now = state.MonotonicStartNs + state.ElapsedNs;
        for (Sleeper* sleeper : state.Sleepers) {
            // A released sleeper stays listed until its thread wakes; handling it again would
            // raise Busy twice.
            if (sleeper->Released) continue;
            const bool hasReady = sleeper->Ready != nullptr && *sleeper->Ready;
            // INT64_MAX is no deadline: only the ready condition ends the sleep.
            const bool timeReached = sleeper->DeadlineNs == INT64_MAX ? hasReady
                                                                      : now >= sleeper->DeadlineNs;
            // With a finite deadline, ready() is called only from that time on. If it is false
            // then, the sleeper stays until a later pass finds it true.
            const bool due = timeReached && (!hasReady || (*sleeper->Ready)());
            if (!due && !state.Interrupted) continue;
            sleeper->Released = true;
            sleeper->Interrupted = !due;
            // Raised on the sleeper's behalf before it wakes, so that time holds still for it.
            if (sleeper->Participant) ++state.Busy;
            released = true;
        }
        if (state.Busy > 0) break;
        int64_t next = INT64_MAX;
        for (const Sleeper* sleeper : state.Sleepers) {
            if (!sleeper->Released && sleeper->DeadlineNs > now && sleeper->DeadlineNs < next) {
                next = sleeper->DeadlineNs;
            }
        }
        if (next == INT64_MAX) break;
        // Started at 1000 with deadlines 1500 and 1200, the first pass sets ElapsedNs to 200; the
        // second releases the sleeper at 1200 and stops if it is a participant.
        state.ElapsedNs = next - state.MonotonicStartNs;
    }
    if (released) state.Changed.notify_all();
}

}  // namespace

VirtualClock& VirtualClock::Instance() {
    static VirtualClock* clock = new VirtualClock;
    return *clock;
}

void VirtualClock::Start(int64_t startRealNs, int64_t startMonotonicNs) {
    ClockState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.Mutex);
        state.RealStartNs = startRealNs;
        state.MonotonicStartNs = startMonotonicNs;
        state.ElapsedNs = 0;
    }
    // Stored last with release order, so a thread that sees Running true also sees the start
    // values.
    state.Running.store(true, std::memory_order_release);
}

bool VirtualClock::Running() const { return State().Running.load(std::memory_order_acquire); }

int64_t VirtualClock::RealNanoseconds() const {
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    return state.RealStartNs + state.ElapsedNs;
}

int64_t VirtualClock::MonotonicNanoseconds() const {
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    return state.MonotonicStartNs + state.ElapsedNs;
}

VirtualClock::Participant::Participant() {
    if (participantDepth++ != 0) return;
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    ++state.Participants;
    ++state.Busy;
}

VirtualClock::Participant::~Participant() {
    if (--participantDepth != 0) return;
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    --state.Participants;
    --state.Busy;
    Settle(state);
}

bool VirtualClock::SleepUntil(int64_t deadlineNs, const std::function<bool()>& ready) {
    ClockState& state = State();
    std::unique_lock<std::mutex> lock(state.Mutex);
    Sleeper sleeper;
    sleeper.DeadlineNs = deadlineNs;
    sleeper.Ready = ready ? &ready : nullptr;
    sleeper.Participant = participantDepth > 0;
    if (sleeper.Participant) --state.Busy;
    state.Sleepers.push_back(&sleeper);
    Settle(state);
    // Settle may already have released this sleeper; the predicate then holds at once and no
    // notification is missed.
    state.Changed.wait(lock, [&sleeper] { return sleeper.Released; });
    // Has to happen before returning, as the list points into this stack frame.
    for (size_t i = 0; i < state.Sleepers.size(); ++i) {
        if (state.Sleepers[i] == &sleeper) {
            state.Sleepers.erase(state.Sleepers.begin() + static_cast<ptrdiff_t>(i));
            break;
        }
    }
    return !sleeper.Interrupted;
}

void VirtualClock::Update(const std::function<void()>& change) {
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    // The mutex is not recursive, so neither change nor a ready condition may call a member that
    // locks it.
    change();
    Settle(state);
}

VirtualClock::Idle::Idle() {
    if (participantDepth == 0) return;
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    --state.Busy;
    Settle(state);
}

VirtualClock::Idle::~Idle() {
    if (participantDepth == 0) return;
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    // No Settle is needed: one more busy participant can only hold time still.
    ++state.Busy;
}

void VirtualClock::Interrupt() {
    ClockState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    // Not reset anywhere, so a later sleep ends within its own Settle, returning true only if it
    // was due at that moment.
    state.Interrupted = true;
    Settle(state);
}

}  // namespace brackenfold_host
