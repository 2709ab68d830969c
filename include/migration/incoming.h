// The destination of a migration: its one record, the start from a URI,
// the loading coroutine and the bottom half that decides whether the guest
// runs, and the writer of return-path messages.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/thread.h"

struct BottomHalf;
struct Error;
struct ZIOChannel;
struct ZYVAFile;

// Types of the messages on the return path (destination to source).
enum MigRpMessageType : uint16_t {
    MIG_RP_MSG_INVALID = 0,
    MIG_RP_MSG_SHUT,
    MIG_RP_MSG_PONG,
    MIG_RP_MSG_REQ_PAGES_ID,
    MIG_RP_MSG_REQ_PAGES,
    MIG_RP_MSG_MAX,
};

struct MigrationIncomingState {
    ZYVAFile *from_src_file;
    // Set once the main thread has loaded its part of the stream.
    ZyvaEvent main_thread_load_event;
    // The largest page size of the RAM blocks, taken when loading starts.
    size_t largest_page_size;
    // The return path, or null; writers hold rp_mutex.
    ZYVAFile *to_src_file;
    ZyvaMutex rp_mutex;
    // The postcopy service's descriptors of other processes (none here).
    GArray *postcopy_remote_fds;
    // The postcopy page service, all zero until it is set up.  The thread
    // that loads the stream sets and clears these; the fault thread reads
    // the descriptors while it runs.
    // A host page to assemble received target pages in, and one of zeroes
    // that huge-page blocks place zero pages from (null without such
    // blocks); postcopy_tmp_page_size bytes each.
    void *postcopy_tmp_page;
    void *postcopy_tmp_zero_page;
    size_t postcopy_tmp_page_size;
    // The userfault descriptor and the quit eventfd are valid while the
    // fault thread runs.
    bool have_fault_thread;
    ZyvaThread fault_thread;
    int userfault_fd;
    int userfault_quit_fd;
    BottomHalf *bh;
    // A MigrationStatus: none, active, postcopy-active, completed or
    // failed.
    std::atomic<int> state;
    // The postcopy listen thread, which reads the stream after the
    // package that started it; the semaphore is used once at its start.
    std::atomic<bool> have_listen_thread;
    ZyvaThread listen_thread;
    ZyvaSemaphore listen_thread_sem;
};

// The process's record, set up on first use.
MigrationIncomingState *migration_incoming_current();
// Sends the return path's SHUT (1 when the incoming stream holds an error)
// and closes both streams.
void migration_incoming_destroy();

// Sends the "MIGRATION" setup event, then starts "defer" or a transport.
void zyva_start_incoming_migration(const char *uri, Error **errp);
// Whether "-incoming defer" was given (for migrate-incoming).
bool migration_incoming_deferred();
// A transport's new channel: the first becomes the incoming stream and
// loading starts; later ones are ignored.
void migration_ioc_process_incoming(ZIOChannel *ioc);
// Every channel this migration needs has arrived (it uses one).
bool migration_has_all_channels();
void migration_fd_process_incoming(ZYVAFile *f);

// Return-path messages: 0, the stream's error, or -EIO when no return path
// is open.
int migrate_send_rp_message(MigrationIncomingState *mis, MigRpMessageType type, uint16_t len,
                            const uint8_t *data);
int migrate_send_rp_shut(MigrationIncomingState *mis, uint32_t value);
int migrate_send_rp_pong(MigrationIncomingState *mis, uint32_t value);
// rbname may be null; a name is at most 255 bytes.
int migrate_send_rp_req_pages(MigrationIncomingState *mis, const char *rbname, uint64_t start,
                              uint32_t len);
