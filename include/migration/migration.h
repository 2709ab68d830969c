// The "migration" object: all outgoing migration state, its capabilities
// and parameters (settable as -global migration.PROPERTY=VALUE), the checks
// that keep their combinations valid and the getters the rest of the
// system reads them through.
//
// One object exists from start-up (migration_object_init) to exit; the
// capabilities and parameters change only on the main thread, under the
// big lock.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "hw/zdev-core.h"
#include "util/thread.h"
#include "zapi-gen/zapi-types-migration.h"

struct BottomHalf;
struct Error;
struct Monitor;
struct Notifier;
struct ZYVAFile;

#define TYPE_MIGRATION "migration"

// Limits of the parameters.
constexpr uint64_t MAX_MIGRATE_DOWNTIME_SECONDS = 2000;
constexpr uint64_t MAX_MIGRATE_DOWNTIME = MAX_MIGRATE_DOWNTIME_SECONDS * 1000;
constexpr uint32_t MAX_MULTIFD_PAGE_COUNT = 10000;

// Defaults of the parameters.
constexpr uint8_t DEFAULT_MIGRATE_COMPRESS_LEVEL = 1;
constexpr uint8_t DEFAULT_MIGRATE_COMPRESS_THREAD_COUNT = 8;
constexpr uint8_t DEFAULT_MIGRATE_DECOMPRESS_THREAD_COUNT = 2;
constexpr uint8_t DEFAULT_MIGRATE_CPU_THROTTLE_INITIAL = 20;
constexpr uint8_t DEFAULT_MIGRATE_CPU_THROTTLE_INCREMENT = 10;
constexpr uint64_t DEFAULT_MIGRATE_MAX_BANDWIDTH = 32 * 1024 * 1024;
constexpr uint64_t DEFAULT_MIGRATE_DOWNTIME_LIMIT = 300;
constexpr uint32_t DEFAULT_MIGRATE_X_CHECKPOINT_DELAY = 200;
constexpr uint8_t DEFAULT_MIGRATE_MULTIFD_CHANNELS = 2;
constexpr uint32_t DEFAULT_MIGRATE_MULTIFD_PAGE_COUNT = 16;
constexpr uint64_t DEFAULT_MIGRATE_XBZRLE_CACHE_SIZE = 64 * 1024 * 1024;

struct MigrationState {
    Device parent_obj;

    // The "live_migration" thread, joined by the clean-up.
    ZyvaThread thread;
    // Runs migrate_fd_cleanup on the main loop; null between migrations.
    BottomHalf *cleanup_bh;
    ZYVAFile *to_dst_file;

    // The current rate window: stream position and realtime ms at its
    // start, and the bytes that fit in the downtime limit at the last
    // measured bandwidth.
    uint64_t iteration_initial_bytes;
    int64_t iteration_start_time;
    uint64_t threshold_size;

    MigrationParameters parameters;
    // A MigrationStatus.
    std::atomic<int> state;

    // The return path from the destination, or null.  Opened at connect
    // and closed by the clean-up, so that a cancel on the main thread may
    // shut it down while its thread still reads.
    ZYVAFile *rp_from_dst_file;
    // The "return path" thread; rp_thread_running until it is joined (at
    // completion, else at clean-up).
    ZyvaThread rp_thread;
    bool rp_thread_running;
    // Set by the return-path thread and by the migration thread.
    std::atomic<bool> rp_error;

    // The statistics of query-migrate (mbps, the times and the
    // downtimes) are written by the migration thread while the main thread
    // reads them: atomic.
    std::atomic<double> mbps;
    // Milliseconds.
    int64_t start_time;
    std::atomic<int64_t> total_time;
    int64_t downtime_start;
    std::atomic<int64_t> downtime;
    std::atomic<int64_t> expected_downtime;
    bool enabled_capabilities[MIGRATION_CAPABILITY__MAX];
    std::atomic<int64_t> setup_time;

    bool vm_was_running;
    // Set by migrate-start-postcopy, read by the migration thread.
    std::atomic<bool> start_postcopy;
    bool postcopy_after_devices;
    bool migration_thread_running;
    bool block_inactive;

    // Posted by migrate-continue to leave a pause.
    ZyvaSemaphore pause_sem;

    // The first error of the migration; guarded by error_mutex.
    Error *error;
    ZyvaMutex error_mutex;

