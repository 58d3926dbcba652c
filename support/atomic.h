// 32-bit atomic integer operations, each a single locked x86 instruction
// (lock xadd / xchg) with full (sequentially consistent) ordering.
#ifndef BRACKENFOLD_SUPPORT_ATOMIC_H
#define BRACKENFOLD_SUPPORT_ATOMIC_H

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

}  // namespace brackenfold

#endif
