// The lazy condition codes seen from other helpers: the arithmetic flags of
// the current lazy state, and the load of EFLAGS through it.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// CF PF AF ZF SF OF (mask 0x8d5) of the state's cc_dst, cc_src and cc_src2
// under kind op.  The EFLAGS and ADCX/ADOX/ADCOX kinds return the held
// image with its other bits as held.
uint32_t cpu_x86_compute_arith_flags(CPUX86State *env, int op);

// Loads EFLAGS: the arithmetic flags of value become the lazy state (as
// explicit flags) and DF the direction word, whatever the mask; the other
// bits of eflags change only where update_mask is set; bit 1 is forced.
void x86_load_eflags(CPUX86State *env, uint32_t value, uint32_t update_mask);
