// Stand-in for INIT, the startup IPI, system-management-mode entry and RSM
// of the x86 CPU.  INIT is the real one; no CPU has a local APIC to start
// it with a startup IPI, and SMM is not entered: an SMI is logged as
// unimplemented and dropped, so RSM (legal only in SMM) raises #UD.
// Replaced by the CPU-object subsystem and the SMM helpers.
#include "util/osdep.h"

#include "standins/x86-cpu-init.h"

#include <cstring>
#include <memory>

#include "exec/cpu-exec.h"
#include "standins/x86-apic.h"
#include "target/i386/cpu-object.h"
#include "target/i386/helper.h"
#include "util/log.h"

void do_cpu_init(X86CPU *cpu)
{
    CPUState *cs = &cpu->parent_obj;
    CPUX86State *env = &cpu->env;
    // The x87, vector and model-specific registers from fptop up to
    // spec_ctrl survive INIT; everything else is reset.
    constexpr size_t from = offsetof(CPUX86State, fptop);
    constexpr size_t to = offsetof(CPUX86State, spec_ctrl) + sizeof(uint64_t);
    auto saved = std::make_unique<char[]>(to - from);
    char *base = reinterpret_cast<char *>(env);
    memcpy(saved.get(), base + from, to - from);
    uint32_t sipi = std::atomic_ref<uint32_t>(cs->interrupt_request).load() & CPU_INTERRUPT_SIPI;
    cpu_reset(cs);
    std::atomic_ref<uint32_t>(cs->interrupt_request).store(sipi);
    memcpy(base + from, saved.get(), to - from);
    apic_init_reset(cpu->lapic);
}

void do_cpu_sipi(X86CPU *cpu)
{
    apic_sipi(cpu->lapic);
}

void x86_smm_enter(X86CPU *cpu)
{
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("x86: system management mode is not implemented: SMI dropped\n");
    }
}

void helper_rsm(CPUX86State *env)
{
    // Never in SMM: the instruction is invalid.
    CPUState *cs = x86_env_cpu(env);
    cs->exception_index = X86_EXCP_UD;
    env->error_code = 0;
    env->exception_is_int = 0;
    env->exception_next_eip = 0;
    cpu_loop_exit_restore(cs, GETPC());
}
