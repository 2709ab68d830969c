// The cipher object and its built-in backend: AES in ECB, CBC and XTS and
// DES-RFB in ECB, over the primitives of crypto/aes.h and crypto/desrfb.h.
// XTS runs its data through libcrypto's AES-ECB, keyed once: a few KiB of
// data, one data unit or several (a run of sectors given with their IVs),
// are one ECB update between the two XOR passes of the tweaks, so nothing
// sets up a context per sector, and libcrypto pipelines the rounds over the
// independent blocks.  The tweaks' first blocks go through the primitives,
// those of a run of units in one call.  Where libcrypto cannot give an ECB
// context the primitives run the data too.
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

// Lengths in bytes. key_len is for a single key; XTS takes twice as much.
struct CipherAlgInfo {
    size_t key_len;
    size_t block_len;
};

// Indexed by CryptoCipherAlgorithm. The assertion below catches a missing row but not two rows in
// the wrong order. Having a row does not mean the backend can run the algorithm: cipher_ctx_new
// takes only AES and DES-RFB.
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

// Indexed by CryptoCipherMode; the first entry is ECB, which has no chaining and no tweak.
constexpr bool mode_needs_iv[CRYPTO_CIPHER_MODE__MAX] = {false, true, true, true};

// Both directions of one AES key.
struct AesKeyPair {
    // For the tweak key, enc serves both directions of the data, as XTS always encrypts the IV
    // into the tweak; dec is there only to turn a tweak back into an IV.
    AesKeySchedule enc;
    AesKeySchedule dec;
};

// libcrypto's AES-ECB contexts for the XTS data key, keyed once without
// padding, so that every update gives back all the blocks it took.
struct EvpEcb {
    // Both are set or both are null, so testing one is enough.
    EVP_CIPHER_CTX *enc;
    EVP_CIPHER_CTX *dec;
};

