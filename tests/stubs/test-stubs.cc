// The errors that users see from the features this build leaves out.
#include "util/osdep.h"

#include "crypto/pbkdf.h"
#include "sysemu/cpu-model.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StubsTest, Pbkdf2FailsWithEnosys)
{
    const auto hash = static_cast<ZCryptoHash>(0);
    EXPECT_FALSE(zcrypto_pbkdf2_hash_supported(hash));

    const uint8_t key[] = "password", salt[] = "salt";
    uint8_t out[20] = {};
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_pbkdf2(hash, key, sizeof(key) - 1, salt, sizeof(salt) - 1, 1000, out,
                             sizeof(out), &err),
              -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    EXPECT_EQ(std::string(error_get_message(err)),
              std::string("No crypto library supporting PBKDF in this build: ") + strerror(ENOSYS));
    error_free(err);

    // A discarded error still fails the call.
    EXPECT_EQ(zcrypto_pbkdf2(hash, key, 8, salt, 4, 1, out, sizeof(out), nullptr), -1);
}

TEST(StubsTest, CpuModelQueriesAreNotSupported)
{
    using Query = void *(*)(Error **);
    Query queries[] = {
        [](Error **errp) -> void * {
            return arch_query_cpu_model_comparison(nullptr, nullptr, errp);
        },
        [](Error **errp) -> void * {
            return arch_query_cpu_model_baseline(nullptr, nullptr, errp);
        },
    };
    for (Query q : queries) {
        Error *err = nullptr;
        EXPECT_EQ(q(&err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
        EXPECT_STREQ(error_get_message(err), "this feature or command is not currently supported");
        error_free(err);
    }
}

} // namespace
