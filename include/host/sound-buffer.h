// The host's sound buffers and devices.
//
// A sound buffer is a looping byte ring of a given size in one wave format,
// shaped after the platform buffers the "sdl" audio driver's arithmetic was
// written for: a cursor (playback: the next byte the device plays; capture:
// the next byte the device fills), a position query, a lock that hands out
// one or two regions (the second when the range wraps), start and stop, and
// a restore that always succeeds (the ring's memory is never lost).  A
// buffer whose size is not a multiple of the format's block alignment
// reports the size it was asked for and loops over its whole frames.
//
// A sound device moves the bytes between a buffer and the host, on a
// thread of its own: while the buffer runs, playback consumes from the
// cursor, capture produces at the cursor; a stopped buffer plays silence and
// drops what is captured.  The buffer is the only state the device thread
// shares with its owner; its lock is held from host_sound_buffer_lock to
// host_sound_buffer_unlock and by each transfer of the device.
//
// The default back-end is SDL2's audio; a test installs its own, which
// calls host_sound_buffer_consume and _produce itself.
#pragma once

#include "util/osdep.h"

#include <cstdint>

// The platform's wave-format record: PCM only here.
struct __attribute__((packed)) HostWaveFormat {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint16_t extra_size;
};
static_assert(sizeof(HostWaveFormat) == 18);

inline constexpr uint16_t HOST_WAVE_FORMAT_PCM = 1;

enum class HostSoundDirection { Playback, Capture };

struct HostSoundBuffer;

// A buffer of bytes (at least one frame, at most 64 MiB) in fmt, stopped
// and silent; null with *error set when the size or the format cannot be
// had.
HostSoundBuffer *host_sound_buffer_new(HostSoundDirection dir, const HostWaveFormat *fmt,
                                       int64_t bytes, const char **error);
void host_sound_buffer_free(HostSoundBuffer *b);

HostSoundDirection host_sound_buffer_direction(const HostSoundBuffer *b);
// The size it was asked for.
uint32_t host_sound_buffer_bytes(const HostSoundBuffer *b);
HostWaveFormat host_sound_buffer_format(const HostSoundBuffer *b);
// Playback: the play cursor and the write cursor, from which on writing is
// safe; capture: the capture cursor and the read cursor, up to which
// reading is safe.  The device copies synchronously, so both are the
// cursor.
void host_sound_buffer_position(HostSoundBuffer *b, uint32_t *cursor, uint32_t *safe);
// Regions for len bytes from pos (the whole ring when entire); null on
// success, else the reason (and nothing is locked).
const char *host_sound_buffer_lock(HostSoundBuffer *b, uint32_t pos, uint32_t len, bool entire,
                                   void **p1, uint32_t *len1, void **p2, uint32_t *len2);
void host_sound_buffer_unlock(HostSoundBuffer *b);
void host_sound_buffer_start(HostSoundBuffer *b);
void host_sound_buffer_stop(HostSoundBuffer *b);
bool host_sound_buffer_running(HostSoundBuffer *b);
bool host_sound_buffer_restore(HostSoundBuffer *b);

// The device's side.  Playback: len bytes from the cursor (silence bytes
// while stopped); capture: len bytes at the cursor (dropped while stopped).
void host_sound_buffer_consume(HostSoundBuffer *b, uint8_t *out, uint32_t len, uint8_t silence);
void host_sound_buffer_produce(HostSoundBuffer *b, const uint8_t *in, uint32_t len);
// The bytes consumed or produced while running, since creation.
uint64_t host_sound_buffer_transferred(HostSoundBuffer *b);

// ---- Devices ----

struct HostSoundDevice;

struct HostSoundBackendOps {
    // Starts the host's audio; null on success, else the reason.
    const char *(*init)();
    void (*fini)();
    // Whether a capture device may be opened.
    bool (*has_capture)();
    // A device on ring, in its direction and format, paused; null with
    // *error set on failure.
    HostSoundDevice *(*open)(HostSoundBuffer *ring, const char **error);
    void (*pause)(HostSoundDevice *dev, bool paused);
    // Stops the device's thread before it returns: the ring may go then.
    void (*close)(HostSoundDevice *dev);
};

// Makes ops the back-end of later calls (null: SDL2's audio); returns the
// one it replaces.
const HostSoundBackendOps *host_sound_backend_install(const HostSoundBackendOps *ops);

const char *host_sound_init();
void host_sound_fini();
bool host_sound_has_capture();
HostSoundDevice *host_sound_open(HostSoundBuffer *ring, const char **error);
void host_sound_pause(HostSoundDevice *dev, bool paused);
void host_sound_close(HostSoundDevice *dev);
