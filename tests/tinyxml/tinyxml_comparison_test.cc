// The project's TinyXML against Debian's own build of the same source
// package: on every compared document and in every encoding the two give the
// same error, description, row and column, tree and printed text, except
// where a document crosses one of the project's limits. There the project's
// build refuses it exactly at the limit, and Debian's build is seen to cross
// it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "parse_outcome.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

static_assert(MaxDocumentBytes == TIXML_MAX_DOCUMENT_BYTES &&
                  MaxDocumentNodes == TIXML_MAX_DOCUMENT_NODES &&
                  NodeAllowance == TIXML_NODE_ALLOWANCE && BytesPerNode == TIXML_BYTES_PER_NODE &&
                  LargeNodeWeight == TIXML_LARGE_NODE_WEIGHT,
              "the documents are built at the limits of the project's TinyXML");

// The text that the parser reads: up to the first NUL.
size_t TextLength(const std::string& bytes) { return std::min(bytes.find('\0'), bytes.size()); }

// The lines of a stream up to its end.
std::vector<std::string> ReadLines(FILE* input) {
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = fgetc(input)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    return lines;
}

// The reference program's output, one line per document and encoding.
std::vector<std::string> ReferenceLines() {
    const std::string command = brackenfold_tests::ShellProgram(BRACKENFOLD_TINYXML_REFERENCE_PATH) + " '" +
                                BRACKENFOLD_SOURCE_DIR + "' '" + BRACKENFOLD_TINYXML_SOURCE_DIR +
                                "'";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) return {};
    std::vector<std::string> lines = ReadLines(output);
    EXPECT_EQ(pclose(output), 0) << command;
    return lines;
}

// The project's build parses in this many child processes, beside the
// reference program: a dozen documents at the limits take most of the time,
// and on a loaded machine each process gets a share of its own. Parser p
// takes the documents whose index divided by Parsers leaves p.
constexpr int Parsers = 2;

struct ParserRun {
    std::vector<pid_t> children;
    std::vector<FILE*> outputs;
};

// Forks the parsers; called while this process runs no other thread.
ParserRun StartParsers(const std::vector<ComparedDocument>& documents) {
    ParserRun run;
    for (int p = 0; p < Parsers; ++p) {
        int fds[2];
        if (pipe(fds) != 0) break;
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            for (FILE* earlier : run.outputs) fclose(earlier);
            close(fds[0]);
            FILE* out = fdopen(fds[1], "w");
            for (size_t d = p; out != nullptr && d < documents.size(); d += Parsers) {
                for (int encoding = 0; encoding < EncodingCount; ++encoding) {
                    fprintf(out, "%s\n", Parse(documents[d].bytes, encoding).Serialize().c_str());
                }
            }
            _exit(out != nullptr && fflush(out) == 0 ? 0 : 1);
        }
        close(fds[1]);
        if (child < 0) {
            close(fds[0]);
            break;
        }
        run.children.push_back(child);
        run.outputs.push_back(fdopen(fds[0], "r"));
    }
    return run;
}

