// COLO checkpointing and failover.
//
// The primary's checkpoint loop runs in the outgoing migration thread, the
// secondary's in the "COLO incoming" thread; both take the big lock only
// to stop, save, reset, load and start the machine.  Primary-to-secondary
// messages go on the migration stream, the replies on its return path.
// The main thread interrupts a COLO thread blocked in a read or write by
// shutting the streams down at failover.
#include "util/osdep.h"

#include "migration/colo.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "block/aio.h"
#include "block/block.h"
#include "exec/ramblock.h"
#include "io/channel-buffer.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "net/colo-compare.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "trace/trace-migration.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "zom/object.h"

namespace {

// Both sides start with a buffer this large for the state blob.
constexpr size_t COLO_BUFFER_BASE_SIZE = 4 * 1024 * 1024;
// The secondary grows its buffer by at most this much per read, so a
// size the primary announces is never allocated before its bytes come.
constexpr size_t COLO_BUFFER_GROWTH = 4 * 1024 * 1024;

std::atomic<int> failover_state{COLO_FAILOVER_STATE_NONE};
BottomHalf *failover_bh;

// True while the secondary loads a checkpoint (a failover then waits).
std::atomic<bool> vmstate_loading;

struct ColoInfo {
    bool colo_requested;
};
ColoInfo colo_info;

// The primary's checkpoint machinery.
struct ColoPrimary {
    // Set while the semaphores exist, under the big lock and request_lock
    // (colo_request_checkpoint comes from other threads).
    bool running;
    ZyvaSemaphore checkpoint_sem;
    // A tick is in the semaphore and the checkpoint thread has not taken
    // it yet: ticks do not pile up behind a slow checkpoint.
    std::atomic<bool> tick_pending;
    ZyvaSemaphore exit_sem;
    Timer *delay_timer;
    int64_t prev_checkpoint_time;
};
ColoPrimary primary;
std::mutex request_lock;

// One RAM block's bytes as the last checkpoint left them.
struct RamCopy {
    RAMBlock *block;
    uint8_t *data;
    size_t length;
};

// The secondary's thread and the coroutine that waits for it.
struct ColoSecondary {
    ZyvaSemaphore incoming_sem;
    ZyvaThread thread;
    Coroutine *co;
    // The machine runs between checkpoints; false when its images could
    // not be activated or the RAM copy not be made.
    bool runs;
    // A checkpoint carries only the RAM the primary changed since the last
    // one: what the secondary itself changed meanwhile is put back from
    // here before each load.  Used under the big lock.
    std::vector<RamCopy> ram;
};
// Never destroyed: the program may exit (a quit, the primary gone) while
// the incoming thread still ends its run and frees the copy.
ColoSecondary &secondary = *new ColoSecondary();

const char *message_name(uint32_t msg)
{
    return zapi_enum_lookup(&ColoMessage_lookup, int(msg));
}

const char *failover_name(int state)
{
    return zapi_enum_lookup(&ColoFailoverState_lookup, state);
}

// Compare-and-swap; returns the state found.
int failover_change_state(int old_state, int new_state)
{
    int expected = old_state;
    if (failover_state.compare_exchange_strong(expected, new_state)) {
        trace_colo_failover_set_state(failover_name(new_state));
    }
    return expected;
}

void failover_reset_state()
{
    failover_state.store(COLO_FAILOVER_STATE_NONE);
}

int colo_info_pre_save(void *opaque)
{
    static_cast<ColoInfo *>(opaque)->colo_requested = migrate_colo_enabled();
    return 0;
}

bool colo_info_needed(void *)
{
    return migrate_colo_enabled();
}

const VMStateField colo_info_fields[] = {
    VMSTATE_BOOL(colo_requested, ColoInfo),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription colo_state_description = {
    .name = "COLOState",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_save = colo_info_pre_save,
    .needed = colo_info_needed,
    .fields = colo_info_fields,
};

// ---- Messages ----

void colo_send_message(ZYVAFile *f, uint32_t msg, Error **errp)
{
    if (msg >= COLO_MESSAGE__MAX) {
        error_set_generic(errp, "%s: Invalid message", "colo_send_message");
        return;
    }
    zyva_file_put_be32(f, msg);
    zyva_file_flush(f);
    int ret = zyva_file_get_error(f);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Can't send COLO message");
    }
    trace_colo_send_message(message_name(msg));
}

void colo_send_message_value(ZYVAFile *f, uint32_t msg, uint64_t value, Error **errp)
{
    Error *local_err = nullptr;
    colo_send_message(f, msg, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    zyva_file_put_be64(f, value);
    zyva_file_flush(f);
    int ret = zyva_file_get_error(f);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to send value for message:%s", message_name(msg));
    }
}

uint32_t colo_receive_message(ZYVAFile *f, Error **errp)
{
    uint32_t msg = zyva_file_get_be32(f);
    int ret = zyva_file_get_error(f);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Can't receive COLO message");
        return msg;
    }
    if (msg >= COLO_MESSAGE__MAX) {
        error_set_generic(errp, "%s: Invalid message", "colo_receive_message");
        return msg;
    }
    trace_colo_receive_message(message_name(msg));
    return msg;
}

