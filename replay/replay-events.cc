// The queue of asynchronous events: work from outside the guest is held
// until the next checkpoint, where the recorder logs and runs it and the
// player reads it back from the log and runs it.  Bottom halves and block
// completions also exist in the replayed run and are matched by id;
// input events are recreated from the log alone.
#include "util/osdep.h"

#include <algorithm>
#include <deque>

#include "block/aio.h"
#include "replay/replay-internal.h"
#include "ui/input.h"
#include "util/error-report.h"
#include "zapi-gen/zapi-types-ui.h"

namespace {

struct Event {
    ReplayAsyncEventKind kind;
    void *opaque;
    void *opaque2;
    uint64_t id;
};

// Guarded by the replay lock.
std::deque<Event> events_list;
bool events_enabled;
// Inside a synchronous wait for device work (see replay_settle_begin).
int settling;

// Bottom halves and block completions are work of this run's devices.
bool from_device(ReplayAsyncEventKind kind)
{
    return kind == REPLAY_ASYNC_EVENT_BH || kind == REPLAY_ASYNC_EVENT_BLOCK;
}

bool queued(const BottomHalf *bh)
{
    return std::any_of(events_list.begin(), events_list.end(), [bh](const Event &e) {
        return from_device(e.kind) && e.opaque == bh;
    });
}

// Whether a device's bottom half goes to the queue rather than to its
// context: only while events are on and the caller holds the replay lock
// (a thread without it cannot take part in the log's order).
bool queue_device_work()
{
    return events_enabled && !settling && replay_mutex_locked();
}

void run_event(const Event &event)
{
    switch (event.kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BLOCK:
        aio_bh_call(static_cast<BottomHalf *>(event.opaque));
        return;
    case REPLAY_ASYNC_EVENT_INPUT: {
        auto *evt = static_cast<InputEvent *>(event.opaque);
        input_event_send_impl(nullptr, evt);
        zapi_free_InputEvent(evt);
        return;
    }
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        input_event_sync_impl();
        return;
    case REPLAY_ASYNC_EVENT_CHAR_READ:
        replay_event_char_read_run(event.opaque);
        return;
    case REPLAY_ASYNC_EVENT_NET:
        replay_event_net_run(event.opaque);
        return;
    default:
        error_report("Replay: invalid async event ID (%d) in the queue", int(event.kind));
        exit(1);
    }
}

void save_event(const Event &event, int checkpoint)
{
    if (replay_mode.load() == REPLAY_MODE_PLAY) {
        return;
    }
    replay_put_event(EVENT_ASYNC);
    replay_put_byte(uint8_t(checkpoint));
    replay_put_byte(uint8_t(event.kind));
    switch (event.kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BLOCK:
        replay_put_qword(int64_t(event.id));
        return;
    case REPLAY_ASYNC_EVENT_INPUT:
        replay_save_input_event(static_cast<InputEvent *>(event.opaque));
        return;
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        return;
    case REPLAY_ASYNC_EVENT_CHAR_READ:
        replay_event_char_read_save(event.opaque);
        return;
    case REPLAY_ASYNC_EVENT_NET:
        replay_event_net_save(event.opaque);
        return;
    default:
        error_report("Unknown ID %lld of replay event", (long long)event.id);
        exit(1);
    }
}

// Input from outside the guest exists only in the log's run.  Handed to a
// device unlogged (as it would be with the machine stopped), it would
// change that device where the replay cannot follow, and the replayed
// guest would part from the recorded one.  So it is always queued: the
// next checkpoint logs and runs it, whether the main loop reaches that
// checkpoint while the machine is stopped or once it runs again.
bool from_outside(ReplayAsyncEventKind kind)
{
    return kind == REPLAY_ASYNC_EVENT_INPUT || kind == REPLAY_ASYNC_EVENT_INPUT_SYNC ||
           kind == REPLAY_ASYNC_EVENT_CHAR_READ || kind == REPLAY_ASYNC_EVENT_NET;
}

// The logged event of this checkpoint, ready to run; false when the log's
// event is not ready here (another checkpoint, or work not yet scheduled).
bool read_event(int checkpoint, Event *out)
{
    if (replay_state.read_event_kind == -1) {
        uint8_t logged_checkpoint = replay_get_byte();
        replay_state.read_event_kind = replay_get_byte();
        replay_state.read_event_id = uint64_t(-1);
        replay_check_error();
        // A checkpoint that no call can name would stall replay for ever.
        if (logged_checkpoint > CHECKPOINT_RESET) {
            error_report("Replay: invalid checkpoint %d in the log", logged_checkpoint);
            exit(1);
        }
        replay_state.read_event_checkpoint = logged_checkpoint;
    }
    if (checkpoint != replay_state.read_event_checkpoint) {
        return false;
    }
    auto kind = ReplayAsyncEventKind(replay_state.read_event_kind);
    switch (kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BLOCK: {
        if (replay_state.read_event_id == uint64_t(-1)) {
            replay_state.read_event_id = uint64_t(replay_get_qword());
        }
        for (auto it = events_list.begin(); it != events_list.end(); ++it) {
            if (it->kind == kind && it->id == replay_state.read_event_id) {
                *out = *it;
                events_list.erase(it);
                return true;
            }
        }
        return false;
    }
    case REPLAY_ASYNC_EVENT_INPUT:
        *out = Event{kind, replay_read_input_event(), nullptr, 0};
        return true;
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        *out = Event{kind, nullptr, nullptr, 0};
        return true;
    case REPLAY_ASYNC_EVENT_CHAR_READ:
        *out = Event{kind, replay_event_char_read_load(), nullptr, 0};
        return true;
    case REPLAY_ASYNC_EVENT_NET:
        *out = Event{kind, replay_event_net_load(), nullptr, 0};
        return true;
    default:
        error_report("Unknown ID %d of replay event", replay_state.read_event_kind);
        exit(1);
    }
}

} // namespace

