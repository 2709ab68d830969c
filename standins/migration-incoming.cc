// Stand-in for the incoming migration's record (see
// standins/migration-incoming.h).
#include "util/osdep.h"

#include "standins/migration-incoming.h"

#include "migration/zyva-file.h"

MigrationIncomingState *migration_incoming_current()
{
    static MigrationIncomingState *mis = [] {
        auto *state = g_new0(MigrationIncomingState, 1);
        zyva_event_init(&state->main_thread_load_event, false);
        return state;
    }();
    return mis;
}

void migration_incoming_destroy()
{
    MigrationIncomingState *mis = migration_incoming_current();
    if (mis->to_src_file) {
        zyva_file_close(mis->to_src_file);
        mis->to_src_file = nullptr;
    }
    if (mis->from_src_file) {
        zyva_file_close(mis->from_src_file);
        mis->from_src_file = nullptr;
    }
}
