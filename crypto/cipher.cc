// The cipher object and its built-in backend: AES in ECB, CBC and XTS and
// DES-RFB in ECB, over the primitives of crypto/aes.h and crypto/desrfb.h.
// AES-128/256-XTS runs through libcrypto, which interleaves the tweaks and
// rounds over whole data units; the generic XTS stays for AES-192, which
// libcrypto lacks, for keys whose halves are equal, which it refuses, and for
// data units longer than it takes.
#include "util/osdep.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "crypto/cipher.h"
#include "crypto/aes.h"
#include "crypto/desrfb.h"
#include "crypto/xts.h"
#include "util/error.h"

namespace {

struct CipherAlgInfo {
    size_t key_len;
    size_t block_len;
};

constexpr CipherAlgInfo alg_info[] = {
    {16, 16}, // aes-128
    {24, 16}, // aes-192
    {32, 16}, // aes-256
    {8, 8},   // des-rfb
    {24, 8},  // 3des
    {16, 8},  // cast5-128
    {16, 16}, // serpent-128
    {24, 16}, // serpent-192
    {32, 16}, // serpent-256
    {16, 16}, // twofish-128
    {24, 16}, // twofish-192
    {32, 16}, // twofish-256
};
static_assert(std::size(alg_info) == CRYPTO_CIPHER_ALGORITHM__MAX);

constexpr bool mode_needs_iv[CRYPTO_CIPHER_MODE__MAX] = {false, true, true, true};

// Both directions of one AES key; the XTS callbacks take this record.
struct AesKeyPair {
    AesKeySchedule enc;
    AesKeySchedule dec;
};

// The longest data unit libcrypto's XTS takes in one call.
constexpr size_t evp_xts_max_len = size_t(1) << 24;

// libcrypto's XTS contexts for one key, keyed once; each call sets the IV.
struct EvpXts {
    EVP_CIPHER_CTX *enc;
    EVP_CIPHER_CTX *dec;
};

struct CipherBuiltin;
struct CipherKindOps {
    void (*free)(CipherBuiltin *ctx);
    int (*setiv)(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
    int (*encrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
    int (*decrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
};

struct CipherBuiltin {
    union {
        struct {
            AesKeyPair key;
            AesKeyPair key_tweak; // XTS only
            uint8_t iv[16];
            EvpXts evp; // XTS through libcrypto, else null
            // After a libcrypto XTS call iv still holds the IV it started
            // from; the IV that follows the call is worked out from it and
            // this block count only when a further call needs it.
            size_t pending_blocks;
        } aes;
        struct {
            uint8_t *key;
            size_t nkey;
        } desrfb;
    } state;
    size_t blocksize;
    const CipherKindOps *ops;
};

CipherBuiltin *builtin_of(ZCryptoCipher *cipher)
{
    return static_cast<CipherBuiltin *>(cipher->opaque);
}

void xts_enc_cb(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes_encrypt_blocks(&static_cast<const AesKeyPair *>(ctx)->enc, len, dst, src);
}

void xts_dec_cb(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes_decrypt_blocks(&static_cast<const AesKeyPair *>(ctx)->dec, len, dst, src);
}

void aes_free(CipherBuiltin *ctx)
{
    EVP_CIPHER_CTX_free(ctx->state.aes.evp.enc);
    EVP_CIPHER_CTX_free(ctx->state.aes.evp.dec);
    explicit_bzero(ctx, sizeof(*ctx));
    g_free(ctx);
}

int aes_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    if (niv != 16) {
        error_set_generic(errp, "IV must be %d bytes not %zu", 16, niv);
        return -1;
    }
    memcpy(builtin_of(cipher)->state.aes.iv, iv, 16);
    builtin_of(cipher)->state.aes.pending_blocks = 0;
    return 0;
}

// The IV the generic XTS leaves after a call of n blocks: the decryption of
// the last tweak used.
void settle_xts_iv(CipherBuiltin *ctx)
{
    auto &aes = ctx->state.aes;
    if (!aes.pending_blocks) {
        return;
    }
    uint8_t t[16];
    aes_encrypt_blocks(&aes.key_tweak.enc, 16, t, aes.iv);
    for (size_t i = 1; i < aes.pending_blocks; i++) {
        xts_tweak_double(t);
    }
    aes_decrypt_blocks(&aes.key_tweak.dec, 16, aes.iv, t);
    aes.pending_blocks = 0;
    explicit_bzero(t, sizeof(t));
}

bool evp_xts_crypt(CipherBuiltin *ctx, const uint8_t *src, uint8_t *dst, size_t len, bool enc)
{
    auto &aes = ctx->state.aes;
    EVP_CIPHER_CTX *evp = enc ? aes.evp.enc : aes.evp.dec;
    int outl = 0;
    if (!EVP_CipherInit_ex(evp, nullptr, nullptr, nullptr, aes.iv, -1) ||
        !EVP_CipherUpdate(evp, dst, &outl, src, int(len)) || size_t(outl) != len) {
        return false;
    }
    aes.pending_blocks = len / 16;
    return true;
}

int aes_crypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, bool enc)
{
    auto &aes = builtin_of(cipher)->state.aes;
    auto *src = static_cast<const uint8_t *>(in);
    auto *dst = static_cast<uint8_t *>(out);
    switch (cipher->mode) {
    case CRYPTO_CIPHER_MODE_ECB:
        if (len) {
            if (enc) {
                aes_encrypt_blocks(&aes.key.enc, len, dst, src);
            } else {
                aes_decrypt_blocks(&aes.key.dec, len, dst, src);
            }
        }
        break;
    case CRYPTO_CIPHER_MODE_CBC:
        // The length is a 32-bit count in the primitive.
        while (len) {
            uint32_t n = uint32_t(std::min<size_t>(len, 0x40000000));
            aes_cbc_crypt(src, dst, n, enc ? &aes.key.enc : &aes.key.dec, aes.iv, enc);
            src += n;
            dst += n;
            len -= n;
        }
        break;
    case CRYPTO_CIPHER_MODE_XTS:
        if (!len) {
            break;
        }
        settle_xts_iv(builtin_of(cipher));
        if (aes.evp.enc && len <= evp_xts_max_len &&
            evp_xts_crypt(builtin_of(cipher), src, dst, len, enc)) {
            break;
        }
        if (enc) {
            xts_encrypt(&aes.key, &aes.key_tweak, xts_enc_cb, xts_dec_cb, aes.iv, len, dst, src);
        } else {
            xts_decrypt(&aes.key, &aes.key_tweak, xts_enc_cb, xts_dec_cb, aes.iv, len, dst, src);
        }
        break;
    default:
        g_assert_not_reached();
    }
    return 0;
}

int aes_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return aes_crypt(cipher, in, out, len, true);
}

int aes_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return aes_crypt(cipher, in, out, len, false);
}

