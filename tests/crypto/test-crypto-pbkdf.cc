// PBKDF2 against RFC 6070 (HMAC-SHA1) and RFC 7914 section 11
// (HMAC-SHA256), its iteration bounds and the calibration.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/pbkdf.h"
#include "crypto-test.h"
#include "take-error.h"

#include <gtest/gtest.h>

namespace {

// Derives keys from passwords and salts and checks the bytes, the refusals and the speed
// calibration. One loop runs the table: it decodes a row's expected hex, requests exactly that
// many bytes and compares them as hex, so the expected string also sets the output length.
// Passwords and salts are std::string and are passed with their size, which lets them contain zero
// bytes.
struct PbkdfCase {
    ZCryptoHash hash;
    std::string password;
    std::string salt;
    uint64_t iterations;
    const char *expected;
};

// Output lengths vary on purpose. The 50 hex digits of the fourth row are 25 bytes, one whole
// 20-byte SHA1 block plus 5 bytes of a second, while the fifth row takes just 16 bytes of one
// block. The explicit lengths 9 and 5 in that row are needed because a std::string built from a
// bare literal would stop at the first zero byte, leaving "pass" and "sa".
const PbkdfCase cases[] = {
    {ZCRYPTO_HASH_ALG_SHA1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {ZCRYPTO_HASH_ALG_SHA1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {ZCRYPTO_HASH_ALG_SHA1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {ZCRYPTO_HASH_ALG_SHA1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
     4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {ZCRYPTO_HASH_ALG_SHA1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
     "56fa6aa75548099dcc37d7f03425e0c3"},
    {ZCRYPTO_HASH_ALG_SHA256, "passwd", "salt", 1,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
    {ZCRYPTO_HASH_ALG_SHA256, "Password", "NaCl", 80000,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
};

TEST(CryptoPbkdfTest, PublishedVectors)
{
    for (const PbkdfCase &c : cases) {
        auto expected = crypto_test::unhex(c.expected);
        std::vector<uint8_t> out(expected.size());
        ASSERT_EQ(zcrypto_pbkdf2(c.hash, reinterpret_cast<const uint8_t *>(c.password.data()),
                                 c.password.size(),
                                 reinterpret_cast<const uint8_t *>(c.salt.data()), c.salt.size(),
                                 c.iterations, out.data(), out.size(), &error_abort),
                  0);
        EXPECT_EQ(crypto_test::hex(out), c.expected) << c.password << " " << c.iterations;
    }
}

TEST(CryptoPbkdfTest, IterationsOutsideTheRangeAreErrors)
{
    uint8_t out[20];
    // Zero and 2^32 lie just outside the accepted range, the latter one above the largest 32-bit
    // value, 4294967295. The 1 is widened before the shift because shifting a 32-bit value by 32
    // is undefined.
    for (uint64_t iters : {uint64_t(0), uint64_t(1) << 32}) {
        Error *err = nullptr;
        EXPECT_EQ(zcrypto_pbkdf2(ZCRYPTO_HASH_ALG_SHA256, reinterpret_cast<const uint8_t *>("p"), 1,
                                 reinterpret_cast<const uint8_t *>("s"), 1, iters, out, 20, &err),
                  -1);
        // Only the common part of the message is matched, so one check serves both bounds.
        EXPECT_NE(take_error(err).find("PBKDF iterations"), std::string::npos);
    }
}

TEST(CryptoPbkdfTest, SupportedHashes)
{
    EXPECT_TRUE(zcrypto_pbkdf2_hash_supported(ZCRYPTO_HASH_ALG_MD5));
    EXPECT_TRUE(zcrypto_pbkdf2_hash_supported(ZCRYPTO_HASH_ALG_SHA512));
    EXPECT_FALSE(zcrypto_pbkdf2_hash_supported(ZCRYPTO_HASH_ALG_RIPEMD160));
    uint8_t out[16];
    Error *err = nullptr;
    // One iteration and a 16-byte output are acceptable values, which leaves the hash as the cause
    // of the error.
    EXPECT_EQ(zcrypto_pbkdf2(ZCRYPTO_HASH_ALG_SHA224, reinterpret_cast<const uint8_t *>("p"), 1,
                             reinterpret_cast<const uint8_t *>("s"), 1, 1, out, 16, &err),
              -1);
    EXPECT_EQ(take_error(err), "PBKDF does not support hash algorithm sha224");
}

TEST(CryptoPbkdfTest, CalibrationCountsIterationsPerSecond)
{
    uint64_t n = zcrypto_pbkdf2_count_iters(
        ZCRYPTO_HASH_ALG_SHA256, reinterpret_cast<const uint8_t *>("pw"), 2,
        reinterpret_cast<const uint8_t *>("salt"), 4, 32, &error_abort);
    // UINT64_MAX would also pass the lower bound on the next line, so it has to be ruled out
    // separately.
    EXPECT_NE(n, UINT64_MAX);
    // The count depends on the machine, so only a loose floor is tested.
    EXPECT_GT(n, 1000u);
    unsigned long long ms;
    // Only the status is checked, as the CPU time itself differs from run to run.
    EXPECT_EQ(zcrypto_pbkdf2_get_thread_cpu(&ms, &error_abort), 0);
}

} // namespace
