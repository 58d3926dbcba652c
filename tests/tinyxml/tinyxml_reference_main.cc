// Prints the outcome of every compared document in every encoding, one line
// each, as Debian's own build of TinyXML parses it. Linked only with Debian's
// binary archive; the comparison test runs it and reads its output.
//   tinyxml_reference_outcomes SOURCE_DIR TINYXML_SOURCE_DIR
#include <stdio.h>

#include "parse_outcome.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SOURCE_DIR TINYXML_SOURCE_DIR\n", argv[0]);
        return 2;
    }
    for (const auto& document : brackenfold_test::ComparedDocuments(argv[1], argv[2])) {
        for (int encoding = 0; encoding < brackenfold_test::EncodingCount; ++encoding) {
            printf("%s\n", brackenfold_test::Parse(document.bytes, encoding).Serialize().c_str());
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
