// The x86 hooks of the local APIC for a program that brings its own
// target: no CPU of such a target has a local APIC, so nothing polls one
// and no guest reports a TPR access.
#include "util/osdep.h"

#include "hw/i386/apic.h"
#include "target/i386/cpu-events.h"

void apic_poll_irq(CPUState *cpu) {}

void report_tpr_access(CPUX86State *env, int access)
{
    g_error("no guest target is linked");
}
