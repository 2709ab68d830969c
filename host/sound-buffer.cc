// The looping sound buffer shared by the audio driver and a device thread
// (see include/host/sound-buffer.h).
#include "util/osdep.h"

#include "host/sound-buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Keeps a ring of sound bytes that two sides work on under one mutex. The driver reaches stretches
// of it between lock and unlock, while the device side moves bytes through consume or produce,
// depending on the direction. Start and stop gate that movement, and the cursor wraps after a
// whole number of frames. The lock call returns with the mutex still held, so until unlock the
// same thread must not call another function here that takes it.
constexpr int64_t MAX_BUFFER_BYTES = int64_t(64) << 20;

} // namespace

struct HostSoundBuffer {
    HostSoundDirection dir;
    HostWaveFormat format;
    // The size asked for, and the whole frames of it that the ring loops
    // over.
    uint32_t bytes;
    // With 4-byte frames, 1001 bytes give 1001 - 1 = 1000, so the wrap does not split a frame.
    uint32_t loop_bytes;
    // Guards everything below; held by a lock until its unlock.
    std::mutex lock;
    uint8_t *data;
    uint32_t cursor;
    bool running;
    // Bytes moved while running, counted across wraps, so it goes on growing where the cursor
    // starts over.
    uint64_t transferred;
};

HostSoundBuffer *host_sound_buffer_new(HostSoundDirection dir, const HostWaveFormat *fmt,
                                       int64_t bytes, const char **error)
{
    if (fmt->format_tag != HOST_WAVE_FORMAT_PCM || fmt->block_align == 0) {
        *error = "The specified wave format is not supported";
        return nullptr;
    }
    // At least one frame must fit, which keeps loop_bytes above zero for the modulo in consume and
    // produce.
    if (bytes < fmt->block_align || bytes > MAX_BUFFER_BYTES) {
        *error = "An invalid buffer size was asked for";
        return nullptr;
    }
    auto *b = new HostSoundBuffer();
    b->dir = dir;
    b->format = *fmt;
    b->bytes = uint32_t(bytes);
    b->loop_bytes = b->bytes - b->bytes % fmt->block_align;
    b->data = static_cast<uint8_t *>(g_malloc0(b->bytes));
    return b;
}

void host_sound_buffer_free(HostSoundBuffer *b)
{
    if (!b) {
        return;
    }
    g_free(b->data);
    delete b;
}

HostSoundDirection host_sound_buffer_direction(const HostSoundBuffer *b)
{
    return b->dir;
}

uint32_t host_sound_buffer_bytes(const HostSoundBuffer *b)
{
    return b->bytes;
}

HostWaveFormat host_sound_buffer_format(const HostSoundBuffer *b)
{
    return b->format;
}

void host_sound_buffer_position(HostSoundBuffer *b, uint32_t *cursor, uint32_t *safe)
{
    std::lock_guard<std::mutex> guard(b->lock);
    if (cursor) {
        *cursor = b->cursor;
    }
    // Both outputs get the same position; either pointer may be null.
    if (safe) {
        *safe = b->cursor;
    }
}

const char *host_sound_buffer_lock(HostSoundBuffer *b, uint32_t pos, uint32_t len, bool entire,
                                   void **p1, uint32_t *len1, void **p2, uint32_t *len2)
{
    if (entire) {
        pos = 0;
        len = b->loop_bytes;
    }
    // Refused before the mutex is taken: after an error the caller holds nothing and must not
    // unlock.
    if (pos >= b->loop_bytes || len > b->loop_bytes) {
        return "An invalid parameter was passed to the returning function";
    }
    b->lock.lock();
    // A stretch past the end comes back in two parts: with loop_bytes 1000, pos 900 and len 300,
    // the first is 100 bytes at 900 and the second 200 bytes at the start.
    uint32_t first = std::min(len, b->loop_bytes - pos);
    *p1 = b->data + pos;
    *len1 = first;
    *p2 = len > first ? b->data : nullptr;
    *len2 = len - first;
    return nullptr;
}

// Must run on the thread that made the successful lock call, as std::mutex requires.
void host_sound_buffer_unlock(HostSoundBuffer *b)
{
    b->lock.unlock();
}

void host_sound_buffer_start(HostSoundBuffer *b)
{
    std::lock_guard<std::mutex> guard(b->lock);
    b->running = true;
}

// Cursor, data and byte count stay as they are, so a later start goes on from the same place.
void host_sound_buffer_stop(HostSoundBuffer *b)
{
    std::lock_guard<std::mutex> guard(b->lock);
    b->running = false;
}

bool host_sound_buffer_running(HostSoundBuffer *b)
{
    std::lock_guard<std::mutex> guard(b->lock);
    return b->running;
}

bool host_sound_buffer_restore(HostSoundBuffer *b)
{
    return true;
}

void host_sound_buffer_consume(HostSoundBuffer *b, uint8_t *out, uint32_t len, uint8_t silence)
{
    std::lock_guard<std::mutex> guard(b->lock);
    // The output is filled in this case too, so the caller gets len defined bytes either way.
    if (!b->running || b->dir != HostSoundDirection::Playback) {
        memset(out, silence, len);
        return;
    }
    b->transferred += len;
    // One pass per stretch up to the wrap; a len above loop_bytes repeats the ring.
    while (len) {
        uint32_t n = std::min(len, b->loop_bytes - b->cursor);
        memcpy(out, b->data + b->cursor, n);
        out += n;
        len -= n;
        b->cursor = (b->cursor + n) % b->loop_bytes;
    }
}

void host_sound_buffer_produce(HostSoundBuffer *b, const uint8_t *in, uint32_t len)
{
    std::lock_guard<std::mutex> guard(b->lock);
    // Input that arrives while stopped is dropped and not counted.
    if (!b->running || b->dir != HostSoundDirection::Capture) {
        return;
    }
    b->transferred += len;
    while (len) {
        uint32_t n = std::min(len, b->loop_bytes - b->cursor);
        memcpy(b->data + b->cursor, in, n);
        in += n;
        len -= n;
        b->cursor = (b->cursor + n) % b->loop_bytes;
    }
}

uint64_t host_sound_buffer_transferred(HostSoundBuffer *b)
{
    std::lock_guard<std::mutex> guard(b->lock);
    return b->transferred;
}
