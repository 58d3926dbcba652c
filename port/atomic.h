// Atomic integer operations. The 32-bit ones are each a single locked x86
// instruction (lock xadd / xchg) with full (sequentially consistent)
// ordering. The 64-bit ones are relaxed: they order nothing else and serve
// values whose readers synchronise through a lock (on i386 they compile to
// cmpxchg8b or an SSE move, so the value must be 8-byte aligned).
#ifndef BRACKENFOLD_PORT_ATOMIC_H
#define BRACKENFOLD_PORT_ATOMIC_H

#include <stdint.h>

namespace brackenfold {

// Adds 1 to *value and returns the new value.
inline int32_t AtomicIncrement(int32_t* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Subtracts 1 from *value and returns the new value.
inline int32_t AtomicDecrement(int32_t* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Stores newValue into *value and returns the previous value.
inline int32_t AtomicExchange(int32_t* value, int32_t newValue) {
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

// Reads *value in one piece.
inline int64_t RelaxedLoad(const int64_t* value) {
    return __atomic_load_n(value, __ATOMIC_RELAXED);
}

// Writes *value in one piece.
inline void RelaxedStore(int64_t* value, int64_t newValue) {
    __atomic_store_n(value, newValue, __ATOMIC_RELAXED);
}

// Replaces *value with next(), where next() is called after the value to be
// replaced was read, and again whenever another writer changed it first.
// Concurrent writers thus leave the result of the call made last: with a
// clock for next(), a stamp that never goes back behind a newer writer's
// reading, and that still follows the clock when it is set back.
template <typename Next>
void RelaxedReplaceWithLater(int64_t* value, Next next) {
    int64_t current = RelaxedLoad(value);
    while (!__atomic_compare_exchange_n(value, &current, next(), false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

}  // namespace brackenfold

#endif
