// The XTS mode (IEEE 1619) over any 16-byte block cipher.
#pragma once

#include "util/osdep.h"

#define XTS_BLOCK_SIZE 16

// Runs the block cipher of ctx over len bytes (whole blocks) of src into dst.
typedef void xts_cipher_func(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src);
// The same for a block cipher that can fail; false when it did.
typedef bool xts_checked_cipher_func(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src);

// Data key in datactx, tweak key in tweakctx.  The tweak starts as the
// encryption of iv under the tweak key; iv finally holds the decryption of
// the last tweak under the tweak key.  length is a multiple of 16; 0 is a
// no-op that leaves iv as it is.
void xts_encrypt(const void *datactx, const void *tweakctx, xts_cipher_func *encfunc,
                 xts_cipher_func *decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src);
void xts_decrypt(const void *datactx, const void *tweakctx, xts_cipher_func *encfunc,
                 xts_cipher_func *decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src);

// The data pass alone, for a caller that encrypts the IVs itself: count
// data units of unit_len bytes each, one after the other, tweaks holding
// count 16-byte entries, each the first tweak of its unit (its IV already
// encrypted under the tweak key), and ending as the unit's last tweak.
// datafunc runs the data key in the wanted direction over a few KiB at a
// time, across units; src and dst are the same buffer or apart.  unit_len
// is a multiple of 16; no bytes leave tweaks as they are.  false when
// datafunc failed, dst then holding no useful bytes.
bool xts_crypt_units(const void *datactx, xts_checked_cipher_func *datafunc, uint8_t *tweaks,
                     size_t unit_len, size_t count, uint8_t *dst, const uint8_t *src);

// tweak = tweak * x in GF(2^128), little-endian.
void xts_tweak_double(uint8_t tweak[XTS_BLOCK_SIZE]);
