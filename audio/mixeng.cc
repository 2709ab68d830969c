// The mixing engine: sample conversion with saturation, volume and linear
// rate conversion (see include/audio/mixeng.h).
//
// The 48 conversion and clip functions are one template each, chosen once
// per voice through the tables, so no loop branches on the format.
// Products of frames and weights or factors are taken in 128 bits: a sum of
// voices in the ring may pass full scale, and the exact result is then the
// same as the 64-bit one wherever that one does not overflow.
#include "util/osdep.h"

#include "audio/mixeng.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "audio/audio_int.h"

namespace {

// Turns device samples into 64-bit stereo frames and back, and resamples and scales the frames in
// between. A conversion function widens each sample so that 32-bit full scale is the common range,
// the rate functions add or copy frames into another buffer, and a clip function narrows the
// result again. The state kept between calls is in the RateConverter, which remembers its
// positions and the last input frame, so a stream may be cut into blocks of differing sizes.
#define AUDIO_CAP "mixeng"

template <typename T> T bswap_value(T v)
{
    if constexpr (sizeof(T) == 2) {
        return T(__builtin_bswap16(uint16_t(v)));
    } else if constexpr (sizeof(T) == 4) {
        return T(__builtin_bswap32(uint32_t(v)));
    } else {
        return v;
    }
}

// T is the device's storage type (int8_t, uint16_t, ...).
template <typename T> constexpr int value_bits = int(sizeof(T) * 8);

// The unsigned midpoints are the maximum shifted right by one: 127, 32767,
// 2147483647.
template <typename T> constexpr int64_t unsigned_mid = int64_t(std::numeric_limits<T>::max() >> 1);

// Scales to the 32-bit range: an int16_t of -32768 becomes -2^31, and a uint8_t of 255 becomes
// (255 - 127) << 24, which is 2^31. The bytes are swapped before the value is used as a number,
// and memcpy lets p have any alignment.
template <typename T, bool Swap> int64_t to_mix(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    if constexpr (Swap) {
        v = bswap_value(v);
    }
    if constexpr (std::is_signed_v<T>) {
        return int64_t(v) << (32 - value_bits<T>);
    } else {
        return (int64_t(v) - unsigned_mid<T>) << (32 - value_bits<T>);
    }
}

constexpr int64_t CLIP_HIGH = 0x7F000000;
constexpr int64_t CLIP_LOW = -(int64_t(1) << 31);

// Shifts the value back down to the width of T after the range checks. CLIP_HIGH is the same for
// each width, so an int16_t result climbs to 32511 by the shift and goes from there straight to
// 32767. The right shift rounds down, so -1 stays -1 in a signed type.
template <typename T, bool Swap> void from_mix(uint8_t *p, int64_t v)
{
    T out;
    if (v >= CLIP_HIGH) {
        out = std::numeric_limits<T>::max();
    } else if (v < CLIP_LOW) {
        out = std::numeric_limits<T>::min();
    } else if constexpr (std::is_signed_v<T>) {
        out = T(v >> (32 - value_bits<T>));
    } else {
        out = T((v >> (32 - value_bits<T>)) + unsigned_mid<T>);
    }
    if constexpr (Swap) {
        out = bswap_value(out);
    }
    memcpy(p, &out, sizeof(out));
}

// samples counts frames, not single values: the stereo form reads two values for each. A mono
// value goes to both sides, so later steps need not know the channel count.
template <typename T, bool Swap, bool Stereo>
void conv(MixSample *dst, const void *src, int samples)
{
    const auto *in = static_cast<const uint8_t *>(src);
    for (int i = 0; i < samples; i++) {
        dst[i].l = to_mix<T, Swap>(in);
        in += sizeof(T);
        if constexpr (Stereo) {
            dst[i].r = to_mix<T, Swap>(in);
            in += sizeof(T);
        } else {
            dst[i].r = dst[i].l;
        }
    }
}

template <typename T, bool Swap, bool Stereo>
void clip(void *dst, const MixSample *src, int samples)
{
    auto *out = static_cast<uint8_t *>(dst);
    for (int i = 0; i < samples; i++) {
        if constexpr (Stereo) {
            from_mix<T, Swap>(out, src[i].l);
            out += sizeof(T);
            from_mix<T, Swap>(out, src[i].r);
            out += sizeof(T);
        } else {
            // One channel gets the sum of both sides, not their mean: 0x40000000 on each side adds
            // up to 0x80000000 and saturates.
            from_mix<T, Swap>(out, src[i].l + src[i].r);
            out += sizeof(T);
        }
    }
}

// One group of twelve entries (one stereo value): unsigned then signed,
// each with swap 0 then 1, each by 8, 16, 32 bits.
#define MIXENG_ROW(fn, stereo)                                                                     \
    fn<uint8_t, false, stereo>, fn<uint16_t, false, stereo>, fn<uint32_t, false, stereo>,          \
        fn<uint8_t, false, stereo>, fn<uint16_t, true, stereo>, fn<uint32_t, true, stereo>,        \
        fn<int8_t, false, stereo>, fn<int16_t, false, stereo>, fn<int32_t, false, stereo>,         \
        fn<int8_t, false, stereo>, fn<int16_t, true, stereo>, fn<int32_t, true, stereo>

// t is the fraction of the way from last to cur, in units of 2^-32. The weights add up to one less
// than 2^32, so even at t = 0 a last of 1000 comes out as 999.
int64_t interpolate(int64_t last, int64_t cur, uint64_t t)
{
    // The weights are 2^32 - 1 - t and t.
    __int128 sum = __int128(last) * int64_t(0xFFFFFFFFu - t) + __int128(cur) * int64_t(t);
    return int64_t(sum >> 32);
}

enum class RateStore { Add, Overwrite };

template <RateStore Store> void store_frame(MixSample *o, const MixSample &v)
{
    if constexpr (Store == RateStore::Add) {
        o->l += v.l;
        o->r += v.r;
    } else {
        *o = v;
    }
}

// On entry *isamp and *osamp hold the frames on offer and the room for output; on return, the
// frames consumed and produced. opos is a position in input frames with 32 fraction bits, and ipos
// counts the input frames taken. Each output lies between ilast, the last frame taken, and *ibuf,
// which is read but not yet consumed. Doubling the rate gives an opos_inc of 2^31, so outputs fall
// at 0, 0.5, 1.0 and so on.
template <RateStore Store>
void rate_generic(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                  int *osamp)
{
    if (rate->opos_inc == (uint64_t(1) << 32)) {
        int n = std::min(*isamp, *osamp);
        for (int i = 0; i < n; i++) {
            store_frame<Store>(&obuf[i], ibuf[i]);
        }
        *isamp = n;
        *osamp = n;
        return;
    }

    const MixSample *istart = ibuf;
    const MixSample *iend = ibuf + *isamp;
    MixSample *ostart = obuf;
    MixSample *oend = obuf + *osamp;
    MixSample ilast = rate->ilast;

    while (obuf < oend) {
        if (ibuf >= iend) {
            break;
        }
        bool input_done = false;
        while (rate->ipos <= (rate->opos >> 32)) {
            ilast = *ibuf++;
            rate->ipos++;
            // Positions stay small: restart the count well before it wraps.
            if (rate->ipos == 0xFFFFFFFFu) {
                rate->ipos = 1;
                rate->opos &= 0xFFFFFFFFu;
            }
            // Interpolation needs the frame after ilast. Stopping here leaves the consumed frame
            // in ilast and counted in ipos, so the next call resumes at the same opos.
            if (ibuf >= iend) {
                input_done = true;
                break;
            }
        }
        if (input_done) {
            break;
        }
        const MixSample &icur = *ibuf;
        uint64_t t = rate->opos & 0xFFFFFFFFu;
        MixSample out = {interpolate(ilast.l, icur.l, t), interpolate(ilast.r, icur.r, t)};
        store_frame<Store>(obuf++, out);
        rate->opos += rate->opos_inc;
    }

    *isamp = int(ibuf - istart);
    *osamp = int(obuf - ostart);
    rate->ilast = ilast;
}

} // namespace