void colo_receive_check_message(ZYVAFile *f, uint32_t expect_msg, Error **errp)
{
    Error *local_err = nullptr;
    uint32_t msg = colo_receive_message(f, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (msg != expect_msg) {
        error_set_generic(errp, "Unexpected COLO message %d, expected %d", int(msg),
                          int(expect_msg));
    }
}

uint64_t colo_receive_message_value(ZYVAFile *f, uint32_t expect_msg, Error **errp)
{
    Error *local_err = nullptr;
    colo_receive_check_message(f, expect_msg, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return 0;
    }
    uint64_t value = zyva_file_get_be64(f);
    int ret = zyva_file_get_error(f);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to get value for COLO message: %s",
                         message_name(expect_msg));
    }
    return value;
}

// ---- Primary ----

bool failover_under_way()
{
    return failover_state.load() != COLO_FAILOVER_STATE_NONE;
}

void rewind_buffer(ZIOChannelBuffer *bioc)
{
    bioc->usage = 0;
    bioc->offset = 0;
}

int colo_do_checkpoint_transaction(MigrationState *s, ZIOChannelBuffer *bioc, ZYVAFile *fb)
{
    Error *local_err = nullptr;
    int ret = -1;

    colo_send_message(s->to_dst_file, COLO_MESSAGE_CHECKPOINT_REQUEST, &local_err);
    if (local_err) {
        goto out;
    }
    colo_receive_check_message(s->rp_from_dst_file, COLO_MESSAGE_CHECKPOINT_REPLY, &local_err);
    if (local_err) {
        goto out;
    }
    rewind_buffer(bioc);

    zyva_mutex_lock_iothread();
    if (failover_under_way()) {
        zyva_mutex_unlock_iothread();
        goto out;
    }
    vm_stop_force_state(RUN_STATE_COLO);
    zyva_mutex_unlock_iothread();
    trace_colo_vm_state_change("run", "stop");
    // A failover asked for while the machine stopped wins.
    if (failover_under_way()) {
        goto out;
    }

    // Block migration is not built: there is nothing to turn off.
    zyva_savevm_state_header(fb);
    zyva_savevm_state_setup(fb);
    zyva_mutex_lock_iothread();
    zyva_savevm_state_complete_precopy(fb, false, false);
    zyva_mutex_unlock_iothread();
    zyva_file_flush(fb);
    if (zyva_file_get_error(fb) < 0) {
        error_set_errno(&local_err, -zyva_file_get_error(fb), "COLO: saving the state failed");
        goto out;
    }

    colo_send_message(s->to_dst_file, COLO_MESSAGE_VMSTATE_SEND, &local_err);
    if (local_err) {
        goto out;
    }
    colo_send_message_value(s->to_dst_file, COLO_MESSAGE_VMSTATE_SIZE, bioc->usage, &local_err);
    if (local_err) {
        goto out;
    }
    zyva_file_put_buffer(s->to_dst_file, bioc->data, bioc->usage);
    zyva_file_flush(s->to_dst_file);
    if (zyva_file_get_error(s->to_dst_file) < 0) {
        goto out;
    }
    colo_receive_check_message(s->rp_from_dst_file, COLO_MESSAGE_VMSTATE_RECEIVED, &local_err);
    if (local_err) {
        goto out;
    }
    colo_receive_check_message(s->rp_from_dst_file, COLO_MESSAGE_VMSTATE_LOADED, &local_err);
    if (local_err) {
        goto out;
    }
    // The secondary now stands where the primary does: what the primary
    // sent before need not wait for the secondary's twin.
    colo_compare_checkpoint_done();

    zyva_mutex_lock_iothread();
    vm_start();
    zyva_mutex_unlock_iothread();
    trace_colo_vm_state_change("stop", "run");
    ret = 0;

out:
    if (local_err) {
        error_report_err(local_err);
    }
    return ret;
}

