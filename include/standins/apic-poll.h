// The local APIC poll of a halted vCPU with CPU_INTERRUPT_POLL pending.
//
// Stand-in until the PC chipset's local APIC exists: no vCPU has one, so
// there is nothing to poll.
#pragma once

#include "util/osdep.h"

struct CPUState;

// Called with the big lock held.
void apic_poll_irq(CPUState *cpu);
