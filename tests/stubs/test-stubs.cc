// The errors that users see from the features this build leaves out.
#include "util/osdep.h"

#include "sysemu/cpu-model.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
