// What device management uses of the outgoing migration's state.
//
// Stand-in until migration exists: no migration ever runs, so the
// outgoing migration is idle unless a test says otherwise, and devices
// may come and go.  The migration state machine replaces this file.
#pragma once

#include "util/osdep.h"

// No outgoing migration is in progress.
bool migration_is_idle();
// For tests of the refusals while migrating.
void migration_standin_set_idle(bool idle);
