// The outgoing migration's state word, its resets and failures, and the
// state-change notifiers.
#include "util/osdep.h"

#include <atomic>
#include <cassert>

#include "migration/migration.h"

#include "util/error.h"
#include "util/notify.h"
#include "util/timer.h"
#include "zapi-gen/zapi-events-migration.h"
#include "zapi/util.h"

#include "trace/trace-migration.h"

namespace {

// Main-loop state.
NotifierList migration_state_notifiers;

void migration_generate_event(int new_state)
{
    if (migrate_use_events()) {
        zapi_event_send_migration(MigrationStatus(new_state), &error_abort);
    }
}

} // namespace

// Moves the state only if it still equals old_state. If another thread has changed it first, the
// call does nothing: no trace, no event, and the caller is not told.
void migrate_set_state(std::atomic<int> *state, int old_state, int new_state)
{
    assert(new_state < MIGRATION_STATUS__MAX);
    if (!state->compare_exchange_strong(old_state, new_state)) {
        return;
    }
    trace_migrate_set_state(zapi_enum_lookup(&MigrationStatus_lookup, new_state));
    migration_generate_event(new_state);
}

bool migration_is_idle()
{
    // Before start-up creates the object nothing can migrate.
    if (!migration_object_exists()) {
        return true;
    }
    switch (migration_get_current()->state) {
    case MIGRATION_STATUS_NONE:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_COMPLETED:
    case MIGRATION_STATUS_FAILED:
        return true;
    default:
        return false;
    }
}

bool migration_in_postcopy()
{
    return migration_get_current()->state == MIGRATION_STATUS_POSTCOPY_ACTIVE;
}

// Call this only when no migration is running: the file pointers are dropped without being closed,
// and the state is overwritten whatever it was. zmp_migrate makes sure of that beforehand.
void migrate_init(MigrationState *s)
{
    s->cleanup_bh = nullptr;
    s->to_dst_file = nullptr;
    s->rp_from_dst_file = nullptr;
    s->rp_thread_running = false;
    s->rp_error = false;
    s->iteration_initial_bytes = 0;
    // A threshold left from the last migration would end this one early.
    s->threshold_size = 0;
    s->mbps = 0.0;
    s->downtime = 0;
    s->expected_downtime = 0;
    s->setup_time = 0;
    s->total_time = 0;
    s->start_postcopy = false;
    s->postcopy_after_devices = false;
    s->migration_thread_running = false;
    s->vm_was_running = false;
    zyva_mutex_lock(&s->error_mutex);
    error_free(s->error);
    s->error = nullptr;
    zyva_mutex_unlock(&s->error_mutex);

    // The plain store takes a finished state such as FAILED back to NONE, so that the exchange in
    // the next call succeeds and SETUP is announced as an event.
    s->state = MIGRATION_STATUS_NONE;
    migrate_set_state(&s->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
    s->start_time = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
}

void migrate_set_error(MigrationState *s, const Error *error)
{
    zyva_mutex_lock(&s->error_mutex);
    // The first error is kept and later ones are dropped. Storing a copy leaves the caller's error
    // for the caller to pass on or free.
    if (!s->error) {
        s->error = error_copy(error);
    }
    zyva_mutex_unlock(&s->error_mutex);
}

void migrate_fd_error(MigrationState *s, const Error *error)
{
    trace_migrate_fd_error(error_get_message(error));
    // This path is for failures before a stream exists. The state must still be SETUP, or the
    // change to FAILED does not happen.
    assert(s->to_dst_file == nullptr);
    migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
    migrate_set_error(s, error);
}

void add_migration_state_change_notifier(Notifier *notify)
{
    notifier_list_add(&migration_state_notifiers, notify);
}

void remove_migration_state_change_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

void migration_call_state_notifiers(MigrationState *s)
{
    notifier_list_notify(&migration_state_notifiers, s);
}
