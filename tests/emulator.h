// Starting the build's programs where the kernel refuses them. On a machine
// whose kernel runs no 32-bit code and has no binfmt_misc registration for
// it, the launcher runs each i386 test program under qemu-i386 and names it
// in $BRACKENFOLD_EMULATOR; a test that starts an i386 program itself (the
// stand-in host, the check, a probe) puts the same emulator in front of it.
// Everywhere else these functions return the program alone.
#ifndef BRACKENFOLD_TESTS_EMULATOR_H
#define BRACKENFOLD_TESTS_EMULATOR_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifndef BRACKENFOLD_EMULATED
#define BRACKENFOLD_EMULATED 0
#endif

namespace brackenfold_tests {

// True where the test programs of this build run under user-mode emulation
// (qemu-i386), named or through binfmt_misc. A test whose subject the
// emulator does not pass to the kernel skips there, saying what is missing.
inline constexpr bool Emulated = BRACKENFOLD_EMULATED != 0;

// True when path is a 32-bit ELF file (an i386 program of the build).
inline bool IsElf32(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char head[5] = {0};
    const bool elf32 = fread(head, 1, sizeof head, file) == sizeof head &&
                       memcmp(head, "\177ELF\001", sizeof head) == 0;
    fclose(file);
    return elf32;
}

// The death-test style for tests that ask for "threadsafe": that style runs
// the test program again by its own path, which the kernel refuses while the
// emulator must be named, so there the child is forked ("fast").
inline const char* ThreadsafeDeathTestStyle() {
    const char* emulator = getenv("BRACKENFOLD_EMULATOR");
    return emulator != nullptr && emulator[0] != '\0' ? "fast" : "threadsafe";
}

// The words that start program: {emulator, program} for an i386 program
// while an emulator is named, else {program}.
inline std::vector<std::string> ProgramWords(const std::string& program) {
    const char* emulator = getenv("BRACKENFOLD_EMULATOR");
    if (emulator != nullptr && emulator[0] != '\0' && IsElf32(program)) return {emulator, program};
    return {program};
}

// The same words quoted for sh -c, popen or system; program holds no quote.
inline std::string ShellProgram(const std::string& program) {
    std::string words;
    for (const std::string& word : ProgramWords(program)) {
        if (!words.empty()) words += ' ';
        words += "'" + word + "'";
    }
    return words;
}

}  // namespace brackenfold_tests

#endif
