// The byte reversal of an unsigned operand of 1, 2, 4 or 8 bytes, for
// values that change byte order between the guest and the host.
#pragma once

#include "util/osdep.h"

#include <concepts>

template <std::unsigned_integral T> constexpr T byte_reverse(T v)
{
    if constexpr (sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}
