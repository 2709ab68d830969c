// The monitor's printing services that lower layers use.  Until the monitor
// lands this is a small stand-in: a Monitor is just its kind and an output
// buffer, and no monitor is current unless one is made current by hand.
#pragma once

#include "util/osdep.h"

#include <string>

struct Chardev;
struct CPUArchState;
struct CPUState;
struct Error;

struct Monitor {
    bool zmp = false;  // runs the machine protocol (else a human monitor)
    std::string out;   // what has been printed to a human monitor
    int cpu_index = -1; // the selected vCPU, -1 when none was selected
};

// The monitor whose command this thread is handling, or null.
Monitor *monitor_cur();
// Makes mon (or none) current on this thread; returns the previous one.
Monitor *monitor_set_cur(Monitor *mon);
// True when the current monitor runs the machine protocol.
bool monitor_cur_is_zmp();
// The index of the current monitor's selected vCPU, or -1 when there is
// none (no current monitor, or it selected none).
int monitor_get_cpu_index();
// The current monitor's selected vCPU, the first vCPU when it selected
// none (or no monitor is current), or null when there is no vCPU.
CPUState *mon_get_cpu();
// The state of mon_get_cpu()'s vCPU, or null.
CPUArchState *mon_get_cpu_env();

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

// Flags of monitor_init().
enum : int {
    MONITOR_USE_READLINE = 0x02, // a human monitor with line editing
    MONITOR_USE_CONTROL = 0x04,  // the machine protocol
    MONITOR_USE_PRETTY = 0x08,   // pretty-printed JSON
    MONITOR_USE_OOB = 0x10,      // out-of-band commands
};

// Creates a monitor on the character device.  Until the monitor lands,
// the monitor only binds a front end (so that it holds its slot of a
// multiplexer and takes the focus, as a real one does) and drops its
// input; it lives for the process.  False, and no monitor, when chr
// cannot take another front end.
bool monitor_init(Chardev *chr, int flags, Error **errp);
// The character device and flags of the monitors made so far, oldest
// first (for the tests of the "mon:" form).
struct MonitorStandin {
    Chardev *chr;
    int flags;
};
const MonitorStandin *monitor_standin_list(size_t *count);
