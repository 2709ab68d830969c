// The mixing engine: every table slot to and from the mixing scale with
// its saturation, mono sums, volume, and the rate converter's counts and
// interpolation.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audio_int.h"
#include "audio/mixeng.h"

namespace {

struct Format {
    const char *name;
    int sign;
    // Width in bits: 8, 16 or 32. bits_index turns it into the table's size index, and a division
    // by 8 gives the bytes per sample.
    int bits;
};

// One device value of a format and the mixing value it stands for; clip is
// the device value the mixing value clips back to.
struct ValueCase {
    Format fmt;
    uint32_t device;
    // Signed 64-bit, because full scale is 2^31, one more than a 32-bit int holds.
    int64_t mix;
    // Equal to device except where clipping saturates: S32 0x7f000000 comes back as 0x7fffffff.
    uint32_t clip;
};

constexpr Format U8 = {"U8", 0, 8};
constexpr Format S8 = {"S8", 1, 8};
constexpr Format U16 = {"U16", 0, 16};
constexpr Format S16 = {"S16", 1, 16};
constexpr Format U32 = {"U32", 0, 32};
constexpr Format S32 = {"S32", 1, 32};

// Full scale of the mixing range. The unsigned maximum reaches it exactly: U16 65535 less the
// midpoint 32767 is 32768, and 32768 << 16 is 2^31.
constexpr int64_t FULL = int64_t(1) << 31;

// A mixing value is the device value less its midpoint, shifted up to 32 bits. U8 255 gives 255 -
// 127 = 128, then 128 << 24; S8 0xff is -1, so it gives -(1 << 24). Signed device values are
// written as bit patterns, since load_value does not extend the sign.
const ValueCase value_cases[] = {
    // The unsigned midpoints are the maximum shifted right by one.
    {U8, 127, 0, 127},
    {U8, 255, int64_t(128) << 24, 255},
    {U8, 0, -(int64_t(127) << 24), 0},
    {U8, 128, int64_t(1) << 24, 128},
    {S8, 0x80, -FULL, 0x80},
    {S8, 0x7f, int64_t(127) << 24, 0x7f},
    {S8, 0xff, -(int64_t(1) << 24), 0xff},
    {U16, 32767, 0, 32767},
    {U16, 65535, FULL, 65535},
    {U16, 0, -(int64_t(32767) << 16), 0},
    {S16, 0x8000, -FULL, 0x8000},
    {S16, 0x7fff, int64_t(32767) << 16, 0x7fff},
    {S16, 0x0100, int64_t(256) << 16, 0x0100},
    {U32, 2147483647u, 0, 2147483647u},
    {U32, 0, -int64_t(2147483647), 0},
    {U32, 4294967295u, FULL, 4294967295u},
    {S32, 0x80000000u, -FULL, 0x80000000u},
    // From 0x7F000000 up every value saturates, also a 32-bit one.
    {S32, 0x7f000000u, 0x7f000000, 0x7fffffffu},
    {S32, 0x7effffffu, 0x7effffff, 0x7effffffu},
    {S32, 0xffffffffu, -1, 0xffffffffu},
};

int bits_index(int bits)
{
    return bits == 8 ? 0 : bits == 16 ? 1 : 2;
}

// Writes the low bits / 8 bytes of v one at a time, so the result does not depend on the host's
// byte order. 0x0100 as 16 bits becomes 01 00 when big is set and 00 01 otherwise.
void store_value(uint8_t *p, uint32_t v, int bits, bool big)
{
    int n = bits / 8;
    for (int i = 0; i < n; i++) {
        p[big ? n - 1 - i : i] = uint8_t(v >> (8 * i));
    }
}

// Inverse of store_value. The result is zero-extended: an S8 of -1 loads as 0xff, the form the
// clip column uses.
uint32_t load_value(const uint8_t *p, int bits, bool big)
{
    int n = bits / 8;
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        v |= uint32_t(p[big ? n - 1 - i : i]) << (8 * i);
    }
    return v;
}

