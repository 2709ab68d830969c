// LUKS version 1 volumes: the 592-byte header, eight key slots holding the
// master key under password-derived keys and spread by the anti-forensic
// splitter, and the payload behind them.
//
// Every number of a header read from a file is outside input: stripes, key
// bytes and iteration counts are bounded before they size a buffer or reach
// PBKDF2, and the text fields are read within their fields.
#include "util/osdep.h"

#include <algorithm>

#include "crypto/afsplit.h"
#include "block-priv.h"
#include "crypto/pbkdf.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "util/error.h"
#include "util/uuid.h"

#include <climits>
#include <string>

namespace {

// Opening reads the header, swaps it to CPU order, resolves its algorithm names, then tries the
// password on the key slots until a recovered master key matches the stored digest, and keys the
// block with it. Creating goes the other way: options become names and sizes, a random master key
// is digested and split for slot 0, and the header is written before the key material. Both end by
// hanging a LuksState off block->opaque for the info and cleanup callbacks, while encrypt and
// decrypt use the keying left in the block. Other code reaches these callbacks through the table
// at the end.
constexpr uint8_t luks_magic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
constexpr size_t luks_magic_len = 6;
constexpr int luks_version = 1;
constexpr int luks_num_key_slots = 8;
constexpr size_t luks_salt_len = 32;
// Length asked of PBKDF2 for the master key digest, whichever hash is chosen; it is not the hash's
// own digest length.
constexpr size_t luks_digest_len = 20;
constexpr size_t luks_sector_size = 512;
// Written for new volumes, and also the largest count try_slot accepts. With at most 64 key bytes
// it caps the split key at 64 * 4000 = 256000 bytes.
constexpr uint32_t luks_stripes = 4000;
// In sectors: 4096 / 512 = 8. Key material starts here, clear of the header, and luks_create also
// rounds the slot areas up to a multiple of it.
constexpr uint32_t luks_key_slot_offset = 4096 / luks_sector_size;
// Floor applied by scale_iterations when a volume is made; opening accepts smaller non-zero
// counts.
constexpr uint32_t luks_min_iterations = 1000;
// try_slot and luks_get_info compare with this value alone, so a slot holding anything else counts
// as unused.
constexpr uint32_t luks_slot_enabled = 0x00AC71F3;
constexpr uint32_t luks_slot_disabled = 0x0000DEAD;
// No cipher of the table takes more than 2 * 32 key bytes.
constexpr uint32_t luks_max_key_bytes = 64;

// Read and written as raw bytes, so the order and size of the fields are the disk format: 4 + 4 +
// 32 + 4 + 4 = 48 leaves no padding.
struct LuksKeySlot {
    uint32_t active;
    uint32_t iterations;
    uint8_t salt[luks_salt_len];
    // In sectors from the start of the volume; multiplied by 512 for the byte offset.
    uint32_t key_offset;
    uint32_t stripes;
};
static_assert(sizeof(LuksKeySlot) == 48);

// Filled straight from the volume, so the layout must not move. The checks below pin it: 6 + 2 + 3
// * 32 = 104 for payload_offset, 104 + 64 = 168 for uuid, 168 + 40 = 208 for the slots, and 208 +
// 8 * 48 = 592 in total.
struct LuksHeader {
    uint8_t magic[luks_magic_len];
    uint16_t version;
    char cipher_name[32];
    char cipher_mode[32];
    char hash_spec[32];
    uint32_t payload_offset;
    // Length of the master key, both halves together under XTS: AES-256 in XTS mode gives 64.
    uint32_t key_bytes;
    // PBKDF2 of the master key itself, using the salt and count below; it tells a right password
    // from a wrong one.
    uint8_t master_key_digest[luks_digest_len];
    uint8_t master_key_salt[luks_salt_len];
    uint32_t master_key_iterations;
    uint8_t uuid[40];
    LuksKeySlot key_slots[luks_num_key_slots];
};
static_assert(sizeof(LuksHeader) == 592);
static_assert(offsetof(LuksHeader, payload_offset) == 104);
static_assert(offsetof(LuksHeader, uuid) == 168);
static_assert(offsetof(LuksHeader, key_slots) == 208);

// Allocated zeroed by open or create, owned by the block once block->opaque points at it, then
// wiped and freed by luks_cleanup. The enum fields are the parsed form of the header's names, so
// the two must agree.
struct LuksState {
    LuksHeader header; // CPU byte order
    CryptoCipherAlgorithm cipher_alg;
    CryptoCipherMode cipher_mode;
    CryptoIVGenAlgorithm ivgen_alg;
    ZCryptoHash ivgen_hash_alg;
    ZCryptoHash hash_alg;
};

// Converts between disk (big-endian) and CPU order; its own inverse.
void header_swap(LuksHeader *hdr)
{
    // Magic, names, salts, digest and UUID are byte strings and stay as they are. A new integer
    // field has to be added here, or little-endian hosts would read and write it reversed.
    hdr->version = GUINT16_FROM_BE(hdr->version);
    hdr->payload_offset = GUINT32_FROM_BE(hdr->payload_offset);
    hdr->key_bytes = GUINT32_FROM_BE(hdr->key_bytes);
    hdr->master_key_iterations = GUINT32_FROM_BE(hdr->master_key_iterations);
    for (LuksKeySlot &slot : hdr->key_slots) {
        slot.active = GUINT32_FROM_BE(slot.active);
        slot.iterations = GUINT32_FROM_BE(slot.iterations);
        slot.key_offset = GUINT32_FROM_BE(slot.key_offset);
        slot.stripes = GUINT32_FROM_BE(slot.stripes);
    }
}

// A text field as a string limited to its field.
std::string field_text(const char *field, size_t size)
{
    // A field of 32 non-zero bytes has no terminator; strnlen then stops at 32 instead of running
    // into the next field.
    return std::string(field, strnlen(field, size));
}

// One cipher name with its variants by key size. The index into by_key comes from key_column, so
// both must keep the same order.
struct FamilyRow {
    const char *name;
    CryptoCipherAlgorithm by_key[3]; // 16, 24, 32 key bytes; __MAX: none
};

// Marks a key size the family lacks; the lookups by key size test for it before they return a
// cell.
constexpr CryptoCipherAlgorithm none_alg = CRYPTO_CIPHER_ALGORITHM__MAX;

// zcrypto_block_luks_essiv_cipher picks rows 0, 2 and 3 by position, so inserting or reordering
// rows means changing it too.
constexpr FamilyRow cipher_families[] = {
    {"aes",
     {CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_ALGORITHM_AES_192,
      CRYPTO_CIPHER_ALGORITHM_AES_256}},
    {"cast5", {CRYPTO_CIPHER_ALGORITHM_CAST5_128, none_alg, none_alg}},
    {"serpent",
     {CRYPTO_CIPHER_ALGORITHM_SERPENT_128, CRYPTO_CIPHER_ALGORITHM_SERPENT_192,
      CRYPTO_CIPHER_ALGORITHM_SERPENT_256}},
    {"twofish",
     {CRYPTO_CIPHER_ALGORITHM_TWOFISH_128, CRYPTO_CIPHER_ALGORITHM_TWOFISH_192,
      CRYPTO_CIPHER_ALGORITHM_TWOFISH_256}},
};

// Maps a length in bytes to a column of by_key. The -1 has to be tested before indexing: 20, the
// length of a SHA-1 digest, has no column.
int key_column(size_t keybytes)
{
    switch (keybytes) {
    case 16:
        return 0;
    case 24:
        return 1;
    case 32:
        return 2;
    default:
        return -1;
    }
}

} // namespace

