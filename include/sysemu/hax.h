// The HAX hardware accelerator as the rest of the program sees it: whether
// it runs the vCPUs, the vCPU thread's two entry points and the register
// synchronisation that the machine's run control asks for.
#pragma once

#include "util/osdep.h"

struct CPUState;

// True when "-accel hax" started: the driver runs the vCPUs.
bool hax_enabled();

// On the vCPU's own thread, with the big lock held: creates the vCPU in
// the driver; a failure ends the process.
void hax_vcpu_setup(CPUState *cpu);
// Runs the vCPU in the driver until an exit that the vCPU thread handles
// (EXCP_INTERRUPT, EXCP_HLT, ...), which it returns.
int hax_run_until_exit(CPUState *cpu);

// Register state between the x86 CPU record and the driver, each run on
// the vCPU's own thread.
void hax_cpu_synchronize_state(CPUState *cpu);
void hax_cpu_synchronize_post_reset(CPUState *cpu);
void hax_cpu_synchronize_post_init(CPUState *cpu);
void hax_cpu_synchronize_pre_loadvm(CPUState *cpu);
