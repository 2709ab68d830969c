// Block encryption: an encryption header behind one context, and in-place
// encryption of sector-aligned buffers with a per-sector IV.
#pragma once

#include "util/osdep.h"

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/ivgen.h"
#include "zapi-gen/zapi-types-crypto.h"

struct ZCryptoBlock;

// The image driver's callbacks.  read and write return the byte count or a
// negative error number; init 0 or negative.
typedef ssize_t ZCryptoBlockReadFunc(ZCryptoBlock *block, size_t offset, uint8_t *buf,
                                     size_t buflen, void *opaque, Error **errp);
typedef ssize_t ZCryptoBlockInitFunc(ZCryptoBlock *block, size_t headerlen, void *opaque,
                                     Error **errp);
typedef ssize_t ZCryptoBlockWriteFunc(ZCryptoBlock *block, size_t offset, const uint8_t *buf,
                                      size_t buflen, void *opaque, Error **errp);

// Open flags.
enum : unsigned {
    // Parse the header only: no key needed, no cipher or IV generator made.
    ZCRYPTO_BLOCK_OPEN_NO_IO = 1u << 0,
};

ZCryptoBlock *zcrypto_block_open(CryptoBlockOpenOptions *options, const char *optprefix,
                                 ZCryptoBlockReadFunc readfunc, void *opaque, unsigned flags,
                                 Error **errp);
ZCryptoBlock *zcrypto_block_create(CryptoBlockCreateOptions *options, const char *optprefix,
                                   ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc,
                                   void *opaque, Error **errp);
// Whether zcrypto_block_create would take options: the checks it makes
// before its first write (the secret among them), without writing.
bool zcrypto_block_check_create(const CryptoBlockCreateOptions *options, const char *optprefix,
                                Error **errp);
bool zcrypto_block_has_format(CryptoBlockFormat format, const uint8_t *buf, size_t buflen);
CryptoBlockInfo *zcrypto_block_get_info(ZCryptoBlock *block, Error **errp);
// In place; offset and len are multiples of the sector size.  0 or -1.
int zcrypto_block_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);
int zcrypto_block_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);
ZCryptoCipher *zcrypto_block_get_cipher(ZCryptoBlock *block);
ZCryptoIvGen *zcrypto_block_get_ivgen(ZCryptoBlock *block);
ZCryptoHash zcrypto_block_get_kdf_hash(ZCryptoBlock *block);
uint64_t zcrypto_block_get_payload_offset(ZCryptoBlock *block);
uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block);
// Null is ignored.
void zcrypto_block_free(ZCryptoBlock *block);
