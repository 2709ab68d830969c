// The block schema module: the enumerations that device properties store,
// the internal-snapshot, eject and NBD commands, and the tray and quorum
// events.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events-block.h"
#include "zapi-gen/zapi-visit-block.h"
#include "zapi-schema-test.h"
#include "zobject/zdict.h"

namespace {

using namespace zapi_schema_test;

// Static assertions stop the build when a number moves, and the vector comparisons catch a changed
// or reordered name at run time. Both halves are needed, because an enumerator and its text in the
// lookup table are separate things that must agree.
TEST(BlockSchema, PropertyTablesKeepTheirOrder)
{
    static_assert(FDC_DRIVE_TYPE_144 == 0 && FDC_DRIVE_TYPE_120 == 2 && FDC_DRIVE_TYPE_AUTO == 4);
    static_assert(BIOS_ATA_TRANSLATION_AUTO == 0 && BIOS_ATA_TRANSLATION_RECHS == 4);
    static_assert(NBD_SERVER_REMOVE_MODE_SAFE == 0 && NBD_SERVER_REMOVE_MODE_HARD == 1);
    static_assert(QUORUM_OP_TYPE_FLUSH == 2 && QUORUM_OP_TYPE__MAX == 3);
    // The array index is the enumerator's value, so "120" at index 2 has to match
    // FDC_DRIVE_TYPE_120 == 2 above, and "auto" at index 4 has to match FDC_DRIVE_TYPE_AUTO.
    EXPECT_EQ(std::vector<std::string>(FdcDriveType_lookup.array, FdcDriveType_lookup.array + 5),
              (std::vector<std::string>{"144", "288", "120", "none", "auto"}));
    EXPECT_EQ(std::vector<std::string>(BiosAtaTranslation_lookup.array,
                                       BiosAtaTranslation_lookup.array + 5),
              (std::vector<std::string>{"auto", "none", "lba", "large", "rechs"}));
}

TEST(BlockSchema, InternalSnapshotNamesDeviceAndSnapshot)
{
    // The outcome "=" means the text was read into a record and written back unchanged; a failed
    // read gives the error message instead, as the next check shows.
    EXPECT_EQ(read_outcome(visit_type_BlockdevSnapshotInternal, zapi_free_BlockdevSnapshotInternal,
                           "{'device': 'ide0-hd0', 'name': 'snap1'}"),
              "=");
    EXPECT_EQ(read_outcome(visit_type_BlockdevSnapshotInternal, zapi_free_BlockdevSnapshotInternal,
                           "{'device': 'ide0-hd0'}"),
              "Parameter 'name' is missing");
}

using BlockCommands = SchemaCommands;

TEST_F(BlockCommands, FollowTheBlockCoreCommands)
{
    // The list starts at the command just before this module's first one, so the place where the
    // modules meet is checked too: one earlier command plus seven of this module make 8.
    EXPECT_EQ(run_from("x-blockdev-set-iothread", 8),
              (std::vector<std::string>{
                  "x-blockdev-set-iothread", "blockdev-snapshot-internal-sync",
                  "blockdev-snapshot-delete-internal-sync", "eject", "nbd-server-start",
                  "nbd-server-add", "nbd-server-remove", "nbd-server-stop"}));
}

TEST_F(BlockCommands, ArgumentsAreCheckedBeforeTheBlockLayer)
{
    struct Case {
        const char *request;
        const char *error;
    };
    // Most rows fail while the arguments are being read, so the expected text names the member at
    // fault. In the nbd-server-start row the host and port stand directly beside 'type', which
    // leaves the required 'data' wrapper absent, and this is reported ahead of the stray members.
    // The last three rows pass that stage, and their results come from the command itself.
    const Case cases[] = {
        {"{'execute': 'nbd-server-add', 'arguments': {'device': 'd', 'read-only': true}}",
         "Parameter 'read-only' is unexpected"},
        {"{'execute': 'nbd-server-stop', 'arguments': {'x': 1}}", "Parameter 'x' is unexpected"},
        // The address travels in the wrapped form.
        {"{'execute': 'nbd-server-start', "
         "'arguments': {'addr': {'type': 'inet', 'host': 'h', 'port': '10809'}}}",
         "Parameter 'addr.data' is missing"},
        {"{'execute': 'nbd-server-remove', 'arguments': {'name': 'e', 'mode': 'soft'}}",
         "Invalid parameter 'soft'"},
        {"{'execute': 'blockdev-snapshot-internal-sync', 'arguments': {'device': 'd'}}",
         "Parameter 'name' is missing"},
        {"{'execute': 'eject', 'arguments': {'force': 'yes'}}",
         "Invalid parameter type for 'force', expected: boolean"},
        // Well-formed requests reach the NBD server and the block layer.
        {"{'execute': 'nbd-server-stop', 'arguments': {}}", "(no error)"},
        {"{'execute': 'nbd-server-remove', 'arguments': {'name': 'e', 'mode': 'hard'}}",
         "NBD server not running"},
        {"{'execute': 'blockdev-snapshot-delete-internal-sync', "
         "'arguments': {'device': 'd', 'name': 's'}}",
         "Cannot find device=d nor node_name=d"},
    };
    for (const Case &c : cases) {
        // The request is printed on failure because every row shares this one line.
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

using BlockEvents = EventRecorder;

TEST_F(BlockEvents, TrayAndQuorumEventsFollowTheBlockCoreEvents)
{
    // Event numbers run on across modules, so an event added to an earlier module shifts these
    // values and breaks the build here.
    static_assert(ZAPI_EVENT_DEVICE_TRAY_MOVED == 18 && ZAPI_EVENT_QUORUM_FAILURE == 19);
    static_assert(ZAPI_EVENT_QUORUM_REPORT_BAD == 20);
    zapi_event_send_device_tray_moved("ide1-cd0", "cd0", true, &error_abort);
    // The false and nullptr pair marks the optional error text as absent, and the expected data
    // below accordingly has no such member.
    zapi_event_send_quorum_report_bad(QUORUM_OP_TYPE_FLUSH, false, nullptr, "q0", 8, 16,
                                      &error_abort);
    // ASSERT leaves the test at once on a wrong count, which keeps the indexing of entries 0 and 1
    // below within bounds.
    ASSERT_EQ(emitted().size(), 2u);
    EXPECT_EQ(emitted()[0].event, ZAPI_EVENT_DEVICE_TRAY_MOVED);
    EXPECT_STREQ(zdict_get_str(emitted()[0].dict, "event"), "DEVICE_TRAY_MOVED");
    EXPECT_TRUE(equals_json(zdict_get(emitted()[0].dict, "data"),
                            "{'device': 'ide1-cd0', 'id': 'cd0', 'tray-open': true}"));
    EXPECT_EQ(emitted()[1].event, ZAPI_EVENT_QUORUM_REPORT_BAD);
    // The operation was passed as a number, QUORUM_OP_TYPE_FLUSH == 2, but it appears in the event
    // as the name 'flush'.
    EXPECT_TRUE(equals_json(zdict_get(emitted()[1].dict, "data"),
                            "{'type': 'flush', 'node-name': 'q0', 'sector-num': 8, "
                            "'sectors-count': 16}"));
}

} // namespace
