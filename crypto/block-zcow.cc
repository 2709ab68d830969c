// The legacy AES scheme of the copy-on-write formats: the first 16 bytes of
// the password are the AES-128 key, with no key derivation, CBC with a
// plain64 IV per 512-byte sector.  Never recognised from data: the image
// drivers select it from their own headers.
#include "util/osdep.h"

#include <algorithm>

#include "block-priv.h"
#include "crypto/secret.h"
#include "util/error.h"

namespace {

constexpr uint64_t zcow_sector_size = 512;

bool zcow_has_format(const uint8_t *buf, size_t buflen)
{
    return false;
}

// Sets up the block from the password named by keysecret. On failure it returns -1 with no keys on
// the block and niv back at 0, so the caller can delete the block as it is.
int zcow_init(ZCryptoBlock *block, const char *keysecret, Error **errp)
{
    char *password = zcrypto_secret_lookup_as_utf8(keysecret, errp);
    if (!password) {
        return -1;
    }
    // The zeroes pad a short password and a long one is cut: "secret" fills 6 bytes and leaves 10
    // zero, while of 20 characters the last 4 have no effect.
    uint8_t keybuf[16] = {};
    size_t len = strlen(password);
    memcpy(keybuf, password, std::min(len, sizeof(keybuf)));
    // Wiped over its full length before it is freed, so the text does not stay on the heap.
    explicit_bzero(password, len);
    g_free(password);

    // For AES in CBC mode this is 16, the block length. The sector loop reads it from the block to
    // size the IVs.
    block->niv = zcrypto_cipher_get_iv_len(CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CBC);
    const ZCryptoBlockKeying keying = {
        .cipher_alg = CRYPTO_CIPHER_ALGORITHM_AES_128,
        .cipher_mode = CRYPTO_CIPHER_MODE_CBC,
        .key = keybuf,
        .nkey = sizeof(keybuf),
        .ivgen_alg = CRYPTO_IV_GEN_ALGORITHM_PLAIN64,
        .ivgen_cipher = CRYPTO_CIPHER_ALGORITHM_AES_128,
        .ivgen_hash = ZCRYPTO_HASH_ALG_MD5,
        .ivgen_key = nullptr,
        .ivgen_nkey = 0,
        .cipher_first = false,
    };
    bool keyed = zcrypto_block_key(block, keying, errp);
    // Every cipher has expanded its own schedules from the key by now, so the stack copy can go,
    // whether keying worked or not.
    explicit_bzero(keybuf, sizeof(keybuf));
    if (!keyed) {
        block->niv = 0;
        return -1;
    }
    block->sector_size = zcow_sector_size;
    block->payload_offset = 0;
    return 0;
}

int zcow_open(ZCryptoBlock *block, CryptoBlockOpenOptions *options, const char *optprefix,
              ZCryptoBlockReadFunc readfunc, void *opaque, unsigned flags, Error **errp)
{
    // Without I/O no key is asked for and no pairs are made, so sector data cannot be run through
    // such a block: zcrypto_block_crypt_sectors asserts that pairs exist.
    if (flags & ZCRYPTO_BLOCK_OPEN_NO_IO) {
        return 0;
    }
    if (!options->u.zcow.key_secret) {
        error_set_generic(errp, "Parameter '%skey-secret' is required for cipher", optprefix);
        return -1;
    }
    return zcow_init(block, options->u.zcow.key_secret, errp);
}

// Nothing is written for this format, so initfunc and writefunc stay unused and creating comes
// down to the same keying as opening.
int zcow_create(ZCryptoBlock *block, CryptoBlockCreateOptions *options, const char *optprefix,
                ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc, void *opaque,
                Error **errp)
{
    if (!options->u.zcow.key_secret) {
        error_set_generic(errp, "Parameter '%skey-secret' is required for cipher", optprefix);
        return -1;
    }
    return zcow_init(block, options->u.zcow.key_secret, errp);
}

// Has nothing of its own to release; the keys go when the block is deleted.
void zcow_cleanup(ZCryptoBlock *block) {}

// The offset picks the IVs: offset 1024 starts at sector 2. Data must be decrypted at the offset
// it was encrypted at.
int zcow_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    g_assert(offset % zcow_sector_size == 0 && len % zcow_sector_size == 0);
    return zcrypto_block_crypt_sectors(block, false, int(zcow_sector_size), offset, buf, len, errp);
}

int zcow_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    g_assert(offset % zcow_sector_size == 0 && len % zcow_sector_size == 0);
    return zcrypto_block_crypt_sectors(block, true, int(zcow_sector_size), offset, buf, len, errp);
}

} // namespace

// With no get_info the caller learns just the format.
const ZCryptoBlockFormatOps zcrypto_block_zcow = {
    .open = zcow_open,
    .create = zcow_create,
    .get_info = nullptr,
    .cleanup = zcow_cleanup,
    .encrypt = zcow_encrypt,
    .decrypt = zcow_decrypt,
    .has_format = zcow_has_format,
};