// The index is stereo * 12 + signed * 6 + swap * 3 + width (0, 1, 2): swapped int16_t stereo is 12
// + 6 + 3 + 1 = 22. Both tables must keep this order.
const MixConvFn mixeng_conv_table[24] = {MIXENG_ROW(conv, false), MIXENG_ROW(conv, true)};
const MixClipFn mixeng_clip_table[24] = {MIXENG_ROW(clip, false), MIXENG_ROW(clip, true)};

// outrate must not be zero, as it divides. The step is truncated: 44100 to 48000 gives 3946001203,
// about 0.919 input frames per output. Returns null when the allocation fails; otherwise
// mixeng_rate_stop releases the result.
RateConverter *st_rate_start(int inrate, int outrate)
{
    auto *rate = static_cast<RateConverter *>(audio_calloc(__func__, 1, sizeof(RateConverter)));
    if (!rate) {
        AUD_log(AUDIO_CAP, "Could not allocate resampler (%zu bytes)\n", sizeof(*rate));
        return nullptr;
    }
    rate->opos = 0;
    rate->opos_inc = (uint64_t(uint32_t(inrate)) << 32) / uint64_t(uint32_t(outrate));
    rate->ipos = 0;
    rate->ilast = {0, 0};
    return rate;
}

void mixeng_rate_mix(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                     int *osamp)
{
    rate_generic<RateStore::Add>(rate, ibuf, obuf, isamp, osamp);
}

void mixeng_rate_copy(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                      int *osamp)
{
    rate_generic<RateStore::Overwrite>(rate, ibuf, obuf, isamp, osamp);
}

void mixeng_rate_stop(RateConverter *rate)
{
    g_free(rate);
}

void mixeng_clear(MixSample *buf, int len)
{
    // A negative len would turn into a huge size_t.
    if (len > 0) {
        memset(buf, 0, size_t(len) * sizeof(MixSample));
    }
}

// The factors have 32 fraction bits: 2^32 leaves a frame as it is and 2^31 halves it, rounding
// down.
void mixeng_apply_volume(MixSample *buf, int len, const MixVolume *vol)
{
    if (vol->mute) {
        mixeng_clear(buf, len);
        return;
    }
    for (int i = 0; i < len; i++) {
        buf[i].l = int64_t((__int128(buf[i].l) * vol->l) >> 32);
        buf[i].r = int64_t((__int128(buf[i].r) * vol->r) >> 32);
    }
}

void audio_sample_get(const MixSample *frames, int pos, uint64_t *left, uint64_t *right)
{
    *left = uint64_t(frames[pos].l);
    *right = uint64_t(frames[pos].r);
}

void audio_sample_set(MixSample *frames, int pos, uint64_t left, uint64_t right)
{
    frames[pos].l = int64_t(left);
    frames[pos].r = int64_t(right);
}