void colo_process_checkpoint(MigrationState *s)
{
    Error *local_err = nullptr;
    ZIOChannelBuffer *bioc = nullptr;
    ZYVAFile *fb = nullptr;
    int64_t current_time = zyva_clock_get_ms(ZYVA_CLOCK_HOST);

    failover_reset_state();
    s->rp_from_dst_file = zyva_file_get_return_path(s->to_dst_file);
    if (!s->rp_from_dst_file) {
        error_report("Open ZYVAFile from_dst_file failed");
        goto out;
    }

    colo_receive_check_message(s->rp_from_dst_file, COLO_MESSAGE_CHECKPOINT_READY, &local_err);
    if (local_err) {
        goto out;
    }
    bioc = zio_channel_buffer_new(COLO_BUFFER_BASE_SIZE);
    fb = zyva_file_open_channel_output(ZIO_CHANNEL(bioc));

    zyva_mutex_lock_iothread();
    vm_start();
    zyva_mutex_unlock_iothread();
    trace_colo_vm_state_change("stop", "run");

    timer_mod(primary.delay_timer, current_time + int64_t(migrate_x_checkpoint_delay()));

    while (s->state.load() == MIGRATION_STATUS_COLO) {
        if (failover_under_way()) {
            error_report("failover request");
            break;
        }
        zyva_sem_wait(&primary.checkpoint_sem);
        primary.tick_pending.store(false);
        // A failover or the program's end wakes the thread as a tick does.
        if (s->state.load() != MIGRATION_STATUS_COLO || failover_under_way()) {
            break;
        }
        if (colo_do_checkpoint_transaction(s, bioc, fb) < 0) {
            break;
        }
    }

out:
    if (local_err) {
        error_report_err(local_err);
    }
    if (fb) {
        zyva_file_close(fb);
    }
    if (bioc) {
        object_unref(OBJECT(bioc));
    }
    timer_del(primary.delay_timer);
    // The failover is done with the streams only once it posts this.
    zyva_sem_wait(&primary.exit_sem);
    if (s->rp_from_dst_file) {
        zyva_file_close(s->rp_from_dst_file);
        s->rp_from_dst_file = nullptr;
    }
}

// ---- Secondary ----

// Reads the blob of size bytes into the buffer, growing it only as bytes
// arrive.  Returns the bytes read.
uint64_t colo_receive_blob(ZYVAFile *f, ZIOChannelBuffer *bioc, uint64_t size)
{
    uint64_t got = 0;
    while (got < size) {
        size_t chunk = size_t(MIN(size - got, uint64_t(COLO_BUFFER_GROWTH)));
        if (got + chunk > bioc->capacity) {
            auto *data = static_cast<uint8_t *>(g_try_realloc(bioc->data, got + chunk));
            if (!data) {
                break;
            }
            bioc->data = data;
            bioc->capacity = got + chunk;
        }
        size_t n = zyva_file_get_buffer(f, bioc->data + got, chunk);
        got += n;
        if (n != chunk) {
            break;
        }
    }
    return got;
}

void ram_copy_free()
{
    for (RamCopy &c : secondary.ram) {
        g_free(c.data);
    }
    secondary.ram.clear();
}

RamCopy *ram_copy_of(const RAMBlock *block)
{
    for (RamCopy &c : secondary.ram) {
        if (c.block == block) {
            return &c;
        }
    }
    return nullptr;
}

