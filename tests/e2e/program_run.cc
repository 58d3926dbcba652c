/*
 * Starts a program in a forked child, polls until it ends, and hands back its exit code, run time
 * and output. The output passes through files in the run's folder, not pipes, so the parent reads
 * it only after the child has ended and a full pipe can never block the child. The small file and
 * folder helpers serve the same runs.
 */
#include "program_run.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/emulator.h"
#include "tests/temporary_folder.h"

namespace brackenfold_test {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string MakeFolder() { return brackenfold_tests::MakeTemporaryFolder("brackenfold-e2e"); }

void RemoveFolder(const std::string& folder) {
    if (folder.empty()) return;
    const int status = system(("rm -rf '" + folder + "'").c_str());
    (void)status;
}

ProgramRun RunProgram(const std::string& program, std::vector<std::string> args,
                      const std::string& folder,
                      const std::map<std::string, std::string>& environment) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const std::vector<std::string> words = brackenfold_tests::ProgramWords(program);
        // The words from ProgramWords go in front, so argv[0] is the path that execv runs; execv
        // does not search PATH.
        args.insert(args.begin(), words.begin(), words.end());
        std::vector<char*> argv;
        // These pointers reach into args, which must not change from here to execv.
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        for (const auto& variable : environment) {
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        // chdir comes first because run-out and run-err are relative names.
        if (chdir(folder.c_str()) != 0 || !freopen("/dev/null", "r", stdin) ||
            !freopen("run-out", "w", stdout) || !freopen("run-err", "w", stderr)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    ProgramRun run;
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        // 12000 sleeps of 10 ms make 120 s.
        if (waited == 120 * 100) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed above by SIGKILL (9) gives 137.
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = ReadWhole(folder + "/run-out");
    run.Err = ReadWhole(folder + "/run-err");
    return run;
}

}  // namespace brackenfold_test
