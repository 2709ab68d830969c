// The outgoing migration: the transport's hand-over, the "live_migration"
// thread that sends the rounds under the rate limit and completes, the
// pause before switch-over, the switch to postcopy, the "return path"
// thread that reads the destination's replies and page requests, the
// finish and clean-up, and cancel.
//
// The thread runs without the big lock and takes it to complete and to
// finish; the main thread connects, cancels and cleans up with it held.
// Every state change is a compare-and-swap (migrate_set_state), so a cancel
// racing the thread loses or wins without a state being written twice.
#include "util/osdep.h"

#include "migration/migration.h"

#include <limits>

#include "block/aio.h"
#include "block/block.h"
#include "migration/colo.h"
#include "exec/ramblock.h"
#include "io/channel-buffer.h"
#include "migration/global-state.h"
#include "migration/incoming.h"
#include "migration/multifd.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "zom/object.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "util/timer.h"

#include "trace/trace-migration.h"

namespace {

// The rate limit is counted per window of this many milliseconds.
constexpr int64_t RATE_WINDOW_MS = 100;
constexpr int64_t WINDOWS_PER_SECOND = 1000 / RATE_WINDOW_MS;
constexpr uint64_t TARGET_PAGE_SIZE_BYTES = 4096;
// Below this many bytes a window says too little to estimate the downtime.
constexpr uint64_t MIN_BYTES_FOR_DOWNTIME_ESTIMATE = 10000;

enum class IterationResult {
    run,
    skip,
    leave,
};

// Pings on the main stream that the destination echoes on the return
// path: after it opened, before, inside and after the postcopy package.
constexpr uint32_t PING_RETURN_PATH_OPEN = 1;
constexpr uint32_t PING_BEFORE_PACKAGE = 2;
constexpr uint32_t PING_IN_PACKAGE = 3;
constexpr uint32_t PING_AFTER_PACKAGE = 4;
// Initial capacity of the buffer the postcopy package is built in.
constexpr size_t PACKAGE_BUFFER_CAPACITY = 4096;

// A return-path message: be16 type, be16 payload length, the payload.
constexpr size_t RP_MAX_PAYLOAD = 512;
// REQ_PAGES_ID: be64 start, be32 length, a length byte, the block id.
constexpr size_t RP_REQ_PAGES_FIXED = 12;
constexpr size_t RP_REQ_PAGES_ID_MIN = RP_REQ_PAGES_FIXED + 1;

struct RpMessageArgs {
    // -1: variable.
    ssize_t len;
    const char *name;
};

// Indexed by MigRpMessageType.
constexpr RpMessageArgs rp_cmd_args[MIG_RP_MSG_MAX] = {
    {-1, "INVALID"}, {4, "SHUT"}, {4, "PONG"}, {-1, "REQ_PAGES_ID"}, {12, "REQ_PAGES"},
};

uint64_t load_be(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

void cleanup_bh(void *opaque)
{
    migrate_fd_cleanup(static_cast<MigrationState *>(opaque));
}

void reactivate_images(MigrationState *s)
{
    Error *err = nullptr;
    bdrv_invalidate_cache_all(&err);
    if (err) {
        error_report_err(err);
        return;
    }
    s->block_inactive = false;
}

void migration_update_counters(MigrationState *s, int64_t now)
{
    if (now < s->iteration_start_time + RATE_WINDOW_MS) {
        return;
    }
    zyva_file_flush(s->to_dst_file);
    uint64_t position = uint64_t(zyva_file_tell(s->to_dst_file));
    uint64_t transferred = position - s->iteration_initial_bytes;
    int64_t time_spent = now - s->iteration_start_time;
    double bandwidth = double(transferred) / double(time_spent);
    s->threshold_size = uint64_t(bandwidth * double(migrate_downtime_limit()));
    s->mbps = double(transferred) * 8.0 / (double(time_spent) / 1000.0) / 1000.0 / 1000.0;

    // The dirty rate is the RAM sender's; zero until it measures one.
    int64_t dirty_rate = ram_counters.dirty_pages_rate;
    if (dirty_rate && transferred > MIN_BYTES_FOR_DOWNTIME_ESTIMATE) {
        s->expected_downtime = int64_t(double(dirty_rate) * TARGET_PAGE_SIZE_BYTES / bandwidth);
    }

    zyva_file_reset_rate_limit(s->to_dst_file);
    s->iteration_start_time = now;
    s->iteration_initial_bytes = position;
    trace_migrate_transferred(transferred, time_spent, bandwidth, s->threshold_size);
}

// Pauses in pre-switchover until migrate-continue or a cancel posts
// pause_sem.  Called and returns with the big lock held.  0 when the state
// then is new_state, -EINVAL otherwise (a cancel).
int migration_maybe_pause(MigrationState *s, int *current_active_state, int new_state)
{
    if (!migrate_pause_before_switchover()) {
        return 0;
    }
    // Posts left from an earlier continue do not end this pause.
    while (zyva_sem_timedwait(&s->pause_sem, 1) == 0) {
    }
    zyva_mutex_unlock_iothread();
    migrate_set_state(&s->state, *current_active_state, MIGRATION_STATUS_PRE_SWITCHOVER);
    // A cancel that came first posts nothing: do not wait for it.
    if (s->state == MIGRATION_STATUS_PRE_SWITCHOVER) {
        zyva_sem_wait(&s->pause_sem);
        migrate_set_state(&s->state, MIGRATION_STATUS_PRE_SWITCHOVER, new_state);
        *current_active_state = new_state;
    }
    zyva_mutex_lock_iothread();
    return s->state == new_state ? 0 : -EINVAL;
}

// ---- Return path ----

void mark_source_rp_bad(MigrationState *s)
{
    s->rp_error = true;
}

void migrate_handle_rp_req_pages(MigrationState *s, const char *rbname, uint64_t start,
                                 uint64_t len)
{
    trace_migrate_handle_rp_req_pages(rbname ? rbname : "", start, len);
    const uint64_t host_page = ram_page_size_host();
    if (start % host_page || len % host_page) {
        error_report("%s: Misaligned page request, start: %llx len: %zd",
                     "migrate_handle_rp_req_pages", (unsigned long long)start, ssize_t(len));
        mark_source_rp_bad(s);
        return;
    }
    // The queue checks the block and the range.
    if (ram_save_queue_pages(rbname, start, len)) {
        mark_source_rp_bad(s);
    }
}

// One message read and handled: false when the reader ends (a bad
// message, a stream error or a SHUT).
bool source_return_path_message(MigrationState *s, ZYVAFile *rp)
{
    uint8_t buf[RP_MAX_PAYLOAD + 1];
    uint16_t type = uint16_t(zyva_file_get_be16(rp));
    uint16_t len = uint16_t(zyva_file_get_be16(rp));
    if (zyva_file_get_error(rp)) {
        mark_source_rp_bad(s);
        return false;
    }
    if (type == MIG_RP_MSG_INVALID || type >= MIG_RP_MSG_MAX) {
        error_report("RP: Received invalid message 0x%04x length 0x%04x", type, len);
        mark_source_rp_bad(s);
        return false;
    }
    const RpMessageArgs &args = rp_cmd_args[type];
    if ((args.len != -1 && len != args.len) || len > RP_MAX_PAYLOAD) {
        // Without the space: logs are matched on this text.  A variable
        // length shows as SIZE_MAX.
        error_report("RP: Received '%s' message (0x%04x) withincorrect length %d expecting %zu",
                     args.name, type, len, size_t(args.len));
        mark_source_rp_bad(s);
        return false;
    }
    size_t got = zyva_file_get_buffer(rp, buf, len);
    if (got != len) {
        error_report("RP: Failed reading data for message 0x%04x read %d expected %d", type,
                     int(got), int(len));
        mark_source_rp_bad(s);
        return false;
    }

    switch (type) {
    case MIG_RP_MSG_SHUT: {
        uint32_t status = uint32_t(load_be(buf, 4));
        trace_source_return_path_thread_shut(status);
        if (status) {
            error_report("RP: Sibling indicated error %d", int(status));
            mark_source_rp_bad(s);
        }
        return false;
    }
    case MIG_RP_MSG_PONG:
        trace_source_return_path_thread_pong(uint32_t(load_be(buf, 4)));
        return true;
    case MIG_RP_MSG_REQ_PAGES:
        migrate_handle_rp_req_pages(s, nullptr, load_be(buf, 8), load_be(buf + 8, 4));
        return true;
    case MIG_RP_MSG_REQ_PAGES_ID: {
        size_t expected = RP_REQ_PAGES_ID_MIN;
        if (len >= RP_REQ_PAGES_ID_MIN) {
            expected += buf[RP_REQ_PAGES_FIXED];
        }
        if (len != expected) {
            error_report("RP: Req_Page_id with length %d expecting %zd", len, ssize_t(expected));
            mark_source_rp_bad(s);
            return false;
        }
        // At most 13 + 255 bytes: the terminator fits.
        buf[len] = 0;
        migrate_handle_rp_req_pages(s, reinterpret_cast<const char *>(buf + RP_REQ_PAGES_ID_MIN),
                                    load_be(buf, 8), load_be(buf + 8, 4));
        return true;
    }
    default:
        return true;
    }
}

// Reads the destination's messages until the migration leaves its active
// states, the path fails or the destination says it is done.  Without the
// big lock; the stream stays open for the clean-up to close.
void *source_return_path_thread(void *opaque)
{
    auto *s = static_cast<MigrationState *>(opaque);
    ZYVAFile *rp = s->rp_from_dst_file;
    trace_source_return_path_thread_entry();
    while (!s->rp_error && !zyva_file_get_error(rp) && migration_is_setup_or_active(s->state)) {
        trace_source_return_path_thread_loop_top();
        if (!source_return_path_message(s, rp)) {
            return nullptr;
        }
    }
    if (zyva_file_get_error(rp)) {
        trace_source_return_path_thread_bad_end();
        mark_source_rp_bad(s);
    }
    trace_source_return_path_thread_end();
    return nullptr;
}

int open_return_path_on_source(MigrationState *s)
{
    trace_open_return_path_on_source();
    s->rp_from_dst_file = zyva_file_get_return_path(s->to_dst_file);
    if (!s->rp_from_dst_file) {
        return -1;
    }
    zyva_thread_create(&s->rp_thread, "return path", source_return_path_thread, s,
                       ZYVA_THREAD_JOINABLE);
    s->rp_thread_running = true;
    trace_open_return_path_on_source_continue();
    return 0;
}

// Joins the return-path thread: the path's error flag.  A broken main
// stream will not see the destination's SHUT, so the read is ended.
bool await_return_path_close_on_source(MigrationState *s)
{
    if (zyva_file_get_error(s->to_dst_file) && s->rp_from_dst_file) {
        zyva_file_shutdown(s->rp_from_dst_file);
        mark_source_rp_bad(s);
    }
    trace_await_return_path_close_on_source_joining();
    zyva_thread_join(&s->rp_thread);
    s->rp_thread_running = false;
    trace_await_return_path_close_on_source_close();
    return s->rp_error;
}

// ---- Switch to postcopy ----

// The listen command, the whole device state and the run command, built in
// memory so that the destination reads all of it before its guest runs.
ZYVAFile *postcopy_build_package(ZIOChannelBuffer *bioc)
{
    zio_channel_set_name(ZIO_CHANNEL(bioc), "migration-postcopy-buffer");
    ZYVAFile *fb = zyva_file_open_channel_output(ZIO_CHANNEL(bioc));
    zyva_savevm_send_postcopy_listen(fb);
    zyva_savevm_state_complete_precopy(fb, false, false);
    if (migrate_postcopy_ram()) {
        zyva_savevm_send_ping(fb, PING_IN_PACKAGE);
    }
    zyva_savevm_send_postcopy_run(fb);
    zyva_file_flush(fb);
    return fb;
}

// Stops the guest and sends the device state as one package; the RAM that
// is left follows in postcopy.  Migration thread: 0, or negative with the
// migration failed.
int postcopy_start(MigrationState *s)
{
    int64_t time_at_stop = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
    int cur_state = MIGRATION_STATUS_ACTIVE;
    // Set while the images are inactive and the destination cannot have
    // taken them over yet.
    bool restart_block = false;
    ZIOChannelBuffer *bioc = nullptr;
    ZYVAFile *fb = nullptr;
    int ret;

    if (!migrate_pause_before_switchover()) {
        migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_POSTCOPY_ACTIVE);
        cur_state = MIGRATION_STATUS_POSTCOPY_ACTIVE;
    }
    trace_postcopy_start();
    zyva_mutex_lock_iothread();
    trace_postcopy_start_set_run();

    zyva_system_wakeup_request(WAKEUP_REASON_OTHER);
    global_state_store();
    ret = vm_stop_force_state(RUN_STATE_FINISH_MIGRATE);
    if (ret < 0) {
        goto fail;
    }
    ret = migration_maybe_pause(s, &cur_state, MIGRATION_STATUS_POSTCOPY_ACTIVE);
    if (ret < 0) {
        goto fail;
    }
    ret = bdrv_inactivate_all();
    if (ret < 0) {
        goto fail;
    }
    restart_block = true;

    // The iterable handlers that do not go on in postcopy end here.
    zyva_savevm_state_complete_precopy(s->to_dst_file, true, false);
    if (migrate_postcopy_ram() && ram_postcopy_send_discard_bitmap(s)) {
        error_report("postcopy send discard bitmap failed");
        goto fail;
    }
    zyva_file_set_rate_limit(s->to_dst_file, std::numeric_limits<int64_t>::max());
    if (migrate_postcopy_ram()) {
        zyva_savevm_send_ping(s->to_dst_file, PING_BEFORE_PACKAGE);
    }

    bioc = zio_channel_buffer_new(PACKAGE_BUFFER_CAPACITY);
    fb = postcopy_build_package(bioc);
    if (zyva_file_get_error(s->to_dst_file)) {
        error_report("postcopy_start: Migration stream errored (pre package)");
        goto fail_closefb;
    }

    // Once any of the package may have gone, the destination may own the
    // images: they stay inactive here whatever happens.
    restart_block = false;
    if (zyva_savevm_send_packaged(s->to_dst_file, bioc->data, bioc->usage)) {
        goto fail_closefb;
    }
    zyva_file_close(fb);
    object_unref(OBJECT(bioc));

    s->postcopy_after_devices = true;
    migration_call_state_notifiers(s);
    s->downtime = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) - time_at_stop;
    zyva_mutex_unlock_iothread();

