// Keyed message digests (HMAC) over the hashes of crypto/hash.h.
#pragma once

#include <sys/uio.h>

#include "crypto/hash.h"

struct ZCryptoHmac;

struct ZCryptoHmacOps {
    int (*hmac_bytesv)(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                       size_t *resultlen, Error **errp);
    void (*hmac_free)(ZCryptoHmac *hmac);
};

// Owned by its creator; freed with zcrypto_hmac_free().
struct ZCryptoHmac {
    ZCryptoHash alg;
    void *opaque; // the backend's context
    const ZCryptoHmacOps *driver;
};

bool zcrypto_hmac_supports(ZCryptoHash alg);
// Null with errp set for an unsupported algorithm.
ZCryptoHmac *zcrypto_hmac_new(ZCryptoHash alg, const uint8_t *key, size_t nkey, Error **errp);
// Null is ignored.
void zcrypto_hmac_free(ZCryptoHmac *hmac);
// Raw results as for the hashes; 0 or -1.
int zcrypto_hmac_bytesv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp);
int zcrypto_hmac_bytes(ZCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp);
int zcrypto_hmac_digestv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp);
int zcrypto_hmac_digest(ZCryptoHmac *hmac, const char *buf, size_t len, char **digest,
                        Error **errp);

// The backend's context for an algorithm, or null with errp set.
void *zcrypto_hmac_ctx_new(ZCryptoHash alg, const uint8_t *key, size_t nkey, Error **errp);
extern const ZCryptoHmacOps zcrypto_hmac_lib_driver;
