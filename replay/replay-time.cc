// Host and virtual real-time clock readings under record and replay.
// Between two logged readings the replayed clock stands still.
#include "util/osdep.h"

#include "replay/replay-internal.h"
#include "util/error-report.h"

int64_t replay_save_clock(ReplayClockKind kind, int64_t clock)
{
    if (replay_file) {
        assert(replay_mutex_locked());
        replay_save_instructions();
        replay_put_event(uint8_t(EVENT_CLOCK + int(kind)));
        replay_put_qword(clock);
    }
    return clock;
}

int64_t replay_read_clock(ReplayClockKind kind)
{
    assert(replay_file && replay_mutex_locked());
    replay_account_executed_instructions();
    if (replay_next_event_is(EVENT_CLOCK + int(kind))) {
        int64_t value = replay_get_qword();
        replay_check_error();
        // The recorder's virtual real-time clock never goes back.  A
        // reading below the one before it would have a periodic timer
        // re-armed behind the time its run started from, and that run
        // would never end.  A reading cut short by the end of the log is
        // handled as that end.
        if (kind == REPLAY_CLOCK_VIRTUAL_RT && !feof(replay_file) &&
            value < replay_state.cached_clock[kind]) {
            error_report("Replay: the virtual real-time clock goes back in the log, "
                         "from %" PRId64 " to %" PRId64,
                         replay_state.cached_clock[kind], value);
            exit(1);
        }
        replay_finish_event();
        replay_state.cached_clock[kind] = value;
    }
    return replay_state.cached_clock[kind];
}
