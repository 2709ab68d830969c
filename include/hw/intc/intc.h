// The interrupt-controller interface "intctrl": how the monitor's "info irq"
// and "info pic" ask any controller in the object tree for its per-line
// counters and a dump of its state.
#pragma once

#include "util/osdep.h"

#include "zom/object.h"

struct Monitor;
struct ZDict;

#define TYPE_INTERRUPT_STATS_PROVIDER "intctrl"

struct InterruptStatsProvider {
    Object parent_obj;
};

struct InterruptStatsProviderClass {
    InterfaceClass parent;

    // Hands out the controller's own array of counts per interrupt number
    // (the controller keeps it) and its length; false when the controller
    // keeps none.  An empty array is no refusal: nothing is printed.
    bool (*get_statistics)(InterruptStatsProvider *obj, uint64_t **irq_counts,
                           unsigned int *nb_irqs);
    // Prints the controller's state on the monitor.
    void (*print_info)(InterruptStatsProvider *obj, Monitor *mon);
};

#define INTERRUPT_STATS_PROVIDER(obj)                                                              \
    INTERFACE_CHECK(InterruptStatsProvider, (obj), TYPE_INTERRUPT_STATS_PROVIDER)
#define INTERRUPT_STATS_PROVIDER_CLASS(klass)                                                      \
    OBJECT_CLASS_CHECK(InterruptStatsProviderClass, (klass), TYPE_INTERRUPT_STATS_PROVIDER)
#define INTERRUPT_STATS_PROVIDER_GET_CLASS(obj)                                                    \
    OBJECT_GET_CLASS(InterruptStatsProviderClass, (obj), TYPE_INTERRUPT_STATS_PROVIDER)

// The monitor's "info irq" and "info pic": every "intctrl" object below
// the root, depth first, prints its counters or its state.
void hmp_info_irq(Monitor *mon, const ZDict *args);
void hmp_info_pic(Monitor *mon, const ZDict *args);
