// Row 8: parse time per KB of the worst shapes that the parser accepts, and
// of the documents that it refuses at its limits.
#include <string>

#include "bench_support.h"
#include "config/xml_parsing.h"

namespace brackenfold_bench {

namespace {

// A payload of about size bytes built of one shape. The parser's limits
// bound each shape's cost per byte: nesting to 256 levels (every node walks
// up its ancestors), 256 attributes on each element (each is looked up among
// those before it), and the documents that it refuses at the limit. Names
// are long enough to keep the accepted shapes within one node per 4 bytes.
std::string ShapedPayload(const std::string& shape, size_t size) {
    const auto fill = [size](std::string text, const std::string& piece, const std::string& end) {
        while (text.size() + piece.size() + end.size() <= size) text += piece;
        return text + end;
    };
    const auto repeat = [](const std::string& piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += piece;
        return text;
    };
    const std::string section = "<Kelm><SoftTriggers ID=\"2097152\">";
    if (shape == "flat") {
        return fill(section, "<Input Number=\"99\" Alarm=\"1\" />", "</SoftTriggers></Kelm>");
    }
    if (shape == "leaves_at_depth_256") {
        return fill("<r>" + repeat("<dd>", 254), "<bbb>xx</bbb>", repeat("</dd>", 254) + "</r>");
    }
    if (shape == "nested_256_levels_over_again") {
        return fill("<r>", repeat("<dd>", 255) + repeat("</dd>", 255), "</r>");
    }
    if (shape == "256_attributes_per_element") {
        std::string element = "<e";
        for (int i = 0; i < 256; ++i) {
            element += " attribute_with_a_long_common_prefix_" + std::to_string(1000 + i) + "=\"\"";
        }
        return fill("<r>", element + "/>", "</r>");
    }
    if (shape == "references") return fill("<r>", "&#x41;&amp;&lt;", "</r>");
    if (shape == "refused_hidden_nesting") {
        return fill("<?xml version=\"1.0\" encoding=\"&UTF-8\"?><r>", "<r>\xC9</r>", "</r>");
    }
    if (shape == "refused_plain_nesting") return fill("<r>", "<a>", "");
    return std::string();
}

void ParseShape(benchmark::State& state, const std::string& shape) {
    const std::string payload = ShapedPayload(shape, static_cast<size_t>(state.range(0)) << 10);
    std::string error;
    {
        TiXmlDocument document;
        const bool refused = shape.compare(0, 8, "refused_") == 0;
        if (ParsePayload(payload.data(), payload.size(), &document, &error) == refused) {
            state.SkipWithError((shape + (refused ? " parses" : " is refused: " + error)).c_str());
            return;
        }
    }
    for (auto _ : state) {
        TiXmlDocument document;
        benchmark::DoNotOptimize(ParsePayload(payload.data(), payload.size(), &document, &error));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    state.counters["bytes"] = static_cast<double>(payload.size());
}

}  // namespace

void RegisterParseBenchmarks(bool smoke) {
    for (const char* shape : {"flat", "leaves_at_depth_256", "nested_256_levels_over_again",
                              "256_attributes_per_element", "references", "refused_hidden_nesting",
                              "refused_plain_nesting"}) {
        benchmark::internal::Benchmark* parse =
            benchmark::RegisterBenchmark((std::string("parse_shape/") + shape).c_str(), ParseShape,
                                         shape)
                ->Unit(benchmark::kMicrosecond);
        for (int64_t kb : smoke ? std::vector<int64_t>{64} : std::vector<int64_t>{64, 1024}) {
            parse->Arg(kb);
        }
    }
}

}  // namespace brackenfold_bench