    if (migrate_postcopy_ram()) {
        zyva_savevm_send_ping(s->to_dst_file, PING_AFTER_PACKAGE);
    }
    if (migrate_release_ram()) {
        ram_release_sent_memory();
    }
    ret = zyva_file_get_error(s->to_dst_file);
    if (ret) {
        error_report("postcopy_start: Migration stream errored");
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_ACTIVE, MIGRATION_STATUS_FAILED);
    }
    return ret;

fail_closefb:
    zyva_file_close(fb);
    object_unref(OBJECT(bioc));
fail:
    // Still active when the pause before switch-over had not ended.
    migrate_set_state(&s->state, cur_state, MIGRATION_STATUS_FAILED);
    if (restart_block) {
        Error *err = nullptr;
        bdrv_invalidate_cache_all(&err);
        if (err) {
            error_report_err(err);
        }
    }
    zyva_mutex_unlock_iothread();
    return -1;
}

void migration_completion(MigrationState *s)
{
    int current_active_state = s->state;
    bool inactivate_asked = false;
    // A cancel between the loop's test and here: nothing is completed.
    if (current_active_state != MIGRATION_STATUS_ACTIVE &&
        current_active_state != MIGRATION_STATUS_POSTCOPY_ACTIVE) {
        return;
    }

    if (s->state == MIGRATION_STATUS_ACTIVE) {
        zyva_mutex_lock_iothread();
        s->downtime_start = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
        zyva_system_wakeup_request(WAKEUP_REASON_OTHER);
        s->vm_was_running = runstate_is_running();
        int ret = global_state_store();
        if (!ret) {
            bool inactivate = !migrate_colo_enabled();
            ret = vm_stop_force_state(RUN_STATE_FINISH_MIGRATE);
            if (ret >= 0) {
                ret = migration_maybe_pause(s, &current_active_state, MIGRATION_STATUS_DEVICE);
            }
            if (ret >= 0) {
                zyva_file_set_rate_limit(s->to_dst_file, std::numeric_limits<int64_t>::max());
                inactivate_asked = inactivate;
                ret = zyva_savevm_state_complete_precopy(s->to_dst_file, false, inactivate);
            }
            if (inactivate && ret >= 0) {
                s->block_inactive = true;
            }
        }
        zyva_mutex_unlock_iothread();
        if (ret < 0) {
            // An inactivation that failed part-way leaves some images
            // inactive: they are re-activated before the guest restarts.
            if (inactivate_asked) {
                goto fail_invalidate;
            }
            goto fail;
        }
    } else if (s->state == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
        trace_migration_completion_postcopy_end();
        zyva_savevm_state_complete_postcopy(s->to_dst_file);
        trace_migration_completion_postcopy_end_after_complete();
    }

    if (s->rp_thread_running) {
        trace_migration_return_path_end_before();
        bool rp_error = await_return_path_close_on_source(s);
        trace_migration_return_path_end_after(rp_error);
        if (rp_error) {
            goto fail_invalidate;
        }
    }

    if (zyva_file_get_error(s->to_dst_file)) {
        trace_migration_completion_file_err();
        goto fail_invalidate;
    }
    if (!migrate_colo_enabled()) {
        migrate_set_state(&s->state, current_active_state, MIGRATION_STATUS_COMPLETED);
    }
    return;

fail_invalidate:
    // A cancel may have moved the state on; images made inactive here are
    // re-activated all the same.
    if (inactivate_asked || s->block_inactive || s->state == MIGRATION_STATUS_ACTIVE ||
        s->state == MIGRATION_STATUS_DEVICE) {
        zyva_mutex_lock_iothread();
        reactivate_images(s);
        zyva_mutex_unlock_iothread();
    }
fail:
    migrate_set_state(&s->state, current_active_state, MIGRATION_STATUS_FAILED);
}

