// The audio core's records and the services it offers host drivers.
//
// A hardware voice is what a host driver plays or records; the core owns
// it, allocated at the driver's voice-record size so that the driver's own
// fields follow the record.  Software voices are the cards' voices; each
// mixes into (or reads from) one hardware voice through its own rate
// converter.  Counts of "samples" are frames; byte counts are frames
// shifted left by the layout's shift.
//
// Everything here runs under the big lock.
#pragma once

#include "util/osdep.h"

#include <climits>
#include <cstdarg>

#include "audio/audio.h"
#include "audio/mixeng.h"
#include "sysemu/runstate.h"
#include "util/intrusive-list.h"

struct Timer;

// The layout derived from settings.
struct AudioPcmInfo {
    int32_t bits;
    int32_t sign;
    int32_t freq;
    int32_t nchannels;
    // Mask of a frame's byte size: (1 << shift) - 1.
    int32_t align;
    // log2 of the bytes per frame.
    int32_t shift;
    int32_t bytes_per_second;
    int32_t swap_endianness;
};

struct SWVoiceOut;
struct SWVoiceIn;
struct CaptureTap;
struct AudioPcmOps;

struct HWVoiceOut {
    int enabled;
    // The driver services the voice by polling; while 0 the mixing timer is
    // needed.
    int poll_mode;
    // Disable the voice once nothing is left to play.
    int pending_disable;
    AudioPcmInfo info;
    MixClipFn clip;
    int rpos;
    uint64_t ts_counter;
    MixSample *mix_buf;
    int samples;
    IListHead<SWVoiceOut> sw_head;
    IListHead<CaptureTap> cap_head;
    int ctl_caps;
    const AudioPcmOps *pcm_ops;
    IListLink<HWVoiceOut> entries;
};

struct HWVoiceIn {
    int enabled;
    int poll_mode;
    AudioPcmInfo info;
    MixConvFn conv;
    int wpos;
    // Frames captured and not yet dropped from the shared count.
    int total_samples_captured;
    uint64_t ts_counter;
    MixSample *conv_buf;
    int samples;
    IListHead<SWVoiceIn> sw_head;
    int ctl_caps;
    const AudioPcmOps *pcm_ops;
    IListLink<HWVoiceIn> entries;
};

struct SWVoiceOut {
    SoundCard *card;
    AudioPcmInfo info;
    MixConvFn conv;
    // Hardware rate over voice rate, 32.32 fixed point.
    int64_t ratio;
    MixSample *buf;
    RateConverter *rate;
    // Frames mixed into the ring ahead of the hardware read position.
    int total_hw_samples_mixed;
    int active;
    int empty;
    HWVoiceOut *hw;
    char *name;
    MixVolume vol;
    void *callback_opaque;
    AudioCallbackFn callback_fn;
    IListLink<SWVoiceOut> entries;
};

struct SWVoiceIn {
    SoundCard *card;
    int active;
    AudioPcmInfo info;
    // Voice rate over hardware rate, 32.32 fixed point.
    int64_t ratio;
    RateConverter *rate;
    // The hardware voice's captured count already taken by this voice.
    int total_hw_samples_acquired;
    MixSample *buf;
    MixClipFn clip;
    HWVoiceIn *hw;
    char *name;
    MixVolume vol;
    void *callback_opaque;
    AudioCallbackFn callback_fn;
    IListLink<SWVoiceIn> entries;
};

// ---- Capture of the mixed output ----

struct CaptureClient {
    AudioCaptureOps ops;
    void *opaque;
    IListLink<CaptureClient> entries;
};

// One per distinct capture format: a collecting hardware voice that the
// taps mix into.
struct CaptureVoice {
    HWVoiceOut hw;
    void *buf;
    IListHead<CaptureClient> cb_head;
    IListLink<CaptureVoice> entries;
};

// Joins one hardware playback voice to one capture.
struct CaptureTap {
    SWVoiceOut sw;
    CaptureVoice *cap;
    IListLink<CaptureTap> entries;
};

inline constexpr int CAPTURE_SAMPLES = 4096 * 4;

