// Growable byte buffers: filled at the end, consumed from the front.
//
// The capacity is a power of two of at least 4096 bytes.  It grows on
// demand and, after data is consumed, shrinks back towards what the buffer
// needed on average, so a burst does not pin a large allocation for ever.
// Allocation failure ends the program.
#pragma once

#include "util/osdep.h"

struct Buffer {
    char *name = nullptr; // owned, for trace lines; null prints as "unnamed"
    size_t capacity = 0;  // bytes allocated
    size_t offset = 0;    // bytes in use, at the start of `buffer`
    size_t avg_size = 0;  // running average of the needed size, times 128
    uint8_t *buffer = nullptr;
};

void buffer_init(Buffer *buffer, const char *name, ...) ZYVA_PRINTF(2, 3);
// Makes room for `len` more bytes.
void buffer_reserve(Buffer *buffer, size_t len);
// Copies `len` bytes to the end; the room must have been reserved.
void buffer_append(Buffer *buffer, const void *data, size_t len);
// Just past the bytes in use.
uint8_t *buffer_end(Buffer *buffer);
bool buffer_empty(const Buffer *buffer);
// Drops `len` bytes (at most `offset`) from the front and shrinks.
void buffer_advance(Buffer *buffer, size_t len);
// Drops everything and shrinks.
void buffer_reset(Buffer *buffer);
// Updates the average and resizes to fit it.
void buffer_shrink(Buffer *buffer);
// Frees storage and name; every field ends zero or null.
void buffer_free(Buffer *buffer);
// `to`, which must be empty, takes over the storage of `from`; `from` is
// left empty without storage.  Both keep their names and averages.
void buffer_move_empty(Buffer *to, Buffer *from);
// Appends the bytes of `from` to `to` (without copying when `to` is empty)
// and leaves `from` empty without storage.
void buffer_move(Buffer *to, Buffer *from);
