// The multiplexer ("chardev-mux"): up to MAX_MUX front ends share one
// underlying device.  One front end has the focus and gets the input;
// output of all of them goes to the underlying device.  The escape
// character (term_escape_char) followed by a command letter, typed on the
// underlying device, moves the focus, prints help, sends a break, toggles
// output time stamps, commits disk images or quits.
//
// The front end (chardev/char-fe.cc) hands out the slots: zyva_chr_fe_init
// stores a record in frontends[mux_cnt] and uses that number as its tag,
// zyva_chr_fe_deinit clears the slot (the count never goes down),
// zyva_chr_fe_set_handlers calls mux_chr_set_handlers and
// zyva_chr_fe_take_focus calls mux_set_focus.
//
// Threads: input, events and the slots belong to the main loop thread;
// output may come from any thread under the multiplexer's write lock,
// which also guards linestart and timestamps_start.  Lock order: the
// multiplexer's write lock, then the underlying device's.
#pragma once

#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "chardev/char.h"

// Front ends per multiplexer.
inline constexpr int MAX_MUX = 4;
// Bytes held per slot for a front end that cannot take them yet.
inline constexpr int MUX_BUFFER_SIZE = 32;
inline constexpr int MUX_BUFFER_MASK = MUX_BUFFER_SIZE - 1;
static_assert((MUX_BUFFER_SIZE & MUX_BUFFER_MASK) == 0);

struct MuxChardev {
    Chardev parent;

    // The front-end records by slot number (their tag); null when free.
    CharFrontEnd *frontends[MAX_MUX];
    // The multiplexer's own record, bound to the underlying device.
    CharFrontEnd base;
    // The slot with the focus; -1 before any front end took it.
    int focus;
    // Slots handed out (0 to MAX_MUX); never lowered.
    int mux_cnt;
    // The previous input byte was the escape character.
    int term_got_escape;
    // Per slot: a ring of input bytes; prod and cons count bytes ever put
    // in and taken out (position: counter & MUX_BUFFER_MASK).  Unsigned, so
    // that they wrap after 4 GiB of input and the fill level prod - cons
    // stays right.
    unsigned char buffer[MAX_MUX][MUX_BUFFER_SIZE];
    uint32_t prod[MAX_MUX];
    uint32_t cons[MAX_MUX];
    // Output lines get a time stamp.
    int timestamps;
    // The next output byte starts a line.
    int linestart;
    // Realtime milliseconds when stamping began; -1: the next reading.
    int64_t timestamps_start;
};

#define MUX_CHARDEV(obj) OBJECT_CHECK(MuxChardev, (obj), TYPE_CHARDEV_MUX)

// Installs the multiplexer's own callbacks on its underlying device in
// context; the front end calls it whenever one of the multiplexer's front
// ends sets its handlers.
void mux_chr_set_handlers(Chardev *chr, GMainContext *context);
// Moves the focus to slot focus (0 <= focus < mux_cnt): MUX_OUT to the
// slot that had it, MUX_IN to the new one.
void mux_set_focus(Chardev *chr, int focus);
// Sends event to every slot below mux_cnt; nothing before machine
// creation has completed.
void mux_chr_send_all_event(Chardev *chr, ChrEvent event);
