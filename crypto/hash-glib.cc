// Digests and HMACs through glib's checksums, which offer md5, sha1, sha256
// and sha512; the other algorithms are refused.
#include "util/osdep.h"

#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "util/error.h"
#include "zapi-gen/zapi-types-crypto.h"

#include <sys/uio.h>

namespace {

// By algorithm number; -1: not offered by glib.
constexpr int glib_checksum_type[ZCRYPTO_HASH_ALG__MAX] = {
    G_CHECKSUM_MD5,    // md5
    G_CHECKSUM_SHA1,   // sha1
    -1,                // sha224
    G_CHECKSUM_SHA256, // sha256
    -1,                // sha384
    G_CHECKSUM_SHA512, // sha512
    -1,                // ripemd160
};

// The result convention: allocate when *resultlen is 0, else the caller's
// buffer must be exactly the digest's size.
bool take_result(uint8_t **result, size_t *resultlen, int digestlen, const char *what, Error **errp)
{
    // A zero length is the request to allocate: a pointer already in *result is overwritten, and
    // the caller owns the new buffer and releases it with g_free.
    if (*resultlen == 0) {
        *resultlen = size_t(digestlen);
        *result = g_new0(uint8_t, *resultlen);
        return true;
    }
    // For sha256 a caller with its own buffer must pass exactly 32; another non-zero length fails
    // before the buffer is written.
    if (*resultlen != size_t(digestlen)) {
        error_set_generic(errp, "Result buffer size %zu is smaller than %s %d", *resultlen, what,
                          digestlen);
        return false;
    }
    return true;
}

int glib_hash_bytesv(ZCryptoHash alg, const struct iovec *iov, size_t niov, uint8_t **result,
                     size_t *resultlen, Error **errp)
{
    // Must come before the table lookup: it keeps alg inside the array and rules out the -1
    // entries, which are not valid GChecksumType values.
    if (!zcrypto_hash_supports(alg)) {
        error_set_generic(errp, "Unknown hash algorithm %d", alg);
        return -1;
    }
    GChecksumType type = GChecksumType(glib_checksum_type[alg]);
    GChecksum *cs = g_checksum_new(type);
    // The pieces feed one running checksum, so the digest is that of their concatenation, however
    // the input is split; niov of 0 gives the digest of empty input.
    for (size_t i = 0; i < niov; i++) {
        g_checksum_update(cs, static_cast<const guchar *>(iov[i].iov_base), iov[i].iov_len);
    }
    int ret = g_checksum_type_get_length(type);
    if (ret < 0) {
        error_set_generic(errp, "Unable to get hash length");
        g_checksum_free(cs);
        return -1;
    }
    if (!take_result(result, resultlen, ret, "hash", errp)) {
        g_checksum_free(cs);
        return -1;
    }
    // glib reads the buffer size from len and writes back the number of bytes stored.
    gsize len = *resultlen;
    g_checksum_get_digest(cs, *result, &len);
    g_checksum_free(cs);
    return 0;
}

struct GlibHmacContext {
    GHmac *ghmac;
};

// Feeds the pieces to the keyed GHmac made by zcrypto_hmac_ctx_new and reads out the code. Reading
// it closes the GHmac to further updates, so a context covers one message.
int glib_hmac_bytesv(ZCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                     size_t *resultlen, Error **errp)
{
    auto *ctx = static_cast<GlibHmacContext *>(hmac->opaque);
    for (size_t i = 0; i < niov; i++) {
        g_hmac_update(ctx->ghmac, static_cast<const guchar *>(iov[i].iov_base), iov[i].iov_len);
    }
    // The algorithm needs no range check here, because zcrypto_hmac_ctx_new refuses unsupported
    // ones before an instance exists.
    int ret = g_checksum_type_get_length(GChecksumType(glib_checksum_type[hmac->alg]));
    if (ret < 0) {
        error_set_generic(errp, "Unable to get hmac length");
        return -1;
    }
    if (!take_result(result, resultlen, ret, "hmac", errp)) {
        return -1;
    }
    gsize len = *resultlen;
    g_hmac_get_digest(ctx->ghmac, *result, &len);
    return 0;
}

// Releases the context but not hmac itself, which zcrypto_hmac_free frees afterwards.
void glib_hmac_free(ZCryptoHmac *hmac)
{
    auto *ctx = static_cast<GlibHmacContext *>(hmac->opaque);
    g_hmac_unref(ctx->ghmac);
    g_free(ctx);
}

} // namespace

const ZCryptoHashOps zcrypto_hash_lib_driver = {
    .hash_bytesv = glib_hash_bytesv,
};

const ZCryptoHmacOps zcrypto_hmac_lib_driver = {
    .hmac_bytesv = glib_hmac_bytesv,
    .hmac_free = glib_hmac_free,
};

// The range test runs first, so an out-of-range number never indexes the table.
bool zcrypto_hash_supports(ZCryptoHash alg)
{
    return alg >= 0 && alg < ZCRYPTO_HASH_ALG__MAX && glib_checksum_type[alg] >= 0;
}

bool zcrypto_hmac_supports(ZCryptoHash alg)
{
    return zcrypto_hash_supports(alg);
}

void *zcrypto_hmac_ctx_new(ZCryptoHash alg, const uint8_t *key, size_t nkey, Error **errp)
{
    // An algorithm that has a name but no glib checksum, such as sha224, is reported by name; a
    // number outside the enum has none to look up.
    if (!zcrypto_hmac_supports(alg)) {
        const char *name = (alg >= 0 && alg < ZCRYPTO_HASH_ALG__MAX)
                               ? zapi_enum_lookup(&ZCryptoHash_lookup, alg)
                               : "(unknown)";
        error_set_generic(errp, "Unsupported hmac algorithm %s", name);
        return nullptr;
    }
    GHmac *ghmac = g_hmac_new(GChecksumType(glib_checksum_type[alg]), key, nkey);
    if (!ghmac) {
        error_set_generic(errp, "Cannot initialize hmac and set key");
        return nullptr;
    }
    auto *ctx = g_new0(GlibHmacContext, 1);
    // The context takes over the only reference to the GHmac, dropped in glib_hmac_free.
    ctx->ghmac = ghmac;
    return ctx;
}