TEST(MixengConversion, EveryFormatEndiannessAndLayoutToAndFromTheMixingScale)
{
    for (const ValueCase &c : value_cases) {
        for (int stereo = 0; stereo < 2; stereo++) {
            for (int swap = 0; swap < 2; swap++) {
                SCOPED_TRACE(testing::Message() << c.fmt.name << " value " << c.device << " stereo "
                                                << stereo << " swap " << swap);
                int idx = mixeng_table_index(stereo, c.fmt.sign, swap, bits_index(c.fmt.bits));
                int bytes = c.fmt.bits / 8;
                // The swapped layout is taken to be big-endian. A single byte has no order, so
                // 8-bit formats use the same bytes either way.
                bool big = swap && bytes > 1;
                // Left carries the value, right the format's zero point.
                uint8_t in[16] = {};
                store_value(in, c.device, c.fmt.bits, big);
                if (stereo) {
                    // The value that converts to 0: 0 for signed formats, 127 for U8, 32767 for
                    // U16.
                    uint32_t zero = c.fmt.sign ? 0
                                               : (c.fmt.bits == 32 ? 2147483647u
                                                                   : (1u << (c.fmt.bits - 1)) - 1);
                    store_value(in + bytes, zero, c.fmt.bits, big);
                }
                // Starts out non-zero, so a converter that adds to the frame or skips a side is
                // caught.
                MixSample frame = {123, 456};
                mixeng_conv_table[idx](&frame, in, 1);
                EXPECT_EQ(frame.l, c.mix);
                // A mono sample goes to both sides; in stereo the right side got the zero point
                // and must read 0.
                EXPECT_EQ(frame.r, stereo ? 0 : c.mix);

                // A mono clip writes the sum: hand it the value on one side.
                MixSample back = {c.mix, 0};
                uint8_t out[16];
                // The 0xcc filling shows an overrun: the first byte after the frame must still
                // hold it. The largest frame, 32-bit stereo, takes 8 of the 16 bytes.
                memset(out, 0xcc, sizeof(out));
                mixeng_clip_table[idx](out, &back, 1);
                EXPECT_EQ(load_value(out, c.fmt.bits, big), c.clip);
                EXPECT_EQ(out[bytes * (stereo + 1)], 0xcc) << "wrote past the frame";
            }
        }
    }
}

TEST(MixengConversion, EightBitSwappedEntriesAreTheUnswappedOnes)
{
    for (int stereo = 0; stereo < 2; stereo++) {
        for (int sign = 0; sign < 2; sign++) {
            // Compares the function pointers themselves, so the swapped slots must hold the very
            // same functions, not merely equivalent ones.
            EXPECT_EQ(mixeng_conv_table[mixeng_table_index(stereo, sign, 1, 0)],
                      mixeng_conv_table[mixeng_table_index(stereo, sign, 0, 0)]);
            EXPECT_EQ(mixeng_clip_table[mixeng_table_index(stereo, sign, 1, 0)],
                      mixeng_clip_table[mixeng_table_index(stereo, sign, 0, 0)]);
        }
    }
}

TEST(MixengConversion, MonoClipSaturatesTheSumOfBothSides)
{
    struct Case {
        int64_t l, r;
        int16_t out;
    };
    // The sum is formed before clipping. 2^30 + 2^30 is 2^31, beyond the largest S16, so it gives
    // 32767; 2^29 + 2^29 is 2^30, and 2^30 >> 16 is 16384. Sides of opposite sign cancel: 5 - 2
    // gives 3.
    const Case cases[] = {
        {int64_t(1) << 30, int64_t(1) << 30, 32767},
        {int64_t(1) << 29, int64_t(1) << 29, 16384},
        {-(int64_t(1) << 31), -(int64_t(1) << 31), -32768},
        {int64_t(5) << 16, -(int64_t(2) << 16), 3},
    };
    MixClipFn clip = mixeng_clip_table[mixeng_table_index(0, 1, 0, 1)];
    for (const Case &c : cases) {
        MixSample f = {c.l, c.r};
        int16_t out;
        clip(&out, &f, 1);
        EXPECT_EQ(out, c.out) << c.l << " + " << c.r;
    }
}

TEST(MixengConversion, StereoFramesKeepTheirOrder)
{
    const int16_t in[6] = {1, -1, 2, -2, 3, -3};
    MixSample frames[3];
    // The arguments are stereo, sign, swap and size index, so this is stereo S16 in the unswapped
    // order.
    mixeng_conv_table[mixeng_table_index(1, 1, 0, 1)](frames, in, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(frames[i].l, int64_t(i + 1) << 16);
        EXPECT_EQ(frames[i].r, -(int64_t(i + 1) << 16));
    }
    int16_t out[6];
    mixeng_clip_table[mixeng_table_index(1, 1, 0, 1)](out, frames, 3);
    EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
}