// Copies every RAM block (big lock held); false when memory ran out, with
// the copy freed.
bool ram_copy_take()
{
    std::vector<RamCopy> kept;
    bool ok = true;
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH (block) {
        if (!block->host) {
            continue;
        }
        size_t length = size_t(block->used_length.load());
        RamCopy c = {block, nullptr, 0};
        if (RamCopy *old = ram_copy_of(block)) {
            c = *old;
            old->data = nullptr;
        }
        if (c.length != length) {
            auto *data = static_cast<uint8_t *>(g_try_realloc(c.data, MAX(length, size_t(1))));
            if (!data) {
                g_free(c.data);
                ok = false;
                break;
            }
            c.data = data;
            c.length = length;
        }
        memcpy(c.data, block->host, length);
        kept.push_back(c);
    }
    rcu_read_unlock();
    // Blocks that went away, or all of them after a failure.
    ram_copy_free();
    secondary.ram = std::move(kept);
    if (!ok) {
        ram_copy_free();
    }
    return ok;
}

// Puts the RAM back as the last checkpoint left it (big lock held).
void ram_copy_restore()
{
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH (block) {
        const RamCopy *c = ram_copy_of(block);
        if (c && block->host) {
            memcpy(block->host, c->data, MIN(c->length, size_t(block->used_length.load())));
        }
    }
    rcu_read_unlock();
}

// Loads one checkpoint from the buffer (big lock held): 0 or negative.
int colo_load_checkpoint(ZIOChannelBuffer *bioc)
{
    // A fresh stream per checkpoint: nothing of the last one's reading
    // (its end, its read-ahead) carries over.
    ZYVAFile *fb = zyva_file_open_channel_input(ZIO_CHANNEL(bioc));
    zyva_system_reset(SHUTDOWN_CAUSE_NONE);
    // After the reset, which may write ROM contents into RAM.
    ram_copy_restore();
    vmstate_loading.store(true);
    int ret = zyva_loadvm_state(fb);
    zyva_file_close(fb);
    if (ret == 0 && secondary.runs && !ram_copy_take()) {
        error_report("COLO: no memory to copy the RAM; the secondary stays stopped");
        secondary.runs = false;
    }
    return ret;
}

// Under the big lock: lets the secondary's machine run, unless a failover
// is under way (it starts the machine itself once done).
void secondary_start()
{
    if (secondary.runs && !failover_under_way()) {
        vm_start();
        trace_colo_vm_state_change("stop", "run");
    }
}

void secondary_stop()
{
    if (runstate_is_running()) {
        vm_stop_force_state(RUN_STATE_COLO);
        trace_colo_vm_state_change("run", "stop");
    }
}

