// The outgoing migration's state word: its compare-and-swap moves and
// their events, the resets, the kept error and the blockers.
#include "util/osdep.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migration-object-env.h"
#include "migration/blocker.h"
#include "util/error.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

// Tests here work on the process-wide migration state, which TearDown puts back to idle with no
// error, no event capability and no migratable restriction, so that one test's leftovers cannot
// decide the next. Sent events are gathered by the base class, and statuses() reduces them to the
// status strings in the order of sending.
class MigrationStateTest : public EventRecorder {
protected:
    void TearDown() override
    {
        MigrationState *ms = migration_get_current();
        ms->state = MIGRATION_STATUS_NONE;
        ms->only_migratable = false;
        ms->enabled_capabilities[MIGRATION_CAPABILITY_EVENTS] = false;
        error_free(ms->error);
        // Cleared along with the free, or the next test would find a dangling pointer and free it
        // again.
        ms->error = nullptr;
        EventRecorder::TearDown();
    }
    // The statuses of the MIGRATION events sent so far.
    std::vector<std::string> statuses()
    {
        std::vector<std::string> out;
        for (const Emitted &e : emitted()) {
            // Other kinds of event are skipped; the status sits one level down, in the event's
            // "data" dictionary.
            if (e.event == ZAPI_EVENT_MIGRATION) {
                out.push_back(zdict_get_str(zdict_get_zdict(e.dict, "data"), "status"));
            }
        }
        return out;
    }
};

TEST_F(MigrationStateTest, AMoveHappensOnlyFromTheNamedState)
{
    MigrationState *ms = migration_get_current();
    ms->enabled_capabilities[MIGRATION_CAPABILITY_EVENTS] = true;
    // The state is NONE, so a move that names ACTIVE as its origin must change nothing and send
    // nothing.
    migrate_set_state(&ms->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_FAILED);
    EXPECT_EQ(ms->state, MIGRATION_STATUS_NONE);
    EXPECT_TRUE(statuses().empty());

    migrate_set_state(&ms->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
    migrate_set_state(&ms->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE);
    EXPECT_EQ(ms->state, MIGRATION_STATUS_ACTIVE);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"setup", "active"}));
}

