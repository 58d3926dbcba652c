/*
 * Measures parsed trees against the parser's limits and supplies the thread on which targets
 * parse. ShapeOf yields a tree's depth, attribute maximum and weighted node count, NodeBudget the
 * weight that a text's length allows, and CheckAcceptedShape compares the two. RunOnSmallStack
 * passes a job pointer to a single detached thread and blocks until a flag, guarded by the same
 * mutex, says it is done.
 */
#include "fuzz/parse_limits.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <tinyxml.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fuzzharness {

namespace {

// The job handed to the small-stack thread, and its completion.
struct SmallStackRunner {
    std::mutex mutex;
    std::condition_variable changed;
    // Borrowed from the caller, who stays blocked while it runs; null means the thread is idle.
    const std::function<void()>* job = nullptr;
    bool done = false;

    static void* Main(void* argument) {
        SmallStackRunner* self = static_cast<SmallStackRunner*>(argument);
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            // The predicate covers spurious wakeups and a job posted before the thread first got
            // here.
            self->changed.wait(lock, [self] { return self->job != nullptr; });
            const std::function<void()>* job = self->job;
            lock.unlock();
            (*job)();
            lock.lock();
            // Cleared before the lock is released; otherwise the loop would run the old job again,
            // through a pointer whose target may be gone.
            self->job = nullptr;
            self->done = true;
            self->changed.notify_all();
        }
        return nullptr;
    }
};

SmallStackRunner* StartRunner() {
    // Never destroyed: the thread lives until the process ends.
    SmallStackRunner* runner = new SmallStackRunner;
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, SmallStack) != 0 ||
        pthread_create(&thread, &attributes, &SmallStackRunner::Main, runner) != 0) {
        fprintf(stderr, "cannot start the small-stack thread\n");
        abort();
    }
    pthread_attr_destroy(&attributes);
    // Main never returns, so there is nothing to join.
    pthread_detach(thread);
    return runner;
}

}  // namespace

void RunOnSmallStack(const std::function<void()>& body) {
    static SmallStackRunner* const runner = StartRunner();
    std::unique_lock<std::mutex> lock(runner->mutex);
    // Reset before the job is posted: a value left from the previous call would end the wait below
    // at once.
    runner->done = false;
    runner->job = &body;
    runner->changed.notify_all();
    runner->changed.wait(lock, [] { return runner->done; });
}

TreeShape ShapeOf(const TiXmlNode& node) {
    TreeShape shape;
    // Pairs a node with its depth; the start node has depth 0 and is not counted. For <a
    // x="1"><b/>t</a> the result is depth 2, one attribute, and two large weights plus 2 nodes.
    std::vector<std::pair<const TiXmlNode*, int>> pending = {{&node, 0}};
    while (!pending.empty()) {
        // A copy, since pop_back destroys the entry.
        const auto [parent, depth] = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = parent->FirstChild(); child != nullptr;
             child = child->NextSibling()) {
            const TiXmlElement* element = child->ToElement();
            shape.nodes += element != nullptr || child->ToDeclaration() != nullptr
                               ? TIXML_LARGE_NODE_WEIGHT
                               : 1;
            if (element == nullptr) continue;
            int attributes = 0;
            for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
                ++attributes;
            }
            shape.nodes += attributes;
            shape.depth = std::max(shape.depth, depth + 1);
            shape.attributes = std::max(shape.attributes, attributes);
            pending.push_back({child, depth + 1});
        }
    }
    return shape;
}

size_t ParsedLength(const std::string& bytes, bool file) {
    // Without a NUL, find returns the largest size_t, so the minimum is the full size.
    const size_t text = std::min(bytes.find('\0'), bytes.size());
    size_t length = text;
    // Only a CR directly before an LF is dropped: CR CR LF counts as 2, and a lone CR still
    // counts.
    for (size_t i = 0; file && i + 1 < text; ++i) {
        if (bytes[i] == '\r' && bytes[i + 1] == '\n') --length;
    }
    return length;
}

int NodeBudget(size_t length) {
    const size_t dense =
        std::max(static_cast<size_t>(TIXML_NODE_ALLOWANCE), length / TIXML_BYTES_PER_NODE);
    // Capped before the cast, so a huge length cannot overflow int.
    return static_cast<int>(std::min(static_cast<size_t>(TIXML_MAX_DOCUMENT_NODES), dense));
}

void CheckAcceptedShape(const TiXmlNode& document, size_t length, const char* what) {
    const TreeShape shape = ShapeOf(document);
    // Values equal to a limit pass.
    if (shape.depth > TIXML_MAX_ELEMENT_DEPTH || shape.attributes > TIXML_MAX_ELEMENT_ATTRIBUTES ||
        shape.nodes > NodeBudget(length) || length > TIXML_MAX_DOCUMENT_BYTES) {
        fprintf(stderr,
                "INVARIANT BROKEN: %s accepted a tree %d deep with %d attributes on one element "
                "and %d nodes from %zu bytes\n",
                what, shape.depth, shape.attributes, shape.nodes, length);
        abort();
    }
}

}  // namespace fuzzharness
