// The incoming migration: its record, the start from a URI, the loading
// coroutine on the main thread, the bottom half that starts the guest or
// leaves it paused, and the return-path writer.
//
// Everything but the return-path writer runs on the main thread; the
// coroutine yields whenever the non-blocking stream has no data.
#include "util/osdep.h"

#include <cassert>

#include "migration/incoming.h"

#include "block/block.h"
#include "exec/ramblock.h"
#include "migration/announce.h"
#include "migration/colo.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/global-state.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/postcopy-ram.h"
#include "migration/savevm.h"
#include "migration/transport.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi-gen/zapi-events-migration.h"

#include "trace/trace-migration.h"

namespace {

// Size of one postcopy remote-descriptor record.
constexpr size_t POSTCOPY_REMOTE_FD_SIZE = 40;
constexpr size_t MAX_RAMBLOCK_NAME = 255;

// Main thread.
bool incoming_deferred;

// Big-endian bytes of v at p.
template <typename T> void put_be(uint8_t *p, T v)
{
    // For a uint32_t the shifts are 24, 16, 8 and 0, so 0x01020304 is written as 01 02 03 04
    // whatever the host's byte order.
    for (size_t i = 0; i < sizeof(T); i++) {
        p[i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
    }
}

struct IncomingTransport {
    const char *prefix;
    void (*start)(const char *rest, Error **errp);
};

constexpr IncomingTransport incoming_transports[] = {
    {"tcp:", tcp_start_incoming_migration},
    {"exec:", exec_start_incoming_migration},
    {"unix:", unix_start_incoming_migration},
    {"fd:", fd_start_incoming_migration},
};

// Starts nothing: it leaves a mark that zmp_migrate_incoming looks for before it accepts the real
// URI. The mark is not cleared, so a second "defer" is an error.
void deferred_incoming_migration(Error **errp)
{
    if (incoming_deferred) {
        error_set_generic(errp, "Incoming migration already deferred");
        return;
    }
    incoming_deferred = true;
}

void process_incoming_migration_bh(void *opaque)
{
    auto *mis = static_cast<MigrationIncomingState *>(opaque);

    Error *local_err = nullptr;
    bdrv_invalidate_cache_all(&local_err);
    // This does not fail the migration. With autostart cleared, a guest that would have been
    // started below is left paused.
    if (local_err) {
        error_report_err(local_err);
        autostart = 0;
    }
    zyva_announce_self();
    if (multifd_recv_stop() < 0) {
        error_report("multifd receive channels: clean-up failed");
        autostart = 0;
    }
    dirty_bitmap_mig_before_vm_start();

    // A received state other than running is taken over as it is. Received running and no section
    // at all both leave the choice to autostart, so a paused source that left the section out
    // looks the same as a running one.
    if (global_state_received() && global_state_get_runstate() != RUN_STATE_RUNNING) {
        runstate_set(global_state_get_runstate());
    } else if (autostart) {
        vm_start();
    } else {
        runstate_set(RUN_STATE_PAUSED);
    }
    // After the run state: a client seeing completed sees the final one.
    migrate_set_state(&mis->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_COMPLETED);

    // The record outlives this migration, so the pointer is cleared along with the bottom half it
    // named.
    bh_delete(mis->bh);
    mis->bh = nullptr;
    migration_incoming_destroy();
}

// Loads the whole stream and then leaves in one of three ways: it returns and lets postcopy go on,
// it ends the process on a failed load, or it schedules the bottom half that settles the run
// state.
void process_incoming_migration_co(void *opaque)
{
    MigrationIncomingState *mis = migration_incoming_current();
    assert(mis->from_src_file);
    mis->largest_page_size = ram_block_largest_page_size();
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    migrate_set_state(&mis->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_ACTIVE);

    int ret = zyva_loadvm_state(mis->from_src_file);
    // Loading can move the postcopy state on from NONE, so it is read only after the loader
    // returns.
    PostcopyState ps = postcopy_state_get();
    trace_process_incoming_migration_co_end(ret, ps);

    // A failed load in a later postcopy state matches neither branch and goes on to the failure
    // path below.
    if (ps == POSTCOPY_INCOMING_ADVISE) {
        // Advised but never started: only the set-up is given back.
        postcopy_ram_incoming_cleanup(mis);
    } else if (ps != POSTCOPY_INCOMING_NONE && ret >= 0) {
        // The listen thread ends the migration.
        trace_process_incoming_migration_co_postcopy_end_main();
        return;
    }

    // COLO runs inside this coroutine, so the bottom half is not scheduled until colo_incoming_run
    // returns.
    if (ret == 0 && migration_incoming_colo_requested()) {
        colo_incoming_run(mis);
    }
    if (ret < 0) {
        migrate_set_state(&mis->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_FAILED);
        error_report("load of migration failed: %s", strerror(-ret));
        // A listen thread may still be reading the stream: leave it open.
        if (!mis->have_listen_thread) {
            zyva_file_close(mis->from_src_file);
            mis->from_src_file = nullptr;
        }
        if (multifd_recv_stop() < 0) {
            error_report("multifd receive channels: clean-up failed");
        }
        // Ending the process here keeps a partly loaded guest from being started.
        exit(EXIT_FAILURE);
    }
    mis->bh = main_bh_new(process_incoming_migration_bh, mis);
    bh_schedule(mis->bh);
}

void migration_incoming_setup(ZYVAFile *f)
{
    MigrationIncomingState *mis = migration_incoming_current();
    if (multifd_recv_start() < 0) {
        error_report("multifd receive channels could not be set up");
        exit(EXIT_FAILURE);
    }
    if (!mis->from_src_file) {
        mis->from_src_file = f;
    }
    // This must be done before the coroutine is entered; a blocking read with no data would hold
    // up the main thread.
    zyva_file_set_blocking(f, false);
}

// Entering runs the coroutine at once, up to its first yield. migration_incoming_setup must have
// stored the stream by then, because the coroutine asserts it.
void migration_incoming_process()
{
    Coroutine *co = zyva_coroutine_create(process_incoming_migration_co, nullptr);
    zyva_coroutine_enter(co);
}

} // namespace

MigrationIncomingState *migration_incoming_current()
{
    // The initializer runs once, on the first call, and C++ guards it against concurrent first
    // calls. Later calls return the same record, which migration_incoming_destroy empties but does
    // not free.
    static MigrationIncomingState *mis = [] {
        auto *state = g_new0(MigrationIncomingState, 1);
        state->postcopy_remote_fds = g_array_new(false, true, POSTCOPY_REMOTE_FD_SIZE);
        zyva_mutex_init(&state->rp_mutex);
        zyva_event_init(&state->main_thread_load_event, false);
        return state;
    }();
    return mis;
}

// The order matters: the shut message needs the return path still open, and its value, 1 after a
// stream error and otherwise 0, is read from the incoming stream before that is closed. With both
// files already gone, only the array and the event are reset.
void migration_incoming_destroy()
{
    MigrationIncomingState *mis = migration_incoming_current();
    if (mis->to_src_file) {
        bool bad = mis->from_src_file && zyva_file_get_error(mis->from_src_file);
        migrate_send_rp_shut(mis, bad ? 1 : 0);
        zyva_file_close(mis->to_src_file);
        mis->to_src_file = nullptr;
    }
    if (mis->from_src_file) {
        zyva_file_close(mis->from_src_file);
        mis->from_src_file = nullptr;
    }
    // The record is reused: the array is emptied rather than freed.
    g_array_set_size(mis->postcopy_remote_fds, 0);
    zyva_event_reset(&mis->main_thread_load_event);
}

void zyva_start_incoming_migration(const char *uri, Error **errp)
{
    // Sent whatever the events capability says.
    zapi_event_send_migration(MIGRATION_STATUS_SETUP, &error_abort);
    if (!strcmp(uri, "defer")) {
        deferred_incoming_migration(errp);
        return;
    }
    const char *rest;
    // The first matching prefix wins and its transport gets the remainder: "exec:cat file" calls
    // exec_start_incoming_migration with "cat file".
    for (const IncomingTransport &t : incoming_transports) {
        if (strstart(uri, t.prefix, &rest)) {
            t.start(rest, errp);
            return;
        }
    }
    error_set_generic(errp, "unknown migration protocol: %s", uri);
}

bool migration_incoming_deferred()
{
    return incoming_deferred;
}

void migration_ioc_process_incoming(ZIOChannel *ioc)
{
    MigrationIncomingState *mis = migration_incoming_current();
    if (mis->from_src_file) {
        return;
    }
    migration_fd_process_incoming(zyva_file_open_channel_input(ioc));
}

bool migration_has_all_channels()
{
    return true;
}

void migration_fd_process_incoming(ZYVAFile *f)
{
    migration_incoming_setup(f);
    migration_incoming_process();
}

// Writes type and length as two big-endian 16-bit words, then len bytes of data, so a 4-byte
// payload makes 8 bytes in all. The mutex keeps messages from several threads from mixing, and the
// flush sends each one without waiting for the next. With no return path open the result is -EIO.
int migrate_send_rp_message(MigrationIncomingState *mis, MigRpMessageType type, uint16_t len,
                            const uint8_t *data)
{
    trace_migrate_send_rp_message(int(type), len);
    zyva_mutex_lock(&mis->rp_mutex);
    int ret = -EIO;
    if (mis->to_src_file) {
        zyva_file_put_be16(mis->to_src_file, type);
        zyva_file_put_be16(mis->to_src_file, len);
        zyva_file_put_buffer(mis->to_src_file, data, len);
        zyva_file_flush(mis->to_src_file);
        ret = zyva_file_get_error(mis->to_src_file);
    }
    zyva_mutex_unlock(&mis->rp_mutex);
    return ret;
}

int migrate_send_rp_shut(MigrationIncomingState *mis, uint32_t value)
{
    uint8_t buf[4];
    put_be(buf, value);
    return migrate_send_rp_message(mis, MIG_RP_MSG_SHUT, sizeof(buf), buf);
}

int migrate_send_rp_pong(MigrationIncomingState *mis, uint32_t value)
{
    uint8_t buf[4];
    put_be(buf, value);
    return migrate_send_rp_message(mis, MIG_RP_MSG_PONG, sizeof(buf), buf);
}

// The payload is the start (8 bytes) and the length (4), then, if a block is named, one byte of
// name length and the name without its terminator. A null rbname sends 12 bytes as REQ_PAGES;
// "pc.ram" sends 12 + 1 + 6 = 19 bytes as REQ_PAGES_ID.
int migrate_send_rp_req_pages(MigrationIncomingState *mis, const char *rbname, uint64_t start,
                              uint32_t len)
{
    uint8_t buf[8 + 4 + 1 + MAX_RAMBLOCK_NAME];
    put_be(buf, start);
    put_be(buf + 8, len);
    size_t msglen = 12;
    MigRpMessageType type = MIG_RP_MSG_REQ_PAGES;
    if (rbname) {
        size_t rbname_len = strlen(rbname);
        // The length has to fit its single byte, and 255 is also the most that buf has room for.
        assert(rbname_len < 256);
        buf[msglen++] = uint8_t(rbname_len);
        memcpy(buf + msglen, rbname, rbname_len);
        msglen += rbname_len;
        type = MIG_RP_MSG_REQ_PAGES_ID;
    }
    return migrate_send_rp_message(mis, type, uint16_t(msglen), buf);
}
