// Stand-in for the outgoing migration's state (see
// standins/migration-state.h): nothing migrates, so it is idle.
#include "util/osdep.h"

#include "standins/migration-state.h"

#include "migration/blocker.h"
#include "migration/savevm-registry.h"
#include "util/error.h"

namespace {

bool idle = true;
MigrationStandinState state = MigrationStandinState::none;
ZYVAFile *to_dst_file;

} // namespace

bool migration_is_idle()
{
    return idle;
}

void migration_standin_set_idle(bool value)
{
    idle = value;
}

MigrationStandinState migration_standin_state()
{
    return state;
}

ZYVAFile *migration_standin_to_dst_file()
{
    return to_dst_file;
}

void migration_standin_set_to_dst_file(ZYVAFile *f)
{
    to_dst_file = f;
}

void migrate_init()
{
    state = MigrationStandinState::setup;
    to_dst_file = nullptr;
}

void migrate_set_state(MigrationStandinState old_state, MigrationStandinState new_state)
{
    if (state == old_state) {
        state = new_state;
    }
}

bool migration_is_blocked(Error **errp)
{
    if (Error *reason = migrate_first_blocker()) {
        error_propagate(errp, error_copy(reason));
        return true;
    }
    return zyva_savevm_state_blocked(errp);
}

bool migration_in_postcopy()
{
    return false;
}
