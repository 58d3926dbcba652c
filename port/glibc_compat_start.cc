// The start of a shipped program on glibc 2.17 and later. The startup code of
// glibc 2.34 (Scrt1.o) calls __libc_start_main@GLIBC_2.34 and leaves the
// program's constructors to it; the older entry point, which every glibc
// exports, runs only the initialiser that it is handed (before 2.34 that was
// __libc_csu_init from libc_nonshared.a). The start is wrapped
// (-Wl,--wrap=__libc_start_main, target brackenfold_glibc_compat_program) and
// hands the old entry point an initialiser that does what __libc_csu_init
// did; glibc 2.34 and later run a given initialiser in place of their own
// walk of the same arrays. Destructors need nothing: the dynamic loader runs
// the program's DT_FINI_ARRAY at exit on every version.
#if defined(__i386__)
#define BRACKENFOLD_GLIBC_FIRST "GLIBC_2.0"
#elif defined(__x86_64__)
#define BRACKENFOLD_GLIBC_FIRST "GLIBC_2.2.5"
#else
#error "glibc symbol versions are known for i386 and x86_64 only"
#endif

#include <stddef.h>

extern "C" {

using ProgramMain = int (*)(int argc, char** argv, char** environment);
using ArrayInitialiser = void (*)(int argc, char** argv, char** environment);

int BrackenfoldOldLibcStartMain(ProgramMain main, int argc, char** argv,
                                ArrayInitialiser initialiser, void (*finaliser)(void),
                                void (*loaderFinaliser)(void), void* stackEnd);

// Defined by the linker and by crti.o in every program.
extern ArrayInitialiser __init_array_start[] __attribute__((visibility("hidden")));
extern ArrayInitialiser __init_array_end[] __attribute__((visibility("hidden")));
void _init(void) __attribute__((visibility("hidden")));

}  // extern "C"

__asm__(".symver BrackenfoldOldLibcStartMain, __libc_start_main@" BRACKENFOLD_GLIBC_FIRST);

namespace {

// DT_INIT, then DT_INIT_ARRAY in order, each with the arguments of main.
// DT_PREINIT_ARRAY is the dynamic loader's on every version.
void RunProgramInitialisers(int argc, char** argv, char** environment) {
    _init();
    const size_t count = static_cast<size_t>(__init_array_end - __init_array_start);
    for (size_t i = 0; i < count; ++i) __init_array_start[i](argc, argv, environment);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int __wrap___libc_start_main(
    ProgramMain main, int argc, char** argv, ArrayInitialiser, void (*)(void),
    void (*loaderFinaliser)(void), void* stackEnd) {
    return BrackenfoldOldLibcStartMain(main, argc, argv, RunProgramInitialisers, nullptr,
                                       loaderFinaliser, stackEnd);
}
