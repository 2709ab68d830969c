// The run-state commands answer with an error until their owners land.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-gen/zapi-commands-run-state.h"

namespace {

TEST(RunStateStubs, AnswerWithAnError)
{
    Error *err = nullptr;
    EXPECT_EQ(zmp_query_status(&err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_message(err)),
              "The command query-status is not available in this build yet");
    error_free_and_clear(&err);
    watchdog_set_action(WATCHDOG_ACTION_PAUSE, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_message(err)),
              "The command watchdog-set-action is not available in this build yet");
    error_free(err);
}

} // namespace