constexpr CipherKindOps aes_kind = {aes_free, aes_setiv, aes_encrypt, aes_decrypt};

void desrfb_free(CipherBuiltin *ctx)
{
    explicit_bzero(ctx->state.desrfb.key, ctx->state.desrfb.nkey);
    g_free(ctx->state.desrfb.key);
    g_free(ctx);
}

int desrfb_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    error_set_generic(errp, "Setting IV is not supported");
    return -1;
}

int desrfb_crypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, DesRfbDirection dir)
{
    auto &des = builtin_of(cipher)->state.desrfb;
    DesRfbSchedule sched;
    des_rfb_load_key(&sched, des.key, dir);
    auto *src = static_cast<const uint8_t *>(in);
    auto *dst = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < len; i += 8) {
        des_rfb_block(&sched, src + i, dst + i);
    }
    explicit_bzero(&sched, sizeof(sched));
    return 0;
}

int desrfb_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return desrfb_crypt(cipher, in, out, len, DES_RFB_ENCRYPT);
}

int desrfb_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return desrfb_crypt(cipher, in, out, len, DES_RFB_DECRYPT);
}

constexpr CipherKindOps desrfb_kind = {desrfb_free, desrfb_setiv, desrfb_encrypt, desrfb_decrypt};

const char *mode_name(CryptoCipherMode mode)
{
    return zapi_enum_lookup(&CryptoCipherMode_lookup, mode);
}

