// Stand-in for the I/O APIC's monitor dump: there is no I/O APIC yet.
#include "util/osdep.h"

#include "standins/x86-ioapic.h"

void ioapic_print_all() {}
