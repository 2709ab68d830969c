// The "-msg" option group: how report lines look.
#pragma once

#include "util/osdep.h"
#include "util/option.h"

// "timestamp" (bool): put the wall-clock time first on report lines.
extern ZyvaOptsList zyva_msg_opts;

// Applies a "-msg" set; a set without "timestamp" turns timestamps on.
void configure_msg(ZyvaOpts *opts);
