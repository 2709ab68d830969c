// The interrupt-controller interface "intctrl" that the monitor's interrupt
// information walks.
#include "util/osdep.h"

#include "hw/intc/intc.h"
#include "util/module.h"

namespace {

const TypeRegistration intctrl_info = {
    .name = TYPE_INTERRUPT_STATS_PROVIDER,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(InterruptStatsProviderClass),
};

void intctrl_register_types()
{
    type_register_static(&intctrl_info);
}

} // namespace

type_init(intctrl_register_types)
