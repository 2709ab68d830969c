// Record/replay: the modes and options, the log's lifetime, instruction
// accounting, interrupts, exceptions, shutdowns and checkpoints.
//
// Every event written is preceded by the instructions executed since the
// previous one, so replay reaches each event at the same instruction count.
#include "util/osdep.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "block/aio.h"
#include "block/block-int.h"
#include "block/block.h"
#include "replay/replay-internal.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/lockcnt.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/timer.h"

std::atomic<int> replay_mode{REPLAY_MODE_NONE};

namespace {

char *replay_filename;
char *replay_snapshot;
// Kept for the life of the program: the reasons stay reachable until exit.
std::vector<Error *> &replay_blockers = *new std::vector<Error *>;
// Timers run inside a checkpoint may reach another one.
bool in_checkpoint;

} // namespace

const char *replay_get_snapshot_name()
{
    return replay_snapshot;
}

void replay_configure(ZyvaOpts *opts)
{
    if (!opts) {
        return;
    }
    const char *rr = zyva_opt_get(opts, "rr");
    if (!rr) {
        // Plain instruction counting.
        return;
    }
    int mode;
    if (!strcmp(rr, "record")) {
        mode = REPLAY_MODE_RECORD;
    } else if (!strcmp(rr, "replay")) {
        mode = REPLAY_MODE_PLAY;
    } else {
        error_report("Invalid icount rr option: %s", rr);
        exit(1);
    }
    const char *fname = zyva_opt_get(opts, "rrfile");
    if (!fname) {
        error_report("File name not specified for replay");
        exit(1);
    }
    if (const char *snapshot = zyva_opt_get(opts, "rrsnapshot")) {
        g_free(replay_snapshot);
        replay_snapshot = g_strdup(snapshot);
    }
    replay_vmstate_register();
    replay_enable(fname, mode);
}

void replay_enable(const char *fname, int mode)
{
    assert(!replay_file);
    if (mode != REPLAY_MODE_RECORD && mode != REPLAY_MODE_PLAY) {
        fprintf(stderr, "Replay: internal error: invalid replay mode\n");
        exit(1);
    }
    static bool finish_registered;
    if (!finish_registered) {
        finish_registered = true;
        atexit(replay_finish);
    }
    replay_file = fopen(fname, mode == REPLAY_MODE_RECORD ? "wbe" : "rbe");
    if (!replay_file) {
        fprintf(stderr, "Replay: open %s: %s\n", fname, strerror(errno));
        exit(1);
    }
    g_free(replay_filename);
    replay_filename = g_strdup(fname);
    replay_mode = mode;
    replay_mutex_take_at_start();
    replay_state.data_kind = uint32_t(-1);
    replay_state.instructions_count = 0;
    replay_state.current_step = 0;
    replay_state.has_unread_data = 0;
    // The first logged readings are compared with these.
    for (int64_t &clock : replay_state.cached_clock) {
        clock = 0;
    }
    if (mode == REPLAY_MODE_RECORD) {
        // The header is written at the end.
        fseek(replay_file, HEADER_SIZE, SEEK_SET);
    } else {
        if (replay_get_dword() != REPLAY_VERSION) {
            fprintf(stderr, "Replay: invalid input log file version\n");
            exit(1);
        }
        fseek(replay_file, HEADER_SIZE, SEEK_SET);
        replay_fetch_data_kind();
    }
    replay_init_events();
}

void replay_add_blocker(Error *reason)
{
    replay_blockers.push_back(reason);
}

void replay_start()
{
    if (replay_mode.load() == REPLAY_MODE_NONE) {
        return;
    }
    if (!replay_blockers.empty()) {
        error_reportf_err(replay_blockers.back(), "Record/replay: ");
        exit(1);
    }
    if (!use_icount.load()) {
        error_report("Please enable icount to use record/replay");
        exit(1);
    }
    replay_enable_events();
}

void replay_finish()
{
    if (replay_mode.load() == REPLAY_MODE_NONE) {
        return;
    }
    if (replay_file) {
        replay_save_instructions();
        if (replay_mode.load() == REPLAY_MODE_RECORD) {
            replay_put_event(EVENT_END);
            // A log with a hole is left without its version, so that
            // replay refuses it.
            if (fflush(replay_file) != 0 || ferror(replay_file) || replay_write_error()) {
                error_report("replay write error: the log is incomplete");
            } else {
                fseek(replay_file, 0, SEEK_SET);
                replay_put_dword(REPLAY_VERSION);
            }
        }
        fclose(replay_file);
        replay_file = nullptr;
    }
    g_free(replay_filename);
    replay_filename = nullptr;
    g_free(replay_snapshot);
    replay_snapshot = nullptr;
    replay_finish_events();
}

