// Stand-in for the outgoing migration's state (see
// standins/migration-state.h): nothing migrates, so it is idle.
#include "util/osdep.h"

#include "standins/migration-state.h"

namespace {

bool idle = true;

} // namespace

bool migration_is_idle()
{
    return idle;
}

void migration_standin_set_idle(bool value)
{
    idle = value;
}
