// Reasons that keep a migration from starting.  While no migration exists
// in this build, adding a reason never fails; the list is kept so that the
// reasons are there once migration is built.
#pragma once

#include "util/osdep.h"

struct Error;

// Adds reason (the caller keeps it) to the list: 0, or a negative errno
// with errp set when a migration is under way.
int migrate_add_blocker(Error *reason, Error **errp);
// Removes reason from the list; a reason not in the list is ignored.
void migrate_del_blocker(Error *reason);
// The number of reasons now in the list (for tests).
size_t migrate_blocker_count();
// The oldest reason in the list, or null.
Error *migrate_first_blocker();
