// The human monitor's user-interface rows: screendump, sendkey, the mouse
// commands and "info mice".  They go into the monitor's tables when the
// program starts.
#include "util/osdep.h"

#include <cstring>

#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "ui/input.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-ui.h"
#include "zobject/zdict.h"

namespace {

// Process-wide button state of mouse_button.
uint32_t mouse_button_state;

// Reports a command's error on the current monitor.
void handle_error(Error *err)
{
    if (err) {
        error_report_err(err);
    }
}

void hmp_screendump(Monitor *mon, const ZDict *args)
{
    const char *filename = zdict_get_str(args, "filename");
    const char *device = zdict_get_try_str(args, "device");
    const int64_t head = zdict_get_try_int(args, "head", 0);
    Error *err = nullptr;
    zmp_screendump(filename, device != nullptr, device, device != nullptr, head, &err);
    handle_error(err);
}

// "keys" is a list of key names or 0x numbers joined by "-".
void hmp_sendkey(Monitor *mon, const ZDict *args)
{
    const char *keys = zdict_get_str(args, "keys");
    const bool has_hold_time = zdict_haskey(args, "hold-time");
    const int64_t hold_time = zdict_get_try_int(args, "hold-time", -1);
    KeyValueList *head = nullptr;
    KeyValueList **tail = &head;
    const char *p = keys;
    for (;;) {
        const char *sep = strchr(p, '-');
        size_t len = sep ? size_t(sep - p) : strlen(p);
        const char *name = p;
        if (len == 1 && *p == '<') {
            name = "less";
            len = 4;
        }
        auto *key = g_new0(KeyValue, 1);
        if (strncmp(name, "0x", 2) == 0 && len > 2) {
            g_autofree char *text = g_strndup(name, len);
            char *end = nullptr;
            errno = 0;
            const unsigned long long v = strtoull(text, &end, 0);
            if (*end || errno || v > UINT32_MAX) {
                g_free(key);
                monitor_printf(mon, "invalid parameter: %.*s\n", int(len), name);
                zapi_free_KeyValueList(head);
                return;
            }
            key->type = KEY_VALUE_KIND_NUMBER;
            key->u.number.data = int64_t(int32_t(uint32_t(v)));
        } else {
            const int idx = input_key_index_from_name(name, len);
            if (idx == Z_KEY_CODE__MAX) {
                g_free(key);
                monitor_printf(mon, "invalid parameter: %.*s\n", int(len), name);
                zapi_free_KeyValueList(head);
                return;
            }
            key->type = KEY_VALUE_KIND_ZCODE;
            key->u.zcode.data = ZKeyCode(idx);
        }
        auto *node = g_new0(KeyValueList, 1);
        node->value = key;
        *tail = node;
        tail = &node->next;
        if (!sep) {
            break;
        }
        p = sep + 1;
    }
    Error *err = nullptr;
    zmp_send_key(head, has_hold_time, hold_time, &err);
    handle_error(err);
    zapi_free_KeyValueList(head);
}

void hmp_mouse_move(Monitor *mon, const ZDict *args)
{
    const int dx = int(strtol(zdict_get_str(args, "dx_str"), nullptr, 0));
    const int dy = int(strtol(zdict_get_str(args, "dy_str"), nullptr, 0));
    const char *dz_str = zdict_get_try_str(args, "dz_str");
    input_queue_rel(nullptr, INPUT_AXIS_X, dx);
    input_queue_rel(nullptr, INPUT_AXIS_Y, dy);
    const int dz = dz_str ? int(strtol(dz_str, nullptr, 0)) : 0;
    if (dz) {
        const InputButton button = dz > 0 ? INPUT_BUTTON_WHEEL_UP : INPUT_BUTTON_WHEEL_DOWN;
        input_queue_btn(nullptr, button, true);
        input_event_sync();
        input_queue_btn(nullptr, button, false);
    }
    input_event_sync();
}

void hmp_mouse_button(Monitor *mon, const ZDict *args)
{
    // State bit 1 is the left button, 2 the right one, 4 the middle one.
    static const uint32_t bmap[INPUT_BUTTON__MAX] = {
        [INPUT_BUTTON_LEFT] = MOUSE_EVENT_LBUTTON,
        [INPUT_BUTTON_MIDDLE] = MOUSE_EVENT_MBUTTON,
        [INPUT_BUTTON_RIGHT] = MOUSE_EVENT_RBUTTON,
    };
    const uint32_t button_state = uint32_t(zdict_get_int(args, "button_state"));
    if (mouse_button_state == button_state) {
        return;
    }
    input_update_buttons(nullptr, bmap, mouse_button_state, button_state);
    input_event_sync();
    mouse_button_state = button_state;
}

void hmp_info_mice(Monitor *mon, const ZDict *args)
{
    MouseInfoList *mice = zmp_query_mice(nullptr);
    if (!mice) {
        monitor_printf(mon, "No mouse devices connected\n");
        return;
    }
    for (MouseInfoList *m = mice; m; m = m->next) {
        monitor_printf(mon, "%c Mouse #%" PRId64 ": %s%s\n", m->value->current ? '*' : ' ',
                       m->value->index, m->value->name,
                       m->value->absolute ? " (absolute)" : "");
    }
    zapi_free_MouseInfoList(mice);
}

const HmpCommand ui_hmp_rows[] = {
    {"screendump", "filename:F,device:s?,head:i?", "filename [device [head]]",
     "save screen from head 'head' of display device 'device' into PPM image 'filename'",
     hmp_screendump},
    {"sendkey", "keys:s,hold-time:i?", "keys [hold_ms]",
     "send keys to the VM (e.g. 'sendkey ctrl-alt-f1', default hold time=100 ms)", hmp_sendkey},
    {"mouse_move", "dx_str:s,dy_str:s,dz_str:s?", "dx dy [dz]", "",
     hmp_mouse_move},
    {"mouse_button", "button_state:i", "state", "",
     hmp_mouse_button},
    {"mouse_set", "index:i", "index", "set which mouse device receives events", hmp_mouse_set},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const HmpCommand ui_hmp_info_rows[] = {
    {"mice", "", "", "show which guest mouse is receiving events", hmp_info_mice},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

[[maybe_unused]] const bool hmp_rows_registered = (hmp_register_commands(ui_hmp_rows),
                                                   hmp_register_info_commands(ui_hmp_info_rows),
                                                   true);

} // namespace