void *colo_process_incoming_thread(void *opaque)
{
    auto *mis = static_cast<MigrationIncomingState *>(opaque);
    Error *local_err = nullptr;
    ZIOChannelBuffer *bioc = nullptr;

    zyva_sem_init(&secondary.incoming_sem, 0);
    migrate_set_state(&mis->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_COLO);
    failover_reset_state();

    if (!mis->to_src_file) {
        mis->to_src_file = zyva_file_get_return_path(mis->from_src_file);
    }
    if (!mis->to_src_file) {
        error_report("COLO incoming thread: Open ZYVAFile to_src_file failed");
        goto out;
    }
    zyva_file_set_blocking(mis->from_src_file, true);

    bioc = zio_channel_buffer_new(COLO_BUFFER_BASE_SIZE);
    colo_send_message(mis->to_src_file, COLO_MESSAGE_CHECKPOINT_READY, &local_err);
    if (local_err) {
        goto out;
    }
    // The primary starts its machine on this message: both run from the
    // same state.
    zyva_mutex_lock_iothread();
    if (secondary.runs && !ram_copy_take()) {
        error_report("COLO: no memory to copy the RAM; the secondary stays stopped");
        secondary.runs = false;
    }
    secondary_start();
    zyva_mutex_unlock_iothread();

    while (mis->state.load() == MIGRATION_STATUS_COLO) {
        uint32_t msg = colo_receive_message(mis->from_src_file, &local_err);
        if (local_err) {
            break;
        }
        if (msg != COLO_MESSAGE_CHECKPOINT_REQUEST) {
            error_report("Got unknown COLO message: %d", int(msg));
            break;
        }
        if (failover_under_way()) {
            error_report("failover request");
            break;
        }
        // Stopped, as the primary is, until the checkpoint is loaded.
        zyva_mutex_lock_iothread();
        secondary_stop();
        zyva_mutex_unlock_iothread();
        colo_send_message(mis->to_src_file, COLO_MESSAGE_CHECKPOINT_REPLY, &local_err);
        if (local_err) {
            break;
        }
        colo_receive_check_message(mis->from_src_file, COLO_MESSAGE_VMSTATE_SEND, &local_err);
        if (local_err) {
            break;
        }
        uint64_t value =
            colo_receive_message_value(mis->from_src_file, COLO_MESSAGE_VMSTATE_SIZE, &local_err);
        if (local_err) {
            break;
        }
        uint64_t got = colo_receive_blob(mis->from_src_file, bioc, value);
        if (got != value) {
            error_report("Got %llu VMState data, less than expected %llu",
                         (unsigned long long)got, (unsigned long long)value);
            break;
        }
        bioc->usage = size_t(value);
        bioc->offset = 0;

        colo_send_message(mis->to_src_file, COLO_MESSAGE_VMSTATE_RECEIVED, &local_err);
        if (local_err) {
            break;
        }

        zyva_mutex_lock_iothread();
        int ret = colo_load_checkpoint(bioc);
        if (ret < 0) {
            error_report("COLO: loadvm failed");
            zyva_mutex_unlock_iothread();
            break;
        }
        vmstate_loading.store(false);
        secondary_start();
        zyva_mutex_unlock_iothread();

        if (failover_state.load() == COLO_FAILOVER_STATE_RELAUNCH) {
            failover_change_state(COLO_FAILOVER_STATE_RELAUNCH, COLO_FAILOVER_STATE_NONE);
            failover_request_active(nullptr);
            break;
        }
        colo_send_message(mis->to_src_file, COLO_MESSAGE_VMSTATE_LOADED, &local_err);
        if (local_err) {
            break;
        }
    }

out:
    vmstate_loading.store(false);
    if (local_err) {
        error_report_err(local_err);
    }
    if (bioc) {
        object_unref(OBJECT(bioc));
    }
    // Only this thread uses the copy.
    ram_copy_free();
    // The failover is done with the streams only once it posts this.
    zyva_sem_wait(&secondary.incoming_sem);
    zyva_sem_destroy(&secondary.incoming_sem);
    if (mis->to_src_file) {
        zyva_mutex_lock(&mis->rp_mutex);
        zyva_file_close(mis->to_src_file);
        mis->to_src_file = nullptr;
        zyva_mutex_unlock(&mis->rp_mutex);
    }
    colo_info.colo_requested = false;
    return nullptr;
}

// ---- Failover ----

bool colo_vm_stopped()
{
    return runstate_check(RUN_STATE_COLO) || !runstate_is_running();
}

void colo_failover_primary()
{
    MigrationState *s = migration_get_current();
    migrate_set_state(&s->state, MIGRATION_STATUS_COLO, MIGRATION_STATUS_COMPLETED);
    if (s->to_dst_file) {
        zyva_file_shutdown(s->to_dst_file);
    }
    if (s->rp_from_dst_file) {
        zyva_file_shutdown(s->rp_from_dst_file);
    }
    int old_state = failover_change_state(COLO_FAILOVER_STATE_ACTIVE, COLO_FAILOVER_STATE_COMPLETED);
    if (old_state != COLO_FAILOVER_STATE_ACTIVE) {
        error_report("Incorrect state (%s) while doing failover for Primary VM",
                     failover_name(old_state));
        return;
    }
    zyva_sem_post(&primary.exit_sem);
    // The thread may be waiting for the next tick, however far off it is.
    zyva_sem_post(&primary.checkpoint_sem);
}