// ---- Drivers ----

enum VoiceCommand : int {
    VOICE_ENABLE = 1,
    VOICE_DISABLE = 2,
    VOICE_VOLUME = 3,
};

// The driver applies voice volumes itself.
inline constexpr int VOICE_VOLUME_CAP = 1 << VOICE_VOLUME;

struct AudioPcmOps {
    int (*init_out)(HWVoiceOut *hw, const AudioSettings *as, void *drv_opaque);
    void (*fini_out)(HWVoiceOut *hw);
    // Plays up to live frames from rpos, advances rpos; frames consumed.
    int (*run_out)(HWVoiceOut *hw, int live);
    int (*write)(SWVoiceOut *sw, const void *buf, int size);
    int (*ctl_out)(HWVoiceOut *hw, int cmd, ...);

    int (*init_in)(HWVoiceIn *hw, const AudioSettings *as, void *drv_opaque);
    void (*fini_in)(HWVoiceIn *hw);
    // Captures into conv_buf at wpos, advances wpos; frames captured.
    int (*run_in)(HWVoiceIn *hw);
    int (*read)(SWVoiceIn *sw, void *buf, int size);
    int (*ctl_in)(HWVoiceIn *hw, int cmd, ...);
};

enum AudioOptionKind : int {
    AUDIO_OPT_INT = 0,
    AUDIO_OPT_FMT = 1,
    AUDIO_OPT_STR = 2,
    AUDIO_OPT_BOOL = 3,
};

// One row of an option table; a row with a null name ends it.
struct AudioOption {
    const char *name;
    AudioOptionKind tag;
    void *valp;
    const char *descr;
    // Null: the row's own flag.
    int *overriddenp;
    int overridden;
};

struct AudioDriver {
    const char *name;
    const char *descr;
    AudioOption *options;
    void *(*init)();
    void (*fini)(void *opaque);
    const AudioPcmOps *pcm_ops;
    int can_be_default;
    int max_voices_out;
    int max_voices_in;
    int voice_size_out;
    int voice_size_in;
    int ctl_caps;
    IListLink<AudioDriver> next;
};

// ---- Core state and configuration ----

struct AudioFixedConf {
    int enabled;
    int nb_voices;
    int greedy;
    AudioSettings settings;
};

// The shortest timer period, 10 us: a pass then moves about half a frame
// at 48 kHz; shorter periods only cost passes.
inline constexpr int AUDIO_MAX_TIMER_HZ = 100000;

struct AudioConf {
    AudioFixedConf fixed_out;
    AudioFixedConf fixed_in;
    // The option's hertz, which initialisation turns into ticks
    // (nanoseconds between passes).
    struct {
        int hertz;
        int64_t ticks;
    } period;
    int try_poll_in;
    int try_poll_out;
};

struct AudioState {
    AudioDriver *drv;
    void *drv_opaque;
    Timer *ts;
    IListHead<SoundCard> card_head;
    IListHead<HWVoiceIn> hw_head_in;
    IListHead<HWVoiceOut> hw_head_out;
    IListHead<CaptureVoice> cap_head;
    int nb_hw_voices_out;
    int nb_hw_voices_in;
    int vm_running;
};

// The drivers, registered "sdl", "wav", "none" (the list then holds them
// the other way round).
extern AudioDriver sdl_audio_driver;
extern AudioDriver wav_audio_driver;
extern AudioDriver no_audio_driver;

extern AudioState glob_audio_state;
extern AudioConf audio_conf;
extern AudioOption audio_options[];
extern IListHead<AudioDriver> audio_drivers;

// ---- Services for drivers ----

// Inserts drv at the head of the driver list; each driver file calls it
// from its type-registration function.
void audio_driver_register(AudioDriver *drv);
// By name; null when none.
AudioDriver *audio_driver_lookup(const char *name);

// Zeroed nmemb * size bytes; null (logged as a bug of the caller) for a
// negative count, a zero count or size, or a product that wraps.
void *audio_calloc(const char *funcname, int nmemb, size_t size);
// Returns cond; when true, logs the bug notice naming funcname.  The caller
// logs its detail line and takes its recovery path.
int audio_fault(const char *funcname, bool cond);

