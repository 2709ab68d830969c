// Ciphers against published vectors (FIPS-197 appendix C, IEEE 1619 XTS,
// the RFB DES key order), libcrypto's own XTS over a table of data units,
// python3-cryptography for random keys and lengths, and the error table.
#include "util/osdep.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cipher.h"
#include "crypto/random.h"
#include "crypto/xts.h"
#include "crypto-test.h"
#include "take-error.h"

#include <gtest/gtest.h>

namespace {

using crypto_test::hex;
using crypto_test::unhex;

struct BlockCase {
    CryptoCipherAlgorithm alg;
    const char *key;
};

// One plaintext block serves all three key sizes. It is kept in lowercase hex because the results
// of hex() are compared with it as text.
const char fips_plain[] = "00112233445566778899aabbccddeeff";
// The key string sets the key length handed to the cipher: 32 digits give 16 bytes, 48 give 24 and
// 64 give 32, so each string must fit its algorithm.
const struct {
    CryptoCipherAlgorithm alg;
    const char *key;
    const char *cipher;
} fips_cases[] = {
    {CRYPTO_CIPHER_ALGORITHM_AES_128, "000102030405060708090a0b0c0d0e0f",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {CRYPTO_CIPHER_ALGORITHM_AES_192, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {CRYPTO_CIPHER_ALGORITHM_AES_256,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(CryptoCipherTest, Fips197AppendixCBothWays)
{
    for (const auto &c : fips_cases) {
        auto key = unhex(c.key);
        ZCryptoCipher *cipher =
            zcrypto_cipher_new(c.alg, CRYPTO_CIPHER_MODE_ECB, key.data(), key.size(), &error_abort);
        auto buf = unhex(fips_plain);
        // Source and destination are the same buffer, so this also checks that a block can be
        // encrypted in place. The decryption below then starts from the ciphertext just made.
        ASSERT_EQ(zcrypto_cipher_encrypt(cipher, buf.data(), buf.data(), 16, &error_abort), 0);
        EXPECT_EQ(hex(buf), c.cipher);
        // ECB keeps no chaining state and takes no IV, so the direction can change without a
        // setiv, unlike in the XTS tests.
        ASSERT_EQ(zcrypto_cipher_decrypt(cipher, buf.data(), buf.data(), 16, &error_abort), 0);
        EXPECT_EQ(hex(buf), fips_plain);
        zcrypto_cipher_free(cipher);

        // The primitives give the same.
        AesKeySchedule enc, dec;
        // The expansion functions take the key size in bits, so a 24-byte key is passed as 192.
        // Each direction needs its own schedule.
        ASSERT_EQ(aes_expand_encrypt_key(key.data(), int(key.size() * 8), &enc), 0);
        ASSERT_EQ(aes_expand_decrypt_key(key.data(), int(key.size() * 8), &dec), 0);
        uint8_t out[16];
        // The temporary from unhex lives until the end of the full expression, so its data pointer
        // stays valid for the whole call.
        aes_encrypt_block(unhex(fips_plain).data(), out, &enc);
        EXPECT_EQ(hex(out, 16), c.cipher);
        aes_decrypt_block(out, out, &dec);
        EXPECT_EQ(hex(out, 16), fips_plain);
    }
}

TEST(CryptoCipherTest, KeyExpansionResults)
{
    uint8_t key[32] = {};
    AesKeySchedule s;
    // A bad key size and a missing key give different codes: -2 for 64 or 100 bits, -1 for a null
    // key with a valid size.
    EXPECT_EQ(aes_expand_encrypt_key(key, 64, &s), -2);
    EXPECT_EQ(aes_expand_encrypt_key(nullptr, 128, &s), -1);
    EXPECT_EQ(aes_expand_decrypt_key(key, 100, &s), -2);
    EXPECT_EQ(aes_expand_encrypt_key(key, 192, &s), 0);
    // AES-192 runs 12 rounds, between the 10 of AES-128 and the 14 of AES-256, so the count shows
    // that the schedule was built for the size asked for.
    EXPECT_EQ(s.rounds, 12);
}

// IEEE 1619 annex B: vectors 1, 2 (XTS-AES-128) and 10 (XTS-AES-256, the
// first 32 bytes of its 512-byte data unit are checked through a full run).
struct XtsCase {
    CryptoCipherAlgorithm alg;
    // The data key followed by the tweak key, so XTS-AES-128 has 64 hex digits: 16 bytes for each
    // half.
    const char *key;
    // Becomes the low 8 bytes of the IV in little-endian order; the high 8 bytes stay zero.
    uint64_t dataunit;
    const char *plain;
    const char *cipher;
};

const XtsCase xts_cases[] = {
    {CRYPTO_CIPHER_ALGORITHM_AES_128,
     "0000000000000000000000000000000000000000000000000000000000000000", 0,
     "0000000000000000000000000000000000000000000000000000000000000000",
     "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
    {CRYPTO_CIPHER_ALGORITHM_AES_128,
     "1111111111111111111111111111111122222222222222222222222222222222", 0x3333333333,
     "4444444444444444444444444444444444444444444444444444444444444444",
     "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
    {CRYPTO_CIPHER_ALGORITHM_AES_128,
     "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f022222222222222222222222222222222", 0x3333333333,
     "4444444444444444444444444444444444444444444444444444444444444444",
     "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
};

TEST(CryptoCipherTest, Ieee1619XtsVectors)
{
    for (const XtsCase &c : xts_cases) {
        auto key = unhex(c.key);
        ZCryptoCipher *cipher =
            zcrypto_cipher_new(c.alg, CRYPTO_CIPHER_MODE_XTS, key.data(), key.size(), &error_abort);
        ASSERT_NE(cipher, nullptr);
        // For data unit 0x3333333333 the IV becomes five bytes of 33 followed by eleven zero
        // bytes. The conversion to little-endian keeps that layout the same on hosts of either
        // byte order.
        uint8_t iv[16] = {};
        uint64_t le = GUINT64_TO_LE(c.dataunit);
        memcpy(iv, &le, 8);
        auto buf = unhex(c.plain);
        ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
        ASSERT_EQ(zcrypto_cipher_encrypt(cipher, buf.data(), buf.data(), buf.size(), &error_abort),
                  0);
        EXPECT_EQ(hex(buf), c.cipher);
        // The encryption moved the tweak on by two blocks. Without setting the IV again, the first
        // ciphertext block would be decrypted under the tweak of the third and the round trip
        // would fail.
        ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
        ASSERT_EQ(zcrypto_cipher_decrypt(cipher, buf.data(), buf.data(), buf.size(), &error_abort),
                  0);
        EXPECT_EQ(hex(buf), c.plain);
        zcrypto_cipher_free(cipher);
    }
}

// IEEE 1619 vector 10: XTS-AES-256, data unit 0xff, 512 bytes 00..ff twice.
TEST(CryptoCipherTest, Ieee1619XtsAes256Vector10)
{
    auto key = unhex("2718281828459045235360287471352662497757247093699959574966967627"
                     "3141592653589793238462643383279502884197169399375105820974944592");
    // The 64 key bytes are two AES-256 keys: the first hex line above is the data key, the second
    // the tweak key.
    ZCryptoCipher *cipher = zcrypto_cipher_new(
        CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_MODE_XTS, key.data(), 64, &error_abort);
    // Only the first byte is set, which is data unit 0xff as a little-endian number.
    uint8_t iv[16] = {0xff};
    uint8_t buf[512];
    for (int i = 0; i < 512; i++) {
        // The cast keeps the low byte, so the pattern starts again at i = 256 and fills the buffer
        // twice.
        buf[i] = uint8_t(i);
    }
    ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
    ASSERT_EQ(zcrypto_cipher_encrypt(cipher, buf, buf, 512, &error_abort), 0);
    EXPECT_EQ(hex(buf, 32), "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
    // Offset 480 is block 30 of 32. Its tweak is reached only after 30 doublings, so a slip
    // anywhere along the tweak chain shows up here even when the first blocks are right.
    EXPECT_EQ(hex(buf + 480, 32),
              "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151");
    zcrypto_cipher_free(cipher);
}

TEST(CryptoCipherTest, XtsOfNothingLeavesTheIv)
{
    uint8_t key[32] = {1};
    ZCryptoCipher *cipher = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_128,
                                               CRYPTO_CIPHER_MODE_XTS, key, 32, &error_abort);
    uint8_t iv[16] = {9, 8, 7};
    ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
    uint8_t buf[16];
    // Zero is a multiple of the block size, so an empty call counts as success and not as a length
    // error.
    EXPECT_EQ(zcrypto_cipher_encrypt(cipher, buf, buf, 0, &error_abort), 0);
    // A following one-block encryption still starts from the IV set.
    uint8_t a[16] = {}, b[16] = {};
    // No setiv comes between the empty call and this one. The block matches b, which starts from a
    // freshly set IV, only if the empty call left the tweak where it was.
    ASSERT_EQ(zcrypto_cipher_encrypt(cipher, a, a, 16, &error_abort), 0);
    ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
    ASSERT_EQ(zcrypto_cipher_encrypt(cipher, b, b, 16, &error_abort), 0);
    EXPECT_EQ(hex(a, 16), hex(b, 16));
    zcrypto_cipher_free(cipher);
}

// The generic XTS over the AES primitives as the oracle for the cipher
// object, whichever backend runs it: calls without a new IV between them go
// on from the IV the one before left, in both directions, for every key
// size, for keys whose halves are equal, and for a data unit too long for a
// single libcrypto call.
void generic_xts(const uint8_t *key, size_t nkey, bool enc, uint8_t iv[16], uint8_t *buf,
                 size_t len)
{
    // The XTS functions pass a single untyped context to the block callbacks, so both schedules of
    // a key travel together and each callback picks the one it needs. XTS encrypts the tweak even
    // when the data is decrypted, so decryption needs tweak.enc as well as data.dec.
    struct Pair {
        AesKeySchedule enc, dec;
    } data, tweak;
    // nkey counts both halves, so 64 bytes make 32 per AES key, or 256 bits.
    int bits = int(nkey / 2 * 8);
    // A failed ASSERT returns from this helper only, not from the calling test, and it compiles
    // only because the helper returns void.
    ASSERT_EQ(aes_expand_encrypt_key(key, bits, &data.enc), 0);
    ASSERT_EQ(aes_expand_decrypt_key(key, bits, &data.dec), 0);
    ASSERT_EQ(aes_expand_encrypt_key(key + nkey / 2, bits, &tweak.enc), 0);
    ASSERT_EQ(aes_expand_decrypt_key(key + nkey / 2, bits, &tweak.dec), 0);
    // The lambda captures nothing, which is what lets it convert to a plain function pointer; the
    // schedule therefore has to come in through ctx.
    xts_cipher_func *e = [](const void *ctx, size_t n, uint8_t *dst, const uint8_t *src) {
        aes_encrypt_blocks(&static_cast<const Pair *>(ctx)->enc, n, dst, src);
    };
    // The call below works in place on buf and also updates iv, so the next call with the same
    // array goes on with the following block's tweak.
    xts_cipher_func *d = [](const void *ctx, size_t n, uint8_t *dst, const uint8_t *src) {
        aes_decrypt_blocks(&static_cast<const Pair *>(ctx)->dec, n, dst, src);
    };
    (enc ? xts_encrypt : xts_decrypt)(&data, &tweak, e, d, iv, len, buf, buf);
}

TEST(CryptoCipherTest, XtsCallsAgreeWithTheGenericMode)
{
    // The lengths mix single blocks, sectors and an empty call in the middle of a chain. The last
    // case starts with 16 MiB plus 16 bytes, which is 2^20 + 1 blocks, and then goes on for 32
    // bytes to show that the tweak left behind is still right.
    const struct {
        CryptoCipherAlgorithm alg;
        bool equal_halves;
        std::vector<size_t> calls; // lengths of the calls after one setiv
    } cases[] = {
        {CRYPTO_CIPHER_ALGORITHM_AES_128, false, {16, 512, 0, 48}},
        {CRYPTO_CIPHER_ALGORITHM_AES_192, false, {512, 32}},
        {CRYPTO_CIPHER_ALGORITHM_AES_256, false, {512, 512, 16}},
        {CRYPTO_CIPHER_ALGORITHM_AES_256, true, {64, 512}},
        {CRYPTO_CIPHER_ALGORITHM_AES_256, false, {(size_t(16) << 20) + 16, 32}},
    };
    for (const auto &c : cases) {
        for (bool enc : {true, false}) {
            // The key length function answers for one AES key and XTS takes two, so the largest
            // case needs 64 bytes, just what the array holds.
            size_t nkey = zcrypto_cipher_get_key_len(c.alg) * 2;
            uint8_t key[64];
            for (size_t i = 0; i < nkey; i++) {
                key[i] = uint8_t(i * 13 + 5);
                // By the time the second half is reached the first is filled, so it can be copied
                // from. With 64 bytes, key[32] takes the 5 of key[0] in place of its own 165.
                if (c.equal_halves && i >= nkey / 2) {
                    key[i] = key[i - nkey / 2];
                }
            }
            size_t total = 0;
            for (size_t n : c.calls) {
                total += n;
            }
            // All calls of a case share one buffer and work on adjoining slices of it, as one long
            // data unit cut into pieces.
            std::vector<uint8_t> data(total);
            for (size_t i = 0; i < total; i++) {
                data[i] = uint8_t(i * 31 + 7);
            }
            // Both sides start from the same bytes and work in place. When decrypting, the pattern
            // simply stands for ciphertext, so no encryption has to come first.
            std::vector<uint8_t> expect = data;
            ZCryptoCipher *cipher =
                zcrypto_cipher_new(c.alg, CRYPTO_CIPHER_MODE_XTS, key, nkey, &error_abort);
            // The two chains are kept apart: the cipher object carries its own IV from call to
            // call, while generic_xts moves oracle_iv on.
            uint8_t iv[16] = {0x21, 0x43, 0x65}, oracle_iv[16];
            memcpy(oracle_iv, iv, 16);
            // The IV is set once, before the loop. Setting it inside the loop would restart the
            // tweak for each call and hide a cipher that fails to carry it over.
            ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
            size_t off = 0;
            for (size_t n : c.calls) {
                auto *p = data.data() + off;
                ASSERT_EQ(enc ? zcrypto_cipher_encrypt(cipher, p, p, n, &error_abort)
                              : zcrypto_cipher_decrypt(cipher, p, p, n, &error_abort),
                          0);
                generic_xts(key, nkey, enc, oracle_iv, expect.data() + off, n);
                off += n;
            }
            zcrypto_cipher_free(cipher);
            EXPECT_TRUE(data == expect) << "alg " << c.alg << " equal halves " << c.equal_halves
                                        << " enc " << enc << " calls " << c.calls.size();
        }
    }
}

// libcrypto's XTS, set up afresh for one data unit, as the oracle.
std::vector<uint8_t> libcrypto_xts(const uint8_t *key, size_t nkey, bool enc, const uint8_t iv[16],
                                   const std::vector<uint8_t> &in)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // nkey covers both halves, so 32 bytes mean AES-128, and anything else is taken as AES-256.
    // Callers must pass 32 or 64, as libcrypto has no XTS-AES-192.
    const EVP_CIPHER *type = nkey == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    std::vector<uint8_t> out(in.size());
    int outl = 0;
    // EXPECT is used here because ASSERT needs a function that returns void; a failure is recorded
    // and the function still returns a vector.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, type, nullptr, key, iv, enc ? 1 : 0), 1);
    // libcrypto treats one update call as one whole data unit, so the input must go in at once.
    // XTS output comes straight from the update, so there is nothing to collect at the end.
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &outl, in.data(), int(in.size())), 1);
    EXPECT_EQ(size_t(outl), in.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Data units numbered at the edges of the tweak's words (the plain64 sector
// numbers 2^32 - 1, 2^32, 2^63 and 2^64 - 1, and an IV whose high half is
// set), from one block through a sector and a 4 KiB page to runs that cross
// the XTS pass's 4 KiB steps by an odd number of blocks, in both directions,
// in and out of place, byte for byte against libcrypto's XTS.
TEST(CryptoCipherTest, XtsAgreesWithLibcryptoOverSectorsAndLengths)
{
    // lo fills IV bytes 0 to 7 and hi bytes 8 to 15, each in little-endian order.
    struct Unit {
        uint64_t lo, hi;
    };
    constexpr Unit units[] = {
        {0, 0},
        {1, 0},
        {0xffffffffu, 0},
        {uint64_t(1) << 32, 0},
        {uint64_t(1) << 63, 0},
        {UINT64_MAX, 0},
        {0x0123456789abcdefu, 0x8000000000000001u},
    };
    // The sizes come as whole sectors or pages and as the same plus one block: 528 is 512 + 16,
    // 4112 is 4096 + 16, and 12304 is three pages + 16.
    constexpr size_t lengths[] = {16, 48, 512, 528, 4096, 4112, 12304, 65536};
    for (size_t nkey : {size_t(32), size_t(64)}) {
        uint8_t key[64];
        for (size_t i = 0; i < nkey; i++) {
            // The pattern gives two different halves, for example key[0] = 3 and key[16] = 211.
            // This matters because libcrypto can refuse an XTS key whose halves are equal.
            key[i] = uint8_t(i * 29 + 3);
        }
        CryptoCipherAlgorithm alg =
            nkey == 32 ? CRYPTO_CIPHER_ALGORITHM_AES_128 : CRYPTO_CIPHER_ALGORITHM_AES_256;
        // One cipher object serves every unit, length and direction for this key size, so a
        // schedule or tweak left over from an earlier run would show as a mismatch.
        ZCryptoCipher *cipher =
            zcrypto_cipher_new(alg, CRYPTO_CIPHER_MODE_XTS, key, nkey, &error_abort);
        for (const Unit &u : units) {
            uint8_t iv[16];
            uint64_t w[2] = {GUINT64_TO_LE(u.lo), GUINT64_TO_LE(u.hi)};
            memcpy(iv, w, 16);
            for (size_t len : lengths) {
                std::vector<uint8_t> data(len);
                for (size_t i = 0; i < len; i++) {
                    // The sum wraps as an unsigned number and only its low byte is kept; unit 1
                    // with length 16 starts at 17.
                    data[i] = uint8_t(i * 131 + u.lo + len);
                }
                for (bool enc : {true, false}) {
                    for (bool in_place : {true, false}) {
                        // out starts as a copy of the input, so in the out-of-place runs a block
                        // the cipher failed to write would still hold input and not match the
                        // oracle.
                        std::vector<uint8_t> out = data;
                        // Each run leaves the tweak at its own end, so the IV has to be set again
                        // before the next one.
                        ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
                        const uint8_t *src = in_place ? out.data() : data.data();
                        ASSERT_EQ(
                            enc ? zcrypto_cipher_encrypt(cipher, src, out.data(), len, &error_abort)
                                : zcrypto_cipher_decrypt(cipher, src, out.data(), len,
                                                         &error_abort),
                            0);
                        // The oracle reads data, which no run writes to, so the in-place and
                        // out-of-place results are held to the same answer. In the message, nkey *
                        // 4 is the bit size of one half: 32 bytes print as 128.
                        EXPECT_TRUE(out == libcrypto_xts(key, nkey, enc, iv, data))
                            << "key " << nkey * 4 << " bits, unit " << u.hi << ":" << u.lo << ", "
                            << len << " bytes, " << (enc ? "encrypt" : "decrypt")
                            << (in_place ? " in place" : "");
                    }
                }
            }
        }
        zcrypto_cipher_free(cipher);
    }
}

// Runs of data units given with their IVs, as the block layer hands a
// request's sectors: counts across the batches of tweaks, unit lengths
// whose runs through the cipher end inside a unit, sector numbers across
// 2^32; every unit is libcrypto's XTS of that unit alone, and the IV left
// behind is the one the last unit leaves.
TEST(CryptoCipherTest, XtsUnitsAgreeWithLibcryptoPerUnit)
{
    const struct {
        size_t nkey;
        size_t unit_len;
        size_t count;
    } cases[] = {
        {64, 512, 1},   {64, 512, 7},  {64, 512, 64}, {64, 512, 65}, {64, 512, 200},
        {32, 512, 130}, {64, 4096, 9}, {64, 528, 33}, {64, 16, 300}, {32, 4112, 3},
    };
    // Unit 100 is the first whose number needs more than 32 bits, so the cases with 130, 200 and
    // 300 units cross that edge inside a single call.
    const uint64_t first = (uint64_t(1) << 32) - 100;
    for (const auto &c : cases) {
        uint8_t key[64];
        for (size_t i = 0; i < c.nkey; i++) {
            key[i] = uint8_t(i * 7 + 1);
        }
        ZCryptoCipher *cipher = zcrypto_cipher_new(
            c.nkey == 32 ? CRYPTO_CIPHER_ALGORITHM_AES_128 : CRYPTO_CIPHER_ALGORITHM_AES_256,
            CRYPTO_CIPHER_MODE_XTS, key, c.nkey, &error_abort);
        // The IVs lie back to back, 16 bytes per unit. The vector starts out zeroed, so writing
        // the low 8 bytes is enough to form each sector number.
        std::vector<uint8_t> ivs(c.count * 16);
        for (size_t u = 0; u < c.count; u++) {
            uint64_t le = GUINT64_TO_LE(first + u);
            memcpy(ivs.data() + u * 16, &le, 8);
        }
        // The extra 32 bytes belong to no unit; they are the input for the follow-on call that
        // checks the IV left behind.
        std::vector<uint8_t> plain(c.count * c.unit_len + 32);
        for (size_t i = 0; i < plain.size(); i++) {
            // i * 17 alone repeats every 256 bytes and would make all sectors alike. Adding i /
            // 512 sets them apart, so sector 1 starts with 1 where sector 0 starts with 0, and
            // mixed-up units would be noticed.
            plain[i] = uint8_t(i * 17 + i / 512);
        }
        for (bool enc : {true, false}) {
            std::vector<uint8_t> buf = plain;
            ASSERT_EQ(enc ? zcrypto_cipher_encrypt_units(cipher, ivs.data(), 16, c.unit_len,
                                                         c.count, buf.data(), &error_abort)
                          : zcrypto_cipher_decrypt_units(cipher, ivs.data(), 16, c.unit_len,
                                                         c.count, buf.data(), &error_abort),
                      0);
            // A call without a new IV goes on from the last unit's, as a
            // call after a setiv of it and the unit would.
            uint8_t *tail = buf.data() + c.count * c.unit_len;
            ASSERT_EQ(enc ? zcrypto_cipher_encrypt(cipher, tail, tail, 32, &error_abort)
                          : zcrypto_cipher_decrypt(cipher, tail, tail, 32, &error_abort),
                      0);
            for (size_t u = 0; u < c.count; u++) {
                // The input is taken from plain, as buf has already been overwritten in place. For
                // the decrypting pass these same bytes play the part of ciphertext.
                auto at = plain.begin() + ptrdiff_t(u * c.unit_len);
                std::vector<uint8_t> one(at, at + ptrdiff_t(c.unit_len));
                const uint8_t *p = buf.data() + u * c.unit_len;
                ASSERT_TRUE(std::vector<uint8_t>(p, p + c.unit_len) ==
                            libcrypto_xts(key, c.nkey, enc, ivs.data() + u * 16, one))
                    << c.unit_len << " x " << c.count << ", unit " << u
                    << (enc ? " encrypt" : " decrypt");
            }
            // Copies the last unit together with the 32 bytes after it: for 512-byte units, the
            // final 544 bytes of the input.
            std::vector<uint8_t> expect(plain.end() - ptrdiff_t(c.unit_len) - 32, plain.end());
            // Replays only the last unit, from its own IV at index count - 1. The earlier units
            // don't matter, since every unit starts from an IV of its own.
            ASSERT_EQ(
                zcrypto_cipher_setiv(cipher, ivs.data() + (c.count - 1) * 16, 16, &error_abort), 0);
            ASSERT_EQ(enc ? zcrypto_cipher_encrypt(cipher, expect.data(), expect.data(), c.unit_len,
                                                   &error_abort)
                          : zcrypto_cipher_decrypt(cipher, expect.data(), expect.data(), c.unit_len,
                                                   &error_abort),
                      0);
            // There is deliberately no setiv before this call, so it goes on from the tweak that
            // the unit above left, which is the state the tail was processed in.
            ASSERT_EQ(enc ? zcrypto_cipher_encrypt(cipher, expect.data() + c.unit_len,
                                                   expect.data() + c.unit_len, 32, &error_abort)
                          : zcrypto_cipher_decrypt(cipher, expect.data() + c.unit_len,
                                                   expect.data() + c.unit_len, 32, &error_abort),
                      0);
            // Only the 32 bytes after the unit are compared here; the unit itself has been checked
            // against libcrypto in the loop above.
            EXPECT_EQ(hex(tail, 32), hex(expect.data() + c.unit_len, 32))
                << c.unit_len << " x " << c.count << (enc ? " encrypt" : " decrypt");
        }
        zcrypto_cipher_free(cipher);
    }
}

// The other modes take the units one by one, as a setiv and a call each;
// the units' errors are those of the calls.
TEST(CryptoCipherTest, UnitsOfOtherModesAndTheirErrors)
{
    // The CBC cipher uses the first 16 bytes of this key and the XTS cipher all 64.
    uint8_t key[64] = {9, 8, 7};
    uint8_t ivs[3 * 16];
    for (int i = 0; i < 48; i++) {
        // Gives three different IVs, starting with 0, 80 and 160, so using the wrong one for a
        // unit changes the result.
        ivs[i] = uint8_t(i * 5);
    }
    std::vector<uint8_t> data(3 * 64);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i);
    }
    ZCryptoCipher *cbc = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CBC,
                                            key, 16, &error_abort);
    std::vector<uint8_t> units = data, calls = data;
    ASSERT_EQ(zcrypto_cipher_encrypt_units(cbc, ivs, 16, 64, 3, units.data(), &error_abort), 0);
    for (int u = 0; u < 3; u++) {
        // Starts a new chain for each unit. Without it, unit 1 would chain from the last
        // ciphertext block of unit 0 and differ from the result of the units call.
        ASSERT_EQ(zcrypto_cipher_setiv(cbc, ivs + u * 16, 16, &error_abort), 0);
        ASSERT_EQ(zcrypto_cipher_encrypt(cbc, calls.data() + u * 64, calls.data() + u * 64, 64,
                                         &error_abort),
                  0);
    }
    EXPECT_EQ(hex(units), hex(calls));
    zcrypto_cipher_free(cbc);

    ZCryptoCipher *xts = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_MODE_XTS,
                                            key, 64, &error_abort);
    Error *err = nullptr;
    std::vector<uint8_t> buf = data;
    // Two units of 40 bytes make 80, which is five whole blocks, yet the call is refused: the rule
    // applies to the length of a unit, not to the total.
    EXPECT_EQ(zcrypto_cipher_encrypt_units(xts, ivs, 16, 40, 2, buf.data(), &err), -1);
    EXPECT_EQ(take_error(err), "Length 40 must be a multiple of block size 16");
    // The unit length is valid this time, so the IV length is the only thing left to complain
    // about.
    EXPECT_EQ(zcrypto_cipher_decrypt_units(xts, ivs, 8, 64, 2, buf.data(), &err), -1);
    EXPECT_EQ(take_error(err), "IV must be 16 bytes not 8");
    // Both refusals must come before any unit is processed, because the work is done in place and
    // could not be undone for the caller.
    EXPECT_TRUE(buf == data);
    zcrypto_cipher_free(xts);
}

// A length that is not whole blocks is refused, the data left untouched;
// the IV still stands for the next call.
TEST(CryptoCipherTest, XtsRefusesPartialBlocks)
{
    uint8_t key[64] = {1, 2, 3};
    ZCryptoCipher *cipher = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_256,
                                               CRYPTO_CIPHER_MODE_XTS, key, 64, &error_abort);
    uint8_t iv[16] = {4};
    ASSERT_EQ(zcrypto_cipher_setiv(cipher, iv, 16, &error_abort), 0);
    // 40 bytes are two and a half blocks, so a cipher that handled the whole blocks before failing
    // would leave changed bytes behind.
    std::vector<uint8_t> data(40, 0x11);
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_cipher_encrypt(cipher, data.data(), data.data(), 40, &err), -1);
    EXPECT_EQ(take_error(err), "Length 40 must be a multiple of block size 16");
    EXPECT_TRUE(data == std::vector<uint8_t>(40, 0x11));
    std::vector<uint8_t> whole(data.begin(), data.begin() + 32);
    // Runs without a new setiv. The match with libcrypto started from iv shows that the refused
    // call did not move the tweak.
    ASSERT_EQ(zcrypto_cipher_encrypt(cipher, whole.data(), whole.data(), 32, &error_abort), 0);
    EXPECT_TRUE(whole == libcrypto_xts(key, 64, true, iv, std::vector<uint8_t>(32, 0x11)));
    zcrypto_cipher_free(cipher);
}

TEST(CryptoCipherTest, CbcCallsContinueOneChain)
{
    uint8_t key[16] = {3};
    uint8_t iv[16] = {5};
    uint8_t data[32];
    for (int i = 0; i < 32; i++) {
        data[i] = uint8_t(i * 7);
    }
    // Two objects with the same key and IV, so that the only difference between them is how the 32
    // bytes are split into calls.
    ZCryptoCipher *one = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CBC,
                                            key, 16, &error_abort);
    ZCryptoCipher *two = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CBC,
                                            key, 16, &error_abort);
    zcrypto_cipher_setiv(one, iv, 16, &error_abort);
    zcrypto_cipher_setiv(two, iv, 16, &error_abort);
    uint8_t a[32], b[32];
    zcrypto_cipher_encrypt(one, data, a, 32, &error_abort);
    zcrypto_cipher_encrypt(two, data, b, 16, &error_abort);
    // The second call has to chain from the last ciphertext block of the first, b[0] to b[15]. If
    // it went back to the IV, the second half would differ from a.
    zcrypto_cipher_encrypt(two, data + 16, b + 16, 16, &error_abort);
    EXPECT_EQ(hex(a, 32), hex(b, 32));
    zcrypto_cipher_free(one);
    zcrypto_cipher_free(two);
}