void colo_failover_secondary()
{
    MigrationIncomingState *mis = migration_incoming_current();
    // A load under way finishes first; the thread asks again after it.
    if (vmstate_loading.load()) {
        int old_state = failover_change_state(COLO_FAILOVER_STATE_ACTIVE, COLO_FAILOVER_STATE_RELAUNCH);
        if (old_state != COLO_FAILOVER_STATE_ACTIVE) {
            error_report("Unknown error while do failover for secondary VM,old_state: %s",
                         failover_name(old_state));
        }
        return;
    }
    migrate_set_state(&mis->state, MIGRATION_STATUS_COLO, MIGRATION_STATUS_COMPLETED);
    if (!autostart) {
        error_report("\"-S\" zyva option will be ignored in secondary side");
        autostart = true;
    }
    if (mis->from_src_file) {
        zyva_file_shutdown(mis->from_src_file);
    }
    if (mis->to_src_file) {
        zyva_file_shutdown(mis->to_src_file);
    }
    int old_state = failover_change_state(COLO_FAILOVER_STATE_ACTIVE, COLO_FAILOVER_STATE_COMPLETED);
    if (old_state != COLO_FAILOVER_STATE_ACTIVE) {
        error_report("Incorrect state (%s) while doing failover for secondary VM",
                     failover_name(old_state));
        return;
    }
    zyva_sem_post(&secondary.incoming_sem);
    if (secondary.co) {
        zyva_coroutine_enter(secondary.co);
    }
}

void failover_bh_run(void *)
{
    bh_delete(failover_bh);
    failover_bh = nullptr;
    int old_state = failover_change_state(COLO_FAILOVER_STATE_REQUIRE, COLO_FAILOVER_STATE_ACTIVE);
    if (old_state != COLO_FAILOVER_STATE_REQUIRE) {
        error_report("Unknown error for failover, old_state = %s", failover_name(old_state));
        return;
    }
    if (!colo_vm_stopped()) {
        vm_stop_force_state(RUN_STATE_COLO);
    }
    switch (colo_get_mode()) {
    case COLO_MODE_PRIMARY:
        colo_failover_primary();
        break;
    case COLO_MODE_SECONDARY:
        colo_failover_secondary();
        break;
    default:
        error_report("colo_failover_run: unknown COLO mode");
        break;
    }
}

void colo_not_enabled(Error **errp, const char *feature)
{
    error_set_generic(errp, "The feature '%s' is not enabled", feature);
}

} // namespace

void colo_info_init()
{
    vmstate_register(nullptr, 0, &colo_state_description, &colo_info);
}

bool migration_incoming_colo_requested()
{
    return colo_info.colo_requested;
}

ColoMode colo_get_mode()
{
    if (colo_primary_active()) {
        return COLO_MODE_PRIMARY;
    }
    if (colo_secondary_active()) {
        return COLO_MODE_SECONDARY;
    }
    return COLO_MODE_UNKNOWN;
}

bool colo_primary_active()
{
    return migration_object_exists() &&
           migration_get_current()->state.load() == MIGRATION_STATUS_COLO;
}

bool colo_secondary_active()
{
    return migration_incoming_current()->state.load() == MIGRATION_STATUS_COLO;
}

ColoFailoverState failover_get_state()
{
    return ColoFailoverState(failover_state.load());
}

void failover_request_active(Error **errp)
{
    if (failover_change_state(COLO_FAILOVER_STATE_NONE, COLO_FAILOVER_STATE_REQUIRE) !=
        COLO_FAILOVER_STATE_NONE) {
        error_set_generic(errp, "COLO failover is already actived");
        return;
    }
    failover_bh = main_bh_new(failover_bh_run, nullptr);
    bh_schedule(failover_bh);
}

void colo_checkpoint_tick(void *)
{
    // One pending tick is enough to start the next checkpoint at once;
    // more would go on asking for checkpoints back to back for as long as
    // they piled up, also after the period was raised.
    if (!primary.tick_pending.exchange(true)) {
        zyva_sem_post(&primary.checkpoint_sem);
    }
    primary.prev_checkpoint_time = zyva_clock_get_ms(ZYVA_CLOCK_HOST);
    // A delay of 0 (checkpoints back to back) re-armed at once would run
    // this timer in a loop on the main thread, which would then hold the
    // big lock nearly all the time, and the checkpoint thread, waiting for
    // it, would go for tens of seconds without one.  A tick a millisecond
    // keeps a tick always pending.
    int64_t delay = std::max<int64_t>(migrate_x_checkpoint_delay(), 1);
    timer_mod(primary.delay_timer, primary.prev_checkpoint_time + delay);
}

