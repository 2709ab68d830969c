// Per-sector IV generators: plain, plain64 and essiv.
#pragma once

#include "util/osdep.h"

#include "crypto/cipher.h"
#include "crypto/hash.h"

struct ZCryptoIvGen;

struct ZCryptoIvGenOps {
    int (*init)(ZCryptoIvGen *ivgen, const uint8_t *key, size_t nkey, Error **errp);
    int (*calculate)(ZCryptoIvGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp);
    void (*cleanup)(ZCryptoIvGen *ivgen);
};

// Owned by its creator; freed with zcrypto_ivgen_free().
struct ZCryptoIvGen {
    const ZCryptoIvGenOps *driver;
    void *priv; // essiv: its cipher
    CryptoIVGenAlgorithm algorithm;
    CryptoCipherAlgorithm cipher;
    ZCryptoHash hash;
};

ZCryptoIvGen *zcrypto_ivgen_new(CryptoIVGenAlgorithm alg, CryptoCipherAlgorithm cipheralg,
                                ZCryptoHash hash, const uint8_t *key, size_t nkey, Error **errp);
// Fills all niv bytes of iv; 0 or -1.
int zcrypto_ivgen_calculate(ZCryptoIvGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp);
CryptoIVGenAlgorithm zcrypto_ivgen_get_algorithm(ZCryptoIvGen *ivgen);
CryptoCipherAlgorithm zcrypto_ivgen_get_cipher(ZCryptoIvGen *ivgen);
ZCryptoHash zcrypto_ivgen_get_hash(ZCryptoIvGen *ivgen);
// Null is ignored.
void zcrypto_ivgen_free(ZCryptoIvGen *ivgen);
