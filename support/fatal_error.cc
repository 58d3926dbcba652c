/*
 * Ends the process through one path, FatalError, which passes the code and message to an
 * atomically stored hook and then exits. The allocation functions join that path when the C
 * library returns null, so their callers need no null check for a nonzero size.
 */
#include "support/fatal_error.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace brackenfold {
namespace {

// Constant-initialised, so the default hook is in place before any static
// constructor of the module can raise a fatal error.
std::atomic<FatalHook> installedHook{DefaultFatalHook};

}  // namespace

void FatalError(int32_t code, const char* message) {
    // Loaded once, so a SetFatalHook(nullptr) on another thread cannot come between the test and
    // the call.
    FatalHook hook = installedHook.load();
    if (hook != nullptr) hook(code, message);
    // On POSIX a parent that uses wait sees only the low 8 bits of the status: 0xC0015 arrives as
    // 0x15, which is 21.
    exit(code);
}

FatalHook GetFatalHook() { return installedHook.load(); }

FatalHook SetFatalHook(FatalHook hook) { return installedHook.exchange(hook); }

void DefaultFatalHook(int32_t code, const char* message) {
    fprintf(stderr, "\nInternal [%04x]: %s\n", static_cast<unsigned>(code), message);
}

void RaiseNotEnoughMemory() { FatalError(NotEnoughMemoryCode, "Not enough memory"); }
void RaiseStringIndexOverflow() { FatalError(StringIndexOverflowCode, "String index overflow"); }
void RaiseStringOverflow() { FatalError(StringOverflowCode, "String overflow"); }
void RaiseTriggerFailed() { FatalError(TriggerFailedCode, "Trigger failed"); }

void* AllocateMemory(int32_t size) {
    if (size == 0) return nullptr;
    void* block = malloc(static_cast<size_t>(size));
    if (block == nullptr) RaiseNotEnoughMemory();
    return block;
}

void* ReallocateMemory(void* block, int32_t size) {
    if (size == 0) {
        FreeMemory(block);
        return nullptr;
    }
    if (block == nullptr) return AllocateMemory(size);
    void* moved = realloc(block, static_cast<size_t>(size));
    if (moved == nullptr) RaiseNotEnoughMemory();
    return moved;
}

void FreeMemory(void* block) {
    if (block != nullptr) free(block);
}

}  // namespace brackenfold