    // Set when migrate's blk or inc turned block migration on, to be
    // turned off again at clean-up.
    bool must_remove_block_options;
    bool store_global_state;
    bool only_migratable;
    bool send_configuration;
    bool send_section_footer;
};

// Creates the object with the global properties applied and checks it: a
// bad value ends the program with status 1.  Once per process.
void migration_object_init();
// Drops the start-up reference (at exit).
void migration_object_finalize();
MigrationState *migration_get_current();
bool migration_object_exists();

// Whether state (a MigrationStatus) is one in which a migration is being
// set up or runs.
bool migration_is_setup_or_active(int state);
// The current migration is in none, cancelled, completed or failed.
bool migration_is_idle();
bool migration_in_postcopy();

// Replaces old_state by new_state only when *state still holds old_state,
// then sends the MIGRATION event when the events capability is on.
void migrate_set_state(std::atomic<int> *state, int old_state, int new_state);
// Prepares s for a new outgoing migration: cleared, in setup.
void migrate_init(MigrationState *s);
// Keeps a copy of error unless an error is kept already.
void migrate_set_error(MigrationState *s, const Error *error);
// A transport failed before any stream was opened: setup to failed.
void migrate_fd_error(MigrationState *s, const Error *error);
// A registered blocker (the newest one's reason) or a device that cannot
// migrate: true with *errp set.
bool migration_is_blocked(Error **errp);

// The transport's hand-over: the outgoing stream is s->to_dst_file, or the
// transport failed with error (not taken).  Starts the migration thread.
// Main thread, big lock held.
void migrate_fd_connect(MigrationState *s, Error *error);
// Cleans up after the thread ended, or at once after a failed connect:
// closes the stream, moves cancelling to cancelled, reports the error.
// Main thread, big lock held.
void migrate_fd_cleanup(MigrationState *s);
// Asks a running migration to stop; the thread winds down and the clean-up
// moves the state to cancelled.  Main thread.
void migrate_fd_cancel(MigrationState *s);
// At exit, before the machine stops: cancels an outgoing migration and
// cleans it up at once, its thread joined, since the main loop that would
// run the clean-up has ended.  Main thread, big lock held.
void migration_shutdown();
// Clean-up's undoing of migrate's blk and inc.
void block_cleanup_parameters(MigrationState *s);

// Told, with the MigrationState, of the thread's start, the postcopy
// device state and the clean-up.  Newest first.
void add_migration_state_change_notifier(Notifier *notify);
void remove_migration_state_change_notifier(Notifier *notify);
void migration_call_state_notifiers(MigrationState *s);

// The capabilities' check: old with the changes applied, in list order.
bool migrate_caps_check(const bool *old_caps, const MigrationCapabilityStatusList *params,
                        Error **errp);
// The parameters' check: only present members are checked.
bool migrate_params_check(const MigrationParameters *params, Error **errp);

// Turns the block capability on or off through migrate-set-capabilities.
void migrate_set_block_capability(bool value, Error **errp);

// Prints the object's flags (for the human monitor's migration info).
void migration_global_dump(Monitor *mon);

// Capabilities.
bool migrate_postcopy_ram();
bool migrate_postcopy();
bool migrate_release_ram();
bool migrate_auto_converge();
bool migrate_zero_blocks();
bool migrate_use_compression();
bool migrate_use_events();
bool migrate_use_xbzrle();
bool migrate_use_block();
bool migrate_use_return_path();
bool migrate_pause_before_switchover();
bool migrate_use_multifd();
bool migrate_dirty_bitmaps();
bool migrate_rdma_pin_all();
bool migrate_x_colo();
bool migrate_colo_enabled();
// The COLO checkpoint period in ms; the monitor may change it meanwhile.
uint32_t migrate_x_checkpoint_delay();

// Parameters.
int migrate_compress_level();
int migrate_compress_threads();
int migrate_decompress_threads();
int migrate_cpu_throttle_initial();
int migrate_cpu_throttle_increment();
uint64_t migrate_max_bandwidth();
uint64_t migrate_downtime_limit();
uint32_t migrate_checkpoint_delay();
bool migrate_use_block_incremental();
int migrate_multifd_channels();
int migrate_multifd_page_count();
int64_t migrate_xbzrle_cache_size();

// The object's flags.  only-migratable is off while no object exists.
bool migrate_get_only_migratable();
bool migrate_send_configuration();
bool migrate_send_section_footer();
bool migrate_store_global_state();