// python3-cryptography as the oracle for random keys, IVs and lengths.
TEST(CryptoCipherTest, CbcAndXtsAgreeWithPythonCryptography)
{
    int st = 0;
    // Only the exit status matters: it is nonzero when the interpreter or the module is absent,
    // and the test is then skipped instead of failing.
    crypto_test::run_command("/usr/bin/python3 -c 'import cryptography' 2>/dev/null", &st);
    if (st != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    for (int round = 0; round < 6; round++) {
        // Odd rounds use XTS and even rounds CBC, while round / 2 picks the key size: 0 and 1 are
        // AES-128, 2 and 3 AES-192, 4 and 5 AES-256. Round 3 is the one passed over below.
        bool xts = round % 2;
        CryptoCipherAlgorithm alg = round / 2 == 0   ? CRYPTO_CIPHER_ALGORITHM_AES_128
                                    : round / 2 == 1 ? CRYPTO_CIPHER_ALGORITHM_AES_192
                                                     : CRYPTO_CIPHER_ALGORITHM_AES_256;
        if (xts && alg == CRYPTO_CIPHER_ALGORITHM_AES_192) {
            continue; // the oracle has no XTS-AES-192
        }
        size_t nkey = zcrypto_cipher_get_key_len(alg) * (xts ? 2 : 1);
        uint8_t key[64], iv[16];
        zcrypto_random_bytes(key, nkey, &error_abort);
        zcrypto_random_bytes(iv, 16, &error_abort);
        uint8_t lenbyte;
        zcrypto_random_bytes(&lenbyte, 1, &error_abort);
        // Gives 1 to 64 whole blocks and never an empty input: a byte of 200 leaves 8, so the
        // length is 9 blocks or 144 bytes. The limit also keeps the hex on the command line short.
        size_t len = 16 * (1 + lenbyte % 64);
        std::vector<uint8_t> data(len);
        zcrypto_random_bytes(data.data(), len, &error_abort);

        ZCryptoCipher *cipher = zcrypto_cipher_new(
            alg, xts ? CRYPTO_CIPHER_MODE_XTS : CRYPTO_CIPHER_MODE_CBC, key, nkey, &error_abort);
        zcrypto_cipher_setiv(cipher, iv, 16, &error_abort);
        std::vector<uint8_t> out(len);
        ASSERT_EQ(zcrypto_cipher_encrypt(cipher, data.data(), out.data(), len, &error_abort), 0);
        zcrypto_cipher_free(cipher);

        // The script stands in double quotes for the shell and uses single quotes for its own
        // strings. The values spliced in are hex digits or a mode name, so nothing in them needs
        // escaping.
        std::string cmd =
            "/usr/bin/python3 -c \"import sys;"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes;"
            "k=bytes.fromhex('" +
            hex(key, nkey) + "');iv=bytes.fromhex('" + hex(iv, 16) + "');d=bytes.fromhex('" +
            hex(data) +
            "');"
            "e=Cipher(algorithms.AES(k), modes." +
            (xts ? "XTS" : "CBC") + "(iv)).encryptor();print((e.update(d)+e.finalize()).hex())\"";
        std::string expected = crypto_test::run_command(cmd);
        // Python's print ends its output with a newline, so one is added to our side before
        // comparing.
        EXPECT_EQ(hex(out) + "\n", expected) << "round " << round;
    }
}

TEST(CryptoCipherTest, DesRfbMirrorsKeyBits)
{
    // Standard DES under 01 23 45 67 89 ab cd ef encrypts "Now is t" to
    // 3f a4 0e 8a 98 4d 48 15; the RFB order takes that key mirrored.
    auto key = unhex("80c4a2e691d5b3f7");
    // The bits are mirrored within each byte and the bytes keep their order: 01 becomes 80, 23
    // becomes c4 and ef becomes f7.
    ZCryptoCipher *cipher = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_DES_RFB,
                                               CRYPTO_CIPHER_MODE_ECB, key.data(), 8, &error_abort);
    ASSERT_NE(cipher, nullptr);
    uint8_t buf[8];
    // Copies the eight characters without the terminating null, which would not fit in the block.
    memcpy(buf, "Now is t", 8);
    ASSERT_EQ(zcrypto_cipher_encrypt(cipher, buf, buf, 8, &error_abort), 0);
    EXPECT_EQ(hex(buf, 8), "3fa40e8a984d4815");
    ASSERT_EQ(zcrypto_cipher_decrypt(cipher, buf, buf, 8, &error_abort), 0);
    // The length is given explicitly because buf holds no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 8), "Now is t");
    Error *err = nullptr;
    // Eight bytes is the DES block size, so the refusal is about ECB having no IV and not about
    // the length.
    EXPECT_EQ(zcrypto_cipher_setiv(cipher, buf, 8, &err), -1);
    EXPECT_EQ(take_error(err), "Setting IV is not supported");
    zcrypto_cipher_free(cipher);
}

