// The front end of a character device: the record that a device model (a
// serial port, a monitor, the debugger stub ...) embeds to use one device,
// and every operation it performs on it.  Front ends never call a device's
// class directly.
//
// A record binds to at most one device; a device other than a multiplexer
// takes at most one front end, a multiplexer MAX_MUX.  Finalizing a device
// clears the record's chr, so every function here tests for the device.
//
// Writes may come from any thread; binding, handler changes and the other
// operations run on the main loop thread under the big lock.  The callbacks
// run on the main loop thread, or on the thread of the main context given
// to zyva_chr_fe_set_handlers().
#pragma once

#include "util/osdep.h"

#include "chardev/char.h"

// How many bytes the front end can take now; 0 stops input.
typedef int IOCanReadHandler(void *opaque);
// Bytes from the device.
typedef void IOReadHandler(void *opaque, const uint8_t *buf, int size);
// An event of the device (ChrEvent).
typedef void IOEventHandler(void *opaque, ChrEvent event);
// Asked to adopt a replacement device (chardev-change); negative refuses.
typedef int BackendChangeHandler(void *opaque);
// Callback of zyva_chr_fe_add_watch(); the first argument is the source's
// own (a channel, for channel watches) and not for the front end's use.
// True keeps the watch.
typedef gboolean FEWatchFunc(void *do_not_use, GIOCondition condition, void *data);

// Owned and embedded by the front end; zero-filled before first use.
struct CharFrontEnd {
    // The bound device, or null.
    Chardev *chr;
    IOEventHandler *chr_event;
    IOCanReadHandler *chr_can_read;
    IOReadHandler *chr_read;
    // Null: the front end does not support replacing its device.
    BackendChangeHandler *chr_be_change;
    // The callbacks' argument.
    void *opaque;
    // The slot in a multiplexer; 0 for other devices.
    int tag;
    // The open state last declared by the front end (0 or 1).
    int fe_open;
};

// Binds the record to chr (or to nothing when chr is null).  False with
// "Device '%s' is in use" when chr already has its front end (for a
// multiplexer: all its slots were handed out); the record is then
// unchanged.  The callbacks are left as they were.
bool zyva_chr_fe_init(CharFrontEnd *b, Chardev *chr, Error **errp);
// Removes the handlers, unbinds the record and, with del, unparents the
// device (removing it from "/chardevs").  A multiplexer's slot is not
// handed out again.
void zyva_chr_fe_deinit(CharFrontEnd *b, bool del);

// Installs the callbacks (all of can-read, read, event and opaque null
// removes them and declares the front end closed).  The device re-creates
// its input watch in context (null: the default context).  With set_open
// the open state is declared too.  A front end that binds to an open
// device gets CHR_EVENT_OPENED at once.
void zyva_chr_fe_set_handlers(CharFrontEnd *b, IOCanReadHandler *fd_can_read,
                              IOReadHandler *fd_read, IOEventHandler *fd_event,
                              BackendChangeHandler *be_change, void *opaque, GMainContext *context,
                              bool set_open);
// On a multiplexer, gives this record's slot the focus.
void zyva_chr_fe_take_focus(CharFrontEnd *b);

// One write attempt: bytes taken, or negative; 0 without a device.
int zyva_chr_fe_write(CharFrontEnd *be, const uint8_t *buf, int len);
// Writes every byte, retrying while the back-end says EAGAIN; 0 without a
// device.
int zyva_chr_fe_write_all(CharFrontEnd *be, const uint8_t *buf, int len);
// Formats into 4096 bytes (longer output is cut) and writes it whole.
void zyva_chr_fe_printf(CharFrontEnd *be, const char *fmt, ...) ZYVA_PRINTF(2, 3);
// Blocking read of up to len bytes, in at most 11 successful reads; 0
// without a device or when it cannot be read synchronously.
int zyva_chr_fe_read_all(CharFrontEnd *be, uint8_t *buf, int len);

// The class's chr_ioctl result; -ENOTSUP when not available.
int zyva_chr_fe_ioctl(CharFrontEnd *be, int cmd, void *arg);
// Descriptors received with the data; -1 when not available.
int zyva_chr_fe_get_msgfds(CharFrontEnd *be, int *fds, int num);
// One received descriptor, or -1.
int zyva_chr_fe_get_msgfd(CharFrontEnd *be);
// Descriptors to send with the next write; -1 when not available.
int zyva_chr_fe_set_msgfds(CharFrontEnd *be, int *fds, int num);

// The front end can take input again.
void zyva_chr_fe_accept_input(CharFrontEnd *be);
// The bound device; only for front ends that never accept a replacement.
Chardev *zyva_chr_fe_get_driver(CharFrontEnd *be);
bool zyva_chr_fe_has_chardev(CharFrontEnd *be);
// A device is bound and open.
bool zyva_chr_fe_backend_open(CharFrontEnd *be);
// -1 with "missing associated backend" without a device.
int zyva_chr_fe_wait_connected(CharFrontEnd *be, Error **errp);
void zyva_chr_fe_set_echo(CharFrontEnd *be, bool echo);
// Declares the front end open (1) or closed (0); nothing when unchanged.
void zyva_chr_fe_set_open(CharFrontEnd *be, int fe_open);
// A watch on the device for cond, attached to its main context; glib's
// source id, or 0 when the device offers none.
guint zyva_chr_fe_add_watch(CharFrontEnd *be, GIOCondition cond, FEWatchFunc *func,
                            void *user_data);
void zyva_chr_fe_disconnect(CharFrontEnd *be);
