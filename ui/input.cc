// Input routing: the handler list, event delivery and sync, the delayed
// key queue, the pointer mode, and the machine-protocol input commands.
//
// The handler list's order is priority: registration appends, activation
// moves to the head, deactivation to the tail.  An event goes to the first
// handler bound to its console that takes its kind, else to the first
// unbound one; an event of no console therefore only reaches unbound
// handlers.  The key queue either is empty or starts with the delay whose
// timer is armed; everything behind it waits for that delay in guest time.
#include "util/osdep.h"

#include "ui/input.h"

#include <cassert>
#include <deque>

#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "trace/trace-ui.h"
#include "ui/console.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/notify.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-ui.h"
#include "zobject/zdict.h"

namespace {

// Carries key, button and pointer events from front ends and commands to the handler that takes
// them. Senders build an event and call input_event_send, which drops it while the machine takes
// no input and otherwise gives it to the replay hook; input_event_send_impl does the delivery, and
// input_event_sync_impl ends the batch for the handlers that got something. Keys sent while a
// delay is pending go into key_queue, and queue_process later sends them through the same
// functions. Changes to the handler list end in input_check_mode_change, which tells the notifiers
// when the pointer mode flips.
constexpr int QUEUE_LIMIT = 1024;
constexpr uint32_t DEFAULT_KEY_DELAY_MS = 10;

enum InputQueueType {
    ZYVA_INPUT_QUEUE_DELAY = 1,
    ZYVA_INPUT_QUEUE_EVENT = 2,
    ZYVA_INPUT_QUEUE_SYNC = 3,
};

// Which fields count depends on the type: delay_ms for a delay, src and evt for an event, none for
// a sync.
struct InputQueueItem {
    InputQueueType type;
    uint32_t delay_ms;
    ZyvaConsole *src;
    // Owned by the queue.
    InputEvent *evt;
};

IListHead<InputHandlerState> handlers;
// Ids start at 1 and are not reused after an unregister, so a number shown by zmp_query_mice keeps
// naming the same handler for hmp_mouse_set.
int next_handler_id = 1;
// The mode the notifiers were last told of. It starts as relative, so a first relative pointer is
// not announced.
bool last_absolute;
NotifierList mouse_mode_notifiers;
// Built on first use and never deleted, so it stays usable whatever the order of static
// construction and destruction.
std::deque<InputQueueItem> &key_queue()
{
    static auto *queue = new std::deque<InputQueueItem>;
    return *queue;
}
Timer *key_timer;

bool machine_takes_input()
{
    return runstate_is_running() || runstate_check(RUN_STATE_SUSPENDED);
}

// Two passes over the same list, so a handler bound to con wins even when an unbound one stands
// before it. The mask may hold several kinds, and one shared bit is enough. With a null con the
// first pass can't match. Returns null when no handler fits.
InputHandlerState *find_handler(uint32_t mask, ZyvaConsole *con)
{
    for (InputHandlerState *s = handlers.first; s; s = s->node.next) {
        if (s->con && s->con == con && (s->handler->mask & mask)) {
            return s;
        }
    }
    for (InputHandlerState *s = handlers.first; s; s = s->node.next) {
        if (!s->con && (s->handler->mask & mask)) {
            return s;
        }
    }
    return nullptr;
}

void trace_event(ZyvaConsole *src, InputEvent *evt)
{
    // An event without a console is traced with index -1.
    const int idx = src ? zyva_console_get_index(src) : -1;
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY: {
        InputKeyEvent *key = evt->u.key.data;
        if (key->key->type == KEY_VALUE_KIND_NUMBER) {
            const int64_t number = key->key->u.number.data;
            const ZKeyCode zcode = input_key_number_to_zcode(number);
            trace_input_event_key_number(idx, int(number), zapi_enum_lookup(&ZKeyCode_lookup, zcode),
                                         key->down);
        } else {
            trace_input_event_key_zcode(
                idx, zapi_enum_lookup(&ZKeyCode_lookup, key->key->u.zcode.data), key->down);
        }
        break;
    }
    case INPUT_EVENT_KIND_BTN: {
        InputBtnEvent *btn = evt->u.btn.data;
        trace_input_event_btn(idx, zapi_enum_lookup(&InputButton_lookup, btn->button), btn->down);
        break;
    }
    case INPUT_EVENT_KIND_REL: {
        InputMoveEvent *move = evt->u.rel.data;
        trace_input_event_rel(idx, zapi_enum_lookup(&InputAxis_lookup, move->axis),
                              int(move->value));
        break;
    }
    case INPUT_EVENT_KIND_ABS: {
        InputMoveEvent *move = evt->u.abs.data;
        trace_input_event_abs(idx, zapi_enum_lookup(&InputAxis_lookup, move->axis),
                              int(move->value));
        break;
    }
    default:
        break;
    }
}