// The parsers' outcomes, indexed as the reference program's lines; empty
// after a failure.
std::vector<ParseOutcome> CollectOutcomes(ParserRun* run,
                                          const std::vector<ComparedDocument>& documents) {
    std::vector<std::vector<std::string>> parts(run->outputs.size());
    std::vector<std::thread> readers;
    for (size_t p = 0; p < run->outputs.size(); ++p) {
        readers.emplace_back([&parts, run, p] {
            if (run->outputs[p] != nullptr) parts[p] = ReadLines(run->outputs[p]);
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (size_t p = 0; p < run->children.size(); ++p) {
        if (run->outputs[p] != nullptr) fclose(run->outputs[p]);
        int status = 0;
        EXPECT_EQ(waitpid(run->children[p], &status, 0), run->children[p]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "parser " << p << ", status " << status;
    }
    if (run->children.size() != static_cast<size_t>(Parsers)) {
        ADD_FAILURE() << "could not start the parsers";
        return {};
    }
    std::vector<ParseOutcome> outcomes;
    for (size_t d = 0; d < documents.size(); ++d) {
        const std::vector<std::string>& lines = parts[d % Parsers];
        for (int encoding = 0; encoding < EncodingCount; ++encoding) {
            const size_t at = d / Parsers * EncodingCount + encoding;
            ParseOutcome outcome;
            if (at >= lines.size() || !ParseOutcome::Deserialize(lines[at], &outcome)) {
                ADD_FAILURE() << "no outcome of " << documents[d].name;
                return {};
            }
            outcomes.push_back(outcome);
        }
    }
    return outcomes;
}

TEST(TinyXmlComparisonTest, SameOutcomeAsDebiansBuildExceptAcrossTheLimits) {
    const std::vector<ComparedDocument> documents =
        ComparedDocuments(BRACKENFOLD_SOURCE_DIR, BRACKENFOLD_TINYXML_SOURCE_DIR);
    // The reference program runs while the project's build parses.
    ParserRun parsers = StartParsers(documents);
    std::vector<std::string> reference;
    std::thread referenceRun([&reference] { reference = ReferenceLines(); });
    const std::vector<ParseOutcome> outcomes = CollectOutcomes(&parsers, documents);
    referenceRun.join();
    ASSERT_EQ(outcomes.size(), documents.size() * EncodingCount);
    ASSERT_EQ(reference.size(), documents.size() * EncodingCount);

    int same = 0, tooDeep = 0, tooManyAttributes = 0, tooLong = 0, tooManyNodes = 0, tooDense = 0;
    std::vector<std::string> differences;
    for (size_t d = 0; d < documents.size(); ++d) {
        const size_t length = TextLength(documents[d].bytes);
        const int budget = NodeBudget(length);
        for (int encoding = 0; encoding < EncodingCount; ++encoding) {
            const std::string where = documents[d].name + " (" + EncodingName(encoding) + ")";
            ParseOutcome theirs;
            ASSERT_TRUE(ParseOutcome::Deserialize(reference[d * EncodingCount + encoding], &theirs))
                << where;
            const ParseOutcome& ours = outcomes[d * EncodingCount + encoding];
            // Refused at the node that would cross the budget, which is not
            // kept: one more of any weight crosses it, and Debian's build
            // went on to read it.
            const auto refusedAtBudget = [&](int limit) {
                return ours.nodes <= limit && ours.nodes + TIXML_LARGE_NODE_WEIGHT > limit &&
                       theirs.nodes > limit;
            };
            std::string difference;
            if (ours.errorId == TiXmlBase::TIXML_ERROR_DOCUMENT_TOO_LARGE) {
                ++tooLong;
                if (length <= MaxDocumentBytes || ours.nodes != 0) {
                    difference = "length refusal of " + std::to_string(length) + " bytes";
                }
            } else if (ours.errorId == TiXmlBase::TIXML_ERROR_TOO_MANY_NODES) {
                ++tooManyNodes;
                if (!refusedAtBudget(MaxDocumentNodes)) {
                    difference = "node refusal: ours " + std::to_string(ours.nodes) +
                                 ", Debian's " + std::to_string(theirs.nodes);
                }
            } else if (ours.errorId == TiXmlBase::TIXML_ERROR_NODES_TOO_DENSE) {
                ++tooDense;
                if (budget == MaxDocumentNodes || !refusedAtBudget(budget)) {
                    difference = "density refusal: ours " + std::to_string(ours.nodes) +
                                 ", Debian's " + std::to_string(theirs.nodes) + " in " +
                                 std::to_string(length) + " bytes";
                }
            } else if (ours.errorId == TiXmlBase::TIXML_ERROR_DOCUMENT_TOO_DEEP) {
                ++tooDeep;
                // Refused at the element one level too deep, which Debian's
                // build went on to read.
                if (ours.depth != TIXML_MAX_ELEMENT_DEPTH + 1 ||
                    theirs.depth <= TIXML_MAX_ELEMENT_DEPTH) {
                    difference = "depth refusal: ours " + std::to_string(ours.depth) +
                                 " deep, Debian's " + std::to_string(theirs.depth);
                }
            } else if (ours.errorId == TiXmlBase::TIXML_ERROR_TOO_MANY_ATTRIBUTES) {
                ++tooManyAttributes;
                // Refused before the attribute after the most allowed, which
                // Debian's build read or failed on.
                if (ours.attributes != TIXML_MAX_ELEMENT_ATTRIBUTES ||
                    theirs.attributes < TIXML_MAX_ELEMENT_ATTRIBUTES ||
                    (theirs.attributes == TIXML_MAX_ELEMENT_ATTRIBUTES && !theirs.error)) {
                    difference = "attribute refusal: ours " + std::to_string(ours.attributes) +
                                 ", Debian's " + std::to_string(theirs.attributes);
                }
            } else if (theirs.depth > TIXML_MAX_ELEMENT_DEPTH ||
                       theirs.attributes > TIXML_MAX_ELEMENT_ATTRIBUTES || theirs.nodes > budget ||
                       length > MaxDocumentBytes) {
                difference =
                    "crosses a limit in Debian's build and was not refused: " + ours.description;
            } else if (ours.Serialize() != theirs.Serialize()) {
                difference = "ours   " + ours.Serialize().substr(0, 300) + "\n    Debian " +
                             theirs.Serialize().substr(0, 300);
            } else {
                ++same;
            }
            if (!difference.empty()) differences.push_back(where + ":\n    " + difference);
        }
    }
    for (size_t i = 0; i < differences.size() && i < 10; ++i) ADD_FAILURE() << differences[i];
    EXPECT_TRUE(differences.empty()) << differences.size() << " differences";
    printf(
        "%zu documents in %d encodings: %d outcomes the same, %d refused too deep, %d with "
        "too many attributes, %d too long, %d with too many nodes, %d too dense\n",
        documents.size(), EncodingCount, same, tooDeep, tooManyAttributes, tooLong, tooManyNodes,
        tooDense);
    // The corpora, the examples and the generated documents were all there.
    EXPECT_GT(documents.size(), 1000u);
    EXPECT_GT(tooDeep, 50);
    EXPECT_GT(tooManyAttributes, 10);
    EXPECT_EQ(tooLong, EncodingCount);
    EXPECT_EQ(tooManyNodes, 2 * EncodingCount);
    EXPECT_GT(tooDense, 3 * EncodingCount);
}

}  // namespace
}  // namespace brackenfold_test