uint64_t replay_get_current_step()
{
    return uint64_t(icount_get_raw());
}

void replay_save_instructions()
{
    if (!replay_file || replay_mode.load() != REPLAY_MODE_RECORD) {
        return;
    }
    assert(replay_mutex_locked());
    int64_t diff = int64_t(replay_get_current_step() - replay_state.current_step);
    assert(diff >= 0);
    if (diff > 0) {
        replay_put_event(EVENT_INSTRUCTION);
        replay_put_dword(uint32_t(diff));
        replay_state.current_step += uint64_t(diff);
    }
}

void replay_account_executed_instructions()
{
    if (replay_mode.load() != REPLAY_MODE_PLAY) {
        return;
    }
    assert(replay_mutex_locked());
    if (replay_state.instructions_count <= 0) {
        return;
    }
    int64_t count = int64_t(replay_get_current_step() - replay_state.current_step);
    assert(count >= 0);
    assert(count <= replay_state.instructions_count);
    replay_state.instructions_count -= int32_t(count);
    replay_state.current_step += uint64_t(count);
    if (replay_state.instructions_count == 0) {
        assert(replay_state.data_kind == EVENT_INSTRUCTION);
        replay_finish_event();
        // The main loop's timers may now read the next clock values from
        // the log.  It is not woken for the events the vCPU takes itself
        // (its clock checkpoints, interrupts, exceptions, instructions):
        // waking it after each instruction event, nearly always for
        // nothing, cost a turn of the main loop with both locks each time.
        const int next = int(replay_state.data_kind);
        if (next != EVENT_INSTRUCTION && next != EVENT_INTERRUPT && next != EVENT_EXCEPTION &&
            next != EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_WARP_ACCOUNT) &&
            next != EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL)) {
            zyva_notify_event();
        }
    }
}

int64_t replay_get_instructions()
{
    replay_mutex_lock();
    int64_t res = 0;
    if (replay_next_event_is(EVENT_INSTRUCTION)) {
        res = replay_state.instructions_count;
    }
    replay_mutex_unlock();
    return res;
}

namespace {

// Record: logs kind here.  Play: takes the logged kind when it is next.
bool take_or_log(ReplayEventKind kind)
{
    if (replay_mode.load() == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_save_instructions();
        replay_put_event(kind);
        return true;
    }
    if (replay_mode.load() == REPLAY_MODE_PLAY) {
        assert(replay_mutex_locked());
        if (!replay_next_event_is(kind)) {
            return false;
        }
        replay_finish_event();
        return true;
    }
    return true;
}

bool logged_next(ReplayEventKind kind)
{
    if (replay_mode.load() != REPLAY_MODE_PLAY) {
        return false;
    }
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    return replay_next_event_is(kind);
}

} // namespace

bool replay_exception()
{
    return take_or_log(EVENT_EXCEPTION);
}

bool replay_has_exception()
{
    return logged_next(EVENT_EXCEPTION);
}

bool replay_interrupt()
{
    return take_or_log(EVENT_INTERRUPT);
}

bool replay_has_interrupt()
{
    return logged_next(EVENT_INTERRUPT);
}

void replay_shutdown_request(int cause)
{
    if (replay_mode.load() != REPLAY_MODE_RECORD) {
        return;
    }
    assert(replay_mutex_locked());
    assert(cause >= 0 && cause <= EVENT_SHUTDOWN_LAST - EVENT_SHUTDOWN);
    replay_save_instructions();
    replay_put_event(uint8_t(EVENT_SHUTDOWN + cause));
}

bool replay_checkpoint(ReplayCheckpoint checkpoint)
{
    assert(EVENT_CHECKPOINT + int(checkpoint) <= EVENT_CHECKPOINT_LAST);
    if (!replay_file) {
        return true;
    }
    if (in_checkpoint) {
        if (checkpoint == CHECKPOINT_CLOCK_WARP_START) {
            // An event run at another checkpoint armed a virtual timer.  A
            // warp started here would not be in the log, and whether it
            // starts would hang on the other threads: the main loop starts
            // it, logged, in its next round.
            zyva_notify_event();
            return false;
        }
        return true;
    }
    in_checkpoint = true;
    replay_save_instructions();
    bool res = true;
    if (replay_mode.load() == REPLAY_MODE_PLAY) {
        assert(replay_mutex_locked());
        if (replay_next_event_is(EVENT_CHECKPOINT + int(checkpoint))) {
            replay_finish_event();
        } else if (replay_state.data_kind != EVENT_ASYNC) {
            // The log has not arrived at this checkpoint yet.
            in_checkpoint = false;
            return false;
        }
        replay_read_events(checkpoint);
        // An event of the log not matched yet holds the checkpoint back.
        res = replay_state.read_event_kind == -1;
    } else if (replay_mode.load() == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_put_event(uint8_t(EVENT_CHECKPOINT + int(checkpoint)));
        if (checkpoint != CHECKPOINT_CLOCK_WARP_START) {
            replay_save_events(checkpoint);
        }
    }
    in_checkpoint = false;
    return res;
}

