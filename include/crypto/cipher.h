// Symmetric ciphers: AES-128/192/256 in ECB, CBC and XTS and DES-RFB in
// ECB; the other algorithms and modes are named but refused at creation.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-crypto.h"

struct Error;
struct ZCryptoCipher;

// The backend's operations, in this order.
struct ZCryptoCipherOps {
    int (*cipher_encrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_decrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_setiv)(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
    void (*cipher_free)(ZCryptoCipher *cipher);
    int (*cipher_crypt_units)(ZCryptoCipher *cipher, bool enc, const uint8_t *ivs, size_t niv,
                              size_t unit_len, size_t count, uint8_t *buf, Error **errp);
};

// Owned by its creator; freed with zcrypto_cipher_free().  One user at a
// time: CBC and XTS change the IV held in it.
struct ZCryptoCipher {
    CryptoCipherAlgorithm alg;
    CryptoCipherMode mode;
    void *opaque;
    const ZCryptoCipherOps *driver;
};

size_t zcrypto_cipher_get_key_len(CryptoCipherAlgorithm alg);
size_t zcrypto_cipher_get_block_len(CryptoCipherAlgorithm alg);
// The block length for modes with an IV; 0 for ECB and for values out of range.
size_t zcrypto_cipher_get_iv_len(CryptoCipherAlgorithm alg, CryptoCipherMode mode);
bool zcrypto_cipher_supports(CryptoCipherAlgorithm alg, CryptoCipherMode mode);

// Null with errp set when the algorithm, mode or key length is refused.
ZCryptoCipher *zcrypto_cipher_new(CryptoCipherAlgorithm alg, CryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp);
// Null is ignored.  Key material is wiped.
void zcrypto_cipher_free(ZCryptoCipher *cipher);
// 0 or -1; in and out may be the same buffer.
int zcrypto_cipher_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);
int zcrypto_cipher_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);
int zcrypto_cipher_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
// count data units of unit_len bytes each, in place in buf, unit i from the
// IV at ivs + i * niv: what a setiv and a call per unit give, but XTS takes
// the units' tweaks and data through the block cipher a few KiB at a time.
// 0, the IV then being the one the last unit leaves, or -1.
int zcrypto_cipher_encrypt_units(ZCryptoCipher *cipher, const uint8_t *ivs, size_t niv,
                                 size_t unit_len, size_t count, void *buf, Error **errp);
int zcrypto_cipher_decrypt_units(ZCryptoCipher *cipher, const uint8_t *ivs, size_t niv,
                                 size_t unit_len, size_t count, void *buf, Error **errp);
