// Growable byte buffers with power-of-two capacities that shrink back after
// a burst.
#include "util/osdep.h"
#include "util/buffer.h"

#include <algorithm>
#include <bit>

#include "trace/trace-util.h"

namespace {

constexpr size_t MIN_SIZE = 4096;
// Shrinking to less than this is not worth a reallocation.
constexpr size_t MIN_SHRINK_SIZE = 65536;
// The average weighs the newest sample 1/128.
constexpr unsigned AVG_SIZE_SHIFT = 7;

const char *name_of(const Buffer *buffer)
{
    return buffer->name ? buffer->name : "unnamed";
}

// The capacity needed for `len` more bytes.
size_t req_size(const Buffer *buffer, size_t len)
{
    // Rounds the total up to a power of two, at least 4096: offset 5000 and len 4000 give 16384.
    return std::max(MIN_SIZE, std::bit_ceil(buffer->offset + len));
}

// Resizes in either direction and may move the storage, so pointers from buffer_end are stale
// afterwards.
void adj_size(Buffer *buffer, size_t len)
{
    size_t old = buffer->capacity;
    buffer->capacity = req_size(buffer, len);
    buffer->buffer = static_cast<uint8_t *>(g_realloc(buffer->buffer, buffer->capacity));
    trace_buffer_resize(name_of(buffer), old, buffer->capacity);
    // A buffer that just grew is slow to shrink.
    buffer->avg_size = std::max(buffer->avg_size, buffer->capacity << AVG_SIZE_SHIFT);
}

// Keeps name and avg_size, so the buffer can be filled again.
void drop_storage(Buffer *buffer)
{
    g_free(buffer->buffer);
    buffer->buffer = nullptr;
    buffer->offset = 0;
    buffer->capacity = 0;
}

} // namespace

// Sets only the name and frees the previous one, so the struct must already be zeroed or in use.
void buffer_init(Buffer *buffer, const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    g_free(buffer->name);
    buffer->name = g_strdup_vprintf(name, ap);
    va_end(ap);
}

void buffer_reserve(Buffer *buffer, size_t len)
{
    // With offset at most capacity this difference cannot wrap, while offset + len could.
    if (buffer->capacity - buffer->offset < len) {
        adj_size(buffer, len);
    }
}

// Does not grow the buffer: room must have been made with buffer_reserve, or the assertion fails.
void buffer_append(Buffer *buffer, const void *data, size_t len)
{
    g_assert(len <= buffer->capacity - buffer->offset);
    // An empty buffer may have no storage, and memcpy must not get a null pointer even for 0
    // bytes.
    if (len) {
        memcpy(buffer->buffer + buffer->offset, data, len);
    }
    buffer->offset += len;
}

uint8_t *buffer_end(Buffer *buffer)
{
    return buffer->buffer + buffer->offset;
}

bool buffer_empty(const Buffer *buffer)
{
    return buffer->offset == 0;
}

void buffer_shrink(Buffer *buffer)
{
    // avg_size holds the average times 128. From an average of 1048576, one sample of 4096 gives
    // 1040384 + 32 = 1040416.
    buffer->avg_size = buffer->avg_size * ((1u << AVG_SIZE_SHIFT) - 1) >> AVG_SIZE_SHIFT;
    buffer->avg_size += req_size(buffer, 0);

    size_t avg = buffer->avg_size >> AVG_SIZE_SHIFT;
    size_t target = req_size(buffer, avg);
    if (target < buffer->capacity / 8 && target >= MIN_SHRINK_SIZE) {
        adj_size(buffer, avg);
    }
    adj_size(buffer, 0);
}

void buffer_advance(Buffer *buffer, size_t len)
{
    g_assert(len <= buffer->offset);
    if (len < buffer->offset) {
        // The two regions may overlap, hence memmove. Dropping 4 of 10 bytes moves bytes 4..9 to
        // 0..5.
        memmove(buffer->buffer, buffer->buffer + len, buffer->offset - len);
    }
    buffer->offset -= len;
    buffer_shrink(buffer);
}

void buffer_reset(Buffer *buffer)
{
    buffer->offset = 0;
    buffer_shrink(buffer);
}

void buffer_free(Buffer *buffer)
{
    trace_buffer_free(name_of(buffer), buffer->capacity);
    drop_storage(buffer);
    g_free(buffer->name);
    buffer->name = nullptr;
    buffer->avg_size = 0;
}

// Hands over the storage without copying. The target must hold no data, but may own spare
// capacity, which is freed. Names and averages stay with their buffers.
void buffer_move_empty(Buffer *to, Buffer *from)
{
    trace_buffer_move_empty(name_of(to), from->offset, name_of(from));
    g_assert(to->offset == 0);

    g_free(to->buffer);
    to->offset = from->offset;
    to->capacity = from->capacity;
    to->buffer = from->buffer;

    from->buffer = nullptr;
    from->offset = 0;
    from->capacity = 0;
}

void buffer_move(Buffer *to, Buffer *from)
{
    if (to->offset == 0) {
        buffer_move_empty(to, from);
        return;
    }

    // The target already holds data, so the source's bytes are copied behind it. Either path
    // leaves the source without storage.
    trace_buffer_move(name_of(to), from->offset, name_of(from));
    buffer_reserve(to, from->offset);
    buffer_append(to, from->buffer, from->offset);
    drop_storage(from);
}