IterationResult migration_iteration_run(MigrationState *s)
{
    bool in_postcopy = s->state == MIGRATION_STATUS_POSTCOPY_ACTIVE;
    uint64_t precopy_only, compatible, postcopy_only;
    zyva_savevm_state_pending(s->to_dst_file, s->threshold_size, &precopy_only, &compatible,
                              &postcopy_only);
    uint64_t pending = precopy_only + compatible + postcopy_only;
    trace_migrate_pending(pending, s->threshold_size, precopy_only, compatible, postcopy_only);

    if (!pending || pending < s->threshold_size) {
        trace_migration_thread_low_pending(pending);
        migration_completion(s);
        return IterationResult::leave;
    }
    if (migrate_postcopy() && !in_postcopy && precopy_only <= s->threshold_size &&
        s->start_postcopy) {
        if (postcopy_start(s)) {
            error_report("%s: postcopy failed to start", "migration_iteration_run");
        }
        return IterationResult::skip;
    }
    zyva_savevm_state_iterate(s->to_dst_file, in_postcopy);
    return IterationResult::run;
}

void migration_calculate_complete(MigrationState *s)
{
    int64_t end_time = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
    s->total_time = end_time - s->start_time;
    if (!s->downtime) {
        s->downtime = end_time - s->downtime_start;
    }
    if (s->total_time) {
        s->mbps = double(zyva_file_tell(s->to_dst_file)) * 8.0 / double(s->total_time) / 1000.0;
    }
}

