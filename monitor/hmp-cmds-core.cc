// The monitor core's own human-monitor commands: help, memory and I/O-port
// inspection, value printing, checksums, logging and tracing controls, the
// debugger switch, the boot order, the watchdog action, access-control
// lists, and the "info" listings of registers, history, memory tree,
// translator statistics and trace events.
#include "util/osdep.h"

#include "hmp-internal.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "zobject/zdict.h"

void do_help_cmd(Monitor *mon, const ZDict *args)
{
    help_cmd(mon, zdict_get_try_str(args, "name"));
}

void hmp_info_help(Monitor *mon, const ZDict *args)
{
    help_cmd(mon, "info");
}
