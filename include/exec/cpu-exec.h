// The execution loop: what a translator vCPU thread calls to run its vCPU,
// the exit codes it returns, the non-local exits that generated code and
// run-time helpers leave by, and the chaining of direct jumps.
//
// Leaving generated code is a siglongjmp to the vCPU's jmp_env, which
// cpu_exec set with sigsetjmp(env, 0): no frame in between is unwound, so
// nothing with a destructor may be live on that path, and no C++ exception
// may cross generated code.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "hw/core/cpu.h"

struct TranslationBlock;

// The exit codes (CpuExitCode) and request bits are in hw/core/cpu.h.

// The host return address of the helper that uses it: inside generated
// code when generated code called the helper.
#ifndef GETPC
#define GETPC() (reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))))
#endif

// Runs the vCPU until something needs its thread: returns an exit code
// (EXCP_INTERRUPT, EXCP_HLT, EXCP_DEBUG, EXCP_HALTED, EXCP_ATOMIC).  Called
// without any lock held; holds none when it returns.
int cpu_exec(CPUState *cpu);
// Runs one instruction of the vCPU with every other vCPU stopped, after
// cpu_exec returned EXCP_ATOMIC.
void cpu_exec_step_atomic(CPUState *cpu);

// Leave guest code for the execution loop (can_do_io becomes 1).  Only on
// the vCPU's own thread inside cpu_exec.
// cpu_loop_exit and cpu_loop_exit_noexc are declared in hw/core/cpu.h.
// With a host return address inside generated code, the guest state is
// first restored to the start of the instruction that made the call.
ZYVA_NORETURN void cpu_loop_exit_restore(CPUState *cpu, uintptr_t host_pc);
// Rerun the current instruction with all other vCPUs stopped.
ZYVA_NORETURN void cpu_loop_exit_atomic(CPUState *cpu, uintptr_t host_pc);

// Chains direct jump n of tb to next, under the block lock; nothing when
// another thread chained that jump first.
void tb_add_jump(TranslationBlock *tb, int n, TranslationBlock *next);
// Points direct jump n of tb at host address addr.
void tb_set_jmp_target(TranslationBlock *tb, int n, uintptr_t addr);

// Clock alignment under "icount align": the largest delay and advance of
// the guest clock against the host clock seen so far, in ns.
extern std::atomic<int64_t> max_delay;
extern std::atomic<int64_t> max_advance;
