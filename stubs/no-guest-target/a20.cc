// The A20 gate of the x86 CPU for a program that brings its own target:
// the PC board's A20 line is linked in with the board but no x86 CPU ever
// exists to receive it.
#include "util/osdep.h"

#include "target/i386/cpu.h"

void cpu_set_a20_state(X86CPU *cpu, bool open)
{
    g_error("no guest target is linked");
}