struct CipherBuiltin;
// What differs between AES and DES-RFB. The builtin functions further down check the length first,
// so encrypt and decrypt here can count on whole blocks. free takes the bare context, since
// aes_free must also work before a ZCryptoCipher exists.
struct CipherKindOps {
    void (*free)(CipherBuiltin *ctx);
    int (*setiv)(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
    int (*encrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
    int (*decrypt)(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
    // Null where a setiv and a call per unit is all there is.
    int (*crypt_units)(ZCryptoCipher *cipher, bool enc, const uint8_t *ivs, size_t niv,
                       size_t unit_len, size_t count, uint8_t *buf, Error **errp);
};

// ops tells which member of the union is in use. The state changes with every call that has an IV,
// so one cipher must not be used by two threads at once.
struct CipherBuiltin {
    union {
        struct {
            AesKeyPair key;
            AesKeyPair key_tweak; // XTS only
            // Set by setiv and carried from one call to the next, so data can be fed in several
            // pieces.
            uint8_t iv[16];
            EvpEcb evp; // the XTS data key in libcrypto, else null
            // After an XTS call iv still holds the IV it started from; the
            // IV that follows the call, the decryption of the last tweak,
            // is worked out only when a further call needs it.
            uint8_t last_tweak[16];
            // True while iv is out of date and last_tweak holds what is needed to bring it up to
            // date.
            bool tweak_pending;
        } aes;
        struct {
            // An own copy of the raw key, because the schedule is built anew for each call.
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

bool evp_ecb_cb(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    // The runs of the XTS pass are a few KiB, far below int's range.
    auto *evp = static_cast<EVP_CIPHER_CTX *>(const_cast<void *>(ctx));
    int outl = 0;
    // Without padding ECB must give back as many bytes as it took. A shorter output would mean
    // that blocks are still held in the context, so it counts as failure.
    return EVP_CipherUpdate(evp, dst, &outl, src, int(len)) && size_t(outl) == len;
}

// Lets the primitive, which reports no result, stand in where xts_crypt_units expects a callback
// that can fail. ctx is a key schedule here, not a libcrypto context.
bool aes_enc_checked_cb(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes_encrypt_blocks(static_cast<const AesKeySchedule *>(ctx), len, dst, src);
    return true;
}

bool aes_dec_checked_cb(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes_decrypt_blocks(static_cast<const AesKeySchedule *>(ctx), len, dst, src);
    return true;
}

// Also used by init_aes on a context that is half built: the libcrypto pointers are null then,
// which EVP_CIPHER_CTX_free accepts. They must be freed before the wipe, which erases the pointers
// along with schedules and IV.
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
    // A tweak left by an earlier call must not replace the IV just set, which settle_xts_iv would
    // otherwise do on the next call.
    builtin_of(cipher)->state.aes.tweak_pending = false;
    return 0;
}

// The IV an XTS call leaves: the decryption of its last tweak.
void settle_xts_iv(CipherBuiltin *ctx)
{
    auto &aes = ctx->state.aes;
    if (!aes.tweak_pending) {
        return;
    }
    // The next call encrypts iv to get its first tweak. Storing the decryption of the last tweak
    // makes that encryption give the same tweak again, so data split over two calls goes on where
    // the first stopped. Most callers set a new IV for each unit and never pay for this step.
    aes_decrypt_blocks(&aes.key_tweak.dec, 16, aes.iv, aes.last_tweak);
    aes.tweak_pending = false;
}

// count units of unit_len bytes from the first tweaks in tweaks.
bool xts_data_pass(CipherBuiltin *ctx, bool enc, uint8_t *tweaks, size_t unit_len, size_t count,
                   uint8_t *dst, const uint8_t *src)
{
    auto &aes = ctx->state.aes;
    // enc stands for both contexts. The choice is made once when the cipher is set up, so a cipher
    // does not change between libcrypto and the primitives.
    if (aes.evp.enc) {
        return xts_crypt_units(enc ? aes.evp.enc : aes.evp.dec, evp_ecb_cb, tweaks, unit_len, count,
                               dst, src);
    }
    if (enc) {
        return xts_crypt_units(&aes.key.enc, aes_enc_checked_cb, tweaks, unit_len, count, dst, src);
    }
    return xts_crypt_units(&aes.key.dec, aes_dec_checked_cb, tweaks, unit_len, count, dst, src);
}

// Treats len bytes as one data unit, starting from the current IV. Both directions encrypt the IV
// with the tweak key; only the data pass depends on enc.
int aes_xts_crypt(CipherBuiltin *ctx, const uint8_t *src, uint8_t *dst, size_t len, bool enc,
                  Error **errp)
{
    auto &aes = ctx->state.aes;
    // Must come before the tweak is made, as iv may still be the one the previous call started
    // from.
    settle_xts_iv(ctx);
    aes_encrypt_blocks(&aes.key_tweak.enc, 16, aes.last_tweak, aes.iv);
    // last_tweak is passed to be changed in place: it goes in as the first tweak and comes out as
    // the one to continue from.
    if (!xts_data_pass(ctx, enc, aes.last_tweak, len, 1, dst, src)) {
        // The IV stays as it was; the output is not the data's.
        error_set_generic(errp, "libcrypto's AES-ECB failed");
        return -1;
    }
    // Set only after success. After a failure the flag is still false from the settling above, so
    // the same IV would be used again.
    aes.tweak_pending = true;
    return 0;
}

// The units whose tweaks go through the tweak key in one call.
constexpr size_t xts_units_batch = 64;

// Gives the result of a setiv and a call for each unit, but encrypts the IVs of up to 64 units
// together: 150 units go as 64, 64 and 22. ivs holds 16 bytes per unit. On failure the batches
// before the failed one stay converted in buf.
int aes_xts_units(CipherBuiltin *ctx, bool enc, const uint8_t *ivs, size_t unit_len, size_t count,
                  uint8_t *buf, Error **errp)
{
    auto &aes = ctx->state.aes;
    uint8_t tweaks[xts_units_batch * 16];
    int ret = 0;
    while (count) {
        size_t n = std::min(count, xts_units_batch);
        const uint8_t *last_iv = ivs + (n - 1) * 16;
        // Leaves the cipher as if the units had been set one by one, so iv ends as that of the
        // last unit. In a batch of 22 it starts at byte 336 of the batch. An older pending tweak
        // is dropped, as each unit brings its own IV.
        memcpy(aes.iv, last_iv, 16);
        aes.tweak_pending = false;
        // Units without data only set the IV, just as setiv followed by an empty call would.
        if (unit_len) {
            aes_encrypt_blocks(&aes.key_tweak.enc, n * 16, tweaks, ivs);
            if (!xts_data_pass(ctx, enc, tweaks, unit_len, n, buf, buf)) {
                error_set_generic(errp, "libcrypto's AES-ECB failed");
                ret = -1;
                break;
            }
            // Only the last unit can be continued by a later call, so the other tweaks need not be
            // kept.
            memcpy(aes.last_tweak, tweaks + (n - 1) * 16, 16);
            aes.tweak_pending = true;
        }
        ivs += n * 16;
        buf += n * unit_len;
        count -= n;
    }
    // The tweaks come from the tweak key and the loop leaves them on the stack; this runs after a
    // failure too.
    explicit_bzero(tweaks, sizeof(tweaks));
    return ret;
}

// Picks the mode for both directions. An empty input succeeds in every mode and leaves the IV
// state alone.
int aes_crypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, bool enc, Error **errp)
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
            // The limit is 1 GiB, a multiple of the 16-byte block, so a split never cuts a block:
            // 2.5 GiB go as 1, 1 and 0.5.
            uint32_t n = uint32_t(std::min<size_t>(len, 0x40000000));
            // Every piece uses the same aes.iv, so the chain runs on across pieces and across
            // calls.
            aes_cbc_crypt(src, dst, n, enc ? &aes.key.enc : &aes.key.dec, aes.iv, enc);
            src += n;
            dst += n;
            len -= n;
        }
        break;
    case CRYPTO_CIPHER_MODE_XTS:
        if (len) {
            return aes_xts_crypt(builtin_of(cipher), src, dst, len, enc, errp);
        }
        break;
    default:
        // cipher_ctx_new lets no mode past XTS through, so none can arrive here.
        g_assert_not_reached();
    }
    return 0;
}

int aes_encrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return aes_crypt(cipher, in, out, len, true, errp);
}

