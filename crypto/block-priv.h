// The block encryption context and the table each format fills.
#pragma once

#include "crypto/block.h"
#include "util/thread.h"

struct ZCryptoBlockFormatOps;

// A cipher and IV generator keyed alike: what one user of the data path holds.
struct ZCryptoBlockPair {
    ZCryptoCipher *cipher;
    ZCryptoIvGen *ivgen;
};

struct ZCryptoBlock {
    CryptoBlockFormat format;
    const ZCryptoBlockFormatOps *driver;
    void *opaque; // the format's state
    // The pair of the accessors, for the format code and its callers.
    ZCryptoCipher *cipher;
    ZCryptoIvGen *ivgen;
    // The data path's own pairs, keyed at open like the one above, so that
    // requests on several threads each have a cipher of their own; the
    // first nfree of free_pairs are free.  The lock guards free_pairs and
    // nfree, the only state two users share.
    ZCryptoBlockPair *pairs;
    ZCryptoBlockPair **free_pairs;
    size_t npairs;
    size_t nfree;
    ZyvaMutex lock;
    ZyvaCond pair_freed;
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

// How a format keys its data: the cipher from key, the IV generator from
// ivgen_key; cipher_first makes the cipher first, so that its refusal is
// the one reported when both would refuse.
struct ZCryptoBlockKeying {
    CryptoCipherAlgorithm cipher_alg;
    CryptoCipherMode cipher_mode;
    const uint8_t *key;
    size_t nkey;
    CryptoIVGenAlgorithm ivgen_alg;
    CryptoCipherAlgorithm ivgen_cipher;
    ZCryptoHash ivgen_hash;
    const uint8_t *ivgen_key;
    size_t ivgen_nkey;
    bool cipher_first;
};

// Makes block->cipher and block->ivgen and the data path's pairs.  All or
// nothing.
bool zcrypto_block_key(ZCryptoBlock *block, const ZCryptoBlockKeying &keying, Error **errp);
// Frees what zcrypto_block_key made; nothing when nothing was.
void zcrypto_block_unkey(ZCryptoBlock *block);
// The sector loop on a pair of the data path, taken for the call (waiting
// while every pair is in use).  Safe from several threads at once.
int zcrypto_block_crypt_sectors(ZCryptoBlock *block, bool enc, int sectorsize, uint64_t offset,
                                uint8_t *buf, size_t len, Error **errp);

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
