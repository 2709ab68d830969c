// XTS over any 16-byte block cipher.  The tweaks of a run of blocks are
// XORed into the data, the block cipher then runs over the whole run in one
// call (which lets it pipeline its rounds, as AES-NI does over independent
// blocks), and the same tweaks, worked out again, are XORed in after it.
// The tweak lives in two 64-bit words: doubling it is a shift, a carry and
// a conditional XOR of the reduction constant.
#include "util/osdep.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/xts.h"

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

// XORs the tweaks from t on over n (at least one) blocks, leaving in t the
// tweak that follows them; the last tweak used.
Tweak xor_tweaks(uint8_t *dst, const uint8_t *src, size_t n, Tweak &t)
{
    Tweak used = t;
    for (size_t i = 0; i < n; i++) {
        used = t;
        xor_block(dst + i * XTS_BLOCK_SIZE, src + i * XTS_BLOCK_SIZE, t);
        t = double_tweak(t);
    }
    return used;
}

template <typename Blocks>
bool crypt_from_tweak(Blocks &&blocks, uint8_t tweak[XTS_BLOCK_SIZE], size_t length, uint8_t *dst,
                      const uint8_t *src)
{
    g_assert(length % XTS_BLOCK_SIZE == 0);
    if (length == 0) {
        return true;
    }
    Tweak t = load_tweak(tweak);
    size_t nblocks = length / XTS_BLOCK_SIZE;
    Tweak last = t;
    while (nblocks) {
        size_t n = std::min(nblocks, run_blocks);
        size_t bytes = n * XTS_BLOCK_SIZE;
        Tweak again = t;
        xor_tweaks(dst, src, n, t);
        if (!blocks(bytes, dst)) {
            return false;
        }
        last = xor_tweaks(dst, dst, n, again);
        src += bytes;
        dst += bytes;
        nblocks -= n;
    }
    store_tweak(tweak, last);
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
    crypt_from_tweak(
        [&](size_t n, uint8_t *buf) {
            datafunc(datactx, n, buf, buf);
            return true;
        },
        t, length, dst, src);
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

bool xts_crypt_from_tweak(const void *datactx, xts_checked_cipher_func *datafunc,
                          uint8_t tweak[XTS_BLOCK_SIZE], size_t length, uint8_t *dst,
                          const uint8_t *src)
{
    return crypt_from_tweak(
        [&](size_t n, uint8_t *buf) { return datafunc(datactx, n, buf, buf); }, tweak, length,
        dst, src);
}
