// The block encryption context and the table each format fills.
#pragma once

#include "crypto/block.h"

struct ZCryptoBlockFormatOps;

struct ZCryptoBlock {
    CryptoBlockFormat format;
    const ZCryptoBlockFormatOps *driver;
    void *opaque; // the format's state
    ZCryptoCipher *cipher;
    ZCryptoIvGen *ivgen;
    ZCryptoHash kdfhash;
    size_t niv;
    uint64_t payload_offset; // bytes
    uint64_t sector_size;
};

struct ZCryptoBlockFormatOps {
    int (*open)(ZCryptoBlock *block, CryptoBlockOpenOptions *options, const char *optprefix,
                ZCryptoBlockReadFunc readfunc, void *opaque, unsigned flags, Error **errp);
    int (*create)(ZCryptoBlock *block, CryptoBlockCreateOptions *options, const char *optprefix,
                  ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc, void *opaque,
                  Error **errp);
    // What create would refuse before its first write; null when nothing.
    int (*check_create)(const CryptoBlockCreateOptions *options, const char *optprefix,
                        Error **errp);
    int (*get_info)(ZCryptoBlock *block, CryptoBlockInfo *info, Error **errp);
    void (*cleanup)(ZCryptoBlock *block);
    int (*encrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    int (*decrypt)(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    bool (*has_format)(const uint8_t *buf, size_t buflen);
};

extern const ZCryptoBlockFormatOps zcrypto_block_zcow;
extern const ZCryptoBlockFormatOps zcrypto_block_luks;

// The sector loop shared by the formats: offset and len are multiples of
// sector_size; each sector gets its own IV when niv is non-zero.
int zcrypto_block_decrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp);
int zcrypto_block_encrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp);