// The display's rotation turns absolute positions.
void rotate_abs(InputMoveEvent *move)
{
    switch (graphic_rotation) {
    // A quarter turn swaps the axes and mirrors one of them: at 90 an X of 100 becomes a Y of 100,
    // while a Y of 100 becomes an X of INPUT_EVENT_ABS_MAX - 100. At 270 it is the old X that is
    // mirrored instead.
    case 90:
        if (move->axis == INPUT_AXIS_X) {
            move->axis = INPUT_AXIS_Y;
        } else if (move->axis == INPUT_AXIS_Y) {
            move->axis = INPUT_AXIS_X;
            move->value = INPUT_EVENT_ABS_MAX - move->value;
        }
        break;
    case 180:
        move->value = INPUT_EVENT_ABS_MAX - move->value;
        break;
    case 270:
        if (move->axis == INPUT_AXIS_X) {
            move->axis = INPUT_AXIS_Y;
            move->value = INPUT_EVENT_ABS_MAX - move->value;
        } else if (move->axis == INPUT_AXIS_Y) {
            move->axis = INPUT_AXIS_X;
        }
        break;
    }
}

// Runs when the delay at the head has passed. It drops that delay, then sends what stood behind it
// until the queue is empty or the next delay comes up. The asserts hold because the timer is armed
// only for a delay that is at the head.
void queue_process(void *opaque)
{
    auto &queue = key_queue();
    assert(!queue.empty());
    assert(queue.front().type == ZYVA_INPUT_QUEUE_DELAY);
    queue.pop_front();
    while (!queue.empty()) {
        // A copy, because pop_front destroys the element before its fields are used.
        InputQueueItem item = queue.front();
        switch (item.type) {
        case ZYVA_INPUT_QUEUE_DELAY:
            // Stays at the head until its timer fires.
            timer_mod(key_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + item.delay_ms);
            return;
        case ZYVA_INPUT_QUEUE_EVENT:
            queue.pop_front();
            input_event_send(item.src, item.evt);
            // Sending does not take the event over, so the queue's ownership ends here.
            zapi_free_InputEvent(item.evt);
            break;
        case ZYVA_INPUT_QUEUE_SYNC:
            queue.pop_front();
            input_event_sync();
            break;
        }
    }
}

// Takes over key: it becomes part of the event and goes when the event is freed. It therefore has
// to be a heap allocation of its own.
InputEvent *new_key_event(KeyValue *key, bool down)
{
    auto *evt = g_new0(InputEvent, 1);
    evt->type = INPUT_EVENT_KIND_KEY;
    evt->u.key.data = g_new0(InputKeyEvent, 1);
    evt->u.key.data->key = key;
    evt->u.key.data->down = down;
    return evt;
}

// The event and its move live on the stack, so they are valid only during the call. Changes made
// to them on the way, such as the rotation, do not reach the caller.
void send_move(ZyvaConsole *src, InputEventKind kind, InputAxis axis, int64_t value)
{
    InputMoveEvent move = {axis, value};
    InputEvent evt = {};
    evt.type = kind;
    if (kind == INPUT_EVENT_KIND_REL) {
        evt.u.rel.data = &move;
    } else {
        evt.u.abs.data = &move;
    }
    input_event_send(src, &evt);
}

} // namespace

// ---- Handlers ----

InputHandlerState *input_handler_register(Object *dev, const InputHandler *handler)
{
    auto *s = g_new0(InputHandlerState, 1);
    s->dev = dev;
    s->handler = handler;
    s->id = next_handler_id++;
    ilist_insert_tail<&InputHandlerState::node>(&handlers, s);
    input_check_mode_change();
    return s;
}

