// What device properties and the test protocol use of the character
// devices: lookup by label, binding a front end, its handlers and writes.
//
// Stand-in: character devices are plain records with a label and at most
// one front end.  zyva_chr_standin_new() makes one in place of -chardev;
// zyva_chr_new() understands only the listening TCP socket
// "tcp:HOST:PORT,server[,nowait]" (one client at a time, on the main loop's
// descriptor handlers), which is all the test protocol needs.  The names and
// signatures are those of the character devices, so users change only
// their include when this file goes.
#pragma once

#include "util/osdep.h"

struct Error;
struct CharFrontEnd;

enum ChrEvent : int {
    CHR_EVENT_BREAK = 0,
    CHR_EVENT_OPENED = 1,
    CHR_EVENT_MUX_IN = 2,
    CHR_EVENT_MUX_OUT = 3,
    CHR_EVENT_CLOSED = 4,
};

// How many bytes the front end can take now; 0 stops input.
typedef int IOCanReadHandler(void *opaque);
typedef void IOReadHandler(void *opaque, const uint8_t *buf, int size);
typedef void IOEventHandler(void *opaque, ChrEvent event);
typedef int BackendChangeHandler(void *opaque);

struct Chardev {
    char *label;
    // The bound front end, or null.
    CharFrontEnd *fe;
    // Socket devices only; -1 otherwise.
    int listen_fd;
    int conn_fd;
    bool echo;
};

// Embedded in the device that uses a character device; zero-filled.
struct CharFrontEnd {
    // Null while unbound.
    Chardev *chr;
    IOEventHandler *chr_event;
    IOCanReadHandler *chr_can_read;
    IOReadHandler *chr_read;
    BackendChangeHandler *chr_be_change;
    void *opaque;
    int32_t tag;
    int fe_open;
};

// The character device with that id, or null.
Chardev *zyva_chr_find(const char *label);
// Binds fe to chr; false with "Device '%s' is in use" when chr already has
// a front end.
bool zyva_chr_fe_init(CharFrontEnd *fe, Chardev *chr, Error **errp);
// Unbinds fe; with del the character device is deleted too.
void zyva_chr_fe_deinit(CharFrontEnd *fe, bool del);

// A character device labelled label; lives for the process.
Chardev *zyva_chr_standin_new(const char *label);

// A device from a legacy back-end text; null (reported) when the text is
// not a listening TCP socket or the socket cannot be set up.
Chardev *zyva_chr_new(const char *label, const char *filename);
// Installs the callbacks; context must be null (the default context).  A
// front end declared open on a connected device gets CHR_EVENT_OPENED at
// once.
void zyva_chr_fe_set_handlers(CharFrontEnd *b, IOCanReadHandler *fd_can_read,
                              IOReadHandler *fd_read, IOEventHandler *fd_event,
                              BackendChangeHandler *be_change, void *opaque, GMainContext *context,
                              bool set_open);
// Writes every byte (waiting while the socket is full); len, 0 without a
// device or client, or -1 when the client is gone.  Any thread.
int zyva_chr_fe_write_all(CharFrontEnd *be, const uint8_t *buf, int len);
bool zyva_chr_fe_has_chardev(CharFrontEnd *be);
void zyva_chr_fe_set_echo(CharFrontEnd *be, bool echo);
// The local TCP port of a socket device, for tests; -1 otherwise.
int zyva_chr_standin_port(Chardev *chr);