TEST(MixengVolume, MuteZeroesAndFactorsScaleEachSide)
{
    std::vector<MixSample> frames = {{FULL, -FULL}, {1000, 3000}};
    // Both factors are at unity, so only the mute flag can produce the zeroes.
    MixVolume muted = {1, MIX_VOLUME_UNITY, MIX_VOLUME_UNITY};
    std::vector<MixSample> m = frames;
    mixeng_apply_volume(m.data(), 2, &muted);
    for (const MixSample &f : m) {
        EXPECT_EQ(f.l, 0);
        EXPECT_EQ(f.r, 0);
    }

    std::vector<MixSample> u = frames;
    mixeng_apply_volume(u.data(), 2, &nominal_volume);
    EXPECT_EQ(u[0].l, FULL);
    EXPECT_EQ(u[0].r, -FULL);
    EXPECT_EQ(u[1].l, 1000);

    // Right factor first in the record.
    MixVolume half = {0, MIX_VOLUME_UNITY / 4, MIX_VOLUME_UNITY / 2};
    std::vector<MixSample> h = frames;
    mixeng_apply_volume(h.data(), 2, &half);
    // The left side is halved by the last field and the right side quartered by the middle one;
    // swapped factors would give 250 and 1500 for the second frame.
    EXPECT_EQ(h[0].l, FULL / 2);
    EXPECT_EQ(h[0].r, -FULL / 4);
    EXPECT_EQ(h[1].l, 500);
    EXPECT_EQ(h[1].r, 750);
}

TEST(MixengRate, EqualRatesCopyTheShorterCountAndKeepTheirState)
{
    RateConverter *rate = st_rate_start(44100, 44100);
    ASSERT_NE(rate, nullptr);
    // The output is prefilled with 7 because mixeng_rate_mix adds to what is there: frame i must
    // become 7 + i and 7 - i.
    std::vector<MixSample> in(10), out(6, MixSample{7, 7});
    for (int i = 0; i < 10; i++) {
        in[i] = {i, -i};
    }
    int isamp = 10;
    int osamp = 6;
    // Both counts go in as the room available and come back as frames used and frames written;
    // here the smaller, 6, sets both.
    mixeng_rate_mix(rate, in.data(), out.data(), &isamp, &osamp);
    EXPECT_EQ(isamp, 6);
    EXPECT_EQ(osamp, 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(out[i].l, 7 + i);
        EXPECT_EQ(out[i].r, 7 - i);
    }
    EXPECT_EQ(rate->opos, 0u);
    EXPECT_EQ(rate->ipos, 0u);
    mixeng_rate_stop(rate);
}

TEST(MixengRate, DoublingTheRateInterpolatesHalfway)
{
    RateConverter *rate = st_rate_start(22050, 44100);
    ASSERT_NE(rate, nullptr);
    // The step is the input distance per output frame in units of 2^-32 frame: 22050 / 44100 is
    // one half, so 2^31.
    EXPECT_EQ(rate->opos_inc, uint64_t(1) << 31);
    const int64_t a = int64_t(1) << 30;
    const int64_t b = -(int64_t(1) << 28);
    MixSample in[3] = {{a, a}, {b, b}, {0, 0}};
    MixSample out[8] = {};
    int isamp = 3;
    int osamp = 8;
    mixeng_rate_copy(rate, in, out, &isamp, &osamp);
    // The third frame is only ever the next one, so two outputs per
    // consumed frame: weights 2^32 - 1 - t and t.
    ASSERT_EQ(osamp, 4);
    EXPECT_EQ(isamp, 3);
    // The two weights add up to 2^32 - 1, not 2^32, so even t = 0 can lose one unit: with last =
    // 2^30 the result is 2^30 - 1. The expected values must repeat this rounding to match exactly.
    auto weigh = [](int64_t last, int64_t cur, uint64_t t) {
        return int64_t((__int128(last) * int64_t(0xffffffffu - t) + __int128(cur) * int64_t(t)) >>
                       32);
    };
    EXPECT_EQ(out[0].l, weigh(a, b, 0));
    EXPECT_EQ(out[1].l, weigh(a, b, uint64_t(1) << 31));
    EXPECT_EQ(out[2].l, weigh(b, 0, 0));
    EXPECT_EQ(out[3].l, weigh(b, 0, uint64_t(1) << 31));
    mixeng_rate_stop(rate);
}

