// What the clocks and the main loop use of record/replay.
#pragma once

#include "util/osdep.h"

#include <atomic>

struct Chardev;
struct Error;
struct MixSample;
struct ZyvaOpts;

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
    CHECKPOINT_RESET_REQUESTED = 2,
    CHECKPOINT_SUSPEND_REQUESTED = 3,
    CHECKPOINT_CLOCK_VIRTUAL = 4,
    CHECKPOINT_CLOCK_HOST = 5,
    CHECKPOINT_CLOCK_VIRTUAL_RT = 6,
    CHECKPOINT_INIT = 7,
    CHECKPOINT_RESET = 8,
};

enum ReplayClockKind : int {
    REPLAY_CLOCK_HOST = 0,
    REPLAY_CLOCK_VIRTUAL_RT = 1,
};

extern std::atomic<int> replay_mode;

// Reads the rr suboptions of the -icount group (null: none) and opens the
// log; a bad option or an unopenable log ends the program with status 1.
void replay_configure(ZyvaOpts *opts);
// Before the machine runs: a registered blocker or a missing -icount ends
// the program; otherwise asynchronous events start being queued.
void replay_start();
// A feature that cannot work under record/replay; takes reason.
void replay_add_blocker(Error *reason);
// The raw executed-instruction count.
uint64_t replay_get_current_step();

// The replay lock: not recursive, taken before the big lock and never
// while holding it.  They do something only in record or play mode.
void replay_mutex_lock();
void replay_mutex_unlock();
// Whether this thread holds the replay lock.
bool replay_mutex_locked();
// On while the machine runs; switching off runs the queued bottom halves
// and block completions, and leaves input from outside queued.
void replay_enable_events();
void replay_disable_events();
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

// ---- A log that nothing in this run consumes (play mode) ----
// The vCPU thread and the main loop take the log's events in turn.  When a
// pass of the vCPU thread ran no instruction and took nothing from the log,
// the thread sleeps until it is kicked or the log moves, and the main loop
// runs rounds of its own to see whether it can take the pending event.
// After several rounds in a row that took nothing with no work of the main
// loop pending (bottom halves, block and thread-pool requests, a shutdown),
// for two seconds of host time, a vCPU pass that again takes nothing ends
// the program with status 1:
// "Replay: the log does not match this run at instruction N (expected ...)".
struct CPUState;

// A count that moves with every event of the log taken.
uint64_t replay_log_position();
// The vCPU thread at the start of a pass, both locks held: the position.
uint64_t replay_vcpu_pass_begin();
// The vCPU thread, big lock held, after a pass begun at position that ran
// cpu and took nothing: ends the program as above when the main loop found
// nothing either since an earlier such pass; otherwise cpu is kicked when
// another thread moves the log, and the main loop starts its rounds.  False
// when the log has moved already (the thread must not sleep).
bool replay_vcpu_idle(CPUState *cpu, uint64_t position);
// The vCPU thread, awake again.
void replay_vcpu_busy();
// The main loop at the end of each round, both locks held; wakeup is its
// own bottom half that only wakes it (scheduled, it is no work pending).
struct BottomHalf;
void replay_main_loop_round(const BottomHalf *wakeup);
// Ends record or replay when one is active (writes what is left, closes
// the file); nothing otherwise.
void replay_finish();
// Record mode: logs a shutdown request with its cause (a ShutdownCause).
void replay_shutdown_request(int cause);

// The execution loop's questions: whether an interrupt or an exception may
// be taken now (always outside replay), and whether the log's next event is
// one.
bool replay_interrupt();
bool replay_has_interrupt();
// Whether a snapshot may be taken or loaded now: always without a mode,
// under record and replay only while no asynchronous event is queued.
bool replay_can_snapshot();
// After the first reset: creates (record) or loads (replay) the snapshot
// named by "rrsnapshot"; a failure ends the program.
void replay_vmstate_init();
bool replay_exception();
bool replay_has_exception();
// ---- Device work: bottom halves and block requests ----
// While events are on (the machine runs under record or replay) a device's
// bottom half and the completion of a block request a device issued are
// events of the log: the recorder logs and runs them at the next
// checkpoint, the player runs them at the same checkpoint (the host work
// may be done earlier; its completion waits for its event).  Otherwise,
// and in a thread without the replay lock, the bottom half is scheduled as
// usual.  The caller keeps the bottom half until it has run.
struct BottomHalf;

