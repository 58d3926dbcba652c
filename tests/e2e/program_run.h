// Runs a program of the build as a child, with variables of its own, and
// collects what it printed.
#ifndef BRACKENFOLD_TESTS_E2E_PROGRAM_RUN_H
#define BRACKENFOLD_TESTS_E2E_PROGRAM_RUN_H

#include <map>
#include <string>
#include <vector>

namespace brackenfold_test {

struct ProgramRun {
    int ExitCode = -1;  // 128 + signal when a signal ended it
    std::string Out;
    std::string Err;
    double Seconds = 0;  // real time from start to end
};

// Runs program with args in folder, standard input from /dev/null, with the
// variables of environment set on top of the test's own; its output goes
// through the files run-out and run-err in folder. A child that runs past
// two minutes is killed (a guard against a hang only).
ProgramRun RunProgram(const std::string& program, std::vector<std::string> args,
                      const std::string& folder,
                      const std::map<std::string, std::string>& environment = {});

// A fresh folder under $TMPDIR (else /tmp); RemoveFolder deletes it with what it holds.
std::string MakeFolder();
void RemoveFolder(const std::string& folder);
std::string ReadWhole(const std::string& path);
void WriteWhole(const std::string& path, const std::string& bytes);

}  // namespace brackenfold_test

#endif
