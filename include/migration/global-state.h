// The run state the source was in when its state was taken, carried as
// the "globalstate" section so the destination can resume it alike.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-run-state.h"

// At start-up: registers the section.
void register_global_state();
// Copies the current run state's name: 0, or -EINVAL when it does not fit.
int global_state_store();
// "running", the rest of the buffer zeroed.
void global_state_store_running();
// A section was loaded.
bool global_state_received();
// The run state parsed from the loaded section.
RunState global_state_get_runstate();
