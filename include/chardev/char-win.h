// "chardev-win": the abstract back-end over a host descriptor, parent of
// "chardev-file", "chardev-serial", "chardev-pipe" and "chardev-console".
//
// Output is written to `file` in the writer's thread (under the device's
// write lock); a descriptor that is full is waited on, so a write returns
// once the descriptor took the bytes or failed.  Serial ports and pipes
// read through the gated input watch of chardev/char-io.h on `in_ioc`: it
// is armed while the front end can take input, and end of file, EIO or a
// hang-up ends input for good.
#pragma once

#include "util/osdep.h"

#include "chardev/char.h"
#include "io/channel.h"

struct WinChardev {
    Chardev parent;

    // The descriptor is not closed at finalization (the console's).
    bool keep_open;
    // The descriptor written to; -1 when there is none.
    int file;
    // The device is a pipe: reads come from the "P.in" FIFO.
    bool fpipe;
    // The file channel that input is read from (owning its descriptor), or
    // null for output-only devices.
    ZIOChannel *in_ioc;
};

struct WinChardevClass {
    ChardevClass parent_class;
};

#define WIN_CHARDEV(obj) OBJECT_CHECK(WinChardev, (obj), TYPE_CHARDEV_WIN)

// The size of one read.
inline constexpr int WIN_CHR_READ_BUF_SIZE = 4096;

// Stores the descriptor written to.
void win_chr_set_file(Chardev *chr, int file, bool keep_open);
// Starts input from `fd`, which the device then owns: a file channel over
// it, read through the gated input watch in the device's main context.
void win_chr_start_input(Chardev *chr, int fd);

// Input through the gated watch, shared with "chardev-win-stdio".
//
// Replaces the device's input watch with one on in_ioc (none when null)
// that reads with `read`, armed while the front end can take input.
void win_chr_watch_input(Chardev *chr, ZIOChannel *in_ioc, ZIOChannelFunc *read);
// Reads from ioc into buf (WIN_CHR_READ_BUF_SIZE bytes) no more than the
// front end can take: the count read, ZIO_CHANNEL_WOULD_BLOCK when there is
// nothing to do now (the front end is full or no byte is there yet), 0 at
// end of file, -1 on a failure.
ssize_t win_chr_read_input(Chardev *chr, ZIOChannel *ioc, uint8_t *buf);

// Opens path close-on-exec (mode is used when flags create), retrying while
// a signal interrupts the open (a FIFO's open waits for its peer): the
// descriptor, or -1 with errno.
int win_chr_open(const char *path, int flags, mode_t mode = 0);

// Writes len bytes to fd, retrying interrupted writes and waiting for room
// when the descriptor is non-blocking and full.  The count written; -1 with
// errno set when a failure came before any byte.
int win_chr_write_fd(int fd, const uint8_t *buf, int len);