TEST(CryptoCipherTest, CreationErrors)
{
    uint8_t key[64] = {};
    // Some rows break two rules at once and so fix the order of the checks. CTR with a 3-byte key
    // must report the mode, not the key, and an XTS key of 31 bytes must report the odd length
    // before the expected size. In the first row the expected length is the doubled one, 64, as
    // XTS needs two AES-256 keys.
    const struct {
        CryptoCipherAlgorithm alg;
        CryptoCipherMode mode;
        size_t nkey;
        const char *message;
    } cases[] = {
        {CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_MODE_XTS, 32,
         "Cipher key length 32 should be 64"},
        {CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CTR, 3, "Unsupported cipher mode ctr"},
        {CRYPTO_CIPHER_ALGORITHM_SERPENT_128, CRYPTO_CIPHER_MODE_ECB, 16,
         "Unsupported cipher algorithm serpent-128"},
        {CRYPTO_CIPHER_ALGORITHM_DES_RFB, CRYPTO_CIPHER_MODE_CBC, 8, "Unsupported cipher mode cbc"},
        {CRYPTO_CIPHER_ALGORITHM_DES_RFB, CRYPTO_CIPHER_MODE_XTS, 16,
         "XTS mode not compatible with DES-RFB/3DES"},
        {CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_XTS, 31,
         "XTS cipher key length should be a multiple of 2"},
        {CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CBC, 15,
         "Cipher key length 15 should be 16"},
        {CryptoCipherAlgorithm(12), CRYPTO_CIPHER_MODE_ECB, 16, "Cipher algorithm 12 out of range"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        // A failed creation returns null as well as filling in the error, so there is no object to
        // free.
        EXPECT_EQ(zcrypto_cipher_new(c.alg, c.mode, key, c.nkey, &err), nullptr);
        EXPECT_EQ(take_error(err), c.message);
    }
    // The same algorithm and mode as the first row, now with the 64 bytes its message asks for, so
    // creation succeeds.
    ZCryptoCipher *xts = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_MODE_XTS,
                                            key, 64, &error_abort);
    EXPECT_NE(xts, nullptr);
    zcrypto_cipher_free(xts);
    // Freeing null has to be accepted, so that cleanup code can call it without a check.
    zcrypto_cipher_free(nullptr);
}

