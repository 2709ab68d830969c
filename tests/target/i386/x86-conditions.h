// The x86 condition codes over EFLAGS, for tests that check the guest's
// conditional instructions against flags the host CPU computed.
#pragma once

#include "util/osdep.h"

#include <cstdint>

#include "target/i386/cpu.h"

// Whether condition cc (the low nibble of Jcc, SETcc and CMOVcc) holds
// under the flags fl.
inline bool x86_condition_holds(int cc, uint32_t fl)
{
    const bool cf = fl & X86_EFLAGS_CF, pf = fl & X86_EFLAGS_PF, zf = fl & X86_EFLAGS_ZF;
    const bool sf = fl & X86_EFLAGS_SF, of = fl & X86_EFLAGS_OF;
    bool v = false;
    switch (cc >> 1) {
    case 0: v = of; break;
    case 1: v = cf; break;
    case 2: v = zf; break;
    case 3: v = cf || zf; break;
    case 4: v = sf; break;
    case 5: v = pf; break;
    case 6: v = sf != of; break;
    case 7: v = zf || sf != of; break;
    }
    return (cc & 1) ? !v : v;
}
