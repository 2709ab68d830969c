// Stand-in for the execution-loop services that the memory glue calls,
// until CPU execution lands: leaving guest code jumps to whatever set the
// vCPU's jmp_env (a test acting as the loop), interrupts only set their
// request bits, and no accelerator keeps registers of its own.
#include "util/osdep.h"

#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "standins/mttcg.h"
#include "standins/tb-cflags.h"
#include "sysemu/cpu-timers.h"

void cpu_loop_exit(CPUState *cpu)
{
    siglongjmp(cpu->jmp_env, 1);
}

void cpu_loop_exit_noexc(CPUState *cpu)
{
    cpu->exception_index = -1;
    cpu_loop_exit(cpu);
}

void cpu_interrupt(CPUState *cpu, uint32_t mask)
{
    std::atomic_ref<uint32_t>(cpu->interrupt_request).fetch_or(mask);
}

void cpu_synchronize_state(CPUState *cpu) {}

uint32_t curr_cflags()
{
    return (parallel_cpus.load(std::memory_order_relaxed) ? CF_PARALLEL : 0) |
           (use_icount.load(std::memory_order_relaxed) ? CF_USE_ICOUNT : 0);
}
