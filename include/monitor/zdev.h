// Devices from the command line and the monitor.
#pragma once

#include "util/option.h"

struct Error;

// The "-global" option group: "driver", "property", "value".
extern ZyvaOptsList zyva_global_opts;

// Whether the set names a driver, a property and a value; an error names
// the first one missing.
bool zyva_global_check(ZyvaOpts *opts, Error **errp);

// Reads one "-global" argument into a new set of the "global" group: either
// DRIVER.PROPERTY=VALUE or an option string of the group.  0, or -1 after
// reporting the error.
int zyva_global_parse(const char *str);
