// XTS over any 16-byte block cipher.  The tweaks of up to 32 blocks are
// computed first and the block cipher then runs over them in one call, so a
// 512-byte sector is one pass of the cipher (which pipelines AES-NI rounds).
#include "util/osdep.h"

#include <algorithm>

#include "crypto/xts.h"

namespace {

constexpr size_t batch_blocks = 32;

void xor16(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
    uint64_t x[2], y[2];
    memcpy(x, a, 16);
    memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    memcpy(dst, x, 16);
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

    uint8_t tweaks[batch_blocks][XTS_BLOCK_SIZE];
    uint8_t buf[batch_blocks * XTS_BLOCK_SIZE];
    size_t nblocks = length / XTS_BLOCK_SIZE;
    uint8_t last[XTS_BLOCK_SIZE];
    while (nblocks) {
        size_t n = std::min(nblocks, batch_blocks);
        for (size_t i = 0; i < n; i++) {
            memcpy(tweaks[i], t, XTS_BLOCK_SIZE);
            xor16(buf + i * XTS_BLOCK_SIZE, src + i * XTS_BLOCK_SIZE, t);
            memcpy(last, t, XTS_BLOCK_SIZE);
            xts_tweak_double(t);
        }
        datafunc(datactx, n * XTS_BLOCK_SIZE, buf, buf);
        for (size_t i = 0; i < n; i++) {
            xor16(dst + i * XTS_BLOCK_SIZE, buf + i * XTS_BLOCK_SIZE, tweaks[i]);
        }
        src += n * XTS_BLOCK_SIZE;
        dst += n * XTS_BLOCK_SIZE;
        nblocks -= n;
    }
    // The IV ends as the decryption of the last tweak used.
    decfunc(tweakctx, XTS_BLOCK_SIZE, iv, last);
}

} // namespace

void xts_tweak_double(uint8_t tweak[XTS_BLOCK_SIZE])
{
    unsigned carry = 0;
    for (int i = 0; i < XTS_BLOCK_SIZE; i++) {
        unsigned next = tweak[i] >> 7;
        tweak[i] = uint8_t(tweak[i] << 1 | carry);
        carry = next;
    }
    if (carry) {
        tweak[0] ^= 0x87;
    }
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
