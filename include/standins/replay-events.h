// Record/replay's event queue, switched off while the machine is stopped.
//
// Stand-in until record/replay exists: there is no queue to switch.
#pragma once

#include "util/osdep.h"

void replay_enable_events();
void replay_disable_events();
