// The block encryption context: one table of format operations and the
// sector loop that the formats share.
#include "util/osdep.h"

#include <algorithm>

#include "block-priv.h"
#include "util/error.h"

namespace {

const ZCryptoBlockFormatOps *const format_ops[CRYPTO_BLOCK_FORMAT__MAX] = {
    &zcrypto_block_zcow,
    &zcrypto_block_luks,
};

const ZCryptoBlockFormatOps *ops_for(CryptoBlockFormat format, Error **errp)
{
    if (unsigned(format) >= CRYPTO_BLOCK_FORMAT__MAX || !format_ops[format]) {
        error_set_generic(errp, "Unsupported block driver %s",
                          unsigned(format) < CRYPTO_BLOCK_FORMAT__MAX
                              ? zapi_enum_lookup(&CryptoBlockFormat_lookup, format)
                              : "(unknown)");
        return nullptr;
    }
    return format_ops[format];
}

// The sectors whose IVs are worked out before one call of the cipher.
constexpr size_t sector_batch = 64;

int sector_loop(bool enc, ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen, int sectorsize,
                uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    g_assert(offset % uint64_t(sectorsize) == 0);
    g_assert(len % size_t(sectorsize) == 0);
    if (!niv) {
        // Without an IV the whole buffer is one stream of blocks.
        return enc ? zcrypto_cipher_encrypt(cipher, buf, buf, len, errp)
                   : zcrypto_cipher_decrypt(cipher, buf, buf, len, errp);
    }
    uint64_t sector = offset / uint64_t(sectorsize);
    size_t sectors = len / size_t(sectorsize);
    uint8_t *ivs = g_new0(uint8_t, niv * std::min(sectors, sector_batch));
    int ret = 0;
    while (sectors) {
        size_t n = std::min(sectors, sector_batch);
        for (size_t i = 0; i < n; i++) {
            if (zcrypto_ivgen_calculate(ivgen, sector + i, ivs + i * niv, niv, errp) < 0) {
                ret = -1;
                break;
            }
        }
        if (ret < 0 ||
            (enc ? zcrypto_cipher_encrypt_units(cipher, ivs, niv, size_t(sectorsize), n, buf, errp)
                 : zcrypto_cipher_decrypt_units(cipher, ivs, niv, size_t(sectorsize), n, buf,
                                                errp)) < 0) {
            ret = -1;
            break;
        }
        sector += n;
        buf += n * size_t(sectorsize);
        sectors -= n;
    }
    g_free(ivs);
    return ret;
}

} // namespace

int zcrypto_block_decrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp)
{
    return sector_loop(false, cipher, niv, ivgen, sectorsize, offset, buf, len, errp);
}

int zcrypto_block_encrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp)
{
    return sector_loop(true, cipher, niv, ivgen, sectorsize, offset, buf, len, errp);
}

bool zcrypto_block_has_format(CryptoBlockFormat format, const uint8_t *buf, size_t buflen)
{
    if (unsigned(format) >= CRYPTO_BLOCK_FORMAT__MAX || !format_ops[format]->has_format) {
        return false;
    }
    return format_ops[format]->has_format(buf, buflen);
}

ZCryptoBlock *zcrypto_block_open(CryptoBlockOpenOptions *options, const char *optprefix,
                                 ZCryptoBlockReadFunc readfunc, void *opaque, unsigned flags,
                                 Error **errp)
{
    const ZCryptoBlockFormatOps *ops = ops_for(options->format, errp);
    if (!ops) {
        return nullptr;
    }
    auto *block = g_new0(ZCryptoBlock, 1);
    block->format = options->format;
    block->driver = ops;
    if (ops->open(block, options, optprefix ? optprefix : "", readfunc, opaque, flags, errp) < 0) {
        g_free(block);
        return nullptr;
    }
    return block;
}

ZCryptoBlock *zcrypto_block_create(CryptoBlockCreateOptions *options, const char *optprefix,
                                   ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc,
                                   void *opaque, Error **errp)
{
    const ZCryptoBlockFormatOps *ops = ops_for(options->format, errp);
    if (!ops) {
        return nullptr;
    }
    auto *block = g_new0(ZCryptoBlock, 1);
    block->format = options->format;
    block->driver = ops;
    if (ops->create(block, options, optprefix ? optprefix : "", initfunc, writefunc, opaque, errp) <
        0) {
        g_free(block);
        return nullptr;
    }
    return block;
}

bool zcrypto_block_check_create(const CryptoBlockCreateOptions *options, const char *optprefix,
                                Error **errp)
{
    const ZCryptoBlockFormatOps *ops = ops_for(options->format, errp);
    if (!ops) {
        return false;
    }
    return !ops->check_create || ops->check_create(options, optprefix ? optprefix : "", errp) == 0;
}

CryptoBlockInfo *zcrypto_block_get_info(ZCryptoBlock *block, Error **errp)
{
    auto *info = g_new0(CryptoBlockInfo, 1);
    info->format = block->format;
    if (block->driver->get_info && block->driver->get_info(block, info, errp) < 0) {
        zapi_free_CryptoBlockInfo(info);
        return nullptr;
    }
    return info;
}

int zcrypto_block_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    return block->driver->decrypt(block, offset, buf, len, errp);
}

int zcrypto_block_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    return block->driver->encrypt(block, offset, buf, len, errp);
}

ZCryptoCipher *zcrypto_block_get_cipher(ZCryptoBlock *block)
{
    return block->cipher;
}

ZCryptoIvGen *zcrypto_block_get_ivgen(ZCryptoBlock *block)
{
    return block->ivgen;
}

ZCryptoHash zcrypto_block_get_kdf_hash(ZCryptoBlock *block)
{
    return block->kdfhash;
}

uint64_t zcrypto_block_get_payload_offset(ZCryptoBlock *block)
{
    return block->payload_offset;
}

uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block)
{
    return block->sector_size;
}

void zcrypto_block_free(ZCryptoBlock *block)
{
    if (!block) {
        return;
    }
    block->driver->cleanup(block);
    zcrypto_cipher_free(block->cipher);
    zcrypto_ivgen_free(block->ivgen);
    g_free(block);
}
