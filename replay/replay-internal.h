// The replay log and the state shared by the record/replay files.
//
// Log layout: a 12-byte header (be32 version, 8 zero bytes, written last
// when recording), then events of one kind byte and a payload, all
// integers big-endian, up to EVENT_END.
#pragma once

#include "util/osdep.h"

#include <cassert>
#include <cstdio>

#include "sysemu/replay.h"

enum ReplayEventKind : int {
    EVENT_INSTRUCTION = 0,
    EVENT_INTERRUPT = 1,
    EVENT_EXCEPTION = 2,
    EVENT_ASYNC = 3,
    // One per shutdown cause, in cause order.
    EVENT_SHUTDOWN = 4,
    EVENT_SHUTDOWN_LAST = 12,
    EVENT_CHAR_WRITE = 13,
    EVENT_CHAR_READ_ALL = 14,
    EVENT_CHAR_READ_ALL_ERROR = 15,
    EVENT_AUDIO_OUT = 16,
    EVENT_AUDIO_IN = 17,
    // One per ReplayClockKind.
    EVENT_CLOCK = 18,
    EVENT_CLOCK_LAST = 19,
    // One per ReplayCheckpoint.
    EVENT_CHECKPOINT = 20,
    EVENT_CHECKPOINT_LAST = 28,
    EVENT_END = 29,
    EVENT_COUNT = 30,
};

// The numbers are stored in logs.
static_assert(EVENT_SHUTDOWN_LAST - EVENT_SHUTDOWN == 8);
static_assert(EVENT_CHECKPOINT_LAST - EVENT_CHECKPOINT == CHECKPOINT_RESET);
static_assert(EVENT_CLOCK_LAST - EVENT_CLOCK == REPLAY_CLOCK_VIRTUAL_RT);

inline constexpr uint32_t REPLAY_VERSION = 0xE02007;
inline constexpr long HEADER_SIZE = 12;
inline constexpr int REPLAY_CLOCK_COUNT = 2;

// Guarded by the replay lock.  The field order is the saved order.
struct ReplayState {
    int64_t cached_clock[REPLAY_CLOCK_COUNT];
    // Instruction count up to which the log has been accounted.
    uint64_t current_step;
    // Play: instructions left of the pending instruction event.
    int32_t instructions_count;
    // Play: kind of the next not yet consumed event (-1 before the first).
    uint32_t data_kind;
    uint32_t has_unread_data;
    uint64_t file_offset;
    uint64_t block_request_id;
    uint64_t host_clock_last;
    // Play: an asynchronous event header read but not matched yet (kind -1
    // when none).
    int32_t read_event_kind;
    uint64_t read_event_id;
    int32_t read_event_checkpoint;
};

extern ReplayState replay_state;
extern FILE *replay_file;

// Starts record or play on file name; the failures end the program.
void replay_enable(const char *fname, int mode);

// The replay lock for the thread that enables replay, whether or not it
// holds the big lock (start-up does); a held big lock is given up while the
// replay lock is taken, so that the lock order holds there too.
void replay_mutex_take_at_start();

// Without an open log they write nothing and read 0.
void replay_put_byte(uint8_t byte);
void replay_put_event(uint8_t event);
void replay_put_word(uint16_t word);
void replay_put_dword(uint32_t dword);
void replay_put_qword(int64_t qword);
void replay_put_array(const uint8_t *buf, size_t size);

uint8_t replay_get_byte();
uint16_t replay_get_word();
uint32_t replay_get_dword();
int64_t replay_get_qword();
// Reads a logged array into buf of capacity bytes and returns its length.
// A length above capacity or a short read: "replay read error", exit 1.
size_t replay_get_array(uint8_t *buf, size_t capacity);
// The same into a new g_malloc'd buffer (*buf, nullptr for an empty one);
// a length beyond the rest of the log ends the program the same way.
void replay_get_array_alloc(uint8_t **buf, size_t *size);

void replay_fetch_data_kind();
// Takes the pending event (replay_log_moved) and fetches the next.
void replay_finish_event();
// Moves replay_log_position on and wakes a vCPU that waits for that.
void replay_log_moved();
void replay_check_error();
bool replay_next_event_is(int event);
// Record: logs the instructions run since the last accounting.
void replay_save_instructions();

// The asynchronous event queue (replay-events.cc).
void replay_init_events();
void replay_finish_events();
void replay_save_events(int checkpoint);
void replay_read_events(int checkpoint);
bool replay_has_events();

enum ReplayAsyncEventKind : int {
    REPLAY_ASYNC_EVENT_BH = 0,
    REPLAY_ASYNC_EVENT_INPUT = 1,
    REPLAY_ASYNC_EVENT_INPUT_SYNC = 2,
    REPLAY_ASYNC_EVENT_CHAR_READ = 3,
    REPLAY_ASYNC_EVENT_BLOCK = 4,
    REPLAY_ASYNC_EVENT_NET = 5,
    REPLAY_ASYNC_COUNT = 6,
};

struct BottomHalf;
struct InputEvent;

// Runs the event at once without a log or without a mode, and a bottom
// half or block completion while events are off; queues it otherwise
// (replay lock held).
void replay_add_event(ReplayAsyncEventKind kind, void *opaque, void *opaque2, uint64_t id);
void replay_add_input_event(InputEvent *event);
void replay_add_input_sync_event();
// Replay lock held.
void replay_flush_events();
// The queue does not own the bottom halves of device work: their owners
// delete them when they run.
void replay_clear_events();

// The input payload of an asynchronous event (replay-input.cc).
void replay_save_input_event(InputEvent *evt);
// A new event; one outside the input layer's numbers ends the program.
InputEvent *replay_read_input_event();

// Character input events (replay-char.cc): the payload is the device's
// index and a copy of the bytes.
void replay_event_char_read_run(void *opaque);
void replay_event_char_read_free(void *opaque);
void replay_event_char_read_save(void *opaque);
// An index no device was registered under ends the program.
void *replay_event_char_read_load();

// A registered replay filter: its slot in the array of filters.
struct ReplayNetState {
    NetFilterState *nfs;
    uint32_t index;
};

// Network packet events (replay-net.cc).
void replay_event_net_run(void *opaque);
void replay_event_net_free(void *opaque);
void replay_event_net_save(void *opaque);
// An index without a filter ends the program.
void *replay_event_net_load();

// The replay state in snapshots (replay-snapshot.cc), registered by
// replay_configure.
struct VMStateDescription;
extern const VMStateDescription vmstate_replay;
void replay_vmstate_register();

bool replay_write_error();
void replay_reset_write_error();
const char *replay_get_snapshot_name();
