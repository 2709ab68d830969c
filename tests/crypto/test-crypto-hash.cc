// Digests and HMACs against published values (RFC 1321, FIPS 180, RFC 4231)
// and the error table.
#include "util/osdep.h"

#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "take-error.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <utility>

namespace {

// Feeds short fixed messages through the hash and HMAC calls and compares the hex, base64 or raw
// result with constants. The abc table drives the digest loop, and the vector test reuses its SHA1
// row by index, so the order of rows matters. Calls meant to succeed pass error_abort, while calls
// meant to be refused pass a local Error whose text is checked through take_error. Strings handed
// back by the library are released by the test with g_free.
struct DigestCase {
    ZCryptoHash alg;
    const char *hex_of_abc;
};

// Each digest byte takes two hex digits, so SHA1's 20 bytes are 40 characters. The SHA512 row is
// two adjacent literals that the compiler joins into one string of 128. Add new rows at the end,
// since index 1 must stay SHA1.
const DigestCase abc_cases[] = {
    {ZCRYPTO_HASH_ALG_MD5, "900150983cd24fb0d6963f7d28e17f72"},
    {ZCRYPTO_HASH_ALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {ZCRYPTO_HASH_ALG_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {ZCRYPTO_HASH_ALG_SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(CryptoHashTest, DigestsOfAbcMatchPublishedValues)
{
    for (const DigestCase &c : abc_cases) {
        // Reset in each round, so a string left over from the previous algorithm can never be
        // compared.
        char *digest = nullptr;
        ASSERT_EQ(zcrypto_hash_digest(c.alg, "abc", 3, &digest, &error_abort), 0);
        EXPECT_STREQ(digest, c.hex_of_abc) << c.alg;
        g_free(digest);
    }
}

TEST(CryptoHashTest, VectorIsTheDigestOfItsConcatenation)
{
    // iov_base is a non-const void pointer, hence the casts. The pieces of 1 and 2 bytes join to
    // "abc", so the table's SHA1 value applies unchanged.
    struct iovec iov[] = {{const_cast<char *>("a"), 1}, {const_cast<char *>("bc"), 2}};
    char *digest = nullptr;
    ASSERT_EQ(zcrypto_hash_digestv(ZCRYPTO_HASH_ALG_SHA1, iov, 2, &digest, &error_abort), 0);
    EXPECT_STREQ(digest, abc_cases[1].hex_of_abc);
    g_free(digest);
}

TEST(CryptoHashTest, EmptyVectorGivesTheDigestOfTheEmptyMessage)
{
    char *digest = nullptr;
    ASSERT_EQ(zcrypto_hash_digestv(ZCRYPTO_HASH_ALG_SHA256, nullptr, 0, &digest, &error_abort), 0);
    EXPECT_STREQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(strlen(digest), 64u);
    g_free(digest);
}

TEST(CryptoHashTest, Base64OfSha1IsTwentyEightCharacters)
{
    char *b64 = nullptr;
    ASSERT_EQ(zcrypto_hash_base64(ZCRYPTO_HASH_ALG_SHA1, "abc", 3, &b64, &error_abort), 0);
    // The 20 bytes make six full groups of three (24 characters), and the last two bytes give
    // three characters and one "=", 28 in all.
    EXPECT_STREQ(b64, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    g_free(b64);
}

TEST(CryptoHashTest, UnsupportedAlgorithmsAreRefusedButHaveLengths)
{
    const std::pair<ZCryptoHash, size_t> cases[] = {{ZCRYPTO_HASH_ALG_SHA224, 28},
                                                    {ZCRYPTO_HASH_ALG_SHA384, 48},
                                                    {ZCRYPTO_HASH_ALG_RIPEMD160, 20}};
    for (auto [alg, len] : cases) {
        EXPECT_FALSE(zcrypto_hash_supports(alg));
        EXPECT_EQ(zcrypto_hash_digest_len(alg), len);
        uint8_t *result = nullptr;
        size_t resultlen = 0;
        Error *err = nullptr;
        // A length is known even for an algorithm that cannot be computed, so only this call, not
        // the length query, tells a caller that hashing fails.
        EXPECT_EQ(zcrypto_hash_bytes(alg, "x", 1, &result, &resultlen, &err), -1);
        EXPECT_EQ(take_error(err), "Unknown hash algorithm " + std::to_string(int(alg)));
        EXPECT_EQ(result, nullptr);
    }
}

TEST(CryptoHashTest, CallerBufferMustHaveTheDigestLength)
{
    // The size must be exactly 20: 16 is too short, and 32 is refused although the digest would
    // fit. The array has 32 bytes, so neither stated size exceeds the real storage.
    for (size_t size : {size_t(16), size_t(32)}) {
        uint8_t buf[32];
        uint8_t *result = buf;
        size_t resultlen = size;
        Error *err = nullptr;
        EXPECT_EQ(zcrypto_hash_bytes(ZCRYPTO_HASH_ALG_SHA1, "abc", 3, &result, &resultlen, &err),
                  -1);
        EXPECT_EQ(take_error(err),
                  "Result buffer size " + std::to_string(size) + " is smaller than hash 20");
    }
    uint8_t buf[20];
    uint8_t *result = buf;
    size_t resultlen = 20;
    ASSERT_EQ(
        zcrypto_hash_bytes(ZCRYPTO_HASH_ALG_SHA1, "abc", 3, &result, &resultlen, &error_abort), 0);
    // 0xa9 is the first byte of the table's SHA1 value, which shows that the digest landed in the
    // caller's own array.
    EXPECT_EQ(buf[0], 0xa9);
}

TEST(CryptoHmacTest, Rfc4231Case2)
{
    ZCryptoHmac *hmac = zcrypto_hmac_new(
        ZCRYPTO_HASH_ALG_SHA256, reinterpret_cast<const uint8_t *>("Jefe"), 4, &error_abort);
    ASSERT_NE(hmac, nullptr);
    char *digest = nullptr;
    // strlen leaves out the terminating zero, so 28 bytes are authenticated; sizeof would give 29
    // and another digest.
    const char msg[] = "what do ya want for nothing?";
    ASSERT_EQ(zcrypto_hmac_digest(hmac, msg, strlen(msg), &digest, &error_abort), 0);
    EXPECT_STREQ(digest, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    g_free(digest);
    zcrypto_hmac_free(hmac);
    zcrypto_hmac_free(nullptr);
}

TEST(CryptoHmacTest, UnsupportedAlgorithmIsNamed)
{
    Error *err = nullptr;
    // The refusal comes at creation, before any message is given, and the null result leaves
    // nothing to free.
    EXPECT_EQ(
        zcrypto_hmac_new(ZCRYPTO_HASH_ALG_SHA384, reinterpret_cast<const uint8_t *>("k"), 1, &err),
        nullptr);
    EXPECT_EQ(take_error(err), "Unsupported hmac algorithm sha384");
}

} // namespace
