// A 128-bit value for the tests that run the vector helpers on a bare CPU
// state against the host's own instructions: its lanes, its move into and
// out of a register slot, and its text for messages.
#pragma once

#include "util/osdep.h"

#include <x86intrin.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "target/i386/cpu.h"

union alignas(16) V128 {
    uint8_t b[16];
    uint16_t w[8];
    uint32_t l[4];
    uint64_t q[2];
    __m128i m;
};

// What to_reg puts in bytes 16-63 of the slot, so that a test sees whether
// a helper touched them.
inline constexpr uint8_t kUpperFill = 0x5a;

inline VectorRegister to_reg(const V128 &v)
{
    VectorRegister r;
    memset(&r, kUpperFill, sizeof(r));
    memcpy(r.b, v.b, 16);
    return r;
}

inline V128 from_reg(const VectorRegister &r)
{
    V128 v;
    memcpy(v.b, r.b, 16);
    return v;
}

// The high quadword's hex digits, then the low one's.
inline std::string hex(const V128 &v)
{
    char s[40];
    snprintf(s, sizeof(s), "%016llx%016llx", static_cast<unsigned long long>(v.q[1]),
             static_cast<unsigned long long>(v.q[0]));
    return s;
}
