// Start-up's ties to the host: the signals that ask for an orderly
// shutdown, unbuffered standard streams, the process-id file and memory
// locking.
#pragma once

#include "util/osdep.h"

// SIGINT, SIGTERM and SIGHUP ask the main loop for a shutdown with a host
// cause; SIGPIPE is ignored.  Called once, early in start-up.
void os_host_early_init();
void os_set_unbuffered_stdio();
// Writes "<pid>\n" into the file (created, or truncated when it exists);
// 0, or -1 with errno set.
int zyva_create_pidfile(const char *filename);
// With -realtime mlock the program ends ("locking memory failed").
void realtime_init();