// Whatever the pieces the input comes in, the output is the same: the
// converter keeps only the last frame between calls.
TEST(MixengRate, OutputCountsFollowTheRatioWhateverThePieces)
{
    struct Case {
        int in_rate, out_rate;
    };
    const Case cases[] = {
        {48000, 44100}, {44100, 48000}, {32000, 44100}, {8000, 44100}, {44100, 22050}};
    constexpr int N = 4800;
    std::vector<MixSample> in(N);
    for (int i = 0; i < N; i++) {
        // A ramp makes each frame different, so a dropped or repeated frame at a piece boundary
        // changes the output.
        in[i] = {int64_t(i) << 16, -(int64_t(i) << 16)};
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
        RateConverter *whole = st_rate_start(c.in_rate, c.out_rate);
        // Eight outputs per input exceed the steepest ratio here, 44100 / 8000 or about 5.5, so
        // the input runs out first and isamp must come back as N.
        std::vector<MixSample> out_whole(N * 8);
        int isamp = N;
        int osamp = int(out_whole.size());
        mixeng_rate_copy(whole, in.data(), out_whole.data(), &isamp, &osamp);
        EXPECT_EQ(isamp, N);
        // One output per step of the input position, up to the last
        // frame that has a successor.
        int64_t expected = int64_t(N - 1) * c.out_rate / c.in_rate;
        // For 48000 to 44100 this is 4799 * 44100 / 48000, or 4409 after truncation; the margin of
        // one covers rounding of the step.
        EXPECT_NEAR(osamp, expected, 1);

        RateConverter *pieces = st_rate_start(c.in_rate, c.out_rate);
        std::vector<MixSample> out_pieces;
        int pos = 0;
        // The piece sizes run 1, 14, 27, 40 and so on to 105, then 21, and never exceed 109. The
        // first piece, a lone frame without a successor, tests that the converter carries it into
        // the next call.
        for (int piece = 1; pos < N; piece = piece % 97 + 13) {
            int n = std::min(piece, N - pos);
            std::vector<MixSample> o(n * 8 + 8);
            int is = n;
            int os = int(o.size());
            mixeng_rate_copy(pieces, in.data() + pos, o.data(), &is, &os);
            EXPECT_EQ(is, n);
            out_pieces.insert(out_pieces.end(), o.begin(), o.begin() + os);
            pos += n;
        }
        // Must stop the test on a mismatch, since the loop below indexes both outputs up to osamp.
        ASSERT_EQ(int(out_pieces.size()), osamp);
        for (int i = 0; i < osamp; i++) {
            ASSERT_EQ(out_pieces[i].l, out_whole[i].l) << i;
        }
        mixeng_rate_stop(whole);
        mixeng_rate_stop(pieces);
    }
}

TEST(MixengRate, AFullOutputStopsBeforeTheInput)
{
    RateConverter *rate = st_rate_start(22050, 44100);
    std::vector<MixSample> in(100), out(10);
    int isamp = 100;
    int osamp = 10;
    mixeng_rate_mix(rate, in.data(), out.data(), &isamp, &osamp);
    EXPECT_EQ(osamp, 10);
    // At two outputs per input frame, ten outputs use five frames. The count must not include
    // frames not yet taken, as a caller advances its input by it.
    EXPECT_EQ(isamp, 5);
    mixeng_rate_stop(rate);
}

TEST(MixengSamples, GetAndSetCarryBothSidesAsSixtyFourBitValues)
{
    MixSample frames[2] = {{-5, 6}, {7, -8}};
    uint64_t l;
    uint64_t r;
    audio_sample_get(frames, 1, &l, &r);
    EXPECT_EQ(int64_t(l), 7);
    EXPECT_EQ(int64_t(r), -8);
    // Negative samples travel as their 64-bit two's complement pattern, so casting back to int64_t
    // restores the sign.
    audio_sample_set(frames, 0, uint64_t(-9), 10);
    EXPECT_EQ(frames[0].l, -9);
    EXPECT_EQ(frames[0].r, 10);
}

} // namespace