int aes_decrypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return aes_crypt(cipher, in, out, len, false, errp);
}

// XTS units with 16-byte IVs go through the batches; other modes and IV
// lengths unit by unit (where setiv refuses a wrong length).
int units_one_by_one(ZCryptoCipher *cipher, bool enc, const uint8_t *ivs, size_t niv,
                     size_t unit_len, size_t count, uint8_t *buf, Error **errp);

int aes_units(ZCryptoCipher *cipher, bool enc, const uint8_t *ivs, size_t niv, size_t unit_len,
              size_t count, uint8_t *buf, Error **errp)
{
    // CBC ends up here, as its blocks depend on one another and its units need separate calls. A
    // wrong IV length goes the same way to get the error of aes_setiv.
    if (cipher->mode != CRYPTO_CIPHER_MODE_XTS || niv != 16) {
        return units_one_by_one(cipher, enc, ivs, niv, unit_len, count, buf, errp);
    }
    return aes_xts_units(builtin_of(cipher), enc, ivs, unit_len, count, buf, errp);
}

// Filled by position. Encrypt and decrypt have the same type, so the compiler would not notice if
// they were swapped.
constexpr CipherKindOps aes_kind = {aes_free, aes_setiv, aes_encrypt, aes_decrypt, aes_units};

// The key is wiped while its length and pointer can still be read from the context. Nothing else
// in the context is secret.
void desrfb_free(CipherBuiltin *ctx)
{
    explicit_bzero(ctx->state.desrfb.key, ctx->state.desrfb.nkey);
    g_free(ctx->state.desrfb.key);
    g_free(ctx);
}

