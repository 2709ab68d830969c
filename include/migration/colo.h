// COLO: a secondary machine kept as a running replica of the primary by
// checkpoints at a fixed interval, and the failover of either one.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-migration.h"

struct Error;
struct MigrationIncomingState;
struct MigrationState;

// Registers the "COLOState" section (start-up).
void colo_info_init();
// Whether the stream just loaded asked for COLO.
bool migration_incoming_colo_requested();

// The outgoing migration thread, with the big lock held, once the first
// completion is done: runs checkpoints until COLO ends.
void colo_start_primary(MigrationState *s);
// The program's end while the primary is in COLO (big lock held): the
// migration is cancelled and its thread leaves its waits, so it can be
// joined.
void colo_shutdown();
// The incoming coroutine after a successful load that asked for COLO:
// runs the "COLO incoming" thread and returns once a failover has ended it.
void colo_incoming_run(MigrationIncomingState *mis);
// A checkpoint now, whatever the delay (the packet comparator asks when the
// machines' outputs differ).  Any thread; nothing unless the primary is in
// COLO.
void colo_request_checkpoint();
// The delay timer's callback, also called when the delay is changed while
// COLO runs on the primary.
void colo_checkpoint_tick(void *opaque);

ColoMode colo_get_mode();
bool colo_primary_active();
bool colo_secondary_active();

void failover_request_active(Error **errp);
// The failover state, for tests.
ColoFailoverState failover_get_state();
