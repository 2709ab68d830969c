// PBKDF2 in a build without a crypto library that offers it: every request
// fails, so encrypted images can be neither opened nor created.
#include "util/osdep.h"

#include "crypto/pbkdf.h"
#include "util/error.h"

bool zcrypto_pbkdf2_hash_supported(ZCryptoHash hash)
{
    return false;
}

int zcrypto_pbkdf2(ZCryptoHash hash, const uint8_t *key, size_t nkey,
                   const uint8_t *salt, size_t nsalt, uint64_t iterations,
                   uint8_t *out, size_t nout, Error **errp)
{
    error_set_errno(errp, ENOSYS, "No crypto library supporting PBKDF in this build");
    return -1;
}