bool validate_key_length(CryptoCipherAlgorithm alg, CryptoCipherMode mode, size_t nkey,
                         Error **errp)
{
    if (unsigned(alg) >= CRYPTO_CIPHER_ALGORITHM__MAX) {
        error_set_generic(errp, "Cipher algorithm %d out of range", alg);
        return false;
    }
    if (mode == CRYPTO_CIPHER_MODE_XTS) {
        if (alg == CRYPTO_CIPHER_ALGORITHM_DES_RFB || alg == CRYPTO_CIPHER_ALGORITHM_3DES) {
            error_set_generic(errp, "XTS mode not compatible with DES-RFB/3DES");
            return false;
        }
        if (nkey % 2) {
            error_set_generic(errp, "XTS cipher key length should be a multiple of 2");
            return false;
        }
        if (alg_info[alg].key_len != nkey / 2) {
            error_set_generic(errp, "Cipher key length %zu should be %zu", nkey,
                              alg_info[alg].key_len * 2);
            return false;
        }
        return true;
    }
    if (alg_info[alg].key_len != nkey) {
        error_set_generic(errp, "Cipher key length %zu should be %zu", nkey, alg_info[alg].key_len);
        return false;
    }
    return true;
}

bool init_aes_pair(AesKeyPair *pair, const uint8_t *key, size_t nkey, Error **errp)
{
    if (aes_expand_encrypt_key(key, int(nkey * 8), &pair->enc) != 0) {
        error_set_generic(errp, "Failed to set encryption key");
        return false;
    }
    if (aes_expand_decrypt_key(key, int(nkey * 8), &pair->dec) != 0) {
        error_set_generic(errp, "Failed to set decryption key");
        return false;
    }
    return true;
}

// Null where libcrypto has no XTS for the key: AES-192, or equal halves.
const EVP_CIPHER *evp_xts_cipher(const uint8_t *key, size_t nkey)
{
    if (!memcmp(key, key + nkey / 2, nkey / 2)) {
        return nullptr;
    }
    switch (nkey) {
    case 32:
        return EVP_aes_128_xts();
    case 64:
        return EVP_aes_256_xts();
    default:
        return nullptr;
    }
}

// Leaves evp null, for the generic XTS, where libcrypto cannot take the key.
void init_evp_xts(EvpXts *evp, const uint8_t *key, size_t nkey)
{
    const EVP_CIPHER *type = evp_xts_cipher(key, nkey);
    if (!type) {
        return;
    }
    evp->enc = EVP_CIPHER_CTX_new();
    evp->dec = EVP_CIPHER_CTX_new();
    if (evp->enc && evp->dec && EVP_CipherInit_ex(evp->enc, type, nullptr, key, nullptr, 1) &&
        EVP_CipherInit_ex(evp->dec, type, nullptr, key, nullptr, 0)) {
        return;
    }
    EVP_CIPHER_CTX_free(evp->enc);
    EVP_CIPHER_CTX_free(evp->dec);
    *evp = {};
}

CipherBuiltin *init_aes(CryptoCipherMode mode, const uint8_t *key, size_t nkey, Error **errp)
{
    auto *ctx = g_new0(CipherBuiltin, 1);
    bool ok;
    if (mode == CRYPTO_CIPHER_MODE_XTS) {
        ok = init_aes_pair(&ctx->state.aes.key, key, nkey / 2, errp) &&
             init_aes_pair(&ctx->state.aes.key_tweak, key + nkey / 2, nkey / 2, errp);
        if (ok) {
            init_evp_xts(&ctx->state.aes.evp, key, nkey);
        }
    } else {
        ok = init_aes_pair(&ctx->state.aes.key, key, nkey, errp);
    }
    if (!ok) {
        aes_free(ctx);
        return nullptr;
    }
    ctx->blocksize = 16;
    ctx->ops = &aes_kind;
    return ctx;
}

CipherBuiltin *init_des_rfb(CryptoCipherMode mode, const uint8_t *key, size_t nkey, Error **errp)
{
    if (mode != CRYPTO_CIPHER_MODE_ECB) {
        error_set_generic(errp, "Unsupported cipher mode %s", mode_name(mode));
        return nullptr;
    }
    auto *ctx = g_new0(CipherBuiltin, 1);
    ctx->state.desrfb.key = static_cast<uint8_t *>(g_memdup2(key, nkey));
    ctx->state.desrfb.nkey = nkey;
    ctx->blocksize = 8;
    ctx->ops = &desrfb_kind;
    return ctx;
}