void input_handler_activate(InputHandlerState *s)
{
    ilist_remove<&InputHandlerState::node>(s);
    ilist_insert_head<&InputHandlerState::node>(&handlers, s);
    input_check_mode_change();
}

void input_handler_deactivate(InputHandlerState *s)
{
    ilist_remove<&InputHandlerState::node>(s);
    ilist_insert_tail<&InputHandlerState::node>(&handlers, s);
    input_check_mode_change();
}

void input_handler_unregister(InputHandlerState *s)
{
    if (!s) {
        return;
    }
    ilist_remove<&InputHandlerState::node>(s);
    g_free(s);
    // Comes after the removal, so that the mode follows from the handlers that remain.
    input_check_mode_change();
}

void input_handler_bind(InputHandlerState *s, const char *device_id, int head, Error **errp)
{
    // On a failed lookup the error goes to the caller and the handler keeps the binding it had.
    Error *err = nullptr;
    ZyvaConsole *con = zyva_console_lookup_by_device_name(device_id, uint32_t(head), &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    s->con = con;
}

// ---- Sending ----

void input_event_send_impl(ZyvaConsole *src, InputEvent *evt)
{
    // Traced before the rotation, so the log shows the position as the source sent it.
    trace_event(src, evt);
    if (graphic_rotation && evt->type == INPUT_EVENT_KIND_ABS) {
        rotate_abs(evt->u.abs.data);
    }
    // An event type is a bit number in the handler masks: type 2 is looked up as mask 4.
    InputHandlerState *s = find_handler(1u << evt->type, src);
    if (!s) {
        return;
    }
    s->handler->event(s->dev, src, evt);
    // Counted so that the next sync reaches this handler. As s is used after the callback, a
    // handler must not unregister itself from within it.
    s->events++;
}

void input_event_send(ZyvaConsole *src, InputEvent *evt)
{
    // Sources convert key numbers to zcodes first.
    assert(!(evt->type == INPUT_EVENT_KIND_KEY &&
             evt->u.key.data->key->type == KEY_VALUE_KIND_NUMBER));
    // Rewrites the caller's event in place, so no handler gets SYSRQ from here. Reading the zcode
    // member is valid because the assert above has ruled out number keys.
    if (evt->type == INPUT_EVENT_KIND_KEY &&
        evt->u.key.data->key->u.zcode.data == Z_KEY_CODE_SYSRQ) {
        evt->u.key.data->key->u.zcode.data = Z_KEY_CODE_PRINT;
    }
    // The test stands before the replay hook, so input dropped here does not reach the hook
    // either.
    if (!machine_takes_input()) {
        return;
    }
    replay_input_event_hook(src, evt);
}

void input_event_sync_impl()
{
    trace_input_event_sync();
    for (InputHandlerState *s = handlers.first; s; s = s->node.next) {
        // Handlers without an event since their last sync are left alone. The count is cleared
        // even when a handler has no sync callback, so it always means events since the last sync.
        if (!s->events) {
            continue;
        }
        if (s->handler->sync) {
            s->handler->sync(s->dev);
        }
        s->events = 0;
    }
}

void input_event_sync()
{
    if (!machine_takes_input()) {
        return;
    }
    replay_input_sync_hook();
}

// Owns key from here on, whichever path is taken. With an empty queue the key is sent and synced
// at once; otherwise it has to line up behind the pending delay, or it would overtake keys sent
// earlier.
void input_event_send_key(ZyvaConsole *src, KeyValue *key, bool down)
{
    InputEvent *evt = new_key_event(key, down);
    auto &queue = key_queue();
    if (queue.empty()) {
        input_event_send(src, evt);
        input_event_sync();
        zapi_free_InputEvent(evt);
        return;
    }
    // Checked once for the pair below, so a key is queued together with its sync or not at all.
    // Starting from 1023 items the queue ends at 1025.
    if (queue.size() >= QUEUE_LIMIT) {
        // The key is lost behind a full queue.
        zapi_free_InputEvent(evt);
        return;
    }
    queue.push_back({ZYVA_INPUT_QUEUE_EVENT, 0, src, evt});
    queue.push_back({ZYVA_INPUT_QUEUE_SYNC, 0, nullptr, nullptr});
}

void input_event_send_key_number(ZyvaConsole *src, int64_t num, bool down)
{
    input_event_send_key_zcode(src, input_key_number_to_zcode(num), down);
}

void input_event_send_key_zcode(ZyvaConsole *src, ZKeyCode zcode, bool down)
{
    auto *key = g_new0(KeyValue, 1);
    key->type = KEY_VALUE_KIND_ZCODE;
    key->u.zcode.data = zcode;
    input_event_send_key(src, key, down);
}

// Makes the keys sent after it wait. Example: press, delay 50, release. The press goes out at
// once, the delay enters the empty queue and arms the timer for now + 50, and the release is
// queued behind it until queue_process runs. A delay of 0 becomes 10 ms.
void input_event_send_key_delay(uint32_t delay_ms)
{
    if (!machine_takes_input()) {
        return;
    }
    if (!key_timer) {
        // Guest time: delays stop while the machine is paused.
        key_timer = timer_new_ms(ZYVA_CLOCK_VIRTUAL, queue_process, nullptr);
    }
    auto &queue = key_queue();
    if (queue.size() >= QUEUE_LIMIT) {
        return;
    }
    const uint32_t delay = delay_ms ? delay_ms : DEFAULT_KEY_DELAY_MS;
    // Read before the push: only a delay that becomes the head arms the timer. For a later one
    // queue_process does so when its turn comes, since arming it now would move the deadline of
    // the delay at the head.
    const bool start = queue.empty();
    queue.push_back({ZYVA_INPUT_QUEUE_DELAY, delay, nullptr, nullptr});
    if (start) {
        timer_mod(key_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + delay);
    }
}

void input_queue_btn(ZyvaConsole *src, InputButton btn, bool down)
{
    InputBtnEvent bevt = {btn, down};
    InputEvent evt = {};
    evt.type = INPUT_EVENT_KIND_BTN;
    evt.u.btn.data = &bevt;
    input_event_send(src, &evt);
}

void input_update_buttons(ZyvaConsole *src, const uint32_t *button_map, uint32_t button_old,
                          uint32_t button_new)
{
    for (int btn = 0; btn < INPUT_BUTTON__MAX; btn++) {
        const uint32_t mask = button_map[btn];
        // Sends only the buttons whose state differs. A button with no bit in the map has mask 0,
        // compares equal and is skipped.
        if ((button_old & mask) == (button_new & mask)) {
            continue;
        }
        input_queue_btn(src, InputButton(btn), (button_new & mask) != 0);
    }
}

void input_queue_rel(ZyvaConsole *src, InputAxis axis, int value)
{
    send_move(src, INPUT_EVENT_KIND_REL, axis, value);
}

void input_queue_abs(ZyvaConsole *src, InputAxis axis, int value, int min_in, int max_in)
{
    const int scaled = input_scale_axis(value, min_in, max_in, INPUT_EVENT_ABS_MIN,
                                        INPUT_EVENT_ABS_MAX);
    send_move(src, INPUT_EVENT_KIND_ABS, axis, scaled);
}

// Maps a value linearly between two ranges, rounding toward zero: 320 in 0 to 640 becomes 320 *
// 32767 / 640 = 16383 in 0 to 32767. The 64-bit arithmetic keeps the product from overflowing for
// int inputs. Values outside the input range are not clamped.
int input_scale_axis(int64_t value, int64_t min_in, int64_t max_in, int64_t min_out,
                     int64_t max_out)
{
    const int64_t range_in = max_in - min_in;
    const int64_t range_out = max_out - min_out;
    // An empty or reversed input range would divide by zero or flip the sign, so the middle of the
    // output range is returned.
    if (range_in < 1) {
        return int(min_out + range_out / 2);
    }
    return int((value - min_in) * range_out / range_in + min_out);
}

// ---- The pointer mode ----

bool input_is_absolute()
{
    // The first unbound handler that takes either kind of motion decides. Handlers bound to a
    // console don't count, since the lookup is made without one.
    InputHandlerState *s = find_handler(INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS, nullptr);
    return s && (s->handler->mask & INPUT_EVENT_MASK_ABS);
}

bool input_check_mode_change()
{
    const bool is_absolute = input_is_absolute();
    if (is_absolute != last_absolute) {
        trace_input_mouse_mode(is_absolute);
        // Notifiers that ask input_is_absolute already see the new mode, but last_absolute is
        // still the old one. A notifier must not call input_check_mode_change, which would notify
        // again.
        notifier_list_notify(&mouse_mode_notifiers, nullptr);
    }
    last_absolute = is_absolute;
    return is_absolute;
}

void input_add_mouse_mode_notifier(Notifier *notify)
{
    notifier_list_add(&mouse_mode_notifiers, notify);
}

void input_remove_mouse_mode_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

// ---- Commands ----

MouseInfoList *zmp_query_mice(Error **errp)
{
    MouseInfoList *head = nullptr;
    // The first pointer handler in priority order is the current one. As entries are put in front,
    // the list comes out reversed and the current one stands last.
    bool current = true;
    for (InputHandlerState *s = handlers.first; s; s = s->node.next) {
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            continue;
        }
        auto *info = g_new0(MouseInfoList, 1);
        info->value = g_new0(MouseInfo, 1);
        info->value->index = s->id;
        info->value->name = g_strdup(s->handler->name);
        info->value->absolute = s->handler->mask & INPUT_EVENT_MASK_ABS;
        info->value->current = current;
        current = false;
        info->next = head;
        head = info;
    }
    return head;
}

