// Record/replay: the modes and options, the log's lifetime, instruction
// accounting, interrupts, exceptions, shutdowns and checkpoints.
//
// Every event written is preceded by the instructions executed since the
// previous one, so replay reaches each event at the same instruction count.
#include "util/osdep.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "replay/replay-internal.h"
#include "sysemu/cpu-timers.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"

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
        // Timers may now read the next clock values from the log.
        zyva_notify_event();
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
    if (!replay_file || in_checkpoint) {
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
