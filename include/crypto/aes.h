// AES block primitives (128-, 192- and 256-bit keys) over nettle, whose
// CPU detection picks AES-NI where the host has it.
#pragma once

#include "util/osdep.h"

#include <nettle/aes.h>

// The expanded key of one direction.
struct AesKeySchedule {
    union {
        aes128_ctx k128;
        aes192_ctx k192;
        aes256_ctx k256;
    } u;
    int rounds; // 10, 12 or 14
};

// 0; -1 for a null key or schedule; -2 for a bit length not 128, 192, 256.
int aes_expand_encrypt_key(const uint8_t *key, int bits, AesKeySchedule *sched);
int aes_expand_decrypt_key(const uint8_t *key, int bits, AesKeySchedule *sched);

// One 16-byte block; in and out may be the same buffer.
void aes_encrypt_block(const uint8_t *in, uint8_t *out, const AesKeySchedule *sched);
void aes_decrypt_block(const uint8_t *in, uint8_t *out, const AesKeySchedule *sched);
// Whole blocks, many at a time (ECB).
void aes_encrypt_blocks(const AesKeySchedule *sched, size_t len, uint8_t *out, const uint8_t *in);
void aes_decrypt_blocks(const AesKeySchedule *sched, size_t len, uint8_t *out, const uint8_t *in);

// CBC over len / 16 whole blocks; enc non-zero encrypts with an encryption
// schedule, zero decrypts with a decryption schedule.  ivec is the chaining
// value, left holding the last ciphertext block, so consecutive calls
// continue one stream.
void aes_cbc_crypt(const uint8_t *in, uint8_t *out, uint32_t len, const AesKeySchedule *sched,
                   uint8_t ivec[16], int enc);
