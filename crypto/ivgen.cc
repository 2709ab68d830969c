// Per-sector IV generators.
#include "util/osdep.h"

#include <algorithm>

#include "crypto/ivgen.h"
#include "util/error.h"

namespace {

// Derives a block cipher's IV from a sector number by one of three methods, chosen at creation
// through a table of init, calculate and cleanup functions. The two plain methods write the number
// in little-endian form and keep no state. The third hashes the volume key into a second key and
// encrypts the sector number with it, keeping that cipher in priv until cleanup.
int none_init(ZCryptoIvGen *ivgen, const uint8_t *key, size_t nkey, Error **errp)
{
    return 0;
}

void none_cleanup(ZCryptoIvGen *ivgen) {}

int plain_calculate(ZCryptoIvGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp)
{
    // Only the low 32 bits count, so IVs repeat every 2^32 sectors: sector 0x100000005 gives 05 00
    // 00 00 and then zeros, the same as sector 5.
    uint32_t shortsector = GUINT32_TO_LE(uint32_t(sector));
    size_t ivprefix = std::min(niv, sizeof(shortsector));
    memcpy(iv, &shortsector, ivprefix);
    memset(iv + ivprefix, 0, niv - ivprefix);
    return 0;
}

int plain64_calculate(ZCryptoIvGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp)
{
    // Keeps all 64 bits: sector 0x100000005 gives 05 00 00 00 01 00 00 00, then zeros up to niv.
    uint64_t le = GUINT64_TO_LE(sector);
    size_t ivprefix = std::min(niv, sizeof(le));
    memcpy(iv, &le, ivprefix);
    memset(iv + ivprefix, 0, niv - ivprefix);
    return 0;
}

int essiv_init(ZCryptoIvGen *ivgen, const uint8_t *key, size_t nkey, Error **errp)
{
    size_t keylen = zcrypto_cipher_get_key_len(ivgen->cipher);
    size_t digestlen = zcrypto_hash_digest_len(ivgen->hash);
    // The buffer must hold the whole digest even when the cipher key is shorter: sha256 with a
    // 16-byte key needs 32 bytes, of which the first 16 become the key.
    size_t nsalt = std::max(keylen, digestlen);
    uint8_t *salt = g_new0(uint8_t, nsalt);
    // A non-zero length makes the hash fill salt in place instead of allocating a new buffer.
    size_t nhash = digestlen;
    int ret = -1;
    if (zcrypto_hash_bytes(ivgen->hash, reinterpret_cast<const char *>(key), nkey, &salt, &nhash,
                           errp) == 0) {
        ZCryptoCipher *cipher = zcrypto_cipher_new(ivgen->cipher, CRYPTO_CIPHER_MODE_ECB, salt,
                                                   std::min(digestlen, keylen), errp);
        if (cipher) {
            ivgen->priv = cipher;
            ret = 0;
        }
    }
    // The salt serves as a cipher key, so it is wiped on success and failure alike.
    explicit_bzero(salt, nsalt);
    g_free(salt);
    return ret;
}

int essiv_calculate(ZCryptoIvGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp)
{
    auto *cipher = static_cast<ZCryptoCipher *>(ivgen->priv);
    size_t ndata = zcrypto_cipher_get_block_len(ivgen->cipher);
    uint8_t *data = g_new0(uint8_t, ndata);
    // The sector number fills the start of one cipher block and the rest stays zero; a block under
    // 8 bytes takes just the low-order bytes.
    uint64_t le = GUINT64_TO_LE(sector);
    memcpy(data, &le, std::min(ndata, sizeof(le)));
    if (zcrypto_cipher_encrypt(cipher, data, data, ndata, errp) < 0) {
        g_free(data);
        return -1;
    }
    // An IV longer than the block gets a zero tail, a shorter one takes the block's first bytes.
    size_t n = std::min(ndata, niv);
    memcpy(iv, data, n);
    memset(iv + n, 0, niv - n);
    g_free(data);
    return 0;
}

void essiv_cleanup(ZCryptoIvGen *ivgen)
{
    zcrypto_cipher_free(static_cast<ZCryptoCipher *>(ivgen->priv));
}

// Indexed by CryptoIVGenAlgorithm, so the rows must keep the enum's order.
constexpr ZCryptoIvGenOps ivgen_ops[CRYPTO_IV_GEN_ALGORITHM__MAX] = {
    {none_init, plain_calculate, none_cleanup},
    {none_init, plain64_calculate, none_cleanup},
    {essiv_init, essiv_calculate, essiv_cleanup},
};

} // namespace

ZCryptoIvGen *zcrypto_ivgen_new(CryptoIVGenAlgorithm alg, CryptoCipherAlgorithm cipheralg,
                                ZCryptoHash hash, const uint8_t *key, size_t nkey, Error **errp)
{
    // The unsigned cast turns a negative value into a large one, so a single comparison covers
    // both ends.
    if (unsigned(alg) >= CRYPTO_IV_GEN_ALGORITHM__MAX) {
        error_set_generic(errp, "Unknown block IV generator algorithm %d", alg);
        return nullptr;
    }
    auto *ivgen = g_new0(ZCryptoIvGen, 1);
    ivgen->algorithm = alg;
    ivgen->cipher = cipheralg;
    ivgen->hash = hash;
    ivgen->driver = &ivgen_ops[alg];
    // A failed init is not followed by cleanup, so each init must release whatever it acquired
    // itself.
    if (ivgen->driver->init(ivgen, key, nkey, errp) < 0) {
        g_free(ivgen);
        return nullptr;
    }
    return ivgen;
}

int zcrypto_ivgen_calculate(ZCryptoIvGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp)
{
    return ivgen->driver->calculate(ivgen, sector, iv, niv, errp);
}

CryptoIVGenAlgorithm zcrypto_ivgen_get_algorithm(ZCryptoIvGen *ivgen)
{
    return ivgen->algorithm;
}

CryptoCipherAlgorithm zcrypto_ivgen_get_cipher(ZCryptoIvGen *ivgen)
{
    return ivgen->cipher;
}

ZCryptoHash zcrypto_ivgen_get_hash(ZCryptoIvGen *ivgen)
{
    return ivgen->hash;
}

void zcrypto_ivgen_free(ZCryptoIvGen *ivgen)
{
    if (!ivgen) {
        return;
    }
    ivgen->driver->cleanup(ivgen);
    g_free(ivgen);
}
