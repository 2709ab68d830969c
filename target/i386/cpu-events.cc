// INIT and the startup IPI, machine-check injection and delivery, and the
// local APIC's task-priority access reports of the x86 CPU.
#include "util/osdep.h"

#include "target/i386/cpu-events.h"

#include <atomic>
#include <cstring>

#include "exec/exec-all.h"
#include "monitor/monitor.h"
#include "hw/i386/apic.h"
#include "sysemu/runstate.h"
#include "sysemu/tcg.h"
#include "target/i386/cpu-object.h"
#include "target/i386/svm.h"
#include "util/log.h"

namespace {

// What INIT keeps of the state record, which the reset clears: the x87,
// vector and model-specific registers from fptop up to spec_ctrl, and the
// MTRRs.
struct KeptRange {
    size_t from;
    size_t to;
};
constexpr KeptRange init_kept[] = {
    {offsetof(CPUX86State, fptop),
     offsetof(CPUX86State, spec_ctrl) + sizeof(CPUX86State::spec_ctrl)},
    {offsetof(CPUX86State, mtrr_fixed),
     offsetof(CPUX86State, mtrr_var) + sizeof(CPUX86State::mtrr_var)},
};
// The second range holds the MTRRs and nothing else.
static_assert(offsetof(CPUX86State, mtrr_deftype) ==
                  offsetof(CPUX86State, mtrr_fixed) + sizeof(CPUX86State::mtrr_fixed) &&
              offsetof(CPUX86State, mtrr_var) ==
                  offsetof(CPUX86State, mtrr_deftype) + sizeof(CPUX86State::mtrr_deftype));

constexpr size_t init_kept_size()
{
    size_t n = 0;
    for (const KeptRange &r : init_kept) {
        n += r.to - r.from;
    }
    return n;
}

} // namespace

void do_cpu_init(X86CPU *cpu)
{
    CPUState *cs = &cpu->parent_obj;
    char saved[init_kept_size()];
    char *base = reinterpret_cast<char *>(&cpu->env);
    char *p = saved;
    for (const KeptRange &r : init_kept) {
        memcpy(p, base + r.from, r.to - r.from);
        p += r.to - r.from;
    }
    const uint32_t sipi =
        std::atomic_ref<uint32_t>(cs->interrupt_request).load() & CPU_INTERRUPT_SIPI;
    cpu_reset(cs);
    std::atomic_ref<uint32_t>(cs->interrupt_request).store(sipi);
    p = saved;
    for (const KeptRange &r : init_kept) {
        memcpy(base + r.from, p, r.to - r.from);
        p += r.to - r.from;
    }
    apic_init_reset(cpu->lapic);
}

void x86_cpu_exec_init(CPUState *cs)
{
    X86CPU *cpu = reinterpret_cast<X86CPU *>(cs);
    // An SVM guest that intercepts INIT leaves with the request still
    // pending; its host takes it.
    cpu_svm_check_intercept(&cpu->env, SVM_EXIT_INIT, 0, 0);
    do_cpu_init(cpu);
}

void do_cpu_sipi(X86CPU *cpu)
{
    apic_sipi(cpu->lapic);
}

// ---- Machine checks ----

