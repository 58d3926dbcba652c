/*
 * Runs TinyXML over a document and condenses what it made of it, the error, the tree's shape and
 * its printed forms, into one line of text that another program can read back and compare.
 * ComparedDocuments supplies the inputs, Parse turns the bytes of one into a ParseOutcome, and
 * Serialize and Deserialize carry that across as tab-separated fields. Those two must agree on the
 * number and order of fields, and Escape and Unescape on the form of the strings. The inputs start
 * with files from disk, go on with cut-off copies of them, and end with built texts that sit on or
 * just across the size limits.
 */
#include "parse_outcome.h"

#include <dirent.h>
#include <tinyxml.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

namespace brackenfold_test {

namespace {

// Escapes backslashes, tabs, line ends and every byte outside printable ASCII.
std::string Escape(const std::string& text) {
    static const char Hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // Two digits even for small values, since Unescape reads exactly two: a tab becomes
            // "\x09". No raw tab or line end is left to break the fields of a line.
            out += "\\x";
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

// Takes only what Escape wrote: after a backslash comes another one or an x with two hex digits,
// and stoi throws if no digit follows. A single backslash at the very end is kept as it is.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
        } else if (text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            // With the loop's own step this passes the four characters of "\x09".
            i += 3;
        }
    }
    return out;
}

// Depth and attributes are maxima, nodes is a weighted sum, and the root itself counts for
// nothing. With a weight of 2 for an element, "<r><a v='1'/>x</r>" gives depth 2, attributes 1 and
// nodes 6: two elements, one attribute, one text. An explicit stack is used so that deep nesting
// does not use up the call stack.
void Shape(const TiXmlNode& root, int* depth, int* attributes, int* nodes) {
    *depth = *attributes = *nodes = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending = {{&root, 0}};
    while (!pending.empty()) {
        // A copy, not a reference: the entry is popped at once and later pushes may move the
        // vector's storage.
        const auto [node, level] = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
             child = child->NextSibling()) {
            const TiXmlElement* element = child->ToElement();
            *nodes += element != nullptr || child->ToDeclaration() != nullptr ? LargeNodeWeight : 1;
            // Texts, comments and declarations add their weight but no depth, and a declaration's
            // attributes are not counted.
            if (element == nullptr) continue;
            int count = 0;
            for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
                ++count;
            }
            *nodes += count;
            *depth = std::max(*depth, level + 1);
            *attributes = std::max(*attributes, count);
            pending.push_back({child, level + 1});
        }
    }
}

// Length and hash; the C++ runtime's string hash is the same in both programs.
std::string Digest(const std::string& text) {
    return std::to_string(text.size()) + ":" + std::to_string(std::hash<std::string>()(text));
}

// A file that cannot be opened gives an empty string, which ComparedDocuments uses to pass over
// missing files.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The regular files of a folder, by name, leaving out those whose bytes an
// earlier folder already gave (the corpora share many seeds).
void AddFolder(const std::string& folder, std::vector<ComparedDocument>* documents) {
    DIR* directory = opendir(folder.c_str());
    // A folder that does not exist adds nothing.
    if (directory == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(directory);
    // readdir promises no order; sorting fixes the order of the documents and which name is kept
    // among files with equal bytes.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string bytes = ReadFile(folder + "/" + name);
        const bool known =
            std::any_of(documents->begin(), documents->end(),
                        [&bytes](const ComparedDocument& d) { return d.bytes == bytes; });
        if (!known) documents->push_back({folder + "/" + name, std::move(bytes)});
    }
}

std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

}  // namespace

std::string ParseOutcome::Serialize() const {
    std::ostringstream line;
    line << error << '\t' << errorId << '\t' << Escape(description) << '\t' << row << '\t' << column
         << '\t' << depth << '\t' << attributes << '\t' << nodes << '\t' << Escape(compact) << '\t'
         << Escape(indented) << '\t' << Escape(compactStart);
    return line.str();
}

// Returns false, with the outcome untouched, when the number of fields is wrong. A number field
// that holds no number makes stoi throw.
bool ParseOutcome::Deserialize(const std::string& line, ParseOutcome* outcome) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    // No tab follows the last field, so it is added after the loop, even when it is empty.
    fields.push_back(line.substr(start));
    if (fields.size() != 11) return false;
    outcome->error = fields[0] == "1";
    outcome->errorId = std::stoi(fields[1]);
    outcome->description = Unescape(fields[2]);
    outcome->row = std::stoi(fields[3]);
    outcome->column = std::stoi(fields[4]);
    outcome->depth = std::stoi(fields[5]);
    outcome->attributes = std::stoi(fields[6]);
    outcome->nodes = std::stoi(fields[7]);
    outcome->compact = Unescape(fields[8]);
    outcome->indented = Unescape(fields[9]);
    outcome->compactStart = Unescape(fields[10]);
    return true;
}