// This kind runs in ECB only, so there is no IV to keep.
int desrfb_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    error_set_generic(errp, "Setting IV is not supported");
    return -1;
}

int desrfb_crypt(ZCryptoCipher *cipher, const void *in, void *out, size_t len, DesRfbDirection dir)
{
    auto &des = builtin_of(cipher)->state.desrfb;
    DesRfbSchedule sched;
    // The schedule holds for one direction only, so it is built per call from the raw key instead
    // of being stored twice.
    des_rfb_load_key(&sched, des.key, dir);
    auto *src = static_cast<const uint8_t *>(in);
    auto *dst = static_cast<uint8_t *>(out);
    // Steps by whole 8-byte blocks. builtin_encrypt and builtin_decrypt have refused other
    // lengths, which would make the last step run past the buffer.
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

// With a null crypt_units the units go one by one, where desrfb_setiv refuses the first of them.
constexpr CipherKindOps desrfb_kind = {desrfb_free, desrfb_setiv, desrfb_encrypt, desrfb_decrypt,
                                       nullptr};

const char *mode_name(CryptoCipherMode mode)
{
    return zapi_enum_lookup(&CryptoCipherMode_lookup, mode);
}

// Accepts just the exact key length of the algorithm, doubled for XTS: AES-256 takes 32 bytes, or
// 64 in XTS. What follows relies on this, as init_aes splits the key and evp_ecb_cipher chooses by
// its length without checking again.
bool validate_key_length(CryptoCipherAlgorithm alg, CryptoCipherMode mode, size_t nkey,
                         Error **errp)
{
    // Comes first because alg is an index into alg_info below.
    if (unsigned(alg) >= CRYPTO_CIPHER_ALGORITHM__MAX) {
        error_set_generic(errp, "Cipher algorithm %d out of range", alg);
        return false;
    }
    if (mode == CRYPTO_CIPHER_MODE_XTS) {
        // The length rule alone would not stop these: a 16-byte key is twice the 8 bytes of
        // DES-RFB.
        if (alg == CRYPTO_CIPHER_ALGORITHM_DES_RFB || alg == CRYPTO_CIPHER_ALGORITHM_3DES) {
            error_set_generic(errp, "XTS mode not compatible with DES-RFB/3DES");
            return false;
        }
        // Must come before the halving, which rounds down: 33 bytes would give 16 and pass as a
        // pair of AES-128 keys.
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
    // The primitives count the key in bits, so 16 bytes become 128.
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

const EVP_CIPHER *evp_ecb_cipher(size_t nkey)
{
    switch (nkey) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    // Here nkey can only be 32: validate_key_length let through 16, 24 and 32 for AES, and the
    // caller has already halved an XTS key.
    default:
        return EVP_aes_256_ecb();
    }
}

bool init_evp_ctx(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, const uint8_t *key, int enc)
{
    // A null ctx from a failed allocation ends here as false. Padding is on by default and must be
    // turned off after the init; with it, decryption would hold back the last block and evp_ecb_cb
    // would report failure.
    return ctx && EVP_CipherInit_ex(ctx, type, nullptr, key, nullptr, enc) &&
           EVP_CIPHER_CTX_set_padding(ctx, 0);
}

// Leaves evp null, for the primitives, where libcrypto cannot take the key.
void init_evp_ecb(EvpEcb *evp, const uint8_t *key, size_t nkey)
{
    const EVP_CIPHER *type = evp_ecb_cipher(nkey);
    evp->enc = EVP_CIPHER_CTX_new();
    evp->dec = EVP_CIPHER_CTX_new();
    // Both contexts must be ready. If only one is, both are dropped, so the two directions run on
    // the same implementation.
    if (type && init_evp_ctx(evp->enc, type, key, 1) && init_evp_ctx(evp->dec, type, key, 0)) {
        return;
    }
    EVP_CIPHER_CTX_free(evp->enc);
    EVP_CIPHER_CTX_free(evp->dec);
    *evp = {};
}

// An XTS key is two keys in a row, first the data key and then the tweak key: of 64 bytes, 0 to 31
// are for data and 32 to 63 for the tweaks. Other modes use the whole key for data and leave
// key_tweak and evp zeroed.
CipherBuiltin *init_aes(CryptoCipherMode mode, const uint8_t *key, size_t nkey, Error **errp)
{
    auto *ctx = g_new0(CipherBuiltin, 1);
    bool ok;
    if (mode == CRYPTO_CIPHER_MODE_XTS) {
        ok = init_aes_pair(&ctx->state.aes.key, key, nkey / 2, errp) &&
             init_aes_pair(&ctx->state.aes.key_tweak, key + nkey / 2, nkey / 2, errp);
        // No result to check: when libcrypto gives no contexts the cipher still works through the
        // primitives.
        if (ok) {
            init_evp_ecb(&ctx->state.aes.evp, key, nkey / 2);
        }
    } else {
        ok = init_aes_pair(&ctx->state.aes.key, key, nkey, errp);
    }
    if (!ok) {
        // Called directly, as ops is not set yet.
        aes_free(ctx);
        return nullptr;
    }
    ctx->blocksize = 16;
    ctx->ops = &aes_kind;
    return ctx;
}

CipherBuiltin *init_des_rfb(CryptoCipherMode mode, const uint8_t *key, size_t nkey, Error **errp)
{
    // Checked before anything is allocated, so there is nothing to undo.
    if (mode != CRYPTO_CIPHER_MODE_ECB) {
        error_set_generic(errp, "Unsupported cipher mode %s", mode_name(mode));
        return nullptr;
    }
    auto *ctx = g_new0(CipherBuiltin, 1);
    // Copied, so the caller may wipe its key as soon as the cipher has been made.
    ctx->state.desrfb.key = static_cast<uint8_t *>(g_memdup2(key, nkey));
    ctx->state.desrfb.nkey = nkey;
    ctx->blocksize = 8;
    ctx->ops = &desrfb_kind;
    return ctx;
}

// Checks mode, key length and algorithm in this order, which decides the error a caller sees: an
// algorithm without a backend and with a wrong key length is reported for its length.
CipherBuiltin *cipher_ctx_new(CryptoCipherAlgorithm alg, CryptoCipherMode mode, const uint8_t *key,
                              size_t nkey, Error **errp)
{
    // The second test refuses modes that exist in the enum but have no code here. They can be
    // reported by name; a value outside the enum cannot, and becomes "(unknown)".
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

// Zero passes. With AES 32 is accepted and 20 is not, in XTS as well, so no unit ever ends in a
// partial block.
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
    // Refused before the kind is called, so a bad length leaves the IV and the output untouched.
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

// The plain path: set the IV, then convert the unit in place. With 512-byte units and 16-byte IVs,
// unit 3 is at byte 1536 and its IV at byte 48. It stops at the first failure, with the units
// before it already converted.
int units_one_by_one(ZCryptoCipher *cipher, bool enc, const uint8_t *ivs, size_t niv,
                     size_t unit_len, size_t count, uint8_t *buf, Error **errp)
{
    CipherBuiltin *ctx = builtin_of(cipher);
    for (size_t i = 0; i < count; i++) {
        uint8_t *p = buf + i * unit_len;
        if (ctx->ops->setiv(cipher, ivs + i * niv, niv, errp) < 0 ||
            (enc ? ctx->ops->encrypt : ctx->ops->decrypt)(cipher, p, p, unit_len, errp) < 0) {
            return -1;
        }
    }
    return 0;
}

int builtin_crypt_units(ZCryptoCipher *cipher, bool enc, const uint8_t *ivs, size_t niv,
                        size_t unit_len, size_t count, uint8_t *buf, Error **errp)
{
    CipherBuiltin *ctx = builtin_of(cipher);
    // The length of one unit is what counts, not the total, since every unit starts afresh with
    // its own IV.
    if (!check_length(ctx, unit_len, errp)) {
        return -1;
    }
    if (!ctx->ops->crypt_units) {
        return units_one_by_one(cipher, enc, ivs, niv, unit_len, count, buf, errp);
    }
    return ctx->ops->crypt_units(cipher, enc, ivs, niv, unit_len, count, buf, errp);
}

int builtin_setiv(ZCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    return builtin_of(cipher)->ops->setiv(cipher, iv, niv, errp);
}

// Frees the context only; the ZCryptoCipher around it is left to zcrypto_cipher_free.
void builtin_free(ZCryptoCipher *cipher)
{
    CipherBuiltin *ctx = builtin_of(cipher);
    ctx->ops->free(ctx);
}

// Shared by all ciphers made here. AES and DES-RFB are told apart one level down, by the ops of
// the context.
constexpr ZCryptoCipherOps builtin_driver = {
    .cipher_encrypt = builtin_encrypt,
    .cipher_decrypt = builtin_decrypt,
    .cipher_setiv = builtin_setiv,
    .cipher_free = builtin_free,
    .cipher_crypt_units = builtin_crypt_units,
};

} // namespace

// The length of a single key, as no mode is given; a caller that wants XTS must double it. A value
// outside the enum is a programming error and asserts.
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

// Gives 16 for AES in CBC or XTS and 0 for ECB. Values out of range also give 0 instead of an
// assertion, so 0 alone does not prove that the arguments were valid.
size_t zcrypto_cipher_get_iv_len(CryptoCipherAlgorithm alg, CryptoCipherMode mode)
{
    if (unsigned(alg) >= CRYPTO_CIPHER_ALGORITHM__MAX ||
        unsigned(mode) >= CRYPTO_CIPHER_MODE__MAX) {
        return 0;
    }
    return mode_needs_iv[mode] ? alg_info[alg].block_len : 0;
}

// Relies on the order of the enums: the algorithms up to DES-RFB and the modes up to XTS are those
// with code here. The casts make negative values fail.
bool zcrypto_cipher_supports(CryptoCipherAlgorithm alg, CryptoCipherMode mode)
{
    return unsigned(alg) <= CRYPTO_CIPHER_ALGORITHM_DES_RFB &&
           unsigned(mode) <= CRYPTO_CIPHER_MODE_XTS;
}

// The caller owns the cipher and frees it with zcrypto_cipher_free. No pointer to key is kept.
ZCryptoCipher *zcrypto_cipher_new(CryptoCipherAlgorithm alg, CryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp)
{
    // Made first, so that a refused key or mode leaves nothing else to free.
    CipherBuiltin *ctx = cipher_ctx_new(alg, mode, key, nkey, errp);
    if (!ctx) {
        return nullptr;
    }
    auto *cipher = g_new0(ZCryptoCipher, 1);
    cipher->alg = alg;
    // aes_crypt and aes_units choose their path by this field, so it must match the mode the
    // context was built for.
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
    // Must run before the cipher is freed, as the driver reaches its context through it.
    cipher->driver->cipher_free(cipher);
    g_free(cipher);
}

// In CBC and XTS the call goes on from the IV state that the last setiv or call left, so a new
// message needs a zcrypto_cipher_setiv first.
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

// Converts buf in place. ivs must hold count IVs of niv bytes each and buf count units of unit_len
// bytes, as neither size can be checked here.
int zcrypto_cipher_encrypt_units(ZCryptoCipher *cipher, const uint8_t *ivs, size_t niv,
                                 size_t unit_len, size_t count, void *buf, Error **errp)
{
    return cipher->driver->cipher_crypt_units(cipher, true, ivs, niv, unit_len, count,
                                              static_cast<uint8_t *>(buf), errp);
}

// Takes the same IVs that the units were encrypted with, in the same order.
int zcrypto_cipher_decrypt_units(ZCryptoCipher *cipher, const uint8_t *ivs, size_t niv,
                                 size_t unit_len, size_t count, void *buf, Error **errp)
{
    return cipher->driver->cipher_crypt_units(cipher, false, ivs, niv, unit_len, count,
                                              static_cast<uint8_t *>(buf), errp);
}
