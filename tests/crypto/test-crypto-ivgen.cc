// IV generators, the AF splitter and the random source.
#include "util/osdep.h"

#include <vector>

#include "crypto/afsplit.h"
#include "crypto/ivgen.h"
#include "crypto/random.h"
#include "crypto-test.h"
#include "take-error.h"

#include <gtest/gtest.h>

namespace {

using crypto_test::hex;

// Computes IVs for chosen sector numbers, splits and rejoins random buffers, and draws random
// bytes. A generator is created for one algorithm, may calculate many IVs, and is then freed. The
// splitter's encode turns len bytes into len times stripes bytes, and decode needs the same hash,
// length and stripe count to get them back. Results are compared with fixed hex, with Python's
// output or with the original input.
TEST(CryptoIvGenTest, PlainAndPlain64OfALargeSector)
{
    // The sector 0x100000002 is 2^32 + 2, chosen because it does not fit in 32 bits. Plain keeps
    // the low half, giving 02 and zeros, while plain64 writes eight little-endian bytes, so the
    // high half shows up as 01 in the fifth byte.
    const struct {
        CryptoIVGenAlgorithm alg;
        const char *iv;
    } cases[] = {
        {CRYPTO_IV_GEN_ALGORITHM_PLAIN, "02000000000000000000000000000000"},
        {CRYPTO_IV_GEN_ALGORITHM_PLAIN64, "02000000010000000000000000000000"},
    };
    for (const auto &c : cases) {
        ZCryptoIvGen *ivgen = zcrypto_ivgen_new(c.alg, CRYPTO_CIPHER_ALGORITHM_AES_128,
                                                ZCRYPTO_HASH_ALG_SHA256, nullptr, 0, &error_abort);
        uint8_t iv[16];
        // The 0xee fill proves that the generator itself writes the zero tail of the IV instead of
        // leaving those bytes untouched.
        memset(iv, 0xee, sizeof(iv));
        ASSERT_EQ(zcrypto_ivgen_calculate(ivgen, 0x100000002ull, iv, 16, &error_abort), 0);
        EXPECT_EQ(hex(iv, 16), c.iv);
        // A shorter IV takes the low bytes.
        ASSERT_EQ(zcrypto_ivgen_calculate(ivgen, 0x100000002ull, iv, 2, &error_abort), 0);
        EXPECT_EQ(hex(iv, 2), "0200");
        EXPECT_EQ(zcrypto_ivgen_get_algorithm(ivgen), c.alg);
        zcrypto_ivgen_free(ivgen);
    }
}

// ESSIV: the IV is the sector number encrypted under the hash of the key,
// cut to the ESSIV cipher's key length; python3-cryptography is the oracle.
TEST(CryptoIvGenTest, EssivKeysWithTheDigestCutToTheCipher)
{
    int st = 0;
    // The import serves as a probe: a non-zero status means the module can't be loaded, and the
    // test is skipped rather than failed.
    crypto_test::run_command("/usr/bin/python3 -c 'import cryptography' 2>/dev/null", &st);
    if (st != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    // The text has 31 characters, and its terminating zero is the 32nd key byte. Shortening it
    // would make the reads of 32 bytes below run past the array.
    const uint8_t key[] = "a disk key of 32 bytes, exactly";
    for (CryptoCipherAlgorithm alg :
         {CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_ALGORITHM_AES_128}) {
        ZCryptoIvGen *ivgen = zcrypto_ivgen_new(CRYPTO_IV_GEN_ALGORITHM_ESSIV, alg,
                                                ZCRYPTO_HASH_ALG_SHA256, key, 32, &error_abort);
        ASSERT_NE(ivgen, nullptr);
        uint8_t iv[16];
        ASSERT_EQ(zcrypto_ivgen_calculate(ivgen, 7, iv, 16, &error_abort), 0);
        zcrypto_ivgen_free(ivgen);
        // SHA-256 yields 32 bytes: AES-256 uses them all, AES-128 only the first 16. The Python
        // slice below makes the same cut.
        size_t keylen = zcrypto_cipher_get_key_len(alg);
        // The key travels as hex because its zero byte could not pass through a shell command.
        // Sector 7 becomes one 16-byte little-endian block, so ECB here is a single plain AES
        // encryption.
        std::string cmd =
            "/usr/bin/python3 -c \"import hashlib;"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes;"
            "s=hashlib.sha256(bytes.fromhex('" +
            hex(key, 32) + "')).digest()[:" + std::to_string(keylen) +
            "];"
            "e=Cipher(algorithms.AES(s), modes.ECB()).encryptor();"
            "print(e.update((7).to_bytes(16,'little')).hex())\"";
        // Python's print ends its output with a newline, so one is added to the computed side.
        EXPECT_EQ(hex(iv, 16) + "\n", crypto_test::run_command(cmd)) << alg;
    }
}

TEST(CryptoIvGenTest, UnknownAlgorithm)
{
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_ivgen_new(CryptoIVGenAlgorithm(3), CRYPTO_CIPHER_ALGORITHM_AES_128,
                                ZCRYPTO_HASH_ALG_SHA256, nullptr, 0, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Unknown block IV generator algorithm 3");
    zcrypto_ivgen_free(nullptr);
}

TEST(CryptoAfSplitTest, RoundTripsForLengthsThatAreNotDigestMultiples)
{
    // Against SHA-256's 32 bytes, 1, 16 and 20 are less than one digest, 33 is one byte over, 64
    // is exactly two, and 100 leaves a remainder of 4.
    for (size_t len : {size_t(1), size_t(16), size_t(20), size_t(33), size_t(64), size_t(100)}) {
        for (uint32_t stripes : {1u, 2u, 4000u}) {
            // The split buffer must hold every stripe: 100 bytes in 4000 stripes need 400000.
            std::vector<uint8_t> in(len), split(len * stripes), out(len);
            zcrypto_random_bytes(in.data(), len, &error_abort);
            ASSERT_EQ(zcrypto_afsplit_encode(ZCRYPTO_HASH_ALG_SHA256, len, stripes, in.data(),
                                             split.data(), &error_abort),
                      0);
            // With a single stripe there is nothing to mix in, so the split form equals the input.
            if (stripes == 1) {
                EXPECT_EQ(split, in);
            }
            ASSERT_EQ(zcrypto_afsplit_decode(ZCRYPTO_HASH_ALG_SHA256, len, stripes, split.data(),
                                             out.data(), &error_abort),
                      0);
            EXPECT_EQ(out, in) << len << " " << stripes;
        }
    }
}

TEST(CryptoAfSplitTest, UnsupportedHashFails)
{
    // Two stripes of 32 bytes fill the 64 bytes of split, so the sizes are valid and the hash is
    // the only reason to refuse.
    uint8_t in[32] = {}, split[64], out[32];
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_afsplit_encode(ZCRYPTO_HASH_ALG_SHA384, 32, 2, in, split, &err), -1);
    EXPECT_EQ(take_error(err), "Unknown hash algorithm 4");
    EXPECT_EQ(zcrypto_afsplit_decode(ZCRYPTO_HASH_ALG_SHA384, 32, 2, split, out, &err), -1);
    EXPECT_EQ(take_error(err), "Unknown hash algorithm 4");
}

TEST(CryptoRandomTest, FillsBuffers)
{
    EXPECT_EQ(zcrypto_random_init(&error_abort), 0);
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(zcrypto_random_bytes(a, sizeof(a), &error_abort), 0);
    ASSERT_EQ(zcrypto_random_bytes(b, sizeof(b), &error_abort), 0);
    // Both arrays start as zeros, so two calls that wrote nothing would leave them equal and fail
    // here. Two real 64-byte draws match with a chance of 1 in 2^512.
    EXPECT_NE(hex(a, 64), hex(b, 64));
}

} // namespace
