// The monitor's descriptor services: descriptors registered under a name,
// and the duplicates that its descriptor sets hand out.
//
// Stand-in: until the monitor keeps descriptors, no name is registered and
// no descriptor comes from a set.
#pragma once

#include "util/osdep.h"

struct Error;
struct Monitor;

// Takes the descriptor registered under fdname out of mon (the caller owns
// it): -1 with "File descriptor named '%s' has not been found" when the
// name is unknown.
int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp);
// The id of the descriptor set that handed out the duplicate fd, or -1.
int64_t monitor_fdset_dup_fd_find(int dup_fd);
// Forgets the duplicate fd in its set after it was closed.
void monitor_fdset_dup_fd_remove(int dup_fd);
