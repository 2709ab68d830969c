// Message digests: one-shot hashes of a buffer or an I/O vector, as raw
// bytes, lower-case hex or base64.
//
// Raw results follow one convention: with *resultlen 0 on entry a buffer of
// exactly the digest length is allocated (g_free it) and its length stored;
// otherwise *result is the caller's buffer and *resultlen must equal the
// digest length.
#pragma once

#include "util/osdep.h"

struct Error;
struct iovec;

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

// The backend's one operation; the API reaches it only through this table.
struct ZCryptoHashOps {
    int (*hash_bytesv)(ZCryptoHash alg, const struct iovec *iov, size_t niov, uint8_t **result,
                       size_t *resultlen, Error **errp);
};
extern const ZCryptoHashOps zcrypto_hash_lib_driver;

// md5, sha1, sha256 and sha512.
bool zcrypto_hash_supports(ZCryptoHash alg);
// Valid for every algorithm, supported or not.
size_t zcrypto_hash_digest_len(ZCryptoHash alg);

// All return 0, or -1 with errp set.
int zcrypto_hash_bytesv(ZCryptoHash alg, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp);
int zcrypto_hash_bytes(ZCryptoHash alg, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp);
// Digest as a new lower-case hex text in *digest (g_free it).
int zcrypto_hash_digestv(ZCryptoHash alg, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp);
int zcrypto_hash_digest(ZCryptoHash alg, const char *buf, size_t len, char **digest, Error **errp);
// Digest as new base64 text with padding.
int zcrypto_hash_base64v(ZCryptoHash alg, const struct iovec *iov, size_t niov, char **base64,
                         Error **errp);
int zcrypto_hash_base64(ZCryptoHash alg, const char *buf, size_t len, char **base64, Error **errp);