CipherBuiltin *cipher_ctx_new(CryptoCipherAlgorithm alg, CryptoCipherMode mode, const uint8_t *key,
                              size_t nkey, Error **errp)
{
    if (unsigned(mode) >= CRYPTO_CIPHER_MODE__MAX || mode > CRYPTO_CIPHER_MODE_XTS) {
        error_set_generic(errp, "Unsupported cipher mode %s",
                          unsigned(mode) < CRYPTO_CIPHER_MODE__MAX ? mode_name(mode) : "(unknown)");
        return nullptr;
    }
    if (!validate_key_length(alg, mode, nkey, errp)) {
        return nullptr;
    }
    switch (alg) {
    case CRYPTO_CIPHER_ALGORITHM_AES_128:
    case CRYPTO_CIPHER_ALGORITHM_AES_192:
    case CRYPTO_CIPHER_ALGORITHM_AES_256:
        return init_aes(mode, key, nkey, errp);
    case CRYPTO_CIPHER_ALGORITHM_DES_RFB:
        return init_des_rfb(mode, key, nkey, errp);
    default:
        error_set_generic(errp, "Unsupported cipher algorithm %s",
                          zapi_enum_lookup(&CryptoCipherAlgorithm_lookup, alg));
        return nullptr;
    }
}

bool check_length(CipherBuiltin *ctx, size_t len, Error **errp)
{
    if (len % ctx->blocksize) {
        error_set_generic(errp, "Length %zu must be a multiple of block size %zu", len,
                          ctx->blocksize);
        return false;
    }
    return true;
}

int builtin_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    CipherBuiltin *ctx = builtin_of(cipher);
    if (!check_length(ctx, len, errp)) {
        return -1;
    }
    return ctx->ops->encrypt(cipher, in, out, len, errp);
}

int builtin_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    CipherBuiltin *ctx = builtin_of(cipher);
    if (!check_length(ctx, len, errp)) {
        return -1;
    }
    return ctx->ops->decrypt(cipher, in, out, len, errp);
}

int builtin_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    return builtin_of(cipher)->ops->setiv(cipher, iv, niv, errp);
}

void builtin_free(ZCryptoCipher *cipher)
{
    CipherBuiltin *ctx = builtin_of(cipher);
    ctx->ops->free(ctx);
}

constexpr ZCryptoCipherOps builtin_driver = {
    .cipher_encrypt = builtin_encrypt,
    .cipher_decrypt = builtin_decrypt,
    .cipher_setiv = builtin_setiv,
    .cipher_free = builtin_free,
};

} // namespace

size_t zcrypto_cipher_get_key_len(CryptoCipherAlgorithm alg)
{
    g_assert(unsigned(alg) < CRYPTO_CIPHER_ALGORITHM__MAX && "alg_key_len");
    return alg_info[alg].key_len;
}

size_t zcrypto_cipher_get_block_len(CryptoCipherAlgorithm alg)
{
    g_assert(unsigned(alg) < CRYPTO_CIPHER_ALGORITHM__MAX && "alg_block_len");
    return alg_info[alg].block_len;
}

size_t zcrypto_cipher_get_iv_len(CryptoCipherAlgorithm alg, CryptoCipherMode mode)
{
    if (unsigned(alg) >= CRYPTO_CIPHER_ALGORITHM__MAX ||
        unsigned(mode) >= CRYPTO_CIPHER_MODE__MAX) {
        return 0;
    }
    return mode_needs_iv[mode] ? alg_info[alg].block_len : 0;
}

bool zcrypto_cipher_supports(CryptoCipherAlgorithm alg, CryptoCipherMode mode)
{
    return unsigned(alg) <= CRYPTO_CIPHER_ALGORITHM_DES_RFB &&
           unsigned(mode) <= CRYPTO_CIPHER_MODE_XTS;
}

ZCryptoCipher *zcrypto_cipher_new(CryptoCipherAlgorithm alg, CryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp)
{
    CipherBuiltin *ctx = cipher_ctx_new(alg, mode, key, nkey, errp);
    if (!ctx) {
        return nullptr;
    }
    auto *cipher = g_new0(ZCryptoCipher, 1);
    cipher->alg = alg;
    cipher->mode = mode;
    cipher->opaque = ctx;
    cipher->driver = &builtin_driver;
    return cipher;
}

void zcrypto_cipher_free(ZCryptoCipher *cipher)
{
    if (!cipher) {
        return;
    }
    cipher->driver->cipher_free(cipher);
    g_free(cipher);
}

int zcrypto_cipher_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_encrypt(cipher, in, out, len, errp);
}

int zcrypto_cipher_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_decrypt(cipher, in, out, len, errp);
}

int zcrypto_cipher_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    return cipher->driver->cipher_setiv(cipher, iv, niv, errp);
}