TEST_F(MigrationStateTest, EventsAreSentOnlyWithTheCapability)
{
    MigrationState *ms = migration_get_current();
    // The capability is off here, as TearDown leaves it: the move itself still takes place, only
    // its event is withheld.
    migrate_set_state(&ms->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
    EXPECT_EQ(ms->state, MIGRATION_STATUS_SETUP);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(MigrationStateTest, IdleStates)
{
    // Four states count as idle: NONE, CANCELLED, COMPLETED and FAILED. CANCELLING does not, since
    // the migration is still winding down.
    struct Case {
        MigrationStatus state;
        bool idle;
    } cases[] = {
        {MIGRATION_STATUS_NONE, true},         {MIGRATION_STATUS_SETUP, false},
        {MIGRATION_STATUS_CANCELLING, false},  {MIGRATION_STATUS_CANCELLED, true},
        {MIGRATION_STATUS_ACTIVE, false},      {MIGRATION_STATUS_POSTCOPY_ACTIVE, false},
        {MIGRATION_STATUS_COMPLETED, true},    {MIGRATION_STATUS_FAILED, true},
        {MIGRATION_STATUS_COLO, false},        {MIGRATION_STATUS_PRE_SWITCHOVER, false},
        {MIGRATION_STATUS_DEVICE, false},
    };
    for (const Case &c : cases) {
        // Written directly, without migrate_set_state(), so that each state can be tried without a
        // legal path leading to it.
        migration_get_current()->state = c.state;
        EXPECT_EQ(migration_is_idle(), c.idle) << MigrationStatus_lookup.array[c.state];
        EXPECT_EQ(migration_in_postcopy(), c.state == MIGRATION_STATUS_POSTCOPY_ACTIVE);
    }
}

TEST_F(MigrationStateTest, InitClearsTheLastMigrationAndEntersSetup)
{
    MigrationState *ms = migration_get_current();
    // Each field gets a value other than its reset one, so a field that init forgets shows up
    // below. Starting from FAILED also checks that SETUP can be entered from a finished migration,
    // not just from NONE.
    ms->state = MIGRATION_STATUS_FAILED;
    error_set_generic(&ms->error, "old");
    ms->mbps = 12.5;
    ms->downtime = 7;
    ms->start_postcopy = true;
    ms->threshold_size = 1 << 20;
    ms->iteration_initial_bytes = 4096;
    ms->rp_error = true;
    ms->enabled_capabilities[MIGRATION_CAPABILITY_EVENTS] = true;
    migrate_init(ms);
    EXPECT_EQ(ms->state, MIGRATION_STATUS_SETUP);
    EXPECT_EQ(ms->error, nullptr);
    EXPECT_EQ(ms->mbps, 0.0);
    EXPECT_EQ(ms->downtime, 0);
    EXPECT_FALSE(ms->start_postcopy);
    // Else the first round would compare against the last migration's.
    EXPECT_EQ(ms->threshold_size, 0u);
    EXPECT_EQ(ms->iteration_initial_bytes, 0u);
    EXPECT_FALSE(ms->rp_error);
    EXPECT_GT(ms->start_time, 0);
    EXPECT_EQ(statuses(), std::vector<std::string>{"setup"});
}

TEST_F(MigrationStateTest, TheFirstErrorIsKept)
{
    MigrationState *ms = migration_get_current();
    // Puts the state in SETUP, from where migrate_fd_error() can move it to FAILED.
    migrate_init(ms);
    Error *first = nullptr;
    error_set_generic(&first, "Connection refused");
    migrate_fd_error(ms, first);
    Error *second = nullptr;
    error_set_generic(&second, "later");
    migrate_set_error(ms, second);
    // Both errors are freed before the kept message is read, so the state must hold a copy of its
    // own and not the caller's pointer.
    error_free(first);
    error_free(second);
    EXPECT_EQ(ms->state, MIGRATION_STATUS_FAILED);
    ASSERT_NE(ms->error, nullptr);
    EXPECT_STREQ(error_get_message(ms->error), "Connection refused");
}

TEST_F(MigrationStateTest, Blockers)
{
    Error *older = nullptr;
    error_set_generic(&older, "older reason");
    Error *newer = nullptr;
    error_set_generic(&newer, "newer reason");
    // The counts below are taken relative to this one, so blockers registered elsewhere do not
    // upset them.
    const size_t before = migrate_blocker_count();

    struct Case {
        MigrationStatus state;
        bool only_migratable;
        int ret;
        const char *error;
    } refusals[] = {
        {MIGRATION_STATUS_ACTIVE, false, -EBUSY,
         "disallowing migration blocker (migration in progress) for: newer reason"},
        {MIGRATION_STATUS_SETUP, false, -EBUSY,
         "disallowing migration blocker (migration in progress) for: newer reason"},
        {MIGRATION_STATUS_NONE, true, -EACCES,
         "disallowing migration blocker (--only_migratable) for: newer reason"},
        {MIGRATION_STATUS_ACTIVE, true, -EACCES,
         "disallowing migration blocker (--only_migratable) for: newer reason"},
    };
    for (const Case &c : refusals) {
        migration_get_current()->state = c.state;
        migration_get_current()->only_migratable = c.only_migratable;
        Error *err = nullptr;
        // A refused blocker is not added and stays with the caller, which is why the same error
        // can serve every row.
        EXPECT_EQ(migrate_add_blocker(newer, &err), c.ret);
        EXPECT_EQ(take_message(&err), c.error);
        EXPECT_EQ(migrate_blocker_count(), before);
    }
    // COMPLETED is an idle state, so with the restriction lifted blockers are accepted again.
    migration_get_current()->state = MIGRATION_STATUS_COMPLETED;
    migration_get_current()->only_migratable = false;

    ASSERT_EQ(migrate_add_blocker(older, &error_abort), 0);
    ASSERT_EQ(migrate_add_blocker(newer, &error_abort), 0);
    EXPECT_EQ(migrate_blocker_count(), before + 2);
    Error *err = nullptr;
    EXPECT_TRUE(migration_is_blocked(&err));
    // With several blockers in place, the reason given is that of the one added last.
    EXPECT_EQ(take_message(&err), "newer reason");

    migrate_del_blocker(newer);
    // Removing a blocker a second time must do nothing; the older one has to survive it, as the
    // next check shows.
    migrate_del_blocker(newer);
    EXPECT_TRUE(migration_is_blocked(&err));
    EXPECT_EQ(take_message(&err), "older reason");
    migrate_del_blocker(older);
    EXPECT_EQ(migrate_blocker_count(), before);
    EXPECT_FALSE(migration_is_blocked(&err));
    // Freed only after both have left the list, which refers to them while they block.
    error_free(older);
    error_free(newer);
}

} // namespace
