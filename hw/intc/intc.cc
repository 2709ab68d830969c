// The interrupt-controller interface "intctrl" and the monitor's "info irq"
// and "info pic", which walk every object that implements it.
#include "util/osdep.h"

#include "hw/intc/intc.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/module.h"

namespace {

// Registers the interface type and answers two monitor queries by walking the object tree from its
// root. Each query hands the monitor to a per-object callback as the opaque pointer; the callback
// skips objects without the interface and calls a class hook on the rest. A provider may leave a
// hook null, and the callback then prints a "not available" line instead.
const TypeRegistration intctrl_info = {
    .name = TYPE_INTERRUPT_STATS_PROVIDER,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(InterruptStatsProviderClass),
};

void intctrl_register_types()
{
    type_register_static(&intctrl_info);
}

// The cast gives null for an object that does not implement the interface, and both callbacks use
// that as their filter.
InterruptStatsProvider *as_intctrl(Object *obj)
{
    return reinterpret_cast<InterruptStatsProvider *>(
        object_dynamic_cast(obj, TYPE_INTERRUPT_STATS_PROVIDER));
}

int hmp_info_irq_foreach(Object *obj, void *opaque)
{
    auto *mon = static_cast<Monitor *>(opaque);
    InterruptStatsProvider *intc = as_intctrl(obj);
    if (!intc) {
        return 0;
    }

    InterruptStatsProviderClass *k = INTERRUPT_STATS_PROVIDER_GET_CLASS(obj);
    // Both results start out empty, so a hook that succeeds without filling them prints nothing.
    // The array is read but not freed here, so it stays with the provider.
    uint64_t *irq_counts = nullptr;
    unsigned int nb_irqs = 0;
    if (k->get_statistics && k->get_statistics(intc, &irq_counts, &nb_irqs)) {
        if (nb_irqs > 0) {
            monitor_printf(mon, "IRQ statistics for %s:\n", object_get_type_name(obj));
            for (unsigned int i = 0; i < nb_irqs; i++) {
                // Sources that never fired are left out: counts of 0, 7, 0 give one line, for
                // number 1.
                if (irq_counts[i] > 0) {
                    monitor_printf(mon, "%2d: %lld\n", i, static_cast<long long>(irq_counts[i]));
                }
            }
        }
    } else {
        monitor_printf(mon, "IRQ statistics not available for %s.\n", object_get_type_name(obj));
    }
    // The result is 0 even when statistics are missing, so the walk goes on to the next object.
    return 0;
}

int hmp_info_pic_foreach(Object *obj, void *opaque)
{
    auto *mon = static_cast<Monitor *>(opaque);
    InterruptStatsProvider *intc = as_intctrl(obj);
    if (!intc) {
        return 0;
    }

    InterruptStatsProviderClass *k = INTERRUPT_STATS_PROVIDER_GET_CLASS(obj);
    if (k->print_info) {
        k->print_info(intc, mon);
    } else {
        monitor_printf(mon, "Interrupt controller information not available for %s.\n",
                       object_get_type_name(obj));
    }
    return 0;
}

// The monitor's "info" table holds the rows' arguments and help.
const HmpCommand intctrl_info_rows[] = {
    {.name = "irq", .cmd = hmp_info_irq},
    {.name = "pic", .cmd = hmp_info_pic},
    {},
};

// The rows go into the monitor's "info" table when the program starts.
[[maybe_unused]] const bool info_rows_registered =
    (hmp_register_info_commands(intctrl_info_rows), true);

} // namespace

type_init(intctrl_register_types)

void hmp_info_irq(Monitor *mon, const ZDict *args)
{
    object_child_foreach_recursive(object_get_root(), hmp_info_irq_foreach, mon);
}

void hmp_info_pic(Monitor *mon, const ZDict *args)
{
    object_child_foreach_recursive(object_get_root(), hmp_info_pic_foreach, mon);
}