TEST(CryptoCipherTest, LengthAndIvErrors)
{
    uint8_t key[16] = {}, buf[32] = {}, iv[16] = {};
    ZCryptoCipher *cipher = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_128,
                                               CRYPTO_CIPHER_MODE_CBC, key, 16, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_cipher_encrypt(cipher, buf, buf, 17, &err), -1);
    EXPECT_EQ(take_error(err), "Length 17 must be a multiple of block size 16");
    // The empty call succeeds although no IV has been set on this cipher yet, and the data stays
    // as it was.
    EXPECT_EQ(zcrypto_cipher_encrypt(cipher, buf, buf, 0, &error_abort), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(zcrypto_cipher_setiv(cipher, iv, 8, &err), -1);
    EXPECT_EQ(take_error(err), "IV must be 16 bytes not 8");
    zcrypto_cipher_free(cipher);
}

TEST(CryptoCipherTest, LengthTables)
{
    EXPECT_EQ(zcrypto_cipher_get_iv_len(CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_MODE_ECB),
              0u);
    EXPECT_EQ(zcrypto_cipher_get_iv_len(CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_MODE_XTS),
              16u);
    // The length tables answer for the block size and mode alone: this pair has an IV length of 8,
    // although CreationErrors expects a cipher for it to be refused.
    EXPECT_EQ(zcrypto_cipher_get_iv_len(CRYPTO_CIPHER_ALGORITHM_DES_RFB, CRYPTO_CIPHER_MODE_CBC),
              8u);
    // An algorithm number outside the table gives 0, the same answer as a mode without an IV, so
    // callers can't tell the two apart by this value.
    EXPECT_EQ(zcrypto_cipher_get_iv_len(CryptoCipherAlgorithm(40), CRYPTO_CIPHER_MODE_CBC), 0u);
    // A true answer is no promise that a cipher can be created: CreationErrors expects
    // zcrypto_cipher_new to refuse this same pair.
    EXPECT_TRUE(zcrypto_cipher_supports(CRYPTO_CIPHER_ALGORITHM_DES_RFB, CRYPTO_CIPHER_MODE_XTS));
    EXPECT_FALSE(zcrypto_cipher_supports(CRYPTO_CIPHER_ALGORITHM_3DES, CRYPTO_CIPHER_MODE_ECB));
    EXPECT_FALSE(zcrypto_cipher_supports(CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CTR));
}

