// One-shot digests: the algorithm table, the result conventions and the
// text forms; the arithmetic is the backend's (crypto/hash-glib.cc).
#include "util/osdep.h"

#include "crypto/hash.h"
#include "hex.h"
#include "util/error.h"

#include <sys/uio.h>

namespace {

// Offers each digest in three forms: raw bytes, lower-case hex and base64. The single-buffer calls
// wrap their input in a one-element iovec and go to the vector calls, and the text forms first
// obtain the raw digest from zcrypto_hash_bytesv, which hands the work to zcrypto_hash_lib_driver.
// The lengths here are indexed by algorithm number, so their order must follow the enum; they
// include algorithms the backend may refuse.
constexpr size_t digest_len[ZCRYPTO_HASH_ALG__MAX] = {16, 20, 28, 32, 48, 64, 20};

// Lower-case hex of a raw digest, built the same way for HMACs.
char *to_hex(const uint8_t *raw, size_t len)
{
    static constexpr char hexdigits[] = "0123456789abcdef";
    // Two characters per byte plus one; the zero fill supplies the final NUL.
    char *out = g_new0(char, len * 2 + 1);
    for (size_t i = 0; i < len; i++) {
        // High nibble first: 0x3f becomes '3' then 'f'.
        out[i * 2] = hexdigits[raw[i] >> 4];
        out[i * 2 + 1] = hexdigits[raw[i] & 0xf];
    }
    return out;
}

} // namespace

char *zcrypto_hex_of(const uint8_t *raw, size_t len)
{
    return to_hex(raw, len);
}

size_t zcrypto_hash_digest_len(ZCryptoHash alg)
{
    // A bad algorithm number aborts here instead of returning an error, so callers check it
    // beforehand.
    g_assert(alg >= 0 && alg < ZCRYPTO_HASH_ALG__MAX);
    return digest_len[alg];
}

int zcrypto_hash_bytesv(ZCryptoHash alg, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *resultlen, Error **errp)
{
    return zcrypto_hash_lib_driver.hash_bytesv(alg, iov, niov, result, resultlen, errp);
}

int zcrypto_hash_bytes(ZCryptoHash alg, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp)
{
    // iovec has no const base pointer, hence the cast; the glib backend only reads through it.
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hash_bytesv(alg, &iov, 1, result, resultlen, errp);
}

int zcrypto_hash_digestv(ZCryptoHash alg, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp)
{
    uint8_t *result = nullptr;
    // Zero asks the backend to allocate the raw digest, which is freed once its text is built.
    size_t resultlen = 0;
    if (zcrypto_hash_bytesv(alg, iov, niov, &result, &resultlen, errp) < 0) {
        return -1;
    }
    *digest = to_hex(result, resultlen);
    g_free(result);
    return 0;
}

int zcrypto_hash_digest(ZCryptoHash alg, const char *buf, size_t len, char **digest, Error **errp)
{
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hash_digestv(alg, &iov, 1, digest, errp);
}

int zcrypto_hash_base64v(ZCryptoHash alg, const struct iovec *iov, size_t niov, char **base64,
                         Error **errp)
{
    uint8_t *result = nullptr;
    size_t resultlen = 0;
    if (zcrypto_hash_bytesv(alg, iov, niov, &result, &resultlen, errp) < 0) {
        return -1;
    }
    *base64 = g_base64_encode(result, resultlen);
    g_free(result);
    return 0;
}

int zcrypto_hash_base64(ZCryptoHash alg, const char *buf, size_t len, char **base64, Error **errp)
{
    struct iovec iov = {const_cast<char *>(buf), len};
    return zcrypto_hash_base64v(alg, &iov, 1, base64, errp);
}
