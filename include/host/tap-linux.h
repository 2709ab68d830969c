// A TAP interface of the Linux host (/dev/net/tun) read by a thread of its
// own.  The reader fills up to TAP_NUM_BUFFERS fixed buffers and signals a
// counting eventfd once per frame; the main loop takes the filled buffers
// in order and gives them back.
//
// Threads: the reader thread takes free buffers and appends filled ones;
// the owner's thread (main loop) takes filled buffers, frees them and
// writes.  The free list and the output queue each have their own lock,
// held only for a pointer update and never together; the semaphores count
// the buffers so neither side takes from an empty list.
#pragma once

#include "util/osdep.h"

// The frame size the buffers are meant for; the reader reads one byte more
// to see a longer frame, which it drops.
inline constexpr size_t TAP_BUFSIZE = 1560;
inline constexpr int TAP_NUM_BUFFERS = 32;

struct TapAdapter;

struct TapBuffer {
    uint8_t data[TAP_BUFSIZE + 1];
    uint32_t read_size;
    TapBuffer *next;
};

// Opens (or creates) the TAP interface ifname; an empty name lets the
// kernel choose.  On failure returns -errno and names the failed step in
// *what.
int tap_adapter_open(TapAdapter **out, const char *ifname, const char **what);
// The interface's name, as the kernel gave it.
const char *tap_adapter_ifname(const TapAdapter *tap);
// Readable while filled buffers wait; each read of 8 bytes takes one count.
int tap_adapter_semaphore_fd(const TapAdapter *tap);
// Bytes written, or -errno.
ssize_t tap_adapter_write(TapAdapter *tap, const uint8_t *buf, size_t size);
// The size of the oldest filled buffer, stored in *buf; 0 when none waits.
int tap_adapter_read(TapAdapter *tap, TapBuffer **buf);
void tap_adapter_free_buffer(TapAdapter *tap, TapBuffer *buf);
// Stops and joins the reader, closes the interface and frees everything.
void tap_adapter_close(TapAdapter *tap);
