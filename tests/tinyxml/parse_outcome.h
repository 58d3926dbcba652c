// What a parse gives, in a form that two builds of TinyXML can compare: the
// error, its description, row and column, the shape of the tree and both
// printed forms of it. Compiled once against each build's header.
#ifndef BRACKENFOLD_TESTS_TINYXML_PARSE_OUTCOME_H
#define BRACKENFOLD_TESTS_TINYXML_PARSE_OUTCOME_H

#include <stddef.h>

#include <string>
#include <vector>

namespace brackenfold_test {

struct ParseOutcome {
    bool error = false;
    int errorId = 0;
    std::string description;
    int row = 0;
    int column = 0;
    int depth = 0;       // elements on the deepest path, of the partial tree too
    int attributes = 0;  // the most attributes on one element
    int nodes = 0;       // weighed as the node budget counts them: an element or a
                         // declaration two, an attribute or any other node one
    // Both printed forms, by a stream-printing and by a default TiXmlPrinter,
    // as their length and hash (the indented form of a deep tree runs
    // to megabytes), and the start of the compact form to show.
    std::string compact;
    std::string indented;
    std::string compactStart;

    // One line, with every field, none holding a tab or line end.
    std::string Serialize() const;
    static bool Deserialize(const std::string& line, ParseOutcome* outcome);
};

// The project's limits on one document, written out here since the
// reference program compiles against Debian's header, which has none (the
// comparison test checks them against the project's header).
constexpr int MaxDocumentBytes = 16 * 1024 * 1024;
constexpr int MaxDocumentNodes = 1500000;
constexpr int NodeAllowance = 4096;
constexpr int BytesPerNode = 4;
constexpr int LargeNodeWeight = 2;

// The node budget of a text of length bytes.
int NodeBudget(size_t length);

// The three encodings that a caller may pass to TiXmlDocument::Parse.
constexpr int EncodingCount = 3;
const char* EncodingName(int index);

// Parses bytes (to their first NUL, padded as the module pads) with the
// encoding of that index.
ParseOutcome Parse(const std::string& bytes, int encoding);

// A named document to compare.
struct ComparedDocument {
    std::string name;
    std::string bytes;
};

// The documents that the comparison runs on, in a fixed order: every file of
// the fuzz corpora and regression inputs and the examples under sourceDir,
// TinyXML's own test documents under tinyxmlDir, prefixes of the corpus
// files, and documents at and across every limit: depth, attributes, text
// bytes, nodes and their density. Missing folders are left out; the caller
// checks that enough came back.
std::vector<ComparedDocument> ComparedDocuments(const std::string& sourceDir,
                                                const std::string& tinyxmlDir);

}  // namespace brackenfold_test

#endif
