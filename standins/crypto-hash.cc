// Message digests through glib's checksums, until the crypto layer exists.
// glib offers md5, sha1, sha256 and sha512 only; the others are refused.
#include "util/osdep.h"

#include "crypto/hash.h"
#include "util/error.h"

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

} // namespace

int zcrypto_hash_digest(ZCryptoHash alg, const char *buf, size_t len, char **digest, Error **errp)
{
    if (alg < 0 || alg >= ZCRYPTO_HASH_ALG__MAX || glib_checksum_type[alg] < 0) {
        error_set_generic(errp, "Unknown hash algorithm %d", alg);
        return -1;
    }
    GChecksum *cs = g_checksum_new(GChecksumType(glib_checksum_type[alg]));
    g_checksum_update(cs, reinterpret_cast<const guchar *>(buf), len);
    // glib's text form is already lower-case hex.
    *digest = g_strdup(g_checksum_get_string(cs));
    g_checksum_free(cs);
    return 0;
}
