// The audio core's services for sound devices.
//
// A device registers itself as a sound card, opens playback ("out") and
// recording ("in") voices in the sample format it likes and moves PCM
// bytes through them.  The core pulls: once per mixing pass (a virtual-clock
// timer, 100 passes per second by default) it calls each active voice's
// callback with the bytes the voice can take or give now, and the device
// answers with AUD_write or AUD_read, usually from inside the callback.
// The core converts, resamples and mixes the voices for one host driver.
//
// Every entry point runs under the big lock (register accesses on vCPU
// threads, the mixing timer on the main loop), so the core has no lock of
// its own.  Failures are logged with the tag "audio" and answered with a
// null voice or 0 bytes; a device without a voice simply makes no sound.
#pragma once

#include "util/osdep.h"

#include <cstdarg>

#include "util/intrusive-list.h"

// Sample formats, as stored and parsed ("U8" ... "S32").
enum AudioFormat : int32_t {
    AUDIO_FORMAT_U8 = 0,
    AUDIO_FORMAT_S8 = 1,
    AUDIO_FORMAT_U16 = 2,
    AUDIO_FORMAT_S16 = 3,
    AUDIO_FORMAT_U32 = 4,
    AUDIO_FORMAT_S32 = 5,
};

// What a caller asks for.  Valid: freq above 0, nchannels 1 or 2, fmt a
// format above, endianness 0 (little) or 1 (big).
struct AudioSettings {
    int32_t freq;
    int32_t nchannels;
    int32_t fmt;
    int32_t endianness;
};
static_assert(sizeof(AudioSettings) == 16);

// A sound card: the device embeds it and keeps it alive while registered.
struct SoundCard {
    char *name;
    IListLink<SoundCard> entries;
};

struct SWVoiceOut;
struct SWVoiceIn;
struct CaptureVoice;

// Called in each mixing pass with the bytes an active voice can take
// (playback) or give (recording), only when above 0.
using AudioCallbackFn = void (*)(void *opaque, int bytes);

// A time stamp of a voice, for AUD_get_elapsed_*.
struct VoiceTimeStamp {
    uint64_t old_ts;
};

// Registers card as name (copied); the first card initialises the core.
void AUD_register_card(const char *name, SoundCard *card);
void AUD_remove_card(SoundCard *card);

// A playback voice ready to use (inactive), or null.  An existing voice sw
// whose layout already matches as comes back unchanged; otherwise it is
// reinitialised (or closed on failure).
SWVoiceOut *AUD_open_out(SoundCard *card, SWVoiceOut *sw, const char *name, void *callback_opaque,
                         AudioCallbackFn callback_fn, const AudioSettings *as);
void AUD_close_out(SoundCard *card, SWVoiceOut *sw);
// Bytes taken; a null voice takes everything.
int AUD_write(SWVoiceOut *sw, const void *buf, int size);
// The hardware ring's size in bytes.
int AUD_get_buffer_size_out(SWVoiceOut *sw);
void AUD_set_active_out(SWVoiceOut *sw, int on);
int AUD_is_active_out(SWVoiceOut *sw);
void AUD_init_time_stamp_out(SWVoiceOut *sw, VoiceTimeStamp *ts);
// Microseconds of played output since the stamp.
uint64_t AUD_get_elapsed_out(SWVoiceOut *sw, VoiceTimeStamp *ts);
// Volumes 0-255 for each side.
void AUD_set_volume_out(SWVoiceOut *sw, int mute, uint8_t lvol, uint8_t rvol);

SWVoiceIn *AUD_open_in(SoundCard *card, SWVoiceIn *sw, const char *name, void *callback_opaque,
                       AudioCallbackFn callback_fn, const AudioSettings *as);
void AUD_close_in(SoundCard *card, SWVoiceIn *sw);
// Bytes delivered.
int AUD_read(SWVoiceIn *sw, void *buf, int size);
void AUD_set_active_in(SWVoiceIn *sw, int on);
int AUD_is_active_in(SWVoiceIn *sw);
void AUD_init_time_stamp_in(SWVoiceIn *sw, VoiceTimeStamp *ts);
uint64_t AUD_get_elapsed_in(SWVoiceIn *sw, VoiceTimeStamp *ts);
void AUD_set_volume_in(SWVoiceIn *sw, int mute, uint8_t lvol, uint8_t rvol);

// ---- Capture of the mixed playback output ----

enum CaptureNotification : int {
    CAPTURE_NOTIFY_ENABLE = 0,
    CAPTURE_NOTIFY_DISABLE = 1,
};

struct AudioCaptureOps {
    void (*notify)(void *opaque, CaptureNotification cmd);
    // The mixed output converted to the capture's settings.
    void (*capture)(void *opaque, const void *buf, int size);
    void (*destroy)(void *opaque);
};

// The capture that will feed the client (shared by clients of the same
// format), or null.
CaptureVoice *AUD_add_capture(const AudioSettings *as, const AudioCaptureOps *ops, void *opaque);
// Removes the client with that opaque (its destroy runs); the capture goes
// with its last client.
void AUD_del_capture(CaptureVoice *cap, void *opaque);

// ---- Messages and life cycle ----

// To standard error: "tag: " (when tag is not null), then the text.
void AUD_log(const char *tag, const char *fmt, ...) ZYVA_PRINTF(2, 3);
void AUD_vlog(const char *tag, const char *fmt, va_list ap) ZYVA_PRINTF(2, 0);

// Stops every hardware voice, finalises the captures and the driver.  Main
// calls it on the way out; a second call does nothing.  A card registered
// afterwards initialises the core again (tests rely on that).
void audio_cleanup();
bool audio_is_cleaning_up();
// The -audio-help text: the options and the drivers.
void audio_help();
