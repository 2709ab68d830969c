// XTS over any 16-byte block cipher.  The tweaks of a run of blocks, which
// may span several data units, are laid out first and XORed into the data,
// the block cipher then runs over the whole run in one call (which lets it
// pipeline its rounds, as AES-NI does over independent blocks), and the
// same tweaks are XORed in after it.  A tweak lives in two 64-bit words:
// doubling it is a shift, a carry and a conditional XOR of the reduction
// constant.
#include "util/osdep.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/xts.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// A run fits the level-one cache with room to spare, so the pass after the
// cipher finds the data still there.
constexpr size_t run_blocks = 256;

// x^128 = x^7 + x^2 + x + 1.
constexpr uint64_t gf128_reduce = 0x87;

struct Tweak {
    uint64_t lo;
    uint64_t hi;
};

Tweak load_tweak(const uint8_t *p)
{
    uint64_t w[2];
    memcpy(w, p, 16);
    return {GUINT64_FROM_LE(w[0]), GUINT64_FROM_LE(w[1])};
}

void store_tweak(uint8_t *p, Tweak t)
{
    const uint64_t w[2] = {GUINT64_TO_LE(t.lo), GUINT64_TO_LE(t.hi)};
    memcpy(p, w, 16);
}

Tweak double_tweak(Tweak t)
{
    uint64_t carry = t.hi >> 63;
    return {t.lo << 1 ^ (gf128_reduce & (0 - carry)), t.hi << 1 | t.lo >> 63};
}

void xor_block(uint8_t *dst, const uint8_t *src, Tweak t)
{
    uint64_t w[2];
    memcpy(w, src, 16);
    w[0] ^= GUINT64_TO_LE(t.lo);
    w[1] ^= GUINT64_TO_LE(t.hi);
    memcpy(dst, w, 16);
}

// What the four bits shifted out of the top of a tweak bring back in
// through the reduction: their carry-less product with 0x87.
constexpr auto x4_reduce = [] {
    std::array<uint64_t, 16> table{};
    for (uint64_t top = 0; top < 16; top++) {
        table[top] = top ^ top << 1 ^ top << 2 ^ top << 7;
    }
    return table;
}();

Tweak times_x4(Tweak t)
{
    return {t.lo << 4 ^ x4_reduce[t.hi >> 60], t.hi << 4 | t.lo >> 60};
}

// The m tweaks of a stretch of one unit from t on.  Four chains run side
// by side, each stepping by x^4, instead of one chain of doublings each
// waiting on the one before; they stay in general registers, as the tweaks
// go out in 64-bit words.
void fill_tweaks(Tweak *tw, size_t m, Tweak t)
{
    Tweak a = t;
    Tweak b = double_tweak(a);
    Tweak c = double_tweak(b);
    Tweak d = double_tweak(c);
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        tw[i] = a;
        tw[i + 1] = b;
        tw[i + 2] = c;
        tw[i + 3] = d;
        a = times_x4(a);
        b = times_x4(b);
        c = times_x4(c);
        d = times_x4(d);
    }
    const Tweak rest[3] = {a, b, c};
    for (size_t k = 0; i < m; i++, k++) {
        tw[i] = rest[k];
    }
}

// The tweaks of four whole units side by side, their first tweaks in
// first[0..63], where each leaves its last.  The four chains of doublings
// are independent, so they overlap.
void fill_four_units(Tweak *tw, size_t unit_blocks, uint8_t *first)
{
#ifdef __SSE2__
    // An x86 tweak in a vector register is the 128-bit little-endian number
    // itself: the top bits of both halves, spread to whole 32-bit lanes and
    // masked, give the reduction into the low half and the carry into the
    // high one.
    const __m128i carry_mask = _mm_set_epi32(0, 1, 0, int(gf128_reduce));
    __m128i t[4];
    for (int k = 0; k < 4; k++) {
        t[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first + k * XTS_BLOCK_SIZE));
    }
    for (size_t b = 0;; b++) {
        for (int k = 0; k < 4; k++) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(tw + k * unit_blocks + b), t[k]);
        }
        if (b + 1 == unit_blocks) {
            break;
        }
        for (int k = 0; k < 4; k++) {
            __m128i carries = _mm_srai_epi32(_mm_shuffle_epi32(t[k], 0x13), 31);
            t[k] = _mm_xor_si128(_mm_add_epi64(t[k], t[k]), _mm_and_si128(carries, carry_mask));
        }
    }
    for (int k = 0; k < 4; k++) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(first + k * XTS_BLOCK_SIZE), t[k]);
    }
#else
    for (int k = 0; k < 4; k++) {
        fill_tweaks(tw + k * unit_blocks, unit_blocks, load_tweak(first + k * XTS_BLOCK_SIZE));
        store_tweak(first + k * XTS_BLOCK_SIZE, tw[k * unit_blocks + unit_blocks - 1]);
    }
