// The mixing engine: the arithmetic under the audio core.  It converts
// device samples into mixing frames and back with saturation, applies voice
// volume and changes rates by linear interpolation, adding into a mixing
// ring (playback) or overwriting a buffer (recording).  It keeps no state
// of its own beyond the converter records handed to it.
//
// Mixing frames hold device values scaled so that full scale is 2^31: an
// 8-bit value shifted left by 24, a 16-bit one by 16, a 32-bit one by 0.
// Sums of voices may pass full scale; the clip functions saturate, already
// from 0x7F000000 up.
#pragma once

#include "util/osdep.h"

struct MixSample {
    int64_t l;
    int64_t r;
};
static_assert(sizeof(MixSample) == 16);

// mute, then the factors with 32 fraction bits (2^32 is unity).
struct MixVolume {
    int32_t mute;
    int64_t r;
    int64_t l;
};

inline constexpr int64_t MIX_VOLUME_UNITY = int64_t(1) << 32;
inline constexpr MixVolume nominal_volume = {0, MIX_VOLUME_UNITY, MIX_VOLUME_UNITY};

// Device bytes into frames, and frames into device bytes.
using MixConvFn = void (*)(MixSample *dst, const void *src, int samples);
using MixClipFn = void (*)(void *dst, const MixSample *src, int samples);

// Indexed stereo * 12 + sign * 6 + swap * 3 + bits index (8, 16, 32 bits:
// 0, 1, 2).  The 8-bit entries with swap are the ones without.
extern const MixConvFn mixeng_conv_table[24];
extern const MixClipFn mixeng_clip_table[24];

inline int mixeng_table_index(int stereo, int sign, int swap, int bits_index)
{
    return stereo * 12 + sign * 6 + swap * 3 + bits_index;
}

// Linear-interpolation rate converter.  Positions in input frames, the
// output position with 32 fraction bits.
struct RateConverter {
    uint64_t opos;
    uint64_t opos_inc;
    uint32_t ipos;
    MixSample ilast;
};

// From inrate to outrate (both above 0); null when it cannot be allocated.
RateConverter *st_rate_start(int inrate, int outrate);
// Resamples at most *isamp input frames into at most *osamp output frames,
// adding them into obuf (playback); on return the two hold the frames
// consumed and produced.
void mixeng_rate_mix(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                     int *osamp);
// The same, overwriting obuf (recording).
void mixeng_rate_copy(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                      int *osamp);
void mixeng_rate_stop(RateConverter *rate);

void mixeng_clear(MixSample *buf, int len);
void mixeng_apply_volume(MixSample *buf, int len, const MixVolume *vol);

// One frame as two 64-bit values, for the replay log.
void audio_sample_get(const MixSample *frames, int pos, uint64_t *left, uint64_t *right);
void audio_sample_set(MixSample *frames, int pos, uint64_t left, uint64_t right);