void replay_add_event(ReplayAsyncEventKind kind, void *opaque, void *opaque2, uint64_t id)
{
    assert(kind < REPLAY_ASYNC_COUNT);
    Event event{kind, opaque, opaque2, id};
    if (!replay_file || replay_mode.load() == REPLAY_MODE_NONE ||
        (!events_enabled && !from_outside(kind))) {
        run_event(event);
        return;
    }
    assert(replay_mutex_locked());
    events_list.push_back(event);
}

void replay_add_input_event(InputEvent *event)
{
    replay_add_event(REPLAY_ASYNC_EVENT_INPUT, event, nullptr, 0);
}

void replay_add_input_sync_event()
{
    replay_add_event(REPLAY_ASYNC_EVENT_INPUT_SYNC, nullptr, nullptr, 0);
}

void replay_bh_schedule_event(BottomHalf *bh)
{
    if (!queue_device_work()) {
        bh_schedule(bh);
        return;
    }
    // As with bh_schedule, a second schedule before the run is the same
    // one run (and the bottom half may delete itself when it runs).
    if (!queued(bh)) {
        replay_add_event(REPLAY_ASYNC_EVENT_BH, bh, nullptr, replay_get_current_step());
    }
}

void replay_bh_cancel_event(BottomHalf *bh)
{
    if (!replay_mutex_locked()) {
        return;
    }
    std::erase_if(events_list, [bh](const Event &e) {
        return e.kind == REPLAY_ASYNC_EVENT_BH && e.opaque == bh;
    });
}

void replay_block_event(BottomHalf *bh, uint64_t id)
{
    if (!queue_device_work()) {
        bh_schedule(bh);
        return;
    }
    replay_add_event(REPLAY_ASYNC_EVENT_BLOCK, bh, nullptr, id);
}

void replay_settle_begin()
{
    settling++;
    // Device work already queued for the log goes to its context, where
    // the wait runs it.
    for (auto it = events_list.begin(); it != events_list.end();) {
        if (from_device(it->kind)) {
            bh_schedule(static_cast<BottomHalf *>(it->opaque));
            it = events_list.erase(it);
        } else {
            ++it;
        }
    }
}

void replay_settle_end()
{
    assert(settling > 0);
    settling--;
}

uint64_t blkreplay_next_id()
{
    if (!events_enabled) {
        return 0;
    }
    return replay_state.block_request_id++;
}

void replay_flush_events()
{
    while (!events_list.empty()) {
        Event event = events_list.front();
        events_list.pop_front();
        run_event(event);
    }
}

void replay_clear_events()
{
    for (const Event &event : events_list) {
        switch (event.kind) {
        case REPLAY_ASYNC_EVENT_INPUT:
            zapi_free_InputEvent(static_cast<InputEvent *>(event.opaque));
            break;
        case REPLAY_ASYNC_EVENT_CHAR_READ:
            replay_event_char_read_free(event.opaque);
            break;
        case REPLAY_ASYNC_EVENT_NET:
            replay_event_net_free(event.opaque);
            break;
        default:
            break;
        }
    }
    events_list.clear();
}

void replay_enable_events()
{
    if (replay_mode.load() != REPLAY_MODE_NONE) {
        events_enabled = true;
    }
}

void replay_disable_events()
{
    if (replay_mode.load() == REPLAY_MODE_NONE) {
        return;
    }
    // Device work queued when the machine stops (completions of requests
    // the stop's drain waited for) reaches the guest at the instruction of
    // the stop.  The recorder logs it there, at a checkpoint of the virtual
    // clock that the player's vCPU takes at that instruction though it does
    // not stop there; run unlogged, the player would wait for it in vain.
    if (replay_mode.load() == REPLAY_MODE_RECORD && events_enabled && replay_mutex_locked() &&
        std::any_of(events_list.begin(), events_list.end(),
                    [](const Event &e) { return from_device(e.kind); })) {
        replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
    }
    events_enabled = false;
    // Bottom halves and block completions run now, as draining waits for
    // them; input from outside stays queued for the next checkpoint.
    for (;;) {
        auto it = std::find_if(events_list.begin(), events_list.end(),
                               [](const Event &e) { return !from_outside(e.kind); });
        if (it == events_list.end()) {
            return;
        }
        Event event = *it;
        events_list.erase(it);
        run_event(event);
    }
}

bool replay_has_events()
{
    return !events_list.empty();
}

bool replay_events_enabled()
{
    return events_enabled;
}

void replay_save_events(int checkpoint)
{
    assert(replay_mutex_locked());
    assert(checkpoint != CHECKPOINT_CLOCK_WARP_START);
    while (!events_list.empty()) {
        Event event = events_list.front();
        events_list.pop_front();
        save_event(event, checkpoint);
        run_event(event);
    }
}

void replay_read_events(int checkpoint)
{
    assert(replay_mutex_locked());
    while (replay_state.data_kind == EVENT_ASYNC) {
        Event event;
        if (!read_event(checkpoint, &event)) {
            return;
        }
        replay_finish_event();
        replay_state.read_event_kind = -1;
        run_event(event);
    }
}

void replay_init_events()
{
    replay_state.read_event_kind = -1;
}

void replay_finish_events()
{
    events_enabled = false;
    replay_clear_events();
}
