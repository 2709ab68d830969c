// The monitor's printing services that lower layers use.  Until the monitor
// lands this is a small stand-in: a Monitor is just its kind and an output
// buffer, and no monitor is current unless one is made current by hand.
#pragma once

#include "util/osdep.h"

#include <string>

struct Monitor {
    bool zmp = false;  // runs the machine protocol (else a human monitor)
    std::string out;   // what has been printed to a human monitor
};

// The monitor whose command this thread is handling, or null.
Monitor *monitor_cur();
// Makes mon (or none) current on this thread; returns the previous one.
Monitor *monitor_set_cur(Monitor *mon);
// True when the current monitor runs the machine protocol.
bool monitor_cur_is_zmp();
// The index of the current monitor's selected vCPU, or -1 when there is
// none (the stand-in's monitors select none).
int monitor_get_cpu_index();

int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap) ZYVA_PRINTF(2, 0);
int monitor_printf(Monitor *mon, const char *fmt, ...) ZYVA_PRINTF(2, 3);
// monitor_printf in the shape of fprintf_function (util/fprintf-fn.h), for
// the dumps that print through a callback; opaque is the Monitor.
int monitor_fprintf(void *opaque, const char *fmt, ...) ZYVA_PRINTF(2, 3);

// To the current human monitor, else to stderr.
int error_vprintf(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);
// Like error_vprintf(), but prints nothing while a machine-protocol monitor
// is current.
int error_vprintf_unless_zmp(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);
