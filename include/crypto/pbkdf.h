// Password-based key derivation (PBKDF2) and its calibration.
#pragma once

#include "util/osdep.h"

struct Error;
enum ZCryptoHash : int32_t;

// md5, sha1, sha256 and sha512.
bool zcrypto_pbkdf2_hash_supported(ZCryptoHash hash);

// Derives `nout` bytes from the key and salt with `iterations` rounds of
// HMAC over the hash; iterations run from 1 to 4294967295.  Returns 0, or
// -1 with errp set.
int zcrypto_pbkdf2(ZCryptoHash hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp);

// User CPU time of the calling thread in milliseconds; 0 or -1.
int zcrypto_pbkdf2_get_thread_cpu(unsigned long long *val_ms, Error **errp);

// Iterations of PBKDF2 that take one second of the thread's CPU time, or
// UINT64_MAX with errp set.
uint64_t zcrypto_pbkdf2_count_iters(ZCryptoHash hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout, Error **errp);
