// Message digests.
#pragma once

#include "util/osdep.h"

struct Error;

// Numbered as stored and sent; the names are the text forms.
enum ZCryptoHash : int32_t {
    ZCRYPTO_HASH_ALG_MD5 = 0,
    ZCRYPTO_HASH_ALG_SHA1 = 1,
    ZCRYPTO_HASH_ALG_SHA224 = 2,
    ZCRYPTO_HASH_ALG_SHA256 = 3,
    ZCRYPTO_HASH_ALG_SHA384 = 4,
    ZCRYPTO_HASH_ALG_SHA512 = 5,
    ZCRYPTO_HASH_ALG_RIPEMD160 = 6,
    ZCRYPTO_HASH_ALG__MAX = 7,
};

// Digest of buf as a new lower-case hex text in *digest (g_free it).
// Returns 0, or -1 with errp set for an algorithm this build lacks.
int zcrypto_hash_digest(ZCryptoHash alg, const char *buf, size_t len, char **digest, Error **errp);