// The length buys one node for every BytesPerNode bytes, but never less than the allowance nor
// more than the maximum. At 4 bytes a node, 80000 bytes give 20000 if that lies between the two.
// The cap comes before the cast, so a huge length cannot overflow the int.
int NodeBudget(size_t length) {
    const size_t dense = std::max(static_cast<size_t>(NodeAllowance), length / BytesPerNode);
    return static_cast<int>(std::min(static_cast<size_t>(MaxDocumentNodes), dense));
}

// The index must be below EncodingCount, and the names must stay in the order of the Encodings
// table in Parse.
const char* EncodingName(int index) {
    static const char* const Names[EncodingCount] = {"default", "UTF-8", "legacy"};
    return Names[index];
}

ParseOutcome Parse(const std::string& bytes, int encoding) {
    static const TiXmlEncoding Encodings[EncodingCount] = {
        TIXML_DEFAULT_ENCODING, TIXML_ENCODING_UTF8, TIXML_ENCODING_LEGACY};
    std::string padded = bytes;
    // TinyXML gets a pointer and no length. The extra zeros keep a look past the end of a cut-off
    // text inside the buffer.
    padded.append(4, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str(), nullptr, Encodings[encoding]);
    ParseOutcome outcome;
    outcome.error = document.Error();
    outcome.errorId = document.ErrorId();
    outcome.description = document.ErrorDesc();
    outcome.row = document.ErrorRow();
    outcome.column = document.ErrorCol();
    // Done after a failed parse too, so whatever tree was left behind is compared as well.
    Shape(document, &outcome.depth, &outcome.attributes, &outcome.nodes);
    TiXmlPrinter compact;
    compact.SetStreamPrinting();
    document.Accept(&compact);
    outcome.compact = Digest(compact.Str());
    // The digest covers the whole output; this readable start helps to see where two outcomes
    // part.
    outcome.compactStart = compact.Str().substr(0, 200);
    TiXmlPrinter indented;
    document.Accept(&indented);
    outcome.indented = Digest(indented.Str());
    return outcome;
}

