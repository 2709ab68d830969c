// HMAC instances over the backend's context (crypto/hash-glib.cc).
#include "util/osdep.h"

#include "hex.h"
#include "crypto/hmac.h"
#include "util/error.h"

#include <sys/uio.h>

// Ties a keyed backend context to an algorithm and a driver, and turns messages into raw or hex
// authentication codes. An instance starts in zcrypto_hmac_new, every computation goes through its
// driver to the context in opaque, and zcrypto_hmac_free ends both.
ZCryptoHmac *zcrypto_hmac_new(ZCryptoHash alg, const uint8_t *key, size_t nkey, Error **errp)
{
    void *ctx = zcrypto_hmac_ctx_new(alg, key, nkey, errp);
    // The context is made first, so a refused algorithm or key leaves nothing to release.
    if (!ctx) {
        return nullptr;
    }
    auto *hmac = g_new0(ZCryptoHmac, 1);
    hmac->alg = alg;
    hmac->opaque = ctx;
    hmac->driver = &zcrypto_hmac_lib_driver;
    return hmac;
}

void zcrypto_hmac_free(ZCryptoHmac *hmac)
{
    if (!hmac) {
        return;
    }
    // The driver reads hmac->opaque to release the context, so it must run before the instance is
    // freed.
    hmac->driver->hmac_free(hmac);
    g_free(hmac);
}

int zcrypto_hmac_bytesv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp)
{
    return hmac->driver->hmac_bytesv(hmac, iov, niov, result, resultlen, errp);
}

int zcrypto_hmac_bytes(ZCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp)
{
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hmac_bytesv(hmac, &iov, 1, result, resultlen, errp);
}

int zcrypto_hmac_digestv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp)
{
    uint8_t *result = nullptr;
    // A zero length makes the backend allocate the raw code; *digest is set only on success, and
    // the caller frees it.
    size_t resultlen = 0;
    if (zcrypto_hmac_bytesv(hmac, iov, niov, &result, &resultlen, errp) < 0) {
        return -1;
    }
    *digest = zcrypto_hex_of(result, resultlen);
    g_free(result);
    return 0;
}

int zcrypto_hmac_digest(ZCryptoHmac *hmac, const char *buf, size_t len, char **digest, Error **errp)
{
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hmac_digestv(hmac, &iov, 1, digest, errp);
}
