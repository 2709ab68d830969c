// The translator's accelerator type, "tcg-accel", and its interrupt hook.
#include "util/osdep.h"

#include <atomic>

#include "hw/core/cpu.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "exec/exec-all.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/module.h"

std::atomic<bool> tcg_allowed{false};

namespace {

void tcg_handle_interrupt(CPUState *cpu, uint32_t mask)
{
    g_assert(zyva_mutex_iothread_locked());
    uint32_t old_mask = std::atomic_ref(cpu->interrupt_request).fetch_or(mask);
    if (!zyva_cpu_is_self(cpu)) {
        // Also makes the vCPU leave generated code.
        zyva_cpu_kick(cpu);
        return;
    }
    // The running chain stops at the next block start.
    std::atomic_ref(cpu->icount_decr.u16.high).store(0xffff);
    if (use_icount.load() && !cpu->can_do_io && (mask & ~old_mask) != 0) {
        cpu_abort(cpu, "Raised interrupt while not in I/O function");
    }
}

int tcg_init(Machine *ms)
{
    // -tb-size counts MiB: a count whose bytes do not fit 64 bits would
    // wrap to a small buffer.
    constexpr uint64_t mib = 1024 * 1024;
    constexpr uint64_t max_mib = UINT64_MAX / mib;
    if (uint64_t(tcg_tb_size) > max_mib) {
        error_report("-tb-size %lu: too large (at most %" PRIu64 " MiB)", tcg_tb_size, max_mib);
        exit(1);
    }
    tcg_exec_init(uint64_t(tcg_tb_size) * mib, &error_fatal);
    cpu_interrupt_handler = tcg_handle_interrupt;
    return 0;
}

void tcg_accel_class_init(ObjectClass *oc, void *data)
{
    AccelClass *ac = ACCEL_CLASS(oc);
    ac->name = "tcg";
    ac->init_machine = tcg_init;
    ac->allowed = &tcg_allowed;
}

const TypeRegistration tcg_accel_type = {
    .name = ACCEL_CLASS_NAME("tcg"),
    .parent = TYPE_ACCEL,
    .class_init = tcg_accel_class_init,
};

void tcg_type_init()
{
    type_register_static(&tcg_accel_type);
}

} // namespace

type_init(tcg_type_init)