TEST(CryptoXtsTest, TweakDoublingCarriesIntoByteZero)
{
    uint8_t t[16] = {};
    // Byte 15 is the most significant, so this is bit 127. Doubling pushes it out of the number,
    // and it comes back as 0x87 XORed into byte 0, where the 0x01 has become 0x02; the result is
    // 0x85.
    t[15] = 0x80;
    t[0] = 0x01;
    xts_tweak_double(t);
    EXPECT_EQ(t[0], 0x02 ^ 0x87);
    EXPECT_EQ(t[15], 0);
    // Here the carry stays inside the number: bit 7 of byte 0 moves to bit 0 of byte 1, and with
    // bit 127 clear no 0x87 is added.
    uint8_t u[16] = {0x80};
    xts_tweak_double(u);
    EXPECT_EQ(u[0], 0);
    EXPECT_EQ(u[1], 1);
}

// The doubling against a byte-by-byte shift of the 128-bit little-endian
// number, over tweaks whose carries cross every byte and the word boundary.
TEST(CryptoXtsTest, TweakDoublingIsTheBytewiseShift)
{
    uint8_t t[16];
    for (int i = 0; i < 16; i++) {
        // The top bit is set in every byte, so the first doubling carries out of all sixteen; byte
        // 1, for example, starts as 0xa5.
        t[i] = uint8_t(0x80 | (i * 37));
    }
    // The tweak runs on from round to round. 300 rounds are more than the 128 bits it has, so each
    // starting bit travels all the way to the top and is folded back.
    for (int round = 0; round < 300; round++) {
        uint8_t expect[16];
        unsigned carry = 0;
        for (int i = 0; i < 16; i++) {
            // The shift binds tighter than the OR, and the cast drops the bit that the next line
            // saves as the carry. With a carry coming in, 0xa5 gives 0x4b and carries 1 on.
            expect[i] = uint8_t(t[i] << 1 | carry);
            carry = t[i] >> 7;
        }
        // A carry left after byte 15 is the old bit 127, which the field's reduction turns into
        // 0x87 in the lowest byte.
        if (carry) {
            expect[0] ^= 0x87;
        }
        // Doubles in place, so it must come after the expected value has been worked out from the
        // old t.
        xts_tweak_double(t);
        ASSERT_EQ(hex(t, 16), hex(expect, 16)) << "round " << round;
    }
}

} // namespace
