// TEMPORARY weak fallbacks of class operations that other parts of the
// target provide, so that the CPU object links while they are written.
// Deleted at integration.
#include "util/osdep.h"

#include "target/i386/cpu.h"

__attribute__((weak)) void x86_cpu_do_interrupt(CPUState *cs)
{
    g_error("pending");
}

__attribute__((weak)) bool x86_cpu_exec_interrupt(CPUState *cs, int interrupt_request)
{
    g_error("pending");
}

// A CPU can be created and reset before the translator exists.
__attribute__((weak)) void tcg_x86_init()
{
}

__attribute__((weak)) void breakpoint_handler(CPUState *cs)
{
    g_error("pending");
}
