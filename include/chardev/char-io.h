// Channel helpers of the character devices: the gated input watch that feeds
// a front end from an I/O channel, and whole sends on a channel.
//
// The input watch is a source that never fires itself.  Before every poll
// of its context it asks the front end how much it can take; while the
// answer is above 0 it keeps an inner watch on the channel (input, error,
// hang-up, invalid) whose callback reads, and while it is 0 it keeps none,
// so nothing is read that the front end cannot take and a full front end
// costs no wake-ups.
#pragma once

#include "util/osdep.h"

#include "io/channel.h"

struct Chardev;

// How many bytes the front end can take now (0 stops input).
using IOCanReadHandler = int(void *opaque);

// A new input watch named "chardev-iowatch-" and the device's label,
// attached to `context` (null: the default context), which owns it.  Keep
// the result only to pass it to io_remove_watch_poll().
GSource *io_add_watch_poll(Chardev *chr, ZIOChannel *ioc, IOCanReadHandler *fd_can_read,
                           ZIOChannelFunc *fd_read, void *user_data, GMainContext *context);
// Destroys the inner watch and then the input watch; safe from inside the
// read callback.
void io_remove_watch_poll(GSource *source);
// Removes chr->input_source, when set, and clears it.
void chr_remove_input_watch(Chardev *chr);

// Writes every byte (with the descriptors on every call, when given): the
// length, or the count written when the channel would block after some
// bytes.  -1 with errno EAGAIN when it would block at once, -1 with errno
// EINVAL on any other failure.
ssize_t io_channel_send_full(ZIOChannel *ioc, const void *buf, size_t len, int *fds, size_t nfds);
ssize_t io_channel_send(ZIOChannel *ioc, const void *buf, size_t len);
