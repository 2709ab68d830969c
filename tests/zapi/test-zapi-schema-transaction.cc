// The transaction schema module: the actions as a wrapped union over the
// block operation records, and the "transaction" command.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-visit-transaction.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

TEST(TransactionSchema, ActionKindsKeepTheirOrder)
{
    static_assert(ACTION_COMPLETION_MODE_INDIVIDUAL == 0 && ACTION_COMPLETION_MODE_GROUPED == 1);
    static_assert(TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT == 4);
    static_assert(TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC == 6);
    static_assert(TRANSACTION_ACTION_KIND__MAX == 8);
    EXPECT_EQ(std::vector<std::string>(TransactionActionKind_lookup.array,
                                       TransactionActionKind_lookup.array + 8),
              (std::vector<std::string>{"abort", "block-dirty-bitmap-add",
                                        "block-dirty-bitmap-clear", "blockdev-backup",
                                        "blockdev-snapshot", "blockdev-snapshot-internal-sync",
                                        "blockdev-snapshot-sync", "drive-backup"}));
}

TEST(TransactionSchema, ActionsNestTheirRecordUnderData)
{
    struct Case {
        const char *json;
        const char *result; // "=": read and written back unchanged
    };
    const Case cases[] = {
        {"{'type': 'abort', 'data': {}}", "="},
        {"{'type': 'block-dirty-bitmap-clear', 'data': {'node': 'n', 'name': 'b'}}", "="},
        {"{'type': 'blockdev-snapshot-sync', 'data': {'device': 'd', 'snapshot-file': 'o.img', "
         "'mode': 'absolute-paths'}}",
         "="},
        {"{'type': 'drive-backup', 'data': {'device': 'd', 'target': 't', 'sync': 'top', "
         "'on-target-error': 'enospc', 'auto-dismiss': false}}",
         "="},
        {"{'type': 'block-dirty-bitmap-add', 'data': {'node': 'n'}}",
         "Parameter 'data.name' is missing"},
        {"{'type': 'abort', 'data': {'x': 1}}", "Parameter 'data.x' is unexpected"},
        {"{'type': 'abort'}", "Parameter 'data' is missing"},
        {"{'type': 'commit', 'data': {}}", "Invalid parameter 'commit'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read_outcome(visit_type_TransactionAction, zapi_free_TransactionAction, c.json),
                  c.result)
            << c.json;
    }

    Error *err = nullptr;
    TransactionAction *action = read_json(visit_type_TransactionAction,
                                          "{'type': 'blockdev-snapshot-internal-sync', "
                                          "'data': {'device': 'ide0-hd0', 'name': 'snap'}}",
                                          &err);
    ASSERT_NE(action, nullptr) << take_message(&err);
    ASSERT_EQ(action->type, TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC);
    EXPECT_STREQ(action->u.blockdev_snapshot_internal_sync.data->device, "ide0-hd0");
    EXPECT_STREQ(action->u.blockdev_snapshot_internal_sync.data->name, "snap");
    zapi_free_TransactionAction(action);
}

using TransactionCommand = SchemaCommands;

TEST_F(TransactionCommand, PrecedesTheTraceCommands)
{
    EXPECT_EQ(run_from("transaction", 2),
              (std::vector<std::string>{"transaction", "trace-event-get-state"}));
}

TEST_F(TransactionCommand, ActionsAreReadBeforeAnyIsPrepared)
{
    struct Case {
        const char *request;
        const char *error;
    };
    const Case cases[] = {
        {"{'execute': 'transaction'}", "Parameter 'actions' is missing"},
        {"{'execute': 'transaction', 'arguments': {'actions': [{'type': 'abort', 'data': {}}, "
         "{'type': 'blockdev-snapshot', 'data': {'node': 'n'}}]}}",
         "Parameter 'actions[1].data.overlay' is missing"},
        {"{'execute': 'transaction', 'arguments': {'actions': [], "
         "'properties': {'completion-mode': 'all'}}}",
         "Invalid parameter 'all'"},
        // Well-formed requests reach the block layer; "abort" takes any
        // completion mode.
        {"{'execute': 'transaction', 'arguments': {'actions': []}}", "(no error)"},
        {"{'execute': 'transaction', 'arguments': {'actions': [{'type': 'abort', 'data': {}}], "
         "'properties': {'completion-mode': 'grouped'}}}",
         "Transaction aborted using Abort action"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

} // namespace
