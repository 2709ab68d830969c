// Record/replay, until it exists: the mode stays "none" unless a test sets
// it, there is no log and no replay mutex.
#include "util/osdep.h"

#include "sysemu/replay.h"

std::atomic<int> replay_mode{REPLAY_MODE_NONE};

void replay_mutex_lock() {}

void replay_mutex_unlock() {}

bool replay_checkpoint(ReplayCheckpoint checkpoint)
{
    return true;
}

int64_t replay_save_clock(ReplayClockKind kind, int64_t clock)
{
    return clock;
}

int64_t replay_read_clock(ReplayClockKind kind)
{
    // No log to read from.
    return 0;
}

int64_t replay_get_instructions()
{
    // No log, so no event ahead.
    return 0;
}

void replay_account_executed_instructions() {}

void replay_finish() {}

void replay_shutdown_request(int cause) {}

bool replay_interrupt()
{
    return true;
}

bool replay_has_interrupt()
{
    return false;
}

bool replay_exception()
{
    return true;
}

bool replay_has_exception()
{
    return false;
}

// Without a log there is nothing to record or to restore.
void replay_audio_out(int *played) {}

void replay_audio_in(int *recorded, MixSample *samples, int *wpos, int size) {}

bool replay_can_snapshot()
{
    return true;
}
