// Row 9: the peak memory that one document costs the host's process through
// each door (Write, IOCTL command 2, the file at Open), for the largest
// document of each shape that the parser's budget accepts and the smallest
// that it refuses, and for a configuration of 200,000 triggers. Each figure
// is the growth of the peak resident set (VmHWM, reset through clear_refs)
// over the resident set just before the call, in a child process of its own
// that makes the one call on a fresh instance.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"

namespace brackenfold_bench {

namespace {

enum class Door { Write, Update, File };
const char* DoorName(Door door) {
    return door == Door::Write ? "write" : door == Door::Update ? "update" : "file";
}

// A document of count pieces between a head and a tail, a '#' in the piece
// standing for its number; without a piece, one text that fills the document.
struct Shape {
    const char* name;
    std::string head, piece, tail;
    // The weight of a piece as the parser's budget counts it (see tinyxml.h),
    // and that of the head and tail.
    int64_t pieceNodes, frameNodes;
};

std::string NumberedPiece(const std::string& piece, uint32_t n) {
    std::string text = piece;
    for (size_t at; (at = text.find('#')) != std::string::npos;) {
        text.replace(at, 1, std::to_string(n));
    }
    return text;
}

std::string Build(const Shape& shape, int64_t count) {
    std::string text = shape.head;
    for (int64_t i = 1; i <= count; ++i) {
        text += NumberedPiece(shape.piece, static_cast<uint32_t>(i));
    }
    return text + shape.tail;
}

// Whether a document of these nodes and bytes is within the parser's budget.
bool WithinBudget(int64_t nodes, int64_t bytes) {
    return bytes <= TIXML_MAX_DOCUMENT_BYTES && nodes <= TIXML_MAX_DOCUMENT_NODES &&
           (nodes <= TIXML_NODE_ALLOWANCE || nodes <= bytes / TIXML_BYTES_PER_NODE);
}

// The most pieces that the budget accepts; the pieces' length grows with
// their number, so it is found by counting.
int64_t MostAccepted(const Shape& shape) {
    int64_t bytes = static_cast<int64_t>(shape.head.size() + shape.tail.size());
    int64_t nodes = shape.frameNodes;
    int64_t count = 0;
    for (;; ++count) {
        const int64_t more = static_cast<int64_t>(
            NumberedPiece(shape.piece, static_cast<uint32_t>(count + 1)).size());
        if (!WithinBudget(nodes + shape.pieceNodes, bytes + more)) return count;
        bytes += more;
        nodes += shape.pieceNodes;
    }
}

std::vector<Shape> Shapes() {
    const std::string kelm = "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">";
    const std::string kelmEnd = "</SoftTriggers></Kelm>";
    // Kelm, the section, Delta and ID.
    const int64_t kelmNodes = 2 * TIXML_LARGE_NODE_WEIGHT + 2;
    const int64_t rootNodes = TIXML_LARGE_NODE_WEIGHT;
    return {
        {"dense_elements", "<root>", "<a/>", "</root>", TIXML_LARGE_NODE_WEIGHT, rootNodes},
        {"dense_text_and_elements", "<root>", "x<a/>", "</root>", TIXML_LARGE_NODE_WEIGHT + 1,
         rootNodes},
        {"elements", "<root>", "<abcde/>", "</root>", TIXML_LARGE_NODE_WEIGHT, rootNodes},
        {"text_and_elements", "<root>", "xxxxxxxx<a/>", "</root>", TIXML_LARGE_NODE_WEIGHT + 1,
         rootNodes},
        {"markup", "<root>", "<!x>", "</root>", 1, rootNodes},
        {"one_text", "<root>", "", "</root>", 0, rootNodes},
        {"soft_triggers", kelm, "<Input Number=\"#\" Name=\"Soft trigger #\" />", kelmEnd,
         TIXML_LARGE_NODE_WEIGHT + 2, kelmNodes},
        {"quoted_names", kelm, "<Input Number=\"#\" Name='" + std::string(1000, '"') + "' />",
         kelmEnd, TIXML_LARGE_NODE_WEIGHT + 2, kelmNodes},
    };
}

// The one text of a shape grows by single bytes at the end, so that the
// largest accepted and the smallest refused differ by one byte.
std::string OneText(const Shape& shape, int64_t bytes) {
    std::string text = shape.head;
    text.append(static_cast<size_t>(bytes) - shape.head.size() - shape.tail.size(), 'x');
    return text + shape.tail;
}

// The 200,000-trigger configuration as the module writes it.
std::string LargeConfiguration(bool update) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Kelm");
    root->SetAttribute("Delta", update ? 1 : 0);
    document.LinkEndChild(root);
    for (const char* section : {"SoftTriggers", "TimeTriggers"}) {
        TiXmlElement* element = new TiXmlElement(section);
        element->SetAttribute("ID", ModuleId);
        root->LinkEndChild(element);
        const bool soft = section[0] == 'S';
        for (int n = 1; n <= 100000; ++n) {
            TiXmlElement* input = new TiXmlElement("Input");
            input->SetAttribute("Number", n);
            input->SetAttribute("Name",
                                (soft ? "Soft trigger " : "Time trigger ") + std::to_string(n));
            if (!soft) {
                input->SetAttribute("Start", 28800);
                input->SetAttribute("End", 64800);
                input->SetAttribute("Days", 62);
            }
            element->LinkEndChild(input);
        }
    }
    TiXmlPrinter printer;
    if (update) printer.SetStreamPrinting();
    document.Accept(&printer);
    return printer.Str();
}

long StatusKilobytes(const char* key) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(key);
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, key, length) == 0) value = atol(line + length);
    }
    fclose(status);
    return value;
}

