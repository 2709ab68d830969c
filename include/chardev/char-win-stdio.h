// "chardev-win-stdio": the abstract back-end over the process's standard
// input and output; "chardev-stdio" is its creatable subtype.
//
// Output goes to descriptor 1.  Input is read from descriptor 0 through the
// gated input watch of chardev/char-io.h, so bytes the front end cannot
// take stay in the terminal or pipe until it can; end of file or a read
// failure ends input.  On a terminal, line editing, echo and CR-to-LF
// translation are switched off (Enter gives CR) and signal keys stay on
// only with "signal=on"; the terminal's settings are restored at
// finalization, at exit and on a fatal signal.  When standard input is
// redirected, CR bytes are skipped, so CR LF line ends arrive as LF.
#pragma once

#include "util/osdep.h"

#include "chardev/char.h"

struct ZIOChannel;

struct WinStdioChardev {
    Chardev parent;

    // A file channel over a duplicate of descriptor 0 (so finalization
    // never closes standard input itself), or null once input ended.
    ZIOChannel *in_ioc;
    // Standard input is a terminal (its settings were changed).
    bool is_tty;
};

#define WIN_STDIO_CHARDEV(obj) OBJECT_CHECK(WinStdioChardev, (obj), TYPE_CHARDEV_WIN_STDIO)
