// Files of the configuration-file tests: whole reads and writes, and the
// target that a path leads to.
#ifndef BRACKENFOLD_TESTS_UNIT_CONFIG_TEST_FILES_H
#define BRACKENFOLD_TESTS_UNIT_CONFIG_TEST_FILES_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/file_system.h"
#include "config/final_target.h"

namespace brackenfold_test {

// The file's bytes; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes bytes as the whole file, made or emptied first.
inline void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Where path leads, walked with system; a failed walk fails the test.
inline brackenfold::TargetFile Target(brackenfold::FileSystem& system, const std::string& path) {
    brackenfold::TargetFile target;
    int error = 0;
    EXPECT_TRUE(brackenfold::ResolveFinalTarget(system, path, &target, &error)) << path;
    return target;
}

}  // namespace brackenfold_test

#endif
