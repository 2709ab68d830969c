// Stand-in for the local APIC poll: no vCPU has a local APIC yet.
#include "util/osdep.h"

#include "standins/apic-poll.h"

void apic_poll_irq(CPUState *cpu)
{
    (void)cpu;
}