void migration_iteration_finish(MigrationState *s)
{
    cpu_throttle_stop();
    zyva_mutex_lock_iothread();
    int state = s->state;
    switch (state) {
    case MIGRATION_STATUS_COMPLETED:
        migration_calculate_complete(s);
        // The guest may have been started again while the big lock was
        // dropped (the destination of a migration within one process):
        // running cannot become postmigrate, so it keeps running.
        if (runstate_check(RUN_STATE_FINISH_MIGRATE)) {
            runstate_set(RUN_STATE_POSTMIGRATE);
        }
        break;
    case MIGRATION_STATUS_ACTIVE:
        // Only COLO ends the loop in active; it returns once COLO ends.
        if (!migrate_colo_enabled()) {
            error_report("%s: critical error: calling COLO code without COLO enabled",
                         "migration_iteration_finish");
        }
        colo_start_primary(s);
        s->vm_was_running = true;
        [[fallthrough]];
    case MIGRATION_STATUS_FAILED:
    case MIGRATION_STATUS_CANCELLED:
    // The clean-up turns cancelling into cancelled only after this.
    case MIGRATION_STATUS_CANCELLING:
        if (s->vm_was_running) {
            vm_start();
        } else if (runstate_check(RUN_STATE_FINISH_MIGRATE)) {
            runstate_set(RUN_STATE_POSTMIGRATE);
        }
        break;
    default:
        error_report("%s: Unknown ending state %d", "migration_iteration_finish", state);
        break;
    }
    bh_schedule(s->cleanup_bh);
    zyva_mutex_unlock_iothread();
}

