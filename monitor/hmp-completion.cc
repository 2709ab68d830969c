// Completion of human-monitor command lines.
#include "util/osdep.h"

#include "monitor/hmp.h"

void monitor_find_completion(void *opaque, const char *cmdline) {}