bool replay_events_enabled();
// A bottom half scheduled from the guest's instructions (or from work the
// log orders); scheduling it again before it ran is the same run.
void replay_bh_schedule_event(BottomHalf *bh);
// Takes back such a bottom half that has not run yet, before its owner
// deletes it (a cancelled wait); replay lock held, or nothing is queued
// from this thread.
void replay_bh_cancel_event(BottomHalf *bh);
// The completion of the block request numbered id by blkreplay_next_id.
void replay_block_event(BottomHalf *bh, uint64_t id);
// The next block request number while events are on, else 0; requests
// are numbered as the guest issues them.
uint64_t blkreplay_next_id();
// Around a synchronous wait for device work (a drain, a cancel), which
// would otherwise wait for events that only a checkpoint runs: the queued
// bottom halves and completions go to their contexts, and new ones are
// scheduled there directly until the end.  They then all run at the
// instruction where the guest's action made the wait, in both runs.
// Replay lock held; nested waits nest.
void replay_settle_begin();
void replay_settle_end();

// ---- Character devices ----
// A device registered here is named in the log by its index in the list.

// Appends chr to the list of replayed devices when the mode is not none.
void replay_register_char_driver(Chardev *chr);
// Record mode: queues received bytes, logged and delivered to the front
// end at the next checkpoint.  A device that was never registered ends the
// program with "Replay: cannot find char driver".
void replay_chr_be_write(Chardev *chr, const uint8_t *buf, int len);
// One device write: its result and the count taken.
void replay_char_write_event_save(int res, int offset);
// "Missing character write event in the replay log" (fatal) when the log
// has none.
void replay_char_write_event_load(int *res, int *offset);
// A successful read-all of len bytes, or a failed one.
void replay_char_read_all_save_buf(const uint8_t *buf, int len);
void replay_char_read_all_save_error(int res);
// Copies the recorded bytes into buf and returns their count, or returns
// the recorded negative result; "Missing character read all event in the
// replay log" (fatal) when the log has none.  buf holds at least max bytes;
// a longer record comes from another run and ends the program.
int replay_char_read_all_load(uint8_t *buf, int max);

// ---- Audio ----

// Record mode: logs the frames a playback pass played; play mode: replaces
// *played by the logged count, which must lie in 0..size (the voice's ring
// size) or the program ends.
void replay_audio_out(int *played, int size);
// Record mode: logs the captured count, the write position and the
// captured frames of the ring of size frames; play mode: restores them
// into the ring.  A logged count or position outside the ring ends the
// program.
void replay_audio_in(int *recorded, MixSample *samples, int *wpos, int size);

// ---- Network packets ----
struct NetFilterState;
struct ReplayNetState;
struct iovec;

// A filter's slot in the log; filters are numbered in registration order.
ReplayNetState *replay_register_net(NetFilterState *nfs);
// Empties the filter's slot (numbers are not reused) and frees rns.
void replay_unregister_net(ReplayNetState *rns);
// Queues a copy of the packet, passed on past the filter when it runs.
void replay_net_packet_event(ReplayNetState *rns, unsigned flags, const struct iovec *iov,
                             int iovcnt);

// ---- Input events ----
struct InputEvent;
struct ZyvaConsole;

// Plain mode: delivers the event at once (input_event_send_impl); record
// mode: logs a copy, delivered later from the log with no source console;
// play mode: drops it, as the replayed events come from the log.
void replay_input_event_hook(ZyvaConsole *src, InputEvent *evt);
// The same for the end of a burst (input_event_sync_impl).
void replay_input_sync_hook();
