// What device management and the saved-state drivers use of the outgoing
// migration's state.
//
// Stand-in until migration exists: no migration ever runs, so the
// outgoing migration is idle unless a test says otherwise, and devices
// may come and go.  A snapshot moves the state word through setup to
// completed or failed.  The migration state machine replaces this file.
#pragma once

#include "util/osdep.h"

struct Error;
struct ZYVAFile;

// No outgoing migration is in progress.
bool migration_is_idle();
// For tests of the refusals while migrating.
void migration_standin_set_idle(bool idle);

enum class MigrationStandinState { none, setup, completed, failed };

// The outgoing migration's state word and output stream.
MigrationStandinState migration_standin_state();
ZYVAFile *migration_standin_to_dst_file();
void migration_standin_set_to_dst_file(ZYVAFile *f);
// Resets for a new save: state setup, no output stream.
void migrate_init();
// Moves the state to new_state when it holds old_state.
void migrate_set_state(MigrationStandinState old_state, MigrationStandinState new_state);
// A registered blocker or an unmigratable description: true with *errp set.
bool migration_is_blocked(Error **errp);
// Never in postcopy.
bool migration_in_postcopy();