// Gives the algorithm as an int so that -1, with errp set, can mean failure; callers cast the rest
// back to the enum.
int zcrypto_block_luks_cipher_name_lookup(const char *name, CryptoCipherMode mode,
                                          uint32_t key_bytes, Error **errp)
{
    // XTS shares the key between two ciphers of equal size, so the table is searched with half:
    // "aes" with 64 bytes looks up 32 and gives AES-256, while 64 bytes in another mode match no
    // column. The error below reports the halved size too.
    if (mode == CRYPTO_CIPHER_MODE_XTS) {
        key_bytes /= 2;
    }
    int col = key_column(key_bytes);
    for (const FamilyRow &row : cipher_families) {
        if (strcmp(row.name, name) == 0 && col >= 0 && row.by_key[col] != none_alg) {
            return row.by_key[col];
        }
    }
    error_set_generic(errp, "Algorithm %s with key size %d bytes not supported", name,
                      int(key_bytes));
    return -1;
}

// The name returned points into the static table, so it must not be freed. Null means failure,
// with errp set.
const char *zcrypto_block_luks_cipher_alg_lookup(CryptoCipherAlgorithm alg, Error **errp)
{
    for (const FamilyRow &row : cipher_families) {
        for (CryptoCipherAlgorithm member : row.by_key) {
            if (member == alg) {
                return row.name;
            }
        }
    }
    error_set_generic(errp, "Algorithm '%s' not supported",
                      zapi_enum_lookup(&CryptoCipherAlgorithm_lookup, alg));
    return nullptr;
}

// The position in the map doubles as the enum value, which callers cast back. The match is exact
// and case-sensitive; type serves just to word the error.
int zcrypto_block_luks_name_lookup(const char *name, const ZEnumLookup *map, const char *type,
                                   Error **errp)
{
    for (int i = 0; i < map->size; i++) {
        if (strcmp(map->array[i], name) == 0) {
            return i;
        }
    }
    error_set_generic(errp, "%s %s not supported", type, name);
    return -1;
}

// ESSIV keys its IV cipher with a digest of the volume key, so that cipher must take a key as long
// as the digest. AES-128 with SHA-256 compares 32 with 16, moves to column 2 and yields AES-256.
int zcrypto_block_luks_essiv_cipher(CryptoCipherAlgorithm cipher, ZCryptoHash hash, Error **errp)
{
    size_t digestlen = zcrypto_hash_digest_len(hash);
    size_t keylen = zcrypto_cipher_get_key_len(cipher);
    // Equal lengths need no table. This also lets CAST5 through with a 16-byte digest; with other
    // lengths it ends in the default case.
    if (digestlen == keylen) {
        return cipher;
    }
    const char *family_label;
    const FamilyRow *family;
    switch (cipher) {
    case CRYPTO_CIPHER_ALGORITHM_AES_128:
    case CRYPTO_CIPHER_ALGORITHM_AES_192:
    case CRYPTO_CIPHER_ALGORITHM_AES_256:
        family = &cipher_families[0];
        family_label = "AES";
        break;
    case CRYPTO_CIPHER_ALGORITHM_SERPENT_128:
    case CRYPTO_CIPHER_ALGORITHM_SERPENT_192:
    case CRYPTO_CIPHER_ALGORITHM_SERPENT_256:
        family = &cipher_families[2];
        family_label = "Serpent";
        break;
    case CRYPTO_CIPHER_ALGORITHM_TWOFISH_128:
    case CRYPTO_CIPHER_ALGORITHM_TWOFISH_192:
    case CRYPTO_CIPHER_ALGORITHM_TWOFISH_256:
        family = &cipher_families[3];
        family_label = "Twofish";
        break;
    default:
        error_set_generic(errp, "Cipher %s not supported with essiv",
                          zapi_enum_lookup(&CryptoCipherAlgorithm_lookup, cipher));
        return -1;
    }
    // A 20-byte digest matches no key size in the table and is refused here, whatever the family.
    int col = key_column(digestlen);
    if (col < 0 || family->by_key[col] == none_alg) {
        error_set_generic(errp, "No %s cipher with key size %zu available", family_label,
                          digestlen);
        return -1;
    }
    return family->by_key[col];
}