#endif
}

void xor_run(uint8_t *dst, const uint8_t *src, const Tweak *tw, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        xor_block(dst + i * XTS_BLOCK_SIZE, src + i * XTS_BLOCK_SIZE, tw[i]);
    }
}

// Where a pass over the units stands: the unit, the blocks of it already
// done, and the tweak of its next block.
struct UnitPos {
    size_t unit;
    size_t block;
    Tweak t;
};

// Lays out the tweaks of the next n blocks from pos on, a unit's tweaks
// starting afresh from its entry in tweaks; a unit that ends here leaves
// its last tweak in its entry (the entries of later units are still to be
// read).
void lay_out_tweaks(Tweak *tw, size_t n, UnitPos &pos, uint8_t *tweaks, size_t unit_blocks,
                    size_t count)
{
    size_t j = 0;
    while (j < n) {
        if (pos.block == 0 && n - j >= 4 * unit_blocks) {
            fill_four_units(tw + j, unit_blocks, tweaks + pos.unit * XTS_BLOCK_SIZE);
            j += 4 * unit_blocks;
            pos.unit += 4;
            if (pos.unit < count) {
                pos.t = load_tweak(tweaks + pos.unit * XTS_BLOCK_SIZE);
            }
            continue;
        }
        size_t m = std::min(n - j, unit_blocks - pos.block);
        fill_tweaks(tw + j, m, pos.t);
        j += m;
        pos.block += m;
        if (pos.block < unit_blocks) {
            pos.t = double_tweak(tw[j - 1]);
            continue;
        }
        store_tweak(tweaks + pos.unit * XTS_BLOCK_SIZE, tw[j - 1]);
        pos.unit++;
        pos.block = 0;
        if (pos.unit < count) {
            pos.t = load_tweak(tweaks + pos.unit * XTS_BLOCK_SIZE);
        }
    }
}

template <typename Blocks>
bool crypt_units(Blocks &&blocks, uint8_t *tweaks, size_t unit_len, size_t count, uint8_t *dst,
                 const uint8_t *src)
{
    g_assert(unit_len % XTS_BLOCK_SIZE == 0);
    if (unit_len == 0 || count == 0) {
        return true;
    }
    size_t unit_blocks = unit_len / XTS_BLOCK_SIZE;
    size_t nblocks = unit_blocks * count;
    UnitPos pos = {0, 0, load_tweak(tweaks)};
    Tweak tw[run_blocks];
    while (nblocks) {
        size_t n = std::min(nblocks, run_blocks);
        size_t bytes = n * XTS_BLOCK_SIZE;
        lay_out_tweaks(tw, n, pos, tweaks, unit_blocks, count);
        xor_run(dst, src, tw, n);
        if (!blocks(bytes, dst)) {
            return false;
        }
        xor_run(dst, dst, tw, n);
        src += bytes;
        dst += bytes;
        nblocks -= n;
    }
    return true;
}

void xts_crypt(const void *datactx, const void *tweakctx, xts_cipher_func *encfunc,
               xts_cipher_func *decfunc, xts_cipher_func *datafunc, uint8_t *iv, size_t length,
               uint8_t *dst, const uint8_t *src)
{
    g_assert(length % XTS_BLOCK_SIZE == 0);
    if (length == 0) {
        return;
    }
    uint8_t t[XTS_BLOCK_SIZE];
    encfunc(tweakctx, XTS_BLOCK_SIZE, t, iv);
    crypt_units(
        [&](size_t n, uint8_t *buf) {
            datafunc(datactx, n, buf, buf);
            return true;
        },
        t, length, 1, dst, src);
    // The IV ends as the decryption of the last tweak used.
    decfunc(tweakctx, XTS_BLOCK_SIZE, iv, t);
}

} // namespace

void xts_tweak_double(uint8_t tweak[XTS_BLOCK_SIZE])
{
    store_tweak(tweak, double_tweak(load_tweak(tweak)));
}

void xts_encrypt(const void *datactx, const void *tweakctx, xts_cipher_func *encfunc,
                 xts_cipher_func *decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src)
{
    xts_crypt(datactx, tweakctx, encfunc, decfunc, encfunc, iv, length, dst, src);
}

void xts_decrypt(const void *datactx, const void *tweakctx, xts_cipher_func *encfunc,
                 xts_cipher_func *decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src)
{
    xts_crypt(datactx, tweakctx, encfunc, decfunc, decfunc, iv, length, dst, src);
}

bool xts_crypt_units(const void *datactx, xts_checked_cipher_func *datafunc, uint8_t *tweaks,
                     size_t unit_len, size_t count, uint8_t *dst, const uint8_t *src)
{
    return crypt_units([&](size_t n, uint8_t *buf) { return datafunc(datactx, n, buf, buf); },
                       tweaks, unit_len, count, dst, src);
}
