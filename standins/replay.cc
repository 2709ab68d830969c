// Record/replay's snapshot service, until it exists: snapshots are always
// allowed.
#include "util/osdep.h"

#include "sysemu/replay.h"

bool replay_can_snapshot()
{
    return true;
}
