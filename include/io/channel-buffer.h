// Buffer channels ("zio-channel-buffer"): a growable byte array with one
// position for reading and writing.  Always readable and writable; never
// blocks.  Not for coroutine waits or event-loop contexts.
//
// Writing past the valid bytes zero-fills the gap; reads stop at the valid
// length.  A seek or write whose end cannot be represented fails instead
// of growing the array.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_BUFFER "zio-channel-buffer"

struct ZIOChannelBuffer {
    ZIOChannel parent;
    // Allocated length of data.
    size_t capacity;
    // Valid bytes at the start of data; never above capacity.
    size_t usage;
    // The position of the next read or write (may lie beyond usage).
    size_t offset;
    // Owned; null until the first write when created with capacity 0.
    uint8_t *data;
};

#define ZIO_CHANNEL_BUFFER(obj) OBJECT_CHECK(ZIOChannelBuffer, (obj), TYPE_ZIO_CHANNEL_BUFFER)

// capacity 0 allocates nothing; otherwise a zero-filled array.
ZIOChannelBuffer *zio_channel_buffer_new(size_t capacity);