std::vector<ComparedDocument> ComparedDocuments(const std::string& sourceDir,
                                                const std::string& tinyxmlDir) {
    std::vector<ComparedDocument> documents;
    for (const char* target : {"fuzz_write", "fuzz_update", "fuzz_config_file", "fuzz_parser"}) {
        AddFolder(sourceDir + "/fuzz/corpus/" + target, &documents);
        AddFolder(sourceDir + "/fuzz/regressions/" + target, &documents);
    }
    AddFolder(sourceDir + "/examples", &documents);
    for (const char* name : {"utf8test.xml", "utf8testverify.xml"}) {
        const std::string path = tinyxmlDir + "/" + name;
        const std::string bytes = ReadFile(path);
        if (!bytes.empty()) documents.push_back({path, bytes});
    }
    // Cut short at every 11th byte: errors at every kind of place.
    const size_t whole = documents.size();
    // The bound was taken before the loop, so the cut copies are not cut again. A text of 30 bytes
    // gives lengths 1, 12 and 23.
    for (size_t i = 0; i < whole; ++i) {
        const ComparedDocument d = documents[i];  // a copy: the vector grows below
        for (size_t length = 1; length < d.bytes.size() && length < 2048; length += 11) {
            documents.push_back(
                {d.name + " cut at " + std::to_string(length), d.bytes.substr(0, length)});
        }
    }
    // At and across both limits, plainly and with the end tags hidden from
    // a reader that misjudges the encoding.
    for (int levels : {255, 256, 257, 300}) {
        const std::string n = std::to_string(levels);
        documents.push_back({n + " levels", Repeat("<a>", levels) + Repeat("</a>", levels)});
        documents.push_back({n + " open levels", Repeat("<a>", levels)});
        documents.push_back({n + " levels, then a fault", Repeat("<a>", levels) + "</b>"});
        // Each <a> stays open, so the last leaf lies one level deeper than the count: 255 levels
        // put it at depth 256.
        documents.push_back({n + " levels of empty leaves", Repeat("<a><b/>", levels)});
        documents.push_back(
            {n + " levels across lines", Repeat("<a>\r\n\t", levels) + Repeat("</a>", levels)});
        for (const char* encoding : {"&#0;", "&#x0;", "&UTF-8", "UTF-8", ""}) {
            // 0xC9 starts a two-byte UTF-8 character. A reader that takes the text as UTF-8
            // swallows the "<" of "</a>" and nests each <a> in the one before; read byte by byte,
            // they are siblings at depth 2.
            documents.push_back({n + " hidden levels, encoding \"" + encoding + "\"",
                                 std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                                     "\"?><r>" + Repeat("<a>\xC9</a>", levels) + "</r>"});
        }
    }
    for (int count : {255, 256, 257, 300}) {
        std::string attributes;
        for (int i = 0; i < count; ++i) attributes += " v" + std::to_string(i) + "='" + "1'";
        const std::string n = std::to_string(count);
        documents.push_back({n + " attributes", "<r><a" + attributes + " /></r>"});
        // The fault is a second v0, after the full count of distinct names.
        documents.push_back({n + " attributes, then a fault", "<r><a" + attributes + " v0='2'/>"});
        documents.push_back(
            {n + " attributes, then a bad one", "<r><a" + attributes + " v=x></a></r>"});
        documents.push_back({n + " attributes at depth 256",
                             Repeat("<d>", 255) + "<a" + attributes + "/>" + Repeat("</d>", 255)});
    }
    // The text's length: the longest taken, and one byte more.
    for (int extra : {0, 1}) {
        // The tags take 7 bytes, so the whole text, not just its content, has the stated length.
        documents.push_back({"a text of " + std::to_string(MaxDocumentBytes + extra) + " bytes",
                             "<r>" + std::string(MaxDocumentBytes + extra - 7, 'x') + "</r>"});
    }
    // The node budget: "<root>" and its end weigh 2, each "<abcde/>" 2 in 8
    // bytes, within the density; the node after the most taken is an
    // element, or an attribute.
    const int elements = (MaxDocumentNodes - LargeNodeWeight) / LargeNodeWeight;
    documents.push_back({"the most nodes", "<root>" + Repeat("<abcde/>", elements) + "</root>"});
    documents.push_back(
        {"the most nodes and an element", "<root>" + Repeat("<abcde/>", elements + 1) + "</root>"});
    // As many elements as in the fullest text, plus one attribute, which weighs 1.
    documents.push_back({"the most nodes and an attribute",
                         "<root>" + Repeat("<abcde/>", elements - 1) + "<abcde v=''/></root>"});
    // The density: up to the allowance any text takes "<a/>"; beyond it a
    // text of 4 bytes a node, once with a comment, once with a text as the
    // node that crosses it. Each "<abcd/>" weighs 2 in 7 bytes, the filler
    // brings the text to 4 bytes a node, or short of it by one node.
    const int dense = (NodeAllowance - LargeNodeWeight) / LargeNodeWeight;
    // "<a/>" weighs 2 in 4 bytes, so the length alone would not pay for these nodes; the allowance
    // has to.
    documents.push_back({"the allowance", "<r>" + Repeat("<a/>", dense) + "</r>"});
    documents.push_back(
        {"the allowance and an element", "<r>" + Repeat("<a/>", dense + 1) + "</r>"});
    constexpr int Sparse = 10000;
    const int sparseNodes = LargeNodeWeight + LargeNodeWeight * Sparse + 1;
    const std::string sparse = "<root>" + Repeat("<abcd/>", Sparse);
    for (int shortBy : {0, 1}) {
        const std::string tag = shortBy == 0 ? "4 bytes a node" : "denser than 4 bytes a node";
        // The 7 is for "</root>". With weights of 2 and 4 bytes a node, sparseNodes is 20003 and
        // sparse has 70006 bytes, so fill is 80012 - 70013 = 9999 and the text has exactly 4 bytes
        // a node. With shortBy 1, fill is 9995 and the length pays for 20002.
        const size_t fill = BytesPerNode * (sparseNodes - shortBy) - (sparse.size() + 7);
        // The comment's own marks take 7 bytes of the filler, so both variants have the same
        // length.
        documents.push_back({tag + ", a comment last",
                             sparse + "<!--" + std::string(fill - 7, 'c') + "--></root>"});
        documents.push_back({tag + ", a text last", sparse + std::string(fill, 't') + "</root>"});
    }
    return documents;
}

}  // namespace brackenfold_test
