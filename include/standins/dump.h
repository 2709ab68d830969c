// What the monitor's run control uses of guest memory dumps.
//
// Stand-in: until dumps land no dump ever runs.
#pragma once

#include "util/osdep.h"

// A guest memory dump is being written (stop and cont refuse meanwhile).
bool dump_in_progress();