namespace {

constexpr uint64_t MCI_STATUS_VAL = 1ull << 63;   // valid
constexpr uint64_t MCI_STATUS_OVER = 1ull << 62;  // overflow
constexpr uint64_t MCI_STATUS_UC = 1ull << 61;    // uncorrected
constexpr uint64_t MCI_STATUS_AR = 1ull << 55;    // action required
constexpr int MCE_BANKS_MAX = MCE_BANKS_WORDS / 4; // what mce_banks holds

struct MceRequest {
    Monitor *mon;
    int bank;
    uint64_t status;
    uint64_t mcg_status;
    uint64_t addr;
    uint64_t misc;
    int flags;
};

// Broadcast needs a family 6 model 14 or later, or a later family.
bool cpu_x86_support_mca_broadcast(CPUX86State *env)
{
    const uint32_t family = (env->cpuid_version >> 8) & 0xf;
    const uint32_t model =
        ((env->cpuid_version >> 4) & 0xf) | ((env->cpuid_version >> 12) & 0xf0);
    return (family == 6 && model >= 14) || family > 6;
}

void do_inject_x86_mce(CPUState *cs, RunOnCpuData data)
{
    const MceRequest *req = static_cast<const MceRequest *>(data.host_ptr);
    X86CPU *cpu = reinterpret_cast<X86CPU *>(cs);
    CPUX86State *env = &cpu->env;

    // An accelerator that holds the registers hands them over first.
    cpu_synchronize_state(cs);

    // The bank was checked against mcg_cap by the requester; mcg_cap is
    // the guest's to load, so bound the index by the array as well.
    if (req->bank < 0 || req->bank >= MCE_BANKS_MAX) {
        return;
    }
    uint64_t *banks = &env->mce_banks[4 * req->bank];

    if (!(req->flags & MCE_INJECT_UNCOND_AO) && !(req->status & MCI_STATUS_AR) &&
        (env->mcg_status & MCG_STATUS_MCIP)) {
        return;
    }
    if (req->status & MCI_STATUS_UC) {
        if ((env->mcg_cap & MCG_CTL_P) && env->mcg_ctl != ~uint64_t(0)) {
            monitor_printf(req->mon, "CPU %d: Uncorrected error reporting disabled\n",
                           cs->cpu_index);
            return;
        }
        if (banks[0] != ~uint64_t(0)) {
            monitor_printf(req->mon, "CPU %d: Uncorrected error reporting disabled for bank %d\n",
                           cs->cpu_index, req->bank);
            return;
        }
        if ((env->mcg_status & MCG_STATUS_MCIP) || !(env->cr[4] & X86_CR4_MCE)) {
            monitor_printf(req->mon, "CPU %d: Previous MCE still in progress, raising triple fault\n",
                           cs->cpu_index);
            if (zyva_log_mask_has(CPU_LOG_RESET)) {
                zyva_log("Triple fault\n");
            }
            zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            return;
        }
        uint64_t status = req->status;
        if (banks[1] & MCI_STATUS_VAL) {
            status |= MCI_STATUS_OVER;
        }
        banks[2] = req->addr;
        banks[3] = req->misc;
        env->mcg_status = req->mcg_status;
        banks[1] = status;
        cpu_interrupt(cs, CPU_INTERRUPT_MCE);
    } else if (!(banks[1] & MCI_STATUS_VAL) || !(banks[1] & MCI_STATUS_UC)) {
        uint64_t status = req->status;
        if (banks[1] & MCI_STATUS_VAL) {
            status |= MCI_STATUS_OVER;
        }
        banks[2] = req->addr;
        banks[3] = req->misc;
        banks[1] = status;
    } else {
        // A corrected error never replaces an uncorrected one.
        banks[1] |= MCI_STATUS_OVER;
    }
}

} // namespace

void x86_inject_mce(Monitor *mon, X86CPU *cpu, int bank, uint64_t status, uint64_t mcg_status,
                    uint64_t addr, uint64_t misc, int flags)
{
    CPUState *cs = &cpu->parent_obj;
    CPUX86State *env = &cpu->env;
    const unsigned bank_num = unsigned(env->mcg_cap & 0xff);

    if (!bank_num) {
        monitor_printf(mon, "MCE injection not supported\n");
        return;
    }
    // The saved state refuses an mcg_cap with more banks than the array
    // holds; the bound by the array stays for any other way in.
    if (unsigned(bank) >= bank_num || unsigned(bank) >= unsigned(MCE_BANKS_MAX)) {
        monitor_printf(mon, "Invalid MCE bank number\n");
        return;
    }
    if (!(status & MCI_STATUS_VAL)) {
        monitor_printf(mon, "Invalid MCE status code\n");
        return;
    }
    if ((flags & MCE_INJECT_BROADCAST) && !cpu_x86_support_mca_broadcast(env)) {
        monitor_printf(mon, "Guest CPU does not support MCA broadcast\n");
        return;
    }

    MceRequest req{mon, bank, status, mcg_status, addr, misc, flags};
    run_on_cpu(cs, do_inject_x86_mce, RunOnCpuData{.host_ptr = &req});
    if (flags & MCE_INJECT_BROADCAST) {
        MceRequest others{mon, 1, MCI_STATUS_VAL | MCI_STATUS_UC,
                          MCG_STATUS_MCIP | MCG_STATUS_RIPV, 0, 0, flags};
        CPUState *other;
        CPU_FOREACH(other) {
            if (other == cs) {
                continue;
            }
            run_on_cpu(other, do_inject_x86_mce, RunOnCpuData{.host_ptr = &others});
        }
    }
}

// ---- Task-priority access reports ----

void report_tpr_access(CPUX86State *env, int access)
{
    X86CPU *cpu = x86_env_get_cpu(env);
    CPUState *cs = &cpu->parent_obj;
    if (tcg_enabled()) {
        // The access came from a device access of translated code: bring
        // EIP up to the accessing instruction.
        cpu_restore_state(cs, cs->mem_io_pc, false);
    }
    apic_handle_tpr_access_report(cpu->lapic, env->eip, access);
}