// ---- A log that nothing in this run consumes ----
//
// The vCPU thread takes instructions, interrupts, exceptions and the
// checkpoints of the virtual clock and of the warp's accounting (with the
// device work of its timers: audio, character writes); the main loop takes
// clock readings, the other checkpoints and the asynchronous events logged
// at them.  A pending event that neither takes sleeps both.  The verdict
// needs, after a vCPU pass that took nothing, QUIET_ROUNDS main-loop rounds
// in a row that took nothing while none of its work was pending, and then
// another vCPU pass that took nothing: whatever those rounds raised for
// the vCPU (an interrupt, a timer) that pass has seen.  Waiting on host
// work (a bottom half, a block or thread-pool request in flight) is never
// taken for a mismatch.  A device's thread of its own (a graphics
// processor's) may still raise an interrupt the log is waiting for: the
// quiet must also have lasted QUIET_MS of host time, while all sleep.  The vCPU makes a
// pass after the quiet rounds all the same, without waiting for that time,
// as it is there that a completion queued meanwhile is taken at its
// checkpoint.

namespace {

constexpr int QUIET_ROUNDS = 3;
constexpr int64_t QUIET_MS = 2000;

std::atomic<uint64_t> log_position{0};
// The sleeping vCPU that a move of the log wakes.
std::atomic<CPUState *> idle_vcpu{nullptr};
// Big lock: the position of the last vCPU pass that took nothing, the
// quiet main-loop rounds since, when the first of them ended, and whether
// they have lasted QUIET_MS.
uint64_t idle_position = UINT64_MAX;
int quiet_rounds;
int64_t quiet_since_ms;
bool quiet_long_enough;
// Wakes the main loop when the quiet has lasted QUIET_MS.
Timer *quiet_timer;
// The vCPU thread's own: the current pass began after a long enough quiet.
bool verdict_due;

constexpr const char *checkpoint_names[] = {
    "clock warp start", "clock warp account", "reset requested", "suspend requested",
    "clock virtual",    "clock host",         "clock virtual rt", "init",
    "reset",
};
static_assert(std::size(checkpoint_names) == CHECKPOINT_RESET + 1);

constexpr const char *async_names[] = {
    "bottom half", "input", "input sync", "char read", "block", "network",
};
static_assert(std::size(async_names) == REPLAY_ASYNC_COUNT);

// The kind of the pending asynchronous event: the header read at a
// checkpoint already, or peeked at in the log.
int pending_async_kind()
{
    if (replay_state.read_event_kind != -1) {
        return replay_state.read_event_kind;
    }
    long at = ftell(replay_file);
    int kind = -1;
    if (at >= 0 && getc(replay_file) != EOF) {
        int c = getc(replay_file);
        kind = c == EOF ? -1 : c;
    }
    if (at >= 0) {
        fseek(replay_file, at, SEEK_SET);
    }
    return kind;
}

std::string pending_event_name()
{
    const unsigned kind = replay_state.data_kind;
    if (kind == EVENT_INSTRUCTION) {
        return "instructions";
    }
    if (kind == EVENT_ASYNC) {
        int async = pending_async_kind();
        if (async >= 0 && async < REPLAY_ASYNC_COUNT) {
            return std::string("async ") + async_names[async];
        }
        return "async event";
    }
    if (kind >= EVENT_SHUTDOWN && kind <= EVENT_SHUTDOWN_LAST) {
        return "shutdown";
    }
    if (kind >= EVENT_CHECKPOINT && kind <= EVENT_CHECKPOINT_LAST) {
        return std::string("checkpoint ") + checkpoint_names[kind - EVENT_CHECKPOINT];
    }
    switch (kind) {
    case EVENT_INTERRUPT:
        return "interrupt";
    case EVENT_EXCEPTION:
        return "exception";
    case EVENT_CHAR_WRITE:
        return "char write";
    case EVENT_CHAR_READ_ALL:
        return "char read all";
    case EVENT_CHAR_READ_ALL_ERROR:
        return "char read all error";
    case EVENT_AUDIO_OUT:
        return "audio out";
    case EVENT_AUDIO_IN:
        return "audio in";
    case EVENT_CLOCK + int(REPLAY_CLOCK_HOST):
        return "clock host";
    case EVENT_CLOCK + int(REPLAY_CLOCK_VIRTUAL_RT):
        return "clock virtual rt";
    case EVENT_END:
        return "end";
    default:
        return "event " + std::to_string(kind);
    }
}

// Work of the main loop that may still take the pending event or give the
// vCPU something: a bottom half due (but the loop's own wake-up), a
// thread-pool or block request in flight, a shutdown not taken yet.
bool main_loop_busy(const BottomHalf *wakeup)
{
    if (zyva_shutdown_pending()) {
        return true;
    }
    if (AioContext *ctx = zyva_get_aio_context()) {
        if (ctx->pool_requests.load(std::memory_order_relaxed) > 0) {
            return true;
        }
        zyva_lockcnt_inc(&ctx->list_lock);
        bool scheduled = false;
        for (BottomHalf *bh = ctx->first_bh.load(std::memory_order_acquire); bh && !scheduled;
             bh = bh->next) {
            scheduled = bh != wakeup && bh->scheduled.load() && !bh->deleted.load();
        }
        zyva_lockcnt_dec(&ctx->list_lock);
        if (scheduled) {
            return true;
        }
    }
    for (BlockNode *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        if (bs->in_flight.load() > 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void replay_log_moved()
{
    // Sequentially consistent with replay_vcpu_idle: either the sleeper
    // sees the new position or this sees the sleeper.
    log_position.fetch_add(1);
    if (CPUState *cpu = idle_vcpu.load()) {
        zyva_cpu_kick(cpu);
    }
}

uint64_t replay_log_position()
{
    return log_position.load();
}

uint64_t replay_vcpu_pass_begin()
{
    uint64_t position = log_position.load();
    verdict_due = position == idle_position && quiet_long_enough;
    return position;
}

bool replay_vcpu_idle(CPUState *cpu, uint64_t position)
{
    if (replay_mode.load() != REPLAY_MODE_PLAY) {
        return false;
    }
    if (verdict_due && runstate_is_running()) {
        // The log is read under its own lock, taken before the big lock.
        zyva_mutex_unlock_iothread();
        replay_mutex_lock();
        zyva_mutex_lock_iothread();
        static bool reported;
        if (!reported && log_position.load() == position && runstate_is_running()) {
            reported = true;
            error_report("Replay: the log does not match this run at instruction %" PRIu64
                         " (expected %s)",
                         replay_state.current_step, pending_event_name().c_str());
            // The main loop ends the program: exit handlers must not run
            // on this thread while the others go on.
            zyva_system_shutdown_request_status(SHUTDOWN_CAUSE_HOST_ERROR, EXIT_FAILURE);
        }
        replay_mutex_unlock();
        return false;
    }
    if (position != idle_position) {
        idle_position = position;
        quiet_rounds = 0;
        quiet_long_enough = false;
    }
    idle_vcpu.store(cpu);
    if (log_position.load() != position) {
        idle_vcpu.store(nullptr);
        return false;
    }
    zyva_notify_event();
    return true;
}

void replay_vcpu_busy()
{
    idle_vcpu.store(nullptr);
}

namespace {

// A stop or a start ends a quiet; it has to begin again.
void quiet_ends(void *opaque, int running, RunState state)
{
    quiet_rounds = 0;
    quiet_long_enough = false;
}

} // namespace

void replay_main_loop_round(const BottomHalf *wakeup)
{
    if (replay_mode.load() != REPLAY_MODE_PLAY) {
        return;
    }
    static VMChangeStateEntry *run_changes;
    if (!run_changes) {
        run_changes = zyva_add_vm_change_state_handler(quiet_ends, nullptr);
    }
    CPUState *cpu = idle_vcpu.load();
    // A vCPU awake, or one the log's move has woken.
    if (!cpu || log_position.load() != idle_position) {
        return;
    }
    if (!runstate_is_running() || main_loop_busy(wakeup)) {
        // What is pending wakes the main loop when it is done.
        quiet_rounds = 0;
        quiet_long_enough = false;
        return;
    }
    if (quiet_long_enough) {
        // Kicked for its verdict already.
        return;
    }
    const int64_t now = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
    if (quiet_rounds == 0) {
        quiet_since_ms = now;
    }
    quiet_rounds++;
    if (quiet_rounds < QUIET_ROUNDS) {
        zyva_notify_event();
        return;
    }
    if (now - quiet_since_ms >= QUIET_MS) {
        quiet_long_enough = true;
        zyva_cpu_kick(cpu);
        return;
    }
    if (quiet_rounds == QUIET_ROUNDS) {
        // The pass that takes a completion queued at the vCPU's checkpoint.
        zyva_cpu_kick(cpu);
    }
    if (!quiet_timer) {
        quiet_timer = timer_new_ms(ZYVA_CLOCK_REALTIME, [](void *) {}, nullptr);
    }
    timer_mod(quiet_timer, quiet_since_ms + QUIET_MS);
}
