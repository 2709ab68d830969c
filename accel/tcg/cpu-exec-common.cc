// The non-local exits from generated code and run-time helpers back into
// the vCPU's execution loop.
//
// Each is a siglongjmp to the jmp_env that cpu_exec set on the same thread:
// the frames in between (generated code, helpers, slow paths) are not
// unwound, so callers hold nothing with a destructor; the loop releases the
// block lock and the big lock after the jump.
#include "util/osdep.h"

#include <atomic>

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "util/rcu.h"

void cpu_loop_exit(CPUState *cpu)
{
    // Whatever leaves may be an I/O instruction that must be able to do I/O
    // when it is run again.
    cpu->can_do_io = 1;
    siglongjmp(cpu->jmp_env, 1);
}

void cpu_loop_exit_noexc(CPUState *cpu)
{
    cpu->exception_index = -1;
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_restore(CPUState *cpu, uintptr_t host_pc)
{
    if (host_pc != 0) {
        cpu_restore_state(cpu, host_pc, true);
    }
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_atomic(CPUState *cpu, uintptr_t host_pc)
{
    cpu->exception_index = EXCP_ATOMIC;
    cpu_loop_exit_restore(cpu, host_pc);
}

// A vCPU running generated code sits in one long RCU read section; the
// memory system calls this when it commits a new map for the vCPU, and
// restarting the section lets the old map be reclaimed.
void cpu_reloading_memory_map()
{
    if (zyva_in_vcpu_thread() && current_cpu->running.load(std::memory_order_relaxed)) {
        rcu_read_unlock();
        rcu_read_lock();
    }
}
