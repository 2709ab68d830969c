// AES primitives over nettle's contexts.  nettle picks AES-NI at run time
// where the host has it; the schedules keep the record and results of the
// table-driven form (rounds, -1 and -2).
#include "util/osdep.h"

#include "crypto/aes.h"

#include <nettle/cbc.h>

namespace {

// Expands a 16, 24 or 32-byte key into a schedule that records its round count, then encrypts or
// decrypts whole blocks by dispatching on that count. The single-block calls and CBC both run on
// the multi-block functions, so the choice of key size lives in one place per direction. These two
// adapters give those functions the void-context signature nettle's CBC calls back with.
void encrypt_any(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes_encrypt_blocks(static_cast<const AesKeySchedule *>(ctx), len, dst, src);
}

void decrypt_any(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes_decrypt_blocks(static_cast<const AesKeySchedule *>(ctx), len, dst, src);
}

} // namespace

// Returns -1 for a null argument and -2 for another key size; in both cases the schedule is left
// unwritten.
int aes_expand_encrypt_key(const uint8_t *key, int bits, AesKeySchedule *sched)
{
    if (!key || !sched) {
        return -1;
    }
    switch (bits) {
    case 128:
        aes128_set_encrypt_key(&sched->u.k128, key);
        sched->rounds = 10;
        return 0;
    case 192:
        aes192_set_encrypt_key(&sched->u.k192, key);
        sched->rounds = 12;
        return 0;
    case 256:
        aes256_set_encrypt_key(&sched->u.k256, key);
        sched->rounds = 14;
        return 0;
    default:
        return -2;
    }
}

int aes_expand_decrypt_key(const uint8_t *key, int bits, AesKeySchedule *sched)
{
    int ret = aes_expand_encrypt_key(key, bits, sched);
    if (ret < 0) {
        return ret;
    }
    // The inversion runs in place on the schedule just built. Rounds can be 10, 12 or 14 here, so
    // the default case is the 256-bit key.
    switch (sched->rounds) {
    case 10:
        aes128_invert_key(&sched->u.k128, &sched->u.k128);
        break;
    case 12:
        aes192_invert_key(&sched->u.k192, &sched->u.k192);
        break;
    default:
        aes256_invert_key(&sched->u.k256, &sched->u.k256);
        break;
    }
    return 0;
}

// The length must be a multiple of 16, as nettle requires.
void aes_encrypt_blocks(const AesKeySchedule *sched, size_t len, uint8_t *out, const uint8_t *in)
{
    switch (sched->rounds) {
    case 10:
        aes128_encrypt(&sched->u.k128, len, out, in);
        break;
    case 12:
        aes192_encrypt(&sched->u.k192, len, out, in);
        break;
    default:
        aes256_encrypt(&sched->u.k256, len, out, in);
        break;
    }
}

void aes_decrypt_blocks(const AesKeySchedule *sched, size_t len, uint8_t *out, const uint8_t *in)
{
    switch (sched->rounds) {
    case 10:
        aes128_decrypt(&sched->u.k128, len, out, in);
        break;
    case 12:
        aes192_decrypt(&sched->u.k192, len, out, in);
        break;
    default:
        aes256_decrypt(&sched->u.k256, len, out, in);
        break;
    }
}

void aes_encrypt_block(const uint8_t *in, uint8_t *out, const AesKeySchedule *sched)
{
    g_assert(in && out && sched);
    aes_encrypt_blocks(sched, 16, out, in);
}

void aes_decrypt_block(const uint8_t *in, uint8_t *out, const AesKeySchedule *sched)
{
    g_assert(in && out && sched);
    aes_decrypt_blocks(sched, 16, out, in);
}

void aes_cbc_crypt(const uint8_t *in, uint8_t *out, uint32_t len, const AesKeySchedule *sched,
                   uint8_t ivec[16], int enc)
{
    g_assert(in && out && sched && ivec);
    // Rounds down to whole blocks: 40 gives 32, and the last 8 bytes are not processed. Below 16,
    // out and ivec stay unchanged.
    size_t whole = len & ~uint32_t(15);
    if (!whole) {
        return;
    }
    // nettle's CBC leaves the last ciphertext block in ivec, as the chain needs.
    if (enc) {
        cbc_encrypt(sched, encrypt_any, 16, ivec, whole, out, in);
    } else {
        // Decryption needs a schedule from aes_expand_decrypt_key, encryption one from
        // aes_expand_encrypt_key.
        cbc_decrypt(sched, decrypt_any, 16, ivec, whole, out, in);
    }
}
