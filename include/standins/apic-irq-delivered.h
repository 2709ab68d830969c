// Stands for the local APIC's count of accepted interrupts, with which the
// real-time clock learns whether a periodic interrupt reached a CPU.
//
// Stand-in: no local APIC counts accepted vectors yet, so the count always
// says that the interrupt was taken.  The clock's "slew" policy then never
// owes an interrupt it could not pay back (on a machine whose interrupts
// go through the 8259 alone, a count that stays 0 would make every
// periodic interrupt a debt).
#pragma once

#include "util/osdep.h"

// Starts a new count of accepted interrupts.
void apic_reset_irq_delivered();
// The interrupts accepted since the last reset.
int apic_get_irq_delivered();