void *migration_thread(void *opaque)
{
    auto *s = static_cast<MigrationState *>(opaque);
    int64_t setup_start = zyva_clock_get_ms(ZYVA_CLOCK_HOST);
    rcu_register_thread();
    s->iteration_start_time = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);

    zyva_savevm_state_header(s->to_dst_file);
    if (s->rp_from_dst_file) {
        zyva_savevm_send_open_return_path(s->to_dst_file);
        zyva_savevm_send_ping(s->to_dst_file, PING_RETURN_PATH_OPEN);
    }
    if (migrate_postcopy()) {
        zyva_savevm_send_postcopy_advise(s->to_dst_file);
    }
    zyva_savevm_state_setup(s->to_dst_file);

    s->setup_time = zyva_clock_get_ms(ZYVA_CLOCK_HOST) - setup_start;
    migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE);
    trace_migration_thread_setup_complete();

    while (s->state == MIGRATION_STATUS_ACTIVE || s->state == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
        if (!zyva_file_rate_limit(s->to_dst_file)) {
            IterationResult r = migration_iteration_run(s);
            if (r == IterationResult::skip) {
                continue;
            }
            if (r == IterationResult::leave) {
                break;
            }
        }
        if (zyva_file_get_error(s->to_dst_file)) {
            int state = s->state;
            if (migration_is_setup_or_active(state)) {
                migrate_set_state(&s->state, state, MIGRATION_STATUS_FAILED);
            }
            trace_migration_thread_file_err();
            break;
        }
        int64_t now = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
        migration_update_counters(s, now);
        if (zyva_file_rate_limit(s->to_dst_file)) {
            // The rest of the current window.
            int64_t left_us = (s->iteration_start_time - now) * 1000 + RATE_WINDOW_MS * 1000;
            g_usleep(gulong(uint32_t(left_us)));
        }
    }

    trace_migration_thread_after_loop();
    migration_iteration_finish(s);
    rcu_unregister_thread();
    return nullptr;
}

} // namespace

