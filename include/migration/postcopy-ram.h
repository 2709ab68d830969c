// Postcopy: the destination's postcopy state, its notifiers, the source's
// batches of discard commands, and the destination's page service, which
// catches the guest's first touch of a page not yet received.
#pragma once

#include "util/osdep.h"

#include "util/notify.h"

struct Error;
struct MigrationIncomingState;
struct MigrationState;
struct RAMBlock;

// The destination's postcopy state, process-wide.
enum PostcopyState : int {
    POSTCOPY_INCOMING_NONE = 0,
    POSTCOPY_INCOMING_ADVISE,
    POSTCOPY_INCOMING_DISCARD,
    POSTCOPY_INCOMING_LISTENING,
    POSTCOPY_INCOMING_RUNNING,
    POSTCOPY_INCOMING_END,
};

PostcopyState postcopy_state_get();
// Returns the previous state (one atomic exchange).
PostcopyState postcopy_state_set(PostcopyState new_state);

// Reasons the incoming side tells its notifiers.
enum PostcopyNotifyReason : int {
    POSTCOPY_NOTIFY_INBOUND_ADVISE = 1,
    POSTCOPY_NOTIFY_INBOUND_LISTEN = 2,
};

// What a postcopy notifier is called with.
struct PostcopyNotifyData {
    PostcopyNotifyReason reason;
    Error **errp;
};

// Empties the notifier list (start-up).
void postcopy_infrastructure_init();
void postcopy_add_notifier(NotifierWithReturn *nn);
void postcopy_remove_notifier(NotifierWithReturn *nn);
// The first non-zero result of the notifiers in list order, else 0.
int postcopy_notify(PostcopyNotifyReason reason, Error **errp);

// The source's discard ranges of one block, sent 12 to a command.
constexpr unsigned MAX_DISCARDS_PER_COMMAND = 12;

struct PostcopyDiscardState {
    const char *ramblock_name;
    uint16_t cur_entry;
    uint64_t start_list[MAX_DISCARDS_PER_COMMAND];
    uint64_t length_list[MAX_DISCARDS_PER_COMMAND];
    unsigned int nsentwords;
    unsigned int nsentcmds;
};

PostcopyDiscardState *postcopy_discard_send_init(MigrationState *ms, const char *name);
// A range of target pages; a full batch is sent at once.
void postcopy_discard_send_range(MigrationState *ms, PostcopyDiscardState *pds,
                                 unsigned long start, unsigned long length);
// Sends what is left and frees the batch.
void postcopy_discard_send_finish(MigrationState *ms, PostcopyDiscardState *pds);

// The destination's page service.

// Whether this host can serve postcopy to an incoming machine (userfaultfd
// that places copies and zero pages, memory not locked); a refusal is
// reported.
bool postcopy_ram_supported_by_host(MigrationIncomingState *mis);
// Makes ready for an incoming postcopy of ram_pages target pages (the
// temporary pages, of the largest page size of the blocks): 0 or -1.
int postcopy_ram_incoming_init(MigrationIncomingState *mis, size_t ram_pages);
// Stops the fault thread, unregisters the blocks (a toucher still waiting
// gets a fresh page) and releases what set-up took; 0, also without
// set-up.
int postcopy_ram_incoming_cleanup(MigrationIncomingState *mis);
// Called at the first discard command (or at listen when none came): the
// postcopy state moves to discard; 0.
int postcopy_ram_prepare_discard(MigrationIncomingState *mis);
// Starts catching first touches of the RAM blocks (every block is
// registered with a userfault descriptor) and asking the source for their
// pages from the "postcopy/fault" thread: 0 or -1.
int postcopy_ram_enable_notify(MigrationIncomingState *mis);
// Places a whole host page of received data at host, atomically for the
// guest, and marks it received: 0 or a negative errno.
int postcopy_place_page(MigrationIncomingState *mis, void *host, void *from, RAMBlock *rb);
// The same for a page of zeroes.
int postcopy_place_page_zero(MigrationIncomingState *mis, void *host, RAMBlock *rb);
// A host page to assemble received data in before it is placed.
void *postcopy_get_tmp_page(MigrationIncomingState *mis);