namespace {

// Meaningful once open or create has succeeded, since they set opaque after their last step that
// can fail.
LuksState *state_of(ZCryptoBlock *block)
{
    return static_cast<LuksState *>(block->opaque);
}

// Looks at 8 bytes: six of magic and a big-endian version, so 00 01 gives 0 << 8 | 1 = 1. A
// shorter buffer is simply no match.
bool luks_has_format(const uint8_t *buf, size_t buflen)
{
    if (buflen < 8 || memcmp(buf, luks_magic, luks_magic_len) != 0) {
        return false;
    }
    return (uint16_t(buf[6]) << 8 | buf[7]) == luks_version;
}

// Takes null, so failure paths can run before a buffer exists. explicit_bzero is used because a
// plain memset right before a free may be optimised away.
void wipe_free(uint8_t *buf, size_t len)
{
    if (buf) {
        explicit_bzero(buf, len);
        g_free(buf);
    }
}

// The IV generator and cipher of a key, both or neither.
bool make_cipher_and_ivgen(const LuksState *s, CryptoCipherAlgorithm ivcipher, const uint8_t *key,
                           size_t nkey, ZCryptoCipher **cipher, ZCryptoIvGen **ivgen, Error **errp)
{
    *ivgen = zcrypto_ivgen_new(s->ivgen_alg, ivcipher, s->ivgen_hash_alg, key, nkey, errp);
    if (!*ivgen) {
        return false;
    }
    *cipher = zcrypto_cipher_new(s->cipher_alg, s->cipher_mode, key, nkey, errp);
    if (!*cipher) {
        // The caller's cleanup also frees the generator it was handed, so the pointer is cleared
        // after this free; otherwise it would be freed twice.
        zcrypto_ivgen_free(*ivgen);
        *ivgen = nullptr;
        return false;
    }
    return true;
}

// The volume's data keyed by its master key: cipher and IV generator as the
// header names them.  cipher_first picks which refusal is reported when both
// would refuse.
ZCryptoBlockKeying master_keying(const LuksState *s, CryptoCipherAlgorithm ivcipher,
                                 const uint8_t *key, size_t nkey, bool cipher_first)
{
    // Cipher and IV generator get the same key and length. The result borrows the caller's key
    // buffer, which must outlive its use.
    return {
        .cipher_alg = s->cipher_alg,
        .cipher_mode = s->cipher_mode,
        .key = key,
        .nkey = nkey,
        .ivgen_alg = s->ivgen_alg,
        .ivgen_cipher = ivcipher,
        .ivgen_hash = s->ivgen_hash_alg,
        .ivgen_key = key,
        .ivgen_nkey = nkey,
        .cipher_first = cipher_first,
    };
}

// 1: the slot holds the master key; 0: not this slot; -1: error.
int try_slot(ZCryptoBlock *block, const LuksState *s, CryptoCipherAlgorithm ivcipher,
             const char *password, int slot_idx, uint8_t *masterkey, ZCryptoBlockReadFunc readfunc,
             void *opaque, Error **errp)
{
    // Derives a slot key from the password, decrypts and merges the stripes with it, and checks
    // the outcome against the master key digest. A wrong password shows up as a digest mismatch,
    // which returns 0 and leaves errp alone.
    const LuksKeySlot &slot = s->header.key_slots[slot_idx];
    // luks_create leaves disabled slots with zero iterations, so this test has to come before the
    // bounds below, which would turn such a slot into an error.
    if (slot.active != luks_slot_enabled) {
        return 0;
    }
    // Bounds that turn an absurd header into an error before anything is sized.
    if (slot.stripes == 0 || slot.stripes > luks_stripes) {
        error_set_generic(errp, "Keyslot %d has %u stripes, not between 1 and %u", slot_idx,
                          slot.stripes, luks_stripes);
        return -1;
    }
    if (slot.iterations == 0) {
        error_set_generic(errp, "Keyslot %d has no PBKDF iterations", slot_idx);
        return -1;
    }
    size_t keybytes = s->header.key_bytes;
    // luks_open has limited key_bytes to 1..64 and stripes are at most 4000 here, so the product
    // cannot overflow. 24 key bytes give 96000, which the rounding below takes to 188 sectors or
    // 96256 bytes.
    size_t splitlen = keybytes * slot.stripes;
    // Key material is encrypted in whole sectors; the modes work per block,
    // so the bytes past the stripes may read as zero.
    size_t arealen = ROUND_UP(splitlen, luks_sector_size);
    uint8_t *splitkey = g_new0(uint8_t, arealen);
    uint8_t *possiblekey = g_new0(uint8_t, keybytes);
    uint8_t keydigest[luks_digest_len];
    ZCryptoCipher *cipher = nullptr;
    ZCryptoIvGen *ivgen = nullptr;
    int ret = -1;
    // Declared up here without a value because C++ forbids the gotos below from jumping over an
    // initialisation.
    ssize_t rv;

    // The derived slot key is as long as the master key, since the same cipher and mode encrypt
    // the key material and the payload.
    if (zcrypto_pbkdf2(s->hash_alg, reinterpret_cast<const uint8_t *>(password), strlen(password),
                       slot.salt, luks_salt_len, slot.iterations, possiblekey, keybytes,
                       errp) < 0) {
        goto cleanup;
    }
    // The offset is widened to size_t before multiplying, as a 32-bit product could wrap. The read
    // asks for splitlen, not arealen, so the padding keeps its zeros from g_new0.
    rv = readfunc(block, size_t(slot.key_offset) * luks_sector_size, splitkey, splitlen, opaque,
                  errp);
    if (rv < 0) {
        goto cleanup;
    }
    // Tells a truncated volume apart from a wrong password; a partly filled split key would
    // otherwise just fail the digest comparison.
    if (size_t(rv) != splitlen) {
        error_set_generic(errp, "Key material of keyslot %d is cut short", slot_idx);
        goto cleanup;
    }
    // Sector numbers for the IVs start at 0 within the slot's own area, not at key_offset.
    // luks_create encrypts with the same numbering, so the two must change together.
    if (!make_cipher_and_ivgen(s, ivcipher, possiblekey, keybytes, &cipher, &ivgen, errp) ||
        zcrypto_block_decrypt_helper(cipher, block->niv, ivgen, int(luks_sector_size), 0, splitkey,
                                     arealen, errp) < 0) {
        goto cleanup;
    }
    // Puts a candidate into the caller's masterkey whether or not it proves right; the content
    // counts only when 1 is returned.
    if (zcrypto_afsplit_decode(s->hash_alg, keybytes, slot.stripes, splitkey, masterkey, errp) <
        0) {
        goto cleanup;
    }
    // The iteration count from the header was tested for zero in luks_open before any slot was
    // tried.
    if (zcrypto_pbkdf2(s->hash_alg, masterkey, keybytes, s->header.master_key_salt, luks_salt_len,
                       s->header.master_key_iterations, keydigest, luks_digest_len, errp) < 0) {
        goto cleanup;
    }
    ret = memcmp(keydigest, s->header.master_key_digest, luks_digest_len) == 0 ? 1 : 0;

// Success and mismatch pass through here as well, so the slot key and the split key are wiped on
// each way out once allocated.
cleanup:
    explicit_bzero(keydigest, sizeof(keydigest));
    zcrypto_cipher_free(cipher);
    zcrypto_ivgen_free(ivgen);
    wipe_free(splitkey, arealen);
    wipe_free(possiblekey, keybytes);
    return ret;
}

// Tries the slots in index order and stops at the first match. A hard error also stops the search,
// so an enabled slot with impossible values fails the open even if a later slot would match.
bool find_key(ZCryptoBlock *block, const LuksState *s, CryptoCipherAlgorithm ivcipher,
              const char *password, uint8_t *masterkey, ZCryptoBlockReadFunc readfunc, void *opaque,
              Error **errp)
{
    for (int i = 0; i < luks_num_key_slots; i++) {
        int rv = try_slot(block, s, ivcipher, password, i, masterkey, readfunc, opaque, errp);
        if (rv < 0) {
            return false;
        }
        if (rv == 1) {
            return true;
        }
    }
    // Also reached when no slot is enabled. A 0 from try_slot sets no error, so errp is still free
    // to be set here.
    error_set_generic(errp, "Invalid password, cannot unlock any keyslot");
    return false;
}

// Parses the algorithm names of a header in CPU order into s.
bool parse_header(LuksState *s, CryptoCipherAlgorithm *ivcipher, Error **errp)
{
    std::string cipher_name = field_text(s->header.cipher_name, sizeof(s->header.cipher_name));
    std::string cipher_mode = field_text(s->header.cipher_mode, sizeof(s->header.cipher_mode));
    std::string hash_spec = field_text(s->header.hash_spec, sizeof(s->header.hash_spec));

    // Splits at the first dash, then at a colon in the rest: "cbc-essiv:sha256" gives mode "cbc",
    // generator "essiv" and hash "sha256", while "xts-plain64" has no hash part.
    size_t dash = cipher_mode.find('-');
    if (dash == std::string::npos) {
        error_set_generic(errp, "Unexpected cipher mode string format %s", cipher_mode.c_str());
        return false;
    }
    std::string mode_name = cipher_mode.substr(0, dash);
    std::string ivgen_spec = cipher_mode.substr(dash + 1);
    std::string ivgen_name = ivgen_spec;
    bool has_ivhash = false;
    size_t colon = ivgen_spec.find(':');
    if (colon != std::string::npos) {
        ivgen_name = ivgen_spec.substr(0, colon);
        int h = zcrypto_block_luks_name_lookup(ivgen_spec.substr(colon + 1).c_str(),
                                               &ZCryptoHash_lookup, "Hash algorithm", errp);
        if (h < 0) {
            return false;
        }
        s->ivgen_hash_alg = ZCryptoHash(h);
        has_ivhash = true;
    }

    int mode = zcrypto_block_luks_name_lookup(mode_name.c_str(), &CryptoCipherMode_lookup,
                                              "Cipher mode", errp);
    if (mode < 0) {
        return false;
    }
    s->cipher_mode = CryptoCipherMode(mode);
    // The mode has to be resolved before this, because the lookup halves the key length for XTS.
    int alg = zcrypto_block_luks_cipher_name_lookup(cipher_name.c_str(), s->cipher_mode,
                                                    s->header.key_bytes, errp);
    if (alg < 0) {
        return false;
    }
    s->cipher_alg = CryptoCipherAlgorithm(alg);
    int hash = zcrypto_block_luks_name_lookup(hash_spec.c_str(), &ZCryptoHash_lookup,
                                              "Hash algorithm", errp);
    if (hash < 0) {
        return false;
    }
    s->hash_alg = ZCryptoHash(hash);
    int ivgen = zcrypto_block_luks_name_lookup(ivgen_name.c_str(), &CryptoIVGenAlgorithm_lookup,
                                               "IV generator", errp);
    if (ivgen < 0) {
        return false;
    }
    s->ivgen_alg = CryptoIVGenAlgorithm(ivgen);

    // ESSIV cannot do without a hash, as the digest length decides which cipher encrypts the
    // sector numbers.
    if (s->ivgen_alg == CRYPTO_IV_GEN_ALGORITHM_ESSIV) {
        if (!has_ivhash) {
            error_set_generic(errp, "Missing IV generator hash specification");
            return false;
        }
        int c = zcrypto_block_luks_essiv_cipher(s->cipher_alg, s->ivgen_hash_alg, errp);
        if (c < 0) {
            return false;
        }
        *ivcipher = CryptoCipherAlgorithm(c);
    } else {
        // Unused by the other generators; recorded as the cipher itself.
        if (!has_ivhash) {
            s->ivgen_hash_alg = ZCRYPTO_HASH_ALG_SHA256;
        }
        *ivcipher = s->cipher_alg;
    }
    return true;
}

// Unlocks a volume or, with ZCRYPTO_BLOCK_OPEN_NO_IO, just reads and parses its header: no secret
// is looked up, no slot is tried and the block gets no key. The header is read through readfunc in
// both cases. Returns 0, or -1 with the secrets wiped and the state freed.
int luks_open(ZCryptoBlock *block, CryptoBlockOpenOptions *options, const char *optprefix,
              ZCryptoBlockReadFunc readfunc, void *opaque, unsigned flags, Error **errp)
{
    char *password = nullptr;
    uint8_t *masterkey = nullptr;
    size_t masterkeylen = 0;
    CryptoCipherAlgorithm ivcipher = CRYPTO_CIPHER_ALGORITHM_AES_256;
    auto *s = g_new0(LuksState, 1);
    ssize_t rv;

    if (!(flags & ZCRYPTO_BLOCK_OPEN_NO_IO)) {
        if (!options->u.luks.key_secret) {
            error_set_generic(errp, "Parameter '%skey-secret' is required for cipher", optprefix);
            goto fail;
        }
        password = zcrypto_secret_lookup_as_utf8(options->u.luks.key_secret, errp);
        if (!password) {
            goto fail;
        }
    }

    // Reads right into the struct. Its integers are in disk order until header_swap, so no number
    // may be used before that call.
    rv = readfunc(block, 0, reinterpret_cast<uint8_t *>(&s->header), sizeof(s->header), opaque,
                  errp);
    if (rv < 0) {
        goto fail;
    }
    // A volume shorter than 592 bytes gets the same message as one with the wrong magic.
    if (size_t(rv) < sizeof(s->header)) {
        error_set_generic(errp, "Volume is not in LUKS format");
        goto fail;
    }
    header_swap(&s->header);

    if (memcmp(s->header.magic, luks_magic, luks_magic_len) != 0) {
        error_set_generic(errp, "Volume is not in LUKS format");
        goto fail;
    }
    if (s->header.version != luks_version) {
        error_set_generic(errp, "LUKS version %u is not supported", unsigned(s->header.version));
        goto fail;
    }
    if (!parse_header(s, &ivcipher, errp)) {
        goto fail;
    }
    // The cipher table bounds the key bytes already; keep the check explicit.
    if (s->header.key_bytes == 0 || s->header.key_bytes > luks_max_key_bytes) {
        error_set_generic(errp, "LUKS key bytes %u out of range", s->header.key_bytes);
        goto fail;
    }

    if (!(flags & ZCRYPTO_BLOCK_OPEN_NO_IO)) {
        if (s->header.master_key_iterations == 0) {
            error_set_generic(errp, "LUKS master key digest has no PBKDF iterations");
            goto fail;
        }
        masterkeylen = s->header.key_bytes;
        masterkey = g_new0(uint8_t, masterkeylen);
        // try_slot passes block->niv to the decrypt helper, so it must be set before the search
        // starts; the failure path puts it back to 0.
        block->niv = zcrypto_cipher_get_iv_len(s->cipher_alg, s->cipher_mode);
        if (!find_key(block, s, ivcipher, password, masterkey, readfunc, opaque, errp)) {
            goto fail;
        }
        block->kdfhash = s->hash_alg;
        if (!zcrypto_block_key(block, master_keying(s, ivcipher, masterkey, masterkeylen, false),
                               errp)) {
            goto fail;
        }
    }

    block->sector_size = luks_sector_size;
    // Widened first, since a 32-bit sector count times 512 can pass 32 bits. A header value of
    // 4040 becomes 2068480 bytes.
    block->payload_offset = uint64_t(s->header.payload_offset) * luks_sector_size;
    // From here the block owns s, and luks_cleanup releases it.
    block->opaque = s;
    wipe_free(masterkey, masterkeylen);
    if (password) {
        explicit_bzero(password, strlen(password));
        g_free(password);
    }
    return 0;

fail:
    // block->opaque has not been set on any jump to this label, so s is still owned here and is
    // wiped and freed below.
    block->niv = 0;
    wipe_free(masterkey, masterkeylen);
    if (password) {
        explicit_bzero(password, strlen(password));
        g_free(password);
    }
    explicit_bzero(s, sizeof(*s));
    g_free(s);
    return -1;
}

// n * iter_time / 1000 / divisor, within 32 bits and at least the minimum.
bool scale_iterations(uint64_t n, uint64_t iter_time, uint64_t divisor, uint32_t *out, Error **errp)
{
    // Tested by division, because the product would already have wrapped. A zero iter_time skips
    // the test and ends at the minimum.
    if (iter_time && n > UINT64_MAX / iter_time) {
        error_set_errno(errp, ERANGE, "PBKDF iterations %llu too large to scale",
                        (unsigned long long)n);
        return false;
    }
    // Multiplying first keeps precision: n = 1000000, iter_time = 2000 and divisor = 8 give
    // 2000000000 / 1000 / 8 = 250000.
    n = n * iter_time / 1000 / divisor;
    // The header stores 32 bits, so a larger count is refused instead of being cut to its low
    // bits.
    if (n > UINT32_MAX) {
        error_set_errno(errp, ERANGE, "PBKDF iterations %llu larger than %u", (unsigned long long)n,
                        UINT32_MAX);
        return false;
    }
    *out = std::max(uint32_t(n), luks_min_iterations);
    return true;
}

// What a new volume's options resolve to, before anything is made.
struct LuksCreateParams {
    CryptoCipherAlgorithm cipher_alg;
    CryptoCipherMode cipher_mode;
    CryptoIVGenAlgorithm ivgen_alg;
    ZCryptoHash hash_alg;
    ZCryptoHash ivgen_hash_alg;
    // Cipher of the IV generator. It can differ from cipher_alg under ESSIV, where the digest
    // length picks it.
    CryptoCipherAlgorithm ivcipher;
    // Scales a measured PBKDF2 count in thousandths: 2000 doubles it, 500 halves it.
    uint64_t iter_time;
    // Whole key length in bytes, doubled for XTS.
    size_t nkey;
    std::string cipher_name;
    // Text for the header's cipher_mode field, in the form parse_header takes apart again: mode,
    // dash, generator and an optional colon with a hash.
    std::string mode_text;
    std::string hash_name;
};

// Fills defaults, builds the header texts and refuses combinations that cannot be stored.
// luks_check_create and luks_create share it, so both judge options alike. On failure p may be
// partly filled and must not be used.
bool luks_create_params(const CryptoBlockCreateOptionsLUKS &opts, const char *optprefix,
                        LuksCreateParams *p, Error **errp)
{
    p->cipher_alg = opts.has_cipher_alg ? opts.cipher_alg : CRYPTO_CIPHER_ALGORITHM_AES_256;
    p->cipher_mode = opts.has_cipher_mode ? opts.cipher_mode : CRYPTO_CIPHER_MODE_XTS;
    p->ivgen_alg = opts.has_ivgen_alg ? opts.ivgen_alg : CRYPTO_IV_GEN_ALGORITHM_PLAIN64;
    p->hash_alg = opts.has_hash_alg ? opts.hash_alg : ZCRYPTO_HASH_ALG_SHA256;
    p->iter_time = opts.has_iter_time ? uint64_t(opts.iter_time) : 2000;
    bool has_ivhash = opts.has_ivgen_hash_alg;
    p->ivgen_hash_alg = opts.has_ivgen_hash_alg ? opts.ivgen_hash_alg : ZCRYPTO_HASH_ALG_SHA256;
    // parse_header rejects ESSIV without a hash, so the hash is written even when it is just the
    // default. Other generators record one only if the option was given.
    if (p->ivgen_alg == CRYPTO_IV_GEN_ALGORITHM_ESSIV) {
        has_ivhash = true;
    }
    p->ivcipher = p->cipher_alg;

    // Comes after the cast to uint64_t above, where a negative value turns huge, but before
    // anything uses it.
    if (opts.has_iter_time && opts.iter_time < 0) {
        error_set_generic(errp, "Parameter 'iter-time' must not be negative");
        return false;
    }
    if (!opts.key_secret) {
        error_set_generic(errp, "Parameter '%skey-secret' is required for cipher", optprefix);
        return false;
    }
    const char *family = zcrypto_block_luks_cipher_alg_lookup(p->cipher_alg, errp);
    if (!family) {
        return false;
    }
    p->cipher_name = family;
    const char *mode_name = zapi_enum_lookup(&CryptoCipherMode_lookup, p->cipher_mode);
    const char *ivgen_name = zapi_enum_lookup(&CryptoIVGenAlgorithm_lookup, p->ivgen_alg);
    p->mode_text = std::string(mode_name) + "-" + ivgen_name;
    if (has_ivhash) {
        p->mode_text += std::string(":") + zapi_enum_lookup(&ZCryptoHash_lookup, p->ivgen_hash_alg);
    }
    p->hash_name = zapi_enum_lookup(&ZCryptoHash_lookup, p->hash_alg);
    // The terminator needs room too, so 31 characters is the longest text that passes. luks_create
    // copies the three texts with strcpy and depends on these tests.
    if (p->cipher_name.size() >= sizeof(LuksHeader::cipher_name)) {
        error_set_generic(errp, "Cipher name '%s' is too long for LUKS header",
                          p->cipher_name.c_str());
        return false;
    }
    if (p->mode_text.size() >= sizeof(LuksHeader::cipher_mode)) {
        error_set_generic(errp, "Cipher mode '%s' is too long for LUKS header",
                          p->mode_text.c_str());
        return false;
    }
    if (p->hash_name.size() >= sizeof(LuksHeader::hash_spec)) {
        error_set_generic(errp, "Hash name '%s' is too long for LUKS header", p->hash_name.c_str());
        return false;
    }
    if (p->ivgen_alg == CRYPTO_IV_GEN_ALGORITHM_ESSIV) {
        int c = zcrypto_block_luks_essiv_cipher(p->cipher_alg, p->ivgen_hash_alg, errp);
        if (c < 0) {
            return false;
        }
        p->ivcipher = CryptoCipherAlgorithm(c);
    }
    // AES-256 takes 32 bytes, doubled to 64 under XTS, which is just what luks_max_key_bytes
    // allows.
    p->nkey = zcrypto_cipher_get_key_len(p->cipher_alg);
    if (p->cipher_mode == CRYPTO_CIPHER_MODE_XTS) {
        p->nkey *= 2;
    }
    return true;
}

// Everything a create refuses short of a failing host: the options, the
// secret, and a cipher and IV generator of the chosen kinds.
int luks_check_create(const CryptoBlockCreateOptions *options, const char *optprefix,
                      Error **errp)
{
    LuksCreateParams p;
    if (!luks_create_params(options->u.luks, optprefix, &p, errp)) {
        return -1;
    }
    // Looked up to learn whether the secret can be had; its text is wiped at once.
    char *password = zcrypto_secret_lookup_as_utf8(options->u.luks.key_secret, errp);
    if (!password) {
        return -1;
    }
    explicit_bzero(password, strlen(password));
    g_free(password);

    uint8_t key[luks_max_key_bytes] = {};
    // Has to precede the calls below, which are given p.nkey bytes of this fixed array.
    if (p.nkey > sizeof(key)) {
        error_set_generic(errp, "Cipher key of %zu bytes is too long for LUKS", p.nkey);
        return -1;
    }
    // Making and at once freeing the cipher, and then the generator, tests whether these kinds and
    // this key length are accepted. No data passes through them.
    ZCryptoCipher *cipher = zcrypto_cipher_new(p.cipher_alg, p.cipher_mode, key, p.nkey, errp);
    if (!cipher) {
        return -1;
    }
    zcrypto_cipher_free(cipher);
    ZCryptoIvGen *ivgen =
        zcrypto_ivgen_new(p.ivgen_alg, p.ivcipher, p.ivgen_hash_alg, key, p.nkey, errp);
    if (!ivgen) {
        return -1;
    }
    zcrypto_ivgen_free(ivgen);
    return 0;
}

// Makes the volume in memory first: header, digest and encrypted key material are complete before
// initfunc runs, and nothing is written until that has succeeded. Returns 0, or -1 after releasing
// the keys and the block's keying.
int luks_create(ZCryptoBlock *block, CryptoBlockCreateOptions *options, const char *optprefix,
                ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc, void *opaque,
                Error **errp)
{
    LuksCreateParams p;
    if (!luks_create_params(options->u.luks, optprefix, &p, errp)) {
        return -1;
    }
    const CryptoCipherAlgorithm cipher_alg = p.cipher_alg;
    const CryptoCipherMode cipher_mode = p.cipher_mode;
    const ZCryptoHash hash_alg = p.hash_alg;
    const uint64_t iter_time = p.iter_time;
    const CryptoCipherAlgorithm ivcipher = p.ivcipher;

    char *password = nullptr;
    uint8_t *masterkey = nullptr, *slotkey = nullptr, *splitkey = nullptr;
    size_t nkey = 0, splitkeylen = 0;
    ZCryptoCipher *slotcipher = nullptr;
    ZCryptoIvGen *slotivgen = nullptr;
    auto *s = g_new0(LuksState, 1);
    // A reference into s, kept in CPU order except around the header write; it is dead once s is
    // freed.
    LuksHeader &hdr = s->header;
    uint32_t split_sectors;
    ssize_t rv;
    uint64_t iters;

    password = zcrypto_secret_lookup_as_utf8(options->u.luks.key_secret, errp);
    if (!password) {
        goto fail;
    }

    memcpy(hdr.magic, luks_magic, luks_magic_len);
    hdr.version = luks_version;
    {
        ZyvaUUID uuid;
        zyva_uuid_generate(&uuid);
        zyva_uuid_unparse(&uuid, reinterpret_cast<char *>(hdr.uuid));
    }
    // Fits with its terminator, as luks_create_params has checked the lengths. g_new0 has zeroed
    // the rest of each field.
    strcpy(hdr.cipher_name, p.cipher_name.c_str());
    strcpy(hdr.cipher_mode, p.mode_text.c_str());
    strcpy(hdr.hash_spec, p.hash_name.c_str());
    s->cipher_alg = cipher_alg;
    s->cipher_mode = cipher_mode;
    s->ivgen_alg = p.ivgen_alg;
    s->ivgen_hash_alg = p.ivgen_hash_alg;
    s->hash_alg = hash_alg;

    nkey = zcrypto_cipher_get_key_len(cipher_alg);
    if (cipher_mode == CRYPTO_CIPHER_MODE_XTS) {
        nkey *= 2;
    }
    hdr.key_bytes = uint32_t(nkey);
    masterkey = g_new0(uint8_t, nkey);
    if (zcrypto_random_bytes(hdr.master_key_salt, luks_salt_len, errp) < 0 ||
        zcrypto_random_bytes(masterkey, nkey, errp) < 0) {
        goto fail;
    }

    // Done before the digest and slot work, so a refused cipher or generator fails early. Later
    // failures undo it through zcrypto_block_unkey.
    if (!zcrypto_block_key(block, master_keying(s, ivcipher, masterkey, nkey, true), errp)) {
        goto fail;
    }
    block->kdfhash = hash_alg;
    // The encrypt helper for the key material takes block->niv below, so this must be set by then.
    block->niv = zcrypto_cipher_get_iv_len(cipher_alg, cipher_mode);

    // UINT64_MAX signals a failed measurement. The divisor 8 gives the master key digest an eighth
    // of the scaled count, while the slot's password derivation further down gets the full one.
    iters = zcrypto_pbkdf2_count_iters(hash_alg, masterkey, nkey, hdr.master_key_salt,
                                       luks_salt_len, luks_digest_len, errp);
    if (iters == UINT64_MAX ||
        !scale_iterations(iters, iter_time, 8, &hdr.master_key_iterations, errp)) {
        goto fail;
    }
    if (zcrypto_pbkdf2(hash_alg, masterkey, nkey, hdr.master_key_salt, luks_salt_len,
                       hdr.master_key_iterations, hdr.master_key_digest, luks_digest_len,
                       errp) < 0) {
        goto fail;
    }

    // Sectors per slot area, rounded up to a multiple of 8. 64 key bytes need 256000 / 512 = 500,
    // which becomes 504; 32 need 250, which becomes 256.
    split_sectors = uint32_t(ROUND_UP(DIV_ROUND_UP(nkey * luks_stripes, luks_sector_size),
                                      size_t(luks_key_slot_offset)));
    for (int i = 0; i < luks_num_key_slots; i++) {
        LuksKeySlot &slot = hdr.key_slots[i];
        // Just slot 0 gets the password. The others keep zero salt and iterations from g_new0, but
        // still receive an offset and a stripe count.
        slot.active = i == 0 ? luks_slot_enabled : luks_slot_disabled;
        slot.stripes = luks_stripes;
        // With 504 sectors per area, slot 0 starts at 8, slot 1 at 512 and slot 7 at 3536, so the
        // areas do not overlap.
        slot.key_offset = luks_key_slot_offset + uint32_t(i) * split_sectors;
    }

    if (zcrypto_random_bytes(hdr.key_slots[0].salt, luks_salt_len, errp) < 0) {
        goto fail;
    }
    // Measured anew because the password and an output of nkey bytes cost differently from the
    // 20-byte digest above.
    iters = zcrypto_pbkdf2_count_iters(hash_alg, reinterpret_cast<uint8_t *>(password),
                                       strlen(password), hdr.key_slots[0].salt, luks_salt_len, nkey,
                                       errp);
    if (iters == UINT64_MAX ||
        !scale_iterations(iters, iter_time, 1, &hdr.key_slots[0].iterations, errp)) {
        goto fail;
    }
    slotkey = g_new0(uint8_t, nkey);
    if (zcrypto_pbkdf2(hash_alg, reinterpret_cast<uint8_t *>(password), strlen(password),
                       hdr.key_slots[0].salt, luks_salt_len, hdr.key_slots[0].iterations, slotkey,
                       nkey, errp) < 0) {
        goto fail;
    }
    // Whole sectors: the area is rounded up, the tail past the stripes is zero.
    {
        size_t arealen = ROUND_UP(nkey * luks_stripes, luks_sector_size);
        splitkeylen = arealen;
        splitkey = g_new0(uint8_t, arealen);
        // The master key is split before it is encrypted; try_slot undoes this in reverse,
        // decrypting first and merging after.
        if (zcrypto_afsplit_encode(hash_alg, nkey, luks_stripes, masterkey, splitkey, errp) < 0) {
            goto fail;
        }
        if (!make_cipher_and_ivgen(s, ivcipher, slotkey, nkey, &slotcipher, &slotivgen, errp) ||
            zcrypto_block_encrypt_helper(slotcipher, block->niv, slotivgen, int(luks_sector_size),
                                         0, splitkey, arealen, errp) < 0) {
            goto fail;
        }
        // The payload follows the eight areas: 8 + 8 * 504 = 4040 sectors for a 64-byte key.
        hdr.payload_offset = luks_key_slot_offset + luks_num_key_slots * split_sectors;
        block->sector_size = luks_sector_size;
        block->payload_offset = uint64_t(hdr.payload_offset) * luks_sector_size;

        // Called with the payload offset now known, and ahead of both writes, so the backing
        // storage can be prepared for them.
        rv = initfunc(block, block->payload_offset, opaque, errp);
        if (rv < 0) {
            goto fail;
        }
        // Swapped to disk order for the write and straight back, even if the write failed. The key
        // offset below and the state kept in the block both need CPU order.
        header_swap(&hdr);
        rv =
            writefunc(block, 0, reinterpret_cast<const uint8_t *>(&hdr), sizeof(hdr), opaque, errp);
        header_swap(&hdr);
        if (rv < 0) {
            goto fail;
        }
        rv = writefunc(block, size_t(hdr.key_slots[0].key_offset) * luks_sector_size, splitkey,
                       arealen, opaque, errp);
        // A short write has set no error, so one is made here; a negative result comes with its
        // own.
        if (rv != ssize_t(arealen)) {
            if (rv >= 0) {
                error_set_generic(errp, "Could not write the key material");
            }
            goto fail;
        }
    }

    // Set after the last step that can fail, so the failure path can free s without leaving the
    // block a dangling pointer.
    block->opaque = s;
    zcrypto_cipher_free(slotcipher);
    zcrypto_ivgen_free(slotivgen);
    wipe_free(masterkey, nkey);
    wipe_free(slotkey, nkey);
    wipe_free(splitkey, splitkeylen);
    explicit_bzero(password, strlen(password));
    g_free(password);
    return 0;

fail:
    zcrypto_cipher_free(slotcipher);
    zcrypto_ivgen_free(slotivgen);
    // The block may already hold the cipher and generator made by zcrypto_block_key, which the
    // local cleanup does not cover.
    zcrypto_block_unkey(block);
    wipe_free(masterkey, nkey);
    wipe_free(slotkey, nkey);
    wipe_free(splitkey, splitkeylen);
    if (password) {
        explicit_bzero(password, strlen(password));
        g_free(password);
    }
    g_free(s);
    return -1;
}

// Reports from the parsed header, so it works without an unlocked key. The UUID string and the
// slot list are newly allocated and handed over in info.
int luks_get_info(ZCryptoBlock *block, CryptoBlockInfo *info, Error **errp)
{
    LuksState *s = state_of(block);
    CryptoBlockInfoLUKS &l = info->u.luks;
    l.cipher_alg = s->cipher_alg;
    l.cipher_mode = s->cipher_mode;
    l.ivgen_alg = s->ivgen_alg;
    // For other generators the stored hash has no effect, so it is left out of the report.
    l.has_ivgen_hash_alg = s->ivgen_alg == CRYPTO_IV_GEN_ALGORITHM_ESSIV;
    if (l.has_ivgen_hash_alg) {
        l.ivgen_hash_alg = s->ivgen_hash_alg;
    }
    l.hash_alg = s->hash_alg;
    l.payload_offset = int64_t(block->payload_offset);
    l.master_key_iters = s->header.master_key_iterations;
    // Copies at most 40 bytes and adds a terminator, so a field without a zero byte stays within
    // bounds.
    l.uuid = g_strndup(reinterpret_cast<const char *>(s->header.uuid), sizeof(s->header.uuid));
    // tail points at the link to fill next, which appends without walking the list and keeps slot
    // order.
    CryptoBlockInfoLUKSSlotList **tail = &l.slots;
    for (const LuksKeySlot &hs : s->header.key_slots) {
        auto *slot = g_new0(CryptoBlockInfoLUKSSlot, 1);
        slot->active = hs.active == luks_slot_enabled;
        slot->key_offset = int64_t(hs.key_offset) * int64_t(luks_sector_size);
        // Inactive slots are listed too, but without counts, as those describe no stored key.
        if (slot->active) {
            slot->has_iters = true;
            slot->iters = hs.iterations;
            slot->has_stripes = true;
            slot->stripes = hs.stripes;
        }
        auto *entry = g_new0(CryptoBlockInfoLUKSSlotList, 1);
        entry->value = slot;
        *tail = entry;
        tail = &entry->next;
    }
    return 0;
}

// Accepts a block whose open or create did not finish, where opaque is null. The state is wiped
// before it is freed.
void luks_cleanup(ZCryptoBlock *block)
{
    if (block->opaque) {
        explicit_bzero(block->opaque, sizeof(LuksState));
    }
    g_free(block->opaque);
}

int luks_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    // Offset and length must be whole 512-byte sectors, since each sector is processed under its
    // own IV; a misaligned call aborts.
    g_assert(offset % luks_sector_size == 0 && len % luks_sector_size == 0);
    return zcrypto_block_crypt_sectors(block, false, int(luks_sector_size), offset, buf, len, errp);
}

int luks_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    g_assert(offset % luks_sector_size == 0 && len % luks_sector_size == 0);
    return zcrypto_block_crypt_sectors(block, true, int(luks_sector_size), offset, buf, len, errp);
}

} // namespace

// The functions above sit in an unnamed namespace, so this table is how other code gets to them.
const ZCryptoBlockFormatOps zcrypto_block_luks = {
    .open = luks_open,
    .create = luks_create,
    .check_create = luks_check_create,
    .get_info = luks_get_info,
    .cleanup = luks_cleanup,
    .encrypt = luks_encrypt,
    .decrypt = luks_decrypt,
    .has_format = luks_has_format,
};
