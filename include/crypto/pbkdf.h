// Password-based key derivation (PBKDF2).
#pragma once

#include "util/osdep.h"

struct Error;
enum ZCryptoHash : int32_t;

// Whether PBKDF2 can use the hash algorithm.
bool zcrypto_pbkdf2_hash_supported(ZCryptoHash hash);

// Derives `nout` bytes from the key and salt with `iterations` rounds of
// HMAC over the hash.  Returns 0, or -1 with errp set.
int zcrypto_pbkdf2(ZCryptoHash hash, const uint8_t *key, size_t nkey,
                   const uint8_t *salt, size_t nsalt, uint64_t iterations,
                   uint8_t *out, size_t nout, Error **errp);
