// Temporary folders of the tests: under $TMPDIR when it is set (the test
// command gives every test a private one and removes it afterwards), else
// under /tmp.
#ifndef BRACKENFOLD_TESTS_TEMPORARY_FOLDER_H
#define BRACKENFOLD_TESTS_TEMPORARY_FOLDER_H

#include <stdlib.h>

#include <string>
#include <vector>

namespace brackenfold_tests {

// "$TMPDIR/<prefix>-XXXXXX", the pattern for mkdtemp or mkstemp.
inline std::string TemporaryPattern(const char* prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern = base != nullptr && base[0] == '/' ? base : "/tmp";
    return pattern + "/" + prefix + "-XXXXXX";
}

// A new folder of mode 0700; empty when mkdtemp fails.
inline std::string MakeTemporaryFolder(const char* prefix) {
    std::string pattern = TemporaryPattern(prefix);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return std::string();
    return std::string(name.data());
}

}  // namespace brackenfold_tests

#endif
