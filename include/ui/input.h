// Input events and handlers, key codes and keyboard layouts, and the
// legacy input adapters.
//
// Sources (the display front end, the monitor, the machine protocol,
// record/replay) produce InputEvents; devices register InputHandlers that
// say which event kinds they take.  Each event goes to one handler: the
// first in list order that takes its kind, preferring handlers bound to
// the console the event came from.  A sync after a burst tells each handler
// that got events to deliver them as one report.  Key events can be spaced
// in guest time through a queue with delays.
//
// Keys travel as zcodes (the schema's ZKeyCode); the key-code tables
// convert them to and from PC scancode numbers (set-1 make codes, 0x80 for
// the keys sent after 0xE0), USB usages and Linux key codes.
//
// Everything runs on the main thread under the big lock.
#pragma once

#include "util/osdep.h"

#include <array>

#include "util/intrusive-list.h"
#include "zapi-gen/zapi-types-ui.h"

struct Error;
struct Monitor;
struct Notifier;
struct Object;
struct ZDict;
struct ZyvaConsole;

// 1 << kind selects the kinds a handler takes.
inline constexpr uint32_t INPUT_EVENT_MASK_KEY = 1u << INPUT_EVENT_KIND_KEY;
inline constexpr uint32_t INPUT_EVENT_MASK_BTN = 1u << INPUT_EVENT_KIND_BTN;
inline constexpr uint32_t INPUT_EVENT_MASK_REL = 1u << INPUT_EVENT_KIND_REL;
inline constexpr uint32_t INPUT_EVENT_MASK_ABS = 1u << INPUT_EVENT_KIND_ABS;

// Absolute positions run from 0 to this value on both axes.
inline constexpr int32_t INPUT_EVENT_ABS_MIN = 0;
inline constexpr int32_t INPUT_EVENT_ABS_MAX = 0x7fff;

typedef void InputHandlerEvent(Object *dev, ZyvaConsole *src, InputEvent *evt);
typedef void InputHandlerSync(Object *dev);

// A device's static description of what it takes.
struct InputHandler {
    const char *name;
    uint32_t mask;
    InputHandlerEvent *event;
    // Null when the device applies events as they come.
    InputHandlerSync *sync;
};

// One registration, owned by the input layer.
struct InputHandlerState {
    Object *dev;
    const InputHandler *handler;
    // Unique, from 1, never reused.
    int id;
    // Events delivered since the last sync.
    int events;
    // The console the handler is bound to, or null.
    ZyvaConsole *con;
    IListLink<InputHandlerState> node;
};

// At the tail of the list.
InputHandlerState *input_handler_register(Object *dev, const InputHandler *handler);
// To the head: it wins ties from now on.
void input_handler_activate(InputHandlerState *s);
// To the tail.
void input_handler_deactivate(InputHandlerState *s);
// Unlinks and frees; null is ignored.
void input_handler_unregister(InputHandlerState *s);
// Binds to the console of display device device_id and head; a lookup
// error leaves the binding as it was.
void input_handler_bind(InputHandlerState *s, const char *device_id, int head, Error **errp);

// Dropped unless the machine runs or is suspended; the caller keeps evt.
void input_event_send(ZyvaConsole *src, InputEvent *evt);
void input_event_sync();
// Delivery and sync without the run-state check (record/replay's entry).
void input_event_send_impl(ZyvaConsole *src, InputEvent *evt);
void input_event_sync_impl();

// A key press or release with its own sync, through the key queue when it
// holds delays; takes key.
void input_event_send_key(ZyvaConsole *src, KeyValue *key, bool down);
void input_event_send_key_number(ZyvaConsole *src, int64_t num, bool down);
void input_event_send_key_zcode(ZyvaConsole *src, ZKeyCode zcode, bool down);
// Queues a delay (0: the default 10 ms) in guest time before later keys.
void input_event_send_key_delay(uint32_t delay_ms);

// One event each, sent at once without a sync.
void input_queue_btn(ZyvaConsole *src, InputButton btn, bool down);
// For each of the 7 buttons whose bits in its map differ between the two
// states: a press or release.
void input_update_buttons(ZyvaConsole *src, const uint32_t *button_map, uint32_t button_old,
                          uint32_t button_new);
void input_queue_rel(ZyvaConsole *src, InputAxis axis, int value);
// value scaled from [min_in, max_in] to the absolute range.
void input_queue_abs(ZyvaConsole *src, InputAxis axis, int value, int min_in, int max_in);
int input_scale_axis(int64_t value, int64_t min_in, int64_t max_in, int64_t min_out,
                     int64_t max_out);

// The handler that gets pointer events of no console takes absolute ones.
bool input_is_absolute();
// Recomputes the pointer mode; a change is traced and notified.
bool input_check_mode_change();
void input_add_mouse_mode_notifier(Notifier *notify);
void input_remove_mouse_mode_notifier(Notifier *notify);

// The monitor's mouse_set.
void hmp_mouse_set(Monitor *mon, const ZDict *args);