void audio_pcm_init_info(AudioPcmInfo *info, const AudioSettings *as);
// Silence of the layout for len frames.
void audio_pcm_info_clear_buf(const AudioPcmInfo *info, void *buf, int len);
bool audio_pcm_info_matches(const AudioPcmInfo *info, const AudioSettings *as);
int audio_validate_settings(const AudioSettings *as);
void audio_print_settings(const AudioSettings *as);
int audio_bits_to_index(int bits);

int audio_pcm_sw_write(SWVoiceOut *sw, const void *buf, int size);
int audio_pcm_sw_read(SWVoiceIn *sw, void *buf, int size);
int audio_pcm_hw_get_live_in(HWVoiceIn *hw);
int audio_pcm_hw_clip_out(HWVoiceOut *hw, void *pcm_buf, int live, int pending);

// The distance from src forward to dst in a ring of len.
inline int audio_ring_dist(int dst, int src, int len)
{
    return (dst >= src) ? (dst - src) : (len - src + dst);
}

// x * y / z with a 128-bit intermediate.
inline uint64_t audio_muldiv64(uint64_t x, uint64_t y, uint64_t z)
{
    return uint64_t((unsigned __int128)x * y / z);
}

// The pace of a voice that a host driver plays or records by the virtual
// clock alone.  What is left of a frame at one reading counts towards the
// next, so short periods neither slow the voice down nor stop it.
struct AudioClockPace {
    int64_t last_ns;
    // Frame-nanoseconds short of a whole frame (below one second's worth).
    uint64_t rest;
};

// The whole frames at freq a second that the clock advanced from the last
// reading to now_ns, at most max_frames (beyond it the rest is dropped:
// the caller could not take them anyway).
inline int audio_clock_pace_frames(AudioClockPace *pace, int64_t now_ns, int freq, int max_frames)
{
    constexpr uint64_t NS_PER_SECOND = 1000000000;
    const int64_t elapsed = now_ns - pace->last_ns;
    pace->last_ns = now_ns;
    if (elapsed <= 0 || freq <= 0) {
        return 0;
    }
    const unsigned __int128 due =
        (unsigned __int128)uint64_t(elapsed) * uint64_t(freq) + pace->rest;
    const unsigned __int128 frames = due / NS_PER_SECOND;
    const int cap = max_frames > 0 ? max_frames : 0;
    if (frames > unsigned(cap)) {
        pace->rest = 0;
        return cap;
    }
    pace->rest = uint64_t(due % NS_PER_SECOND);
    return int(frames);
}

// Tests: the "wav" voice hw as if bytes of data had been written (the file
// grows sparse up to there).
void wav_audio_skip_data_for_test(HWVoiceOut *hw, uint64_t bytes);

// ---- Inside the core ----

// The mixing pass and its timer (audio-run.cc).
void audio_timer(void *opaque);
void audio_reset_timer(AudioState *s);
void audio_run_state_changed(void *opaque, int running, RunState state);
int audio_get_free(SWVoiceOut *sw);
int audio_get_avail(SWVoiceIn *sw);
int audio_pcm_hw_get_live_out(HWVoiceOut *hw, int *nb_live);
int audio_attach_capture(HWVoiceOut *hw);
void audio_detach_capture(HWVoiceOut *hw);
void audio_capture_set_enabled(CaptureVoice *cap, int enabled);
void audio_recalc_and_notify_capture(CaptureVoice *cap);
void audio_close_out(SWVoiceOut *sw);
void audio_run(const char *msg);

// Option tables (audio-options.cc).
void audio_process_options(const char *prefix, AudioOption *opt);
void audio_print_options(const char *prefix, AudioOption *opt);
const char *audio_format_name(int fmt);
int audio_format_parse(const char *s, int defval, int *defaultp);
// Each driver of the priority list is looked up once, so that the help
// lists them all.
void audio_lookup_priority_drivers();
extern const char *const audio_driver_priority[];
