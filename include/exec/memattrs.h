// Transaction attributes and results of guest memory accesses.
#pragma once

#include "util/osdep.h"

#include <type_traits>

// One 32-bit word passed by value with every access.  Only the callbacks
// that take attributes look at it; every bit other than the two named ones
// is passed through untouched.
struct MemTxAttrs {
    // The caller has no attributes; then the whole word is 1.
    uint32_t unspecified : 1;
    // Set by the CPU in system-management mode, which also selects its
    // second address space.
    uint32_t secure : 1;
    uint32_t other : 30;
};

static_assert(sizeof(MemTxAttrs) == 4 && std::is_trivially_copyable_v<MemTxAttrs>);

#define MEMTXATTRS_UNSPECIFIED (MemTxAttrs{.unspecified = 1, .secure = 0, .other = 0})

// Or-ed over the pieces of one access.
typedef uint32_t MemTxResult;

inline constexpr MemTxResult MEMTX_OK = 0;
// The device reported an error.
inline constexpr MemTxResult MEMTX_ERROR = 1u << 0;
// Nothing answers the address.
inline constexpr MemTxResult MEMTX_DECODE_ERROR = 1u << 1;
