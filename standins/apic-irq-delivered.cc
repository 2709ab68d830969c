// Stand-in for the local APIC's delivery count (see the header): every
// interrupt counts as accepted.
#include "util/osdep.h"

#include "standins/apic-irq-delivered.h"

void apic_reset_irq_delivered() {}

int apic_get_irq_delivered()
{
    return 1;
}
