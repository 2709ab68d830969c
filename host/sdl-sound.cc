// The default sound-device back-end: SDL2's audio.  SDL's audio thread
// runs the callbacks below, which only consume from or produce into the
// device's ring; nothing else is shared with that thread.  SDL converts
// between the ring's format and the host's, so a device is opened with no
// allowed changes.
#include "util/osdep.h"

#include "host/sound-buffer.h"

#include <SDL.h>
#include <dlfcn.h>

namespace {

// Frames per SDL callback: short enough for a small latency, and never
// more than half the ring.
constexpr uint32_t SDL_CALLBACK_FRAMES = 512;

struct SdlSoundDevice {
    SDL_AudioDeviceID id;
    HostSoundBuffer *ring;
    uint8_t silence;
};

void sdl_playback_callback(void *userdata, Uint8 *stream, int len)
{
    auto *dev = static_cast<SdlSoundDevice *>(userdata);
    host_sound_buffer_consume(dev->ring, stream, uint32_t(len), dev->silence);
}

void sdl_capture_callback(void *userdata, Uint8 *stream, int len)
{
    auto *dev = static_cast<SdlSoundDevice *>(userdata);
    host_sound_buffer_produce(dev->ring, stream, uint32_t(len));
}

void sdl_probe_callback(void *userdata, Uint8 *stream, int len)
{
    memset(stream, 0, size_t(len));
}

SDL_AudioFormat sdl_format(const HostWaveFormat &fmt)
{
    switch (fmt.bits_per_sample) {
    case 8:
        return AUDIO_U8;
    case 32:
        return AUDIO_S32LSB;
    default:
        return AUDIO_S16LSB;
    }
}

// The ALSA library prints a report of every device it could not open
// straight to standard error.  SDL loads that library, and the copy loaded
// here is the same one, so a handler set here silences it; why a device
// failed still reaches the user through SDL's error text.
using AlsaErrorHandler = void (*)(const char *file, int line, const char *function, int err,
                                  const char *fmt, ...);

void alsa_say_nothing(const char *, int, const char *, int, const char *, ...) {}

void silence_alsa_reports()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    // Kept loaded for good: the handler must outlive every SDL device.
    void *lib = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
        return;
    }
    using SetHandler = int (*)(AlsaErrorHandler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(lib, "snd_lib_error_set_handler"))) {
        set(alsa_say_nothing);
    }
}

const char *sdl_init()
{
    silence_alsa_reports();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return SDL_GetError();
    }
    // Initialising can succeed on a host whose output cannot be opened;
    // the driver is usable only when the default output opens.
    SDL_AudioSpec want = {};
    want.freq = 44100;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = SDL_CALLBACK_FRAMES;
    want.callback = sdl_probe_callback;
    SDL_AudioSpec have;
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!id) {
        // Kept before quitting, which may set an error of its own.
        static char reason[256];
        g_strlcpy(reason, SDL_GetError(), sizeof(reason));
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return reason;
    }
    SDL_CloseAudioDevice(id);
    return nullptr;
}

void sdl_fini()
{
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool sdl_has_capture()
{
    // -1: the driver cannot list its devices, which may well exist.
    return SDL_GetNumAudioDevices(1) != 0;
}

HostSoundDevice *sdl_open(HostSoundBuffer *ring, const char **error)
{
    HostWaveFormat fmt = host_sound_buffer_format(ring);
    bool capture = host_sound_buffer_direction(ring) == HostSoundDirection::Capture;
    uint32_t ring_frames = host_sound_buffer_bytes(ring) / fmt.block_align;
    uint32_t frames = SDL_CALLBACK_FRAMES;
    while (frames > 1 && frames > ring_frames / 2) {
        frames /= 2;
    }

    auto *dev = g_new0(SdlSoundDevice, 1);
    dev->ring = ring;
    dev->silence = fmt.bits_per_sample == 8 ? 0x80 : 0;
    SDL_AudioSpec want = {};
    want.freq = int(fmt.samples_per_sec);
    want.format = sdl_format(fmt);
    want.channels = uint8_t(fmt.channels);
    want.samples = uint16_t(frames);
    want.callback = capture ? sdl_capture_callback : sdl_playback_callback;
    want.userdata = dev;
    SDL_AudioSpec have;
    dev->id = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &have, 0);
    if (!dev->id) {
        *error = SDL_GetError();
        g_free(dev);
        return nullptr;
    }
    return reinterpret_cast<HostSoundDevice *>(dev);
}

void sdl_pause(HostSoundDevice *d, bool paused)
{
    SDL_PauseAudioDevice(reinterpret_cast<SdlSoundDevice *>(d)->id, paused ? 1 : 0);
}

void sdl_close(HostSoundDevice *d)
{
    auto *dev = reinterpret_cast<SdlSoundDevice *>(d);
    // Joins SDL's audio thread, so no callback runs afterwards.
    SDL_CloseAudioDevice(dev->id);
    g_free(dev);
}

const HostSoundBackendOps sdl_backend = {
    .init = sdl_init,
    .fini = sdl_fini,
    .has_capture = sdl_has_capture,
    .open = sdl_open,
    .pause = sdl_pause,
    .close = sdl_close,
};

const HostSoundBackendOps *backend = &sdl_backend;

} // namespace

const HostSoundBackendOps *host_sound_backend_install(const HostSoundBackendOps *ops)
{
    const HostSoundBackendOps *old = backend;
    backend = ops ? ops : &sdl_backend;
    return old;
}

const char *host_sound_init()
{
    return backend->init();
}

void host_sound_fini()
{
    backend->fini();
}

bool host_sound_has_capture()
{
    return backend->has_capture();
}

HostSoundDevice *host_sound_open(HostSoundBuffer *ring, const char **error)
{
    return backend->open(ring, error);
}

void host_sound_pause(HostSoundDevice *dev, bool paused)
{
    backend->pause(dev, paused);
}

void host_sound_close(HostSoundDevice *dev)
{
    backend->close(dev);
}
