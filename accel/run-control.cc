// The machine's stop and start in a run state, the fatal hardware-error
// report, and register synchronisation with a hardware accelerator.  Every
// operation runs with the big lock held; pausing and resuming the vCPUs is
// cpus.cc's.
#include "util/osdep.h"

#include "hw/core/cpu.h"
#include "block/block.h"
#include "sysemu/replay.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/hax.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "zapi-gen/zapi-events-run-state.h"

int do_vm_stop(RunState state, bool send_stop)
{
    if (runstate_is_running()) {
        cpu_disable_ticks();
        pause_all_vcpus();
        runstate_set(state);
        vm_state_notify(0, state);
        if (send_stop) {
            zapi_event_send_stop(&error_abort);
        }
    }
    bdrv_drain_all();
    replay_disable_events();
    return bdrv_flush_all();
}

int vm_stop(RunState state)
{
    if (zyva_in_vcpu_thread()) {
        // The main loop stops the machine; this vCPU stops now.
        zyva_system_vmstop_request_prepare();
        zyva_system_vmstop_request(state);
        cpu_stop_current();
        return 0;
    }
    return do_vm_stop(state, true);
}

int vm_shutdown()
{
    return do_vm_stop(RUN_STATE_SHUTDOWN, false);
}

int vm_stop_force_state(RunState state)
{
    if (runstate_is_running()) {
        return vm_stop(state);
    }
    runstate_set(state);
    bdrv_drain_all();
    return bdrv_flush_all();
}

int vm_prepare_start()
{
    RunState requested;
    bool stop_requested = zyva_vmstop_requested(&requested);
    if (runstate_is_running()) {
        if (stop_requested) {
            // Management sees the stop that was asked for and the run that
            // goes on.
            zapi_event_send_stop(&error_abort);
            zapi_event_send_resume(&error_abort);
        }
        return -1;
    }

    replay_enable_events();
    cpu_enable_ticks();
    runstate_set(RUN_STATE_RUNNING);
    vm_state_notify(1, RUN_STATE_RUNNING);
    zapi_event_send_resume(&error_abort);
    return 0;
}

void vm_start()
{
    if (!vm_prepare_start()) {
        resume_all_vcpus();
    }
}

void hw_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "zyva: hardware error: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        fprintf(stderr, "CPU #%d:\n", cpu->cpu_index);
        cpu_dump_state(cpu, stderr, file_fprintf, CPU_DUMP_FPU);
    }
    abort();
}

// ---- Register synchronisation ----
//
// The translator keeps the registers in CPUState itself, so there is
// nothing to fetch or push; a hardware accelerator would hook in here.

// Only HAX keeps register state outside the CPU record.
void cpu_synchronize_state(CPUState *cpu)
{
    if (hax_enabled()) {
        hax_cpu_synchronize_state(cpu);
    }
}

void cpu_synchronize_post_reset(CPUState *cpu)
{
    if (hax_enabled()) {
        hax_cpu_synchronize_post_reset(cpu);
    }
}

void cpu_synchronize_post_init(CPUState *cpu)
{
    if (hax_enabled()) {
        hax_cpu_synchronize_post_init(cpu);
    }
}

void cpu_synchronize_pre_loadvm(CPUState *cpu)
{
    if (hax_enabled()) {
        hax_cpu_synchronize_pre_loadvm(cpu);
    }
}

void cpu_synchronize_all_states()
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_state(cpu);
    }
}

void cpu_synchronize_all_post_reset()
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_post_reset(cpu);
    }
}

void cpu_synchronize_all_post_init()
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_post_init(cpu);
    }
}

void cpu_synchronize_all_pre_loadvm()
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        cpu_synchronize_pre_loadvm(cpu);
    }
}
