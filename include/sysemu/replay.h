// What the clocks and the main loop use of record/replay.
#pragma once

#include "util/osdep.h"

#include <atomic>

// The schema's "ReplayMode"; its bindings check the numbers.
enum ReplayMode : int32_t {
    REPLAY_MODE_NONE = 0,
    REPLAY_MODE_RECORD = 1,
    REPLAY_MODE_PLAY = 2,
    REPLAY_MODE__MAX = 3,
};

enum ReplayCheckpoint : int {
    CHECKPOINT_CLOCK_WARP_START = 0,
    CHECKPOINT_CLOCK_WARP_ACCOUNT = 1,
    CHECKPOINT_CLOCK_VIRTUAL = 4,
    CHECKPOINT_CLOCK_HOST = 5,
    CHECKPOINT_CLOCK_VIRTUAL_RT = 6,
};

enum ReplayClockKind : int {
    REPLAY_CLOCK_HOST = 0,
    REPLAY_CLOCK_VIRTUAL_RT = 1,
};

extern std::atomic<int> replay_mode;

// They do something only in record or play mode.
void replay_mutex_lock();
void replay_mutex_unlock();
// False when, in play mode, the log is not at this checkpoint yet: the
// caller skips its work.
bool replay_checkpoint(ReplayCheckpoint checkpoint);
// Record mode: logs the clock value and returns it.
int64_t replay_save_clock(ReplayClockKind kind, int64_t clock);
// Play mode: the clock value from the log.
int64_t replay_read_clock(ReplayClockKind kind);
// Play mode: the instructions to run until the log's next event.
int64_t replay_get_instructions();
// Record and play mode: accounts the instructions the vCPU just ran.
void replay_account_executed_instructions();
// Ends record or replay when one is active (writes what is left, closes
// the file); nothing otherwise.
void replay_finish();

// The execution loop's questions: whether an interrupt or an exception may
// be taken now (always outside replay), and whether the log's next event is
// one.
bool replay_interrupt();
bool replay_has_interrupt();
bool replay_exception();
bool replay_has_exception();
