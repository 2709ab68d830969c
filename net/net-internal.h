// Shared between the files of the networking library.
#pragma once

#include "net/net.h"

struct VMChangeStateEntry;

// The run-state handler that net_init_clients installs; net_cleanup
// removes it.
extern VMChangeStateEntry *net_change_state_entry;
