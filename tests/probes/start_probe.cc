// A program started as the shipped programs are (port/glibc_compat_start.cc
// in the builds without sanitizers): each initialiser, main and each
// finaliser prints one line, in the order in which they run. Exit status 7.
#include <stdio.h>
#include <string.h>

namespace {

const char* FindVariable(char** environment, const char* prefix) {
    for (char** entry = environment; *entry != nullptr; ++entry) {
        if (strncmp(*entry, prefix, strlen(prefix)) == 0) return *entry;
    }
    return "(none)";
}

// Called from DT_INIT_ARRAY with the arguments of main, as glibc does.
void FirstInitialiser(int argc, char** argv, char** environment) {
    dprintf(1, "initialiser: argc %d, argv[1] %s, %s\n", argc, argc > 1 ? argv[1] : "(none)",
            FindVariable(environment, "PROBE="));
}
__attribute__((section(".init_array.00101"),
               used)) void (*const FirstInitialiserEntry)(int, char**, char**) = FirstInitialiser;

struct StaticObject {
    StaticObject() { dprintf(1, "object constructed\n"); }
    ~StaticObject() { dprintf(1, "object destroyed\n"); }
};
StaticObject staticObject;

__attribute__((destructor)) void Finaliser() { dprintf(1, "finaliser\n"); }

}  // namespace

int main(int argc, char**) {
    dprintf(1, "main: argc %d\n", argc);
    return 7;
}
