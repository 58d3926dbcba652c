// Benchmarks of the module's hot paths, each beside a floor: the same work
// done by TinyXML, plain containers and the C library alone, measured in the
// same run.
//
// Usage: brackenfold_bench [--smoke] [Google Benchmark flags]
// --smoke registers only the smallest sizes. The program works in a fresh
// directory under $BRACKENFOLD_BENCH_DIR (default: the current directory) and
// removes it.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"

namespace {

// Removes the working directory and what the runs left in it.
void RemoveDirectory(const std::string& path) {
    if (DIR* directory = opendir(path.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                unlink((path + "/" + entry->d_name).c_str());
            }
        }
        closedir(directory);
    }
    rmdir(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    // The configuration file goes where the host's would: a real file system.
    const char* base = getenv("BRACKENFOLD_BENCH_DIR");
    std::string directory = std::string(base != nullptr ? base : ".") + "/brackenfold-bench-XXXXXX";
    if (mkdtemp(&directory[0]) == nullptr) {
        perror("brackenfold_bench: working directory");
        return 1;
    }
    // Absolute, so that it is still found to be removed from inside it.
    if (directory[0] != '/') {
        char here[4096];
        if (getcwd(here, sizeof here) == nullptr) {
            perror("brackenfold_bench: working directory");
            return 1;
        }
        directory = std::string(here) + "/" + directory;
    }
    if (chdir(directory.c_str()) != 0) {
        perror("brackenfold_bench: working directory");
        return 1;
    }

    brackenfold_bench::RegisterWriteBenchmarks(smoke);
    brackenfold_bench::RegisterPassBenchmarks(smoke);
    brackenfold_bench::RegisterConfigurationBenchmarks(smoke);
    brackenfold_bench::RegisterParseBenchmarks(smoke);
    brackenfold_bench::RegisterMemoryBenchmarks(smoke);
    brackenfold_bench::RegisterTapBenchmarks(smoke);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    brackenfold_bench::ReleaseWriteBenchmarks();
    brackenfold_bench::ReleasePassBenchmarks();
    brackenfold_bench::ReleaseTapBenchmarks();
    RemoveDirectory(directory);
    return 0;
}
