// Keyboard and mouse input under record and replay.  A logged event is
// checked against the input layer's numbers before it is built, as the
// layer's key tables are indexed by them.
#include "util/osdep.h"

#include "replay/replay-internal.h"
#include "ui/input.h"
#include "util/error-report.h"
#include "zapi-gen/zapi-types-ui.h"
#include "zapi-gen/zapi-visit-ui.h"
#include "zapi/clone-visitor.h"

namespace {

// Never returns, so a caller needs no fallback value and no event is built from a rejected field.
[[noreturn]] void invalid_event()
{
    error_report("Replay: invalid input event in the log");
    exit(1);
}

// A be32 from the log that must lie below limit.
uint32_t get_below(uint32_t limit)
{
    uint32_t v = replay_get_dword();
    // The limit itself is refused: with a limit of 3, only 0, 1 and 2 pass. Past the end of the
    // log the read gives 0, which passes here; the fetch in replay_finish_event then reports the
    // end.
    if (v >= limit) {
        invalid_event();
    }
    return v;
}

} // namespace

// While recording, src is dropped: the queued event later runs with a null console, just as the
// player runs it.
void replay_input_event_hook(ZyvaConsole *src, InputEvent *evt)
{
    switch (replay_mode.load()) {
    case REPLAY_MODE_PLAY:
        // Live input is ignored: the log brings its own.
        return;
    case REPLAY_MODE_RECORD:
        // The queue holds the event until a checkpoint, after this call has returned, and
        // run_event frees it then. It therefore needs a deep copy of its own.
        replay_add_input_event(zapi_clone(evt, visit_type_InputEvent));
        return;
    default:
        input_event_send_impl(src, evt);
    }
}

void replay_input_sync_hook()
{
    switch (replay_mode.load()) {
    case REPLAY_MODE_PLAY:
        return;
    case REPLAY_MODE_RECORD:
        // Syncs share the queue with the input events, so each keeps its place behind the events
        // sent before it.
        replay_add_input_sync_event();
        return;
    default:
        input_event_sync_impl();
    }
}

// Writes the payload after the header from save_event. Field order and widths must match
// replay_read_input_event, since no length is stored: a button event is 4 + 4 + 1 = 9 bytes, a
// move 4 + 4 + 8 = 16.
void replay_save_input_event(InputEvent *evt)
{
    replay_put_dword(uint32_t(evt->type));
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY: {
        const InputKeyEvent *key = evt->u.key.data;
        replay_put_dword(uint32_t(key->key->type));
        switch (key->key->type) {
        case KEY_VALUE_KIND_NUMBER:
            replay_put_qword(key->key->u.number.data);
            break;
        case KEY_VALUE_KIND_ZCODE:
            replay_put_dword(uint32_t(key->key->u.zcode.data));
            break;
        default:
            return;
        }
        replay_put_byte(key->down);
        return;
    }
    case INPUT_EVENT_KIND_BTN:
        replay_put_dword(uint32_t(evt->u.btn.data->button));
        replay_put_byte(evt->u.btn.data->down);
        return;
    case INPUT_EVENT_KIND_REL:
    case INPUT_EVENT_KIND_ABS: {
        const InputMoveEvent *move =
            evt->type == INPUT_EVENT_KIND_REL ? evt->u.rel.data : evt->u.abs.data;
        replay_put_dword(uint32_t(move->axis));
        replay_put_qword(move->value);
        return;
    }
    default:
        return;
    }
}

// Reads and checks a payload before allocating anything for it. The caller owns the result, which
// run_event frees after sending it.
InputEvent *replay_read_input_event()
{
    auto type = InputEventKind(get_below(INPUT_EVENT_KIND__MAX));
    switch (type) {
    case INPUT_EVENT_KIND_KEY: {
        auto kind = KeyValueKind(get_below(KEY_VALUE_KIND__MAX));
        int64_t number = 0;
        uint32_t zcode = 0;
        if (kind == KEY_VALUE_KIND_NUMBER) {
            number = replay_get_qword();
            // The number is a signed 64-bit value, so a negative one must be refused as well as
            // one past the table.
            if (number < 0 || number >= ZCODE_NUMBER_TABLE_LEN) {
                invalid_event();
            }
        } else {
            zcode = get_below(Z_KEY_CODE__MAX);
        }
        bool down = replay_get_byte() != 0;
        auto *key = g_new0(KeyValue, 1);
        key->type = kind;
        if (kind == KEY_VALUE_KIND_NUMBER) {
            key->u.number.data = number;
        } else {
            key->u.zcode.data = ZKeyCode(zcode);
        }
        auto *evt = g_new0(InputEvent, 1);
        evt->type = type;
        evt->u.key.data = g_new0(InputKeyEvent, 1);
        evt->u.key.data->key = key;
        evt->u.key.data->down = down;
        return evt;
    }
    case INPUT_EVENT_KIND_BTN: {
        auto button = InputButton(get_below(INPUT_BUTTON__MAX));
        bool down = replay_get_byte() != 0;
        auto *evt = g_new0(InputEvent, 1);
        evt->type = type;
        evt->u.btn.data = g_new0(InputBtnEvent, 1);
        evt->u.btn.data->button = button;
        evt->u.btn.data->down = down;
        return evt;
    }
    default: {
        auto axis = InputAxis(get_below(INPUT_AXIS__MAX));
        int64_t value = replay_get_qword();
        auto *move = g_new0(InputMoveEvent, 1);
        move->axis = axis;
        move->value = value;
        auto *evt = g_new0(InputEvent, 1);
        evt->type = type;
        // Both kinds of move have the same payload; only the type tells which union member holds
        // it.
        if (type == INPUT_EVENT_KIND_REL) {
            evt->u.rel.data = move;
        } else {
            evt->u.abs.data = move;
        }
        return evt;
    }
    }
}