void colo_request_checkpoint()
{
    std::lock_guard<std::mutex> guard(request_lock);
    if (primary.running) {
        zyva_sem_post(&primary.checkpoint_sem);
    }
}

void colo_start_primary(MigrationState *s)
{
    zyva_sem_init(&primary.checkpoint_sem, 0);
    primary.tick_pending.store(false);
    zyva_sem_init(&primary.exit_sem, 0);
    primary.delay_timer = timer_new_ms(ZYVA_CLOCK_HOST, colo_checkpoint_tick, s);
    {
        std::lock_guard<std::mutex> guard(request_lock);
        primary.running = true;
    }
    zyva_mutex_unlock_iothread();
    migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_COLO);

    colo_process_checkpoint(s);

    zyva_mutex_lock_iothread();
    // The timer is freed under the big lock: its callback runs there.
    timer_free(primary.delay_timer);
    primary.delay_timer = nullptr;
    {
        std::lock_guard<std::mutex> guard(request_lock);
        primary.running = false;
    }
    zyva_sem_destroy(&primary.checkpoint_sem);
    zyva_sem_destroy(&primary.exit_sem);
}

void colo_shutdown()
{
    if (!primary.running) {
        return;
    }
    // Cancelled as a migration is: the thread leaves a transaction blocked
    // on the streams, a wait for the next tick and one for a failover.
    MigrationState *s = migration_get_current();
    migrate_set_state(&s->state, MIGRATION_STATUS_COLO, MIGRATION_STATUS_CANCELLING);
    if (s->to_dst_file) {
        zyva_file_shutdown(s->to_dst_file);
    }
    if (s->rp_from_dst_file) {
        zyva_file_shutdown(s->rp_from_dst_file);
    }
    zyva_sem_post(&primary.checkpoint_sem);
    zyva_sem_post(&primary.exit_sem);
}

namespace {

void join_incoming_thread(void *co)
{
    zyva_mutex_unlock_iothread();
    zyva_thread_join(&secondary.thread);
    zyva_mutex_lock_iothread();
    aio_co_wake(static_cast<Coroutine *>(co));
}

} // namespace

void colo_incoming_run(MigrationIncomingState *mis)
{
    // The secondary's machine runs between checkpoints, so its images must
    // be writable; a primary holding the same image file keeps them from
    // that, and the machine then waits stopped for the failover.
    Error *local_err = nullptr;
    bdrv_invalidate_cache_all(&local_err);
    secondary.runs = !local_err;
    if (local_err) {
        error_reportf_err(local_err, "COLO: the secondary stays stopped between checkpoints: ");
    }

    secondary.co = zyva_coroutine_self();
    zyva_thread_create(&secondary.thread, "COLO incoming", colo_process_incoming_thread, mis,
                       ZYVA_THREAD_JOINABLE);
    zyva_coroutine_yield();
    secondary.co = nullptr;
    // The thread may still want the big lock to start or stop the machine
    // before it sees the failover, so it is joined without the lock: from
    // a bottom half, on the stack of the main loop that holds it, not on
    // this coroutine's own.
    aio_bh_schedule_oneshot(zyva_get_aio_context(), join_incoming_thread, zyva_coroutine_self());
    zyva_coroutine_yield();
}

void zmp_x_colo_lost_heartbeat(Error **errp)
{
    if (colo_get_mode() == COLO_MODE_UNKNOWN) {
        colo_not_enabled(errp, "colo");
        return;
    }
    failover_request_active(errp);
}

// Replication of block devices is not built.
void zmp_xen_set_replication(bool, bool, bool, bool, Error **errp)
{
    colo_not_enabled(errp, "replication");
}

ReplicationStatus *zmp_query_xen_replication_status(Error **errp)
{
    colo_not_enabled(errp, "replication");
    return nullptr;
}

void zmp_xen_colo_do_checkpoint(Error **errp)
{
    colo_not_enabled(errp, "replication");
}