void migrate_fd_connect(MigrationState *s, Error *error)
{
    s->expected_downtime = int64_t(migrate_downtime_limit());
    s->cleanup_bh = main_bh_new(cleanup_bh, s);
    if (error) {
        migrate_fd_error(s, error);
        migrate_fd_cleanup(s);
        return;
    }

    zyva_file_set_blocking(s->to_dst_file, true);
    zyva_file_set_rate_limit(s->to_dst_file, int64_t(migrate_max_bandwidth() / WINDOWS_PER_SECOND));
    migration_call_state_notifiers(s);

    if ((migrate_postcopy_ram() || migrate_use_return_path()) && open_return_path_on_source(s)) {
        error_report("Unable to open return-path for postcopy");
        migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
        migrate_fd_cleanup(s);
        return;
    }
    if (multifd_send_start() < 0) {
        migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
        migrate_fd_cleanup(s);
        return;
    }
    zyva_thread_create(&s->thread, "live_migration", migration_thread, s, ZYVA_THREAD_JOINABLE);
    s->migration_thread_running = true;
}

void migrate_fd_cleanup(MigrationState *s)
{
    bh_delete(s->cleanup_bh);
    s->cleanup_bh = nullptr;
    // Completion did not wait for the return path (a failure or cancel
    // before it): its reads end here, before the RAM handler that queues
    // its page requests is freed.
    if (s->rp_thread_running) {
        zyva_file_shutdown(s->rp_from_dst_file);
        zyva_thread_join(&s->rp_thread);
        s->rp_thread_running = false;
    }
    if (s->rp_from_dst_file) {
        zyva_file_close(s->rp_from_dst_file);
        s->rp_from_dst_file = nullptr;
    }
    zyva_savevm_state_cleanup();

    if (s->to_dst_file) {
        trace_migrate_fd_cleanup();
        // The thread takes the big lock to finish.
        zyva_mutex_unlock_iothread();
        if (s->migration_thread_running) {
            zyva_thread_join(&s->thread);
            s->migration_thread_running = false;
        }
        zyva_mutex_lock_iothread();
        if (multifd_send_stop() < 0) {
            error_report("multifd send channels: clean-up failed");
        }
        zyva_file_close(s->to_dst_file);
        s->to_dst_file = nullptr;
    }

    assert(s->state != MIGRATION_STATUS_ACTIVE && s->state != MIGRATION_STATUS_POSTCOPY_ACTIVE);
    migrate_set_state(&s->state, MIGRATION_STATUS_CANCELLING, MIGRATION_STATUS_CANCELLED);

    zyva_mutex_lock(&s->error_mutex);
    if (s->error) {
        error_report_err(error_copy(s->error));
    }
    zyva_mutex_unlock(&s->error_mutex);

    migration_call_state_notifiers(s);
    block_cleanup_parameters(s);
}