// What the child saw of its one call.
struct Outcome {
    long growthKilobytes = -1;
    int logs = 0;
    int reports = 0;
    char firstLog[200] = {};
};

Outcome* ChildOutcome = nullptr;

int32_t RecordMessage(HostMessage* message, HostReply*) {
    if (message->Kind == MessageKindLogRecord && ChildOutcome->logs++ == 0) {
        strncpy(ChildOutcome->firstLog, message->Text, sizeof ChildOutcome->firstLog - 1);
    }
    if (message->Kind == MessageKindConfiguration) ++ChildOutcome->reports;
    return 0;
}

void RemoveKeptFiles() {
    if (DIR* directory = opendir(".")) {
        while (const dirent* entry = readdir(directory)) {
            if (strncmp(entry->d_name, ConfigurationFileName, strlen(ConfigurationFileName)) == 0) {
                unlink(entry->d_name);
            }
        }
        closedir(directory);
    }
}

bool WriteConfigurationFile(const std::string& text) {
    const int fd = open(ConfigurationFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fd >= 0 && close(fd) == 0 && written;
}

void Update(const std::string& text) {
    IoctlRequest request{};
    request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
    request.Length = static_cast<uint32_t>(text.size());
    request.Data = text.data();
    IoctlReply reply{};
    IOCTL(&request, &reply);
}

// Forks; the child loads a fresh instance and sends a small document through
// every door, so that the code of each is paged in and no figure counts
// it, then makes the one call and reports its peak growth.
Outcome MeasureInChild(Door door, const std::string& text) {
    RemoveKeptFiles();
    // Freed memory that the child could take back without touching a page
    // would hide its growth.
    malloc_trim(0);
    int channel[2];
    if (pipe(channel) != 0) return Outcome();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        Outcome outcome;
        ChildOutcome = &outcome;
        TriggerPlugin plugin;
        ReplacePluginInstanceForTesting(&plugin);
        LoadRequest load{};
        load.HostCallback = RecordMessage;
        PluginDescriptor descriptor{};
        Load(&load, &descriptor);
        OpenReply opened{};
        const std::string small =
            "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"1\" "
            "Name=\"x\" /><Input Number=\"1\" Delete=\"1\" Alarm=\"1\" />"
            "<!-- x --></SoftTriggers></Kelm>";
        if (!WriteConfigurationFile(small)) _exit(1);
        Open(nullptr, &opened);
        CallWrite(small);
        Update(small);
        if (door == Door::File && !WriteConfigurationFile(text)) _exit(1);
        FILE* reset = fopen("/proc/self/clear_refs", "w");
        if (reset == nullptr || fputs("5", reset) < 0 || fclose(reset) != 0) _exit(1);
        outcome = Outcome();
        const long before = StatusKilobytes("VmRSS:");
        if (door == Door::File) {
            Open(nullptr, &opened);
        } else if (door == Door::Write) {
            CallWrite(text);
        } else {
            Update(text);
        }
        outcome.growthKilobytes = StatusKilobytes("VmHWM:") - before;
        const bool sent = write(channel[1], &outcome, sizeof outcome) == sizeof outcome;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    Outcome outcome;
    if (child < 0 || read(channel[0], &outcome, sizeof outcome) != sizeof outcome) {
        outcome = Outcome();
    }
    close(channel[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    RemoveKeptFiles();
    return outcome;
}

void Report(benchmark::State& state, const std::string& text, bool refused,
            const Outcome& outcome) {
    if (outcome.growthKilobytes < 0) {
        state.SkipWithError("the child did not report");
        return;
    }
    // The premise: the document is refused, or accepted, as the row says.
    const bool logged = strstr(outcome.firstLog, "refused") != nullptr;
    if (logged != refused) {
        state.SkipWithError((std::string("unexpected outcome: ") + outcome.firstLog).c_str());
        return;
    }
    const double bytes = static_cast<double>(outcome.growthKilobytes) * 1024;
    state.counters["peak_bytes"] = bytes;
    state.counters["input_bytes"] = static_cast<double>(text.size());
    state.counters["ratio"] = bytes / static_cast<double>(text.size());
}

enum class Variant { MostAccepted, LeastRefused, Small };
const char* VariantName(Variant variant) {
    return variant == Variant::MostAccepted   ? "accepted"
           : variant == Variant::LeastRefused ? "refused"
                                              : "64KiB";
}

// The size for which the ratio goal is claimed.
constexpr int64_t SmallBytes = 64 << 10;

// The fewest pieces that make at least bytes, and whether the parser
// refuses them.
int64_t PiecesFor(const Shape& shape, int64_t bytes, bool* refused) {
    int64_t length = static_cast<int64_t>(shape.head.size() + shape.tail.size());
    int64_t count = 0;
    for (; length < bytes; ++count) {
        length += static_cast<int64_t>(
            NumberedPiece(shape.piece, static_cast<uint32_t>(count + 1)).size());
    }
    *refused = !WithinBudget(shape.frameNodes + count * shape.pieceNodes, length);
    return count;
}

void PeakOfShape(benchmark::State& state, const Shape& shape, Door door, Variant variant) {
    bool refused = variant == Variant::LeastRefused;
    std::string text;
    if (shape.piece.empty()) {
        text = OneText(shape, variant == Variant::Small
                                  ? SmallBytes
                                  : TIXML_MAX_DOCUMENT_BYTES + (refused ? 1 : 0));
    } else if (variant == Variant::Small) {
        text = Build(shape, PiecesFor(shape, SmallBytes, &refused));
    } else {
        text = Build(shape, MostAccepted(shape) + (refused ? 1 : 0));
    }
    for (auto _ : state) {
        const Outcome outcome = MeasureInChild(door, text);
        Report(state, text, refused, outcome);
    }
}

void PeakOfLargeConfiguration(benchmark::State& state, Door door) {
    const std::string text = LargeConfiguration(door == Door::Update);
    for (auto _ : state) {
        const Outcome outcome = MeasureInChild(door, text);
        // Open announces the module before its report.
        if (outcome.reports != (door == Door::File ? 2 : 1)) {
            state.SkipWithError("the configuration was not taken");
        }
        Report(state, text, false, outcome);
    }
}

}  // namespace

void RegisterMemoryBenchmarks(bool smoke) {
    for (const Shape& shape : Shapes()) {
        if (smoke && shape.name != std::string("dense_elements")) continue;
        for (Door door : {Door::Write, Door::Update, Door::File}) {
            for (Variant variant : {Variant::MostAccepted, Variant::LeastRefused, Variant::Small}) {
                const std::string name = std::string("peak/") + shape.name + "/" + DoorName(door) +
                                         "/" + VariantName(variant);
                benchmark::RegisterBenchmark(name.c_str(), PeakOfShape, shape, door, variant)
                    ->Iterations(1)
                    ->Repetitions(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    if (smoke) return;
    for (Door door : {Door::Update, Door::File}) {
        benchmark::RegisterBenchmark(
            (std::string("peak/200000_triggers/") + DoorName(door)).c_str(),
            PeakOfLargeConfiguration, door)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace brackenfold_bench