void hmp_mouse_set(Monitor *mon, const ZDict *args)
{
    const int64_t index = zdict_get_int(args, "index");
    bool found = false;
    for (InputHandlerState *s = handlers.first; s; s = s->node.next) {
        if (s->id != index) {
            continue;
        }
        // A known id that is no pointer ends the command here, with the handler order unchanged.
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            error_report("Input device '%s' is not a mouse", s->handler->name);
            return;
        }
        found = true;
        input_handler_activate(s);
        break;
    }
    if (!found) {
        error_report("Mouse at index '%d' not found", int(index));
    }
    input_check_mode_change();
}

void zmp_input_send_event(bool has_device, const char *device, bool has_head, int64_t head,
                          InputEventList *events, Error **errp)
{
    ZyvaConsole *con = nullptr;
    if (has_device) {
        if (!has_head) {
            head = 0;
        }
        // The lookup takes a 32-bit head, so a value such as -1 or 2^32 has to be refused before
        // the cast. A head given without a device is ignored.
        if (head < 0 || head > UINT32_MAX) {
            error_set_generic(errp, "Device %s (head %" PRId64 ") is not bound to a ZyvaConsole",
                              device, head);
            return;
        }
        Error *err = nullptr;
        con = zyva_console_lookup_by_device_name(device, uint32_t(head), &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    if (!machine_takes_input()) {
        error_set_generic(errp, "VM not running");
        return;
    }
    // All events are checked before the first is sent, so a kind without a handler fails the whole
    // command with nothing delivered.
    for (InputEventList *e = events; e; e = e->next) {
        if (!find_handler(1u << e->value->type, con)) {
            error_set_generic(errp, "Input handler not found for event type %s",
                              zapi_enum_lookup(&InputEventKind_lookup, e->value->type));
            return;
        }
    }
    for (InputEventList *e = events; e; e = e->next) {
        InputEvent *evt = e->value;
        // input_event_send asserts that keys carry zcodes, so numbers are converted first. That
        // path builds its own KeyValue, and the command's event stays with the caller.
        if (evt->type == INPUT_EVENT_KIND_KEY &&
            evt->u.key.data->key->type == KEY_VALUE_KIND_NUMBER) {
            KeyValue *key = evt->u.key.data->key;
            input_event_send_key_zcode(con, input_key_number_to_zcode(key->u.number.data),
                                       evt->u.key.data->down);
        } else {
            input_event_send(con, evt);
        }
    }
    // One sync ends the batch, so an X and a Y move given together reach the handler as one step.
    input_event_sync();
}
