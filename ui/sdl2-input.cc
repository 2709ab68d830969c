// The SDL2 front end's key mapping: SDL scancodes are USB usages, turned
// into zcodes for the guest's keyboards or into terminal input for text
// consoles; the eight modifier keys' state is kept.
#include "util/osdep.h"

#include "ui/input.h"
#include "ui/sdl2.h"

namespace {

// 1 while the key is down; only the modifier keys are kept.
uint8_t modifiers_state[SDL_NUM_SCANCODES];

} // namespace

void sdl2_reset_keys(Sdl2Console *scon)
{
    ZyvaConsole *con = scon ? scon->dcl.con : nullptr;
    for (int i = 0; i < USB_ZCODE_TABLE_LEN; i++) {
        if (modifiers_state[i]) {
            input_event_send_key_zcode(con, ZKeyCode(usb_to_zcode[i]), false);
            modifiers_state[i] = 0;
        }
    }
}

void sdl2_process_key(Sdl2Console *scon, SDL_KeyboardEvent *ev)
{
    ZyvaConsole *con = scon ? scon->dcl.con : nullptr;
    const int scancode = ev->keysym.scancode;
    // Keys past the USB usages have no zcode.
    if (scancode < 0 || scancode >= USB_ZCODE_TABLE_LEN) {
        return;
    }
    const ZKeyCode zcode = ZKeyCode(usb_to_zcode[scancode]);
    if (scancode >= SDL_SCANCODE_LCTRL && scancode <= SDL_SCANCODE_RGUI) {
        modifiers_state[scancode] = ev->type == SDL_KEYDOWN;
    }
    if (!zyva_console_is_graphic(con)) {
        const bool ctrl = modifiers_state[SDL_SCANCODE_LCTRL] || modifiers_state[SDL_SCANCODE_RCTRL];
        if (ev->type != SDL_KEYDOWN) {
            return;
        }
        if (scancode == SDL_SCANCODE_RETURN) {
            text_console_put_keysym(con, '\n');
            return;
        }
        // Printable text comes as text input; other keys without a
        // terminal meaning are dropped.
        text_console_put_zcode(con, zcode, ctrl);
        return;
    }
    input_event_send_key_zcode(con, zcode, ev->type == SDL_KEYDOWN);
}
