// What the console core and the text consoles share inside ui/.
#pragma once

#include "ui/console.h"

// Creates and tables a console of the kind (see ui/console.cc).
ZyvaConsole *new_console(DisplayState *ds, ConsoleType type, uint32_t head);
// The blink phase of the text cursor.
bool text_console_cursor_visible();
// Registers "chardev-vc" (ui/console-vc.cc).
void vc_register_type();
// The display state, or null before its first use.
DisplayState *display_state_peek();
// The console that unbound listeners show, or null.
ZyvaConsole *console_active();
