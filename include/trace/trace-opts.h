// The "-trace" option: its option group and parser.
#pragma once

#include "util/osdep.h"
#include "util/option.h"

// "enable" (implied: an event name or pattern), "events" (an event file)
// and "file" (the log file), all text.
extern ZyvaOptsList zyva_trace_opts;

// Applies "enable" and "events" of one "-trace" argument and returns a copy
// of "file" (or null) for the caller to free.  A malformed argument is
// reported and ends the program with status 1.
char *trace_opt_parse(const char *optarg);
