// Fatal errors through a replaceable hook, and allocation functions that
// never return null for a real request.
#ifndef BRACKENFOLD_SUPPORT_FATAL_ERROR_H
#define BRACKENFOLD_SUPPORT_FATAL_ERROR_H

#include <stdint.h>

namespace brackenfold {

constexpr int32_t NotEnoughMemoryCode = 0xC0005;
constexpr int32_t StringIndexOverflowCode = 0xC0014;
constexpr int32_t StringOverflowCode = 0xC0015;
constexpr int32_t TriggerFailedCode = 0xC0029;

using FatalHook = void (*)(int32_t code, const char* message);

// Calls the installed hook (if any) and ends the process with exit(code),
// whether or not the hook returns. May be raised on any thread.
[[noreturn]] void FatalError(int32_t code, const char* message);
// The installed hook; DefaultFatalHook from load on. Null means none.
FatalHook GetFatalHook();
// Installs hook (null allowed); returns the previous one. Atomic.
FatalHook SetFatalHook(FatalHook hook);
// Writes "\nInternal [%04x]: %s\n" to standard error.
void DefaultFatalHook(int32_t code, const char* message);

[[noreturn]] void RaiseNotEnoughMemory();      // 0xC0005 "Not enough memory"
[[noreturn]] void RaiseStringIndexOverflow();  // 0xC0014 "String index overflow"
[[noreturn]] void RaiseStringOverflow();       // 0xC0015 "String overflow"
[[noreturn]] void RaiseTriggerFailed();        // 0xC0029 "Trigger failed"

// Null for size 0 (the C library is not called); otherwise a block of at
// least size bytes, or the process ends with 0xC0005. Caller frees it with
// FreeMemory or ReallocateMemory(block, 0).
void* AllocateMemory(int32_t size);
// size 0 frees block and returns null; null block allocates; otherwise
// realloc, ending the process with 0xC0005 when it fails.
void* ReallocateMemory(void* block, int32_t size);
// Frees block; null does nothing.
void FreeMemory(void* block);

}  // namespace brackenfold

#endif
