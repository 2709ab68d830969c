// The multiplexer's escape character: a process-wide setting that the
// command line's escape-character option changes.
//
// Stand-in for start-up's setting until that option is built: it keeps the
// default, control-A.
#pragma once

#include "util/osdep.h"

// The byte that, typed on a multiplexed device, starts an escape command.
extern int term_escape_char;
