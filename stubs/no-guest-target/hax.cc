// The HAX accelerator for a program that brings its own target: HAX runs
// x86 vCPUs only, so it is never enabled and its vCPU hooks are never
// reached.
#include "util/osdep.h"

#include "sysemu/hax.h"

bool hax_enabled()
{
    return false;
}

void hax_vcpu_setup(CPUState *cpu)
{
    g_error("no guest target is linked");
}

int hax_run_until_exit(CPUState *cpu)
{
    g_error("no guest target is linked");
}

void hax_cpu_synchronize_state(CPUState *cpu) {}

void hax_cpu_synchronize_post_reset(CPUState *cpu) {}

void hax_cpu_synchronize_post_init(CPUState *cpu) {}

void hax_cpu_synchronize_pre_loadvm(CPUState *cpu) {}
