// COLO's failover requests in-process: one at a time, and the role tests
// outside COLO.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "main-loop-pump.h"
#include "migration-object-env.h"
#include "migration/colo.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi-gen/zapi-commands-migration.h"

namespace {

std::string error_text(void (*fn)(Error **))
{
    Error *err = nullptr;
    fn(&err);
    std::string text = err ? error_get_message(err) : "";
    error_free(err);
    return text;
}

TEST(Colo, OutsideColoThereIsNoRoleAndNoFailover)
{
    EXPECT_EQ(colo_get_mode(), COLO_MODE_UNKNOWN);
    EXPECT_FALSE(colo_primary_active());
    EXPECT_FALSE(colo_secondary_active());
    EXPECT_EQ(error_text(zmp_x_colo_lost_heartbeat), "The feature 'colo' is not enabled");
    EXPECT_EQ(failover_get_state(), COLO_FAILOVER_STATE_NONE);
    EXPECT_FALSE(migration_incoming_colo_requested());
}

// A second request before the first has run is refused; the first still
// runs once the main loop gets to it.
TEST(Colo, ASecondFailoverRequestWhileOneIsPendingIsRefused)
{
    ASSERT_EQ(zyva_init_main_loop(nullptr), 0);
    // The main loop's passes run with the big lock, as in the program.
    zyva_mutex_lock_iothread();
    EXPECT_EQ(error_text(failover_request_active), "");
    EXPECT_EQ(failover_get_state(), COLO_FAILOVER_STATE_REQUIRE);
    EXPECT_EQ(error_text(failover_request_active), "COLO failover is already actived");
    EXPECT_TRUE(pump_until([] { return failover_get_state() != COLO_FAILOVER_STATE_REQUIRE; }));
    EXPECT_EQ(failover_get_state(), COLO_FAILOVER_STATE_ACTIVE);
    EXPECT_EQ(error_text(failover_request_active), "COLO failover is already actived");
    zyva_mutex_unlock_iothread();
}

} // namespace