// ---- Key codes (ui/input-keymap.cc) ----

// Scancode numbers from this one on name no key.
inline constexpr int ZCODE_NUMBER_TABLE_LEN = 254;
inline constexpr int USB_ZCODE_TABLE_LEN = 252;
inline constexpr int LINUX_ZCODE_TABLE_LEN = 525;

using ZcodeTable = std::array<uint16_t, Z_KEY_CODE__MAX>;

// The scancode number of each zcode.
extern const ZcodeTable zcode_to_number;
// The zcode of each USB keyboard usage (the SDL scancode).
extern const uint8_t usb_to_zcode[USB_ZCODE_TABLE_LEN];

// The bytes of each zcode in the three PS/2 scancode sets: a non-zero high
// byte is a prefix (0xE0) sent before the low byte; 0 is a key the set has
// no code for.  Pause and Print Screen hold their plain codes here: the
// sets that send longer sequences for them build those themselves.
extern const ZcodeTable zcode_to_atset1;
extern const ZcodeTable zcode_to_atset2;
extern const ZcodeTable zcode_to_atset3;
inline constexpr size_t zcode_to_atset_len = Z_KEY_CODE__MAX;

// zcode: its number (0 for one out of range); number: itself.
int64_t input_key_value_to_number(const KeyValue *value);
// Unmapped for every number outside 0-253, negative and wide ones too.
ZKeyCode input_key_number_to_zcode(int64_t nr);
ZKeyCode input_key_value_to_zcode(const KeyValue *value);
// The scancode bytes (set 1) of a key event; their count (1 to 3).
int input_key_value_to_scancode(const KeyValue *value, bool down, int codes[3]);
ZKeyCode input_linux_to_zcode(unsigned int lnx);

// ---- Keyboard layouts (ui/keymaps.cc) ----

struct KeysymName {
    const char *name;
    int keysym;
};

struct KeymapLayout;

// Modifier bits of a layout's keycodes (the scancode number in the low byte).
inline constexpr int SCANCODE_SHIFT = 0x100;
inline constexpr int SCANCODE_CTRL = 0x200;
inline constexpr int SCANCODE_ALTGR = 0x800;
inline constexpr int SCANCODE_MODIFIERS = SCANCODE_SHIFT | SCANCODE_CTRL | SCANCODE_ALTGR;
inline constexpr size_t KEYMAP_MAX_KEYCODES = 4;

// table ends with a row without a name.  Null when the file cannot be read.
KeymapLayout *keymap_parse_file(const KeysymName *table, const char *language, KeymapLayout *k);
KeymapLayout *keymap_init(const KeysymName *table, const char *language);
void keymap_free(KeymapLayout *k);
int keymap_get_keysym(const KeysymName *table, const char *name);
int keymap_keysym_to_scancode(KeymapLayout *k, int keysym, bool shift, bool altgr, bool ctrl);
bool keymap_keycode_is_keypad(KeymapLayout *k, int keycode);
bool keymap_keysym_is_numlock(KeymapLayout *k, int keysym);

// ---- Legacy handlers and send-key (ui/input-legacy.cc) ----

// Keyboard LED state bits.
inline constexpr int ZYVA_SCROLL_LOCK_LED = 1 << 0;
inline constexpr int ZYVA_NUM_LOCK_LED = 1 << 1;
inline constexpr int ZYVA_CAPS_LOCK_LED = 1 << 2;

// Legacy mouse button bits.
inline constexpr int MOUSE_EVENT_LBUTTON = 0x01;
inline constexpr int MOUSE_EVENT_RBUTTON = 0x02;
inline constexpr int MOUSE_EVENT_MBUTTON = 0x04;

typedef void ZyvaPutKBDEvent(void *opaque, int keycode);
typedef void ZyvaPutLEDEvent(void *opaque, int ledstate);
typedef void ZyvaPutMouseEvent(void *opaque, int dx, int dy, int dz, int buttons_state);

struct LegacyKbdEntry;
struct LegacyMouseEntry;
struct LegacyLedEntry;

LegacyKbdEntry *input_legacy_add_kbd_handler(ZyvaPutKBDEvent *func, void *opaque);
LegacyMouseEntry *input_legacy_add_mouse_handler(ZyvaPutMouseEvent *func, void *opaque,
                                                 bool absolute, const char *name);
void input_legacy_activate_mouse_handler(LegacyMouseEntry *entry);
void input_legacy_remove_mouse_handler(LegacyMouseEntry *entry);
LegacyLedEntry *input_legacy_add_led_handler(ZyvaPutLEDEvent *func, void *opaque);
void input_legacy_remove_led_handler(LegacyLedEntry *entry);
// Calls every LED handler in registration order.
void input_keyboard_leds_notify(int ledstate);
// The zcode whose name is exactly the first len characters of name;
// Z_KEY_CODE__MAX when there is none.
int input_key_index_from_name(const char *name, size_t len);
