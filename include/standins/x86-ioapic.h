// The I/O APIC's monitor dump until the PC periphery lands.
//
// Stand-in: the machines have no I/O APIC yet, so the dump prints nothing.
#pragma once

#include "util/osdep.h"

// Prints the state of every I/O APIC to the current monitor.
void ioapic_print_all();