void migrate_fd_cancel(MigrationState *s)
{
    trace_migrate_fd_cancel();
    int old_state;
    do {
        old_state = s->state;
        if (!migration_is_setup_or_active(old_state)) {
            break;
        }
        migrate_set_state(&s->state, old_state, MIGRATION_STATUS_CANCELLING);
        // Posted after the move, so that the paused thread wakes to find
        // cancelling rather than going on to device.
        if (old_state == MIGRATION_STATUS_PRE_SWITCHOVER &&
            s->state == MIGRATION_STATUS_CANCELLING) {
            zyva_sem_post(&s->pause_sem);
        }
    } while (s->state != MIGRATION_STATUS_CANCELLING);

    // Its thread leaves its blocking read.  Only now: on a socket this
    // also breaks the main stream, whose error would fail the migration
    // if it came before cancelling.
    if (s->rp_from_dst_file) {
        zyva_file_shutdown(s->rp_from_dst_file);
    }
    if (s->state != MIGRATION_STATUS_CANCELLING) {
        return;
    }
    if (s->to_dst_file) {
        // A send blocked in the transport returns.
        zyva_file_shutdown(s->to_dst_file);
    }
    if (s->block_inactive) {
        reactivate_images(s);
    }
}

void migration_shutdown()
{
    if (!migration_object_exists()) {
        return;
    }
    MigrationState *s = migration_get_current();
    migrate_fd_cancel(s);
    colo_shutdown();
    // No connect yet, or cleaned up already.
    if (!s->cleanup_bh) {
        return;
    }
    // Joined before the clean-up deletes the bottom half that the thread's
    // finish step schedules; the finish step needs the big lock.
    if (s->migration_thread_running) {
        zyva_mutex_unlock_iothread();
        zyva_thread_join(&s->thread);
        s->migration_thread_running = false;
        zyva_mutex_lock_iothread();
    }
    migrate_fd_cleanup(s);
}
