// Reasons that keep a migration from starting.
#pragma once

#include "util/osdep.h"

struct Error;

// Adds reason (the caller keeps it) at the head of the list: 0, or with a
// copy of reason in *errp -EACCES under only-migratable and -EBUSY while a
// migration is under way.
int migrate_add_blocker(Error *reason, Error **errp);
// Removes reason from the list; a reason not in the list is ignored.
void migrate_del_blocker(Error *reason);
// The number of reasons now in the list (for tests).
size_t migrate_blocker_count();
// The newest reason in the list, or null.
Error *migrate_first_blocker();
