// The migration schema module: the parameter records on the wire, the status
// record, the twenty commands and the two migration events.
#include "util/osdep.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events-migration.h"
#include "zapi-gen/zapi-visit-migration.h"
#include "zapi-schema-test.h"
#include "zobject/znull.h"

namespace {

using namespace zapi_schema_test;

// Selected numbers pin the start, the end and some middle values of each enumeration, and the name
// checks tie a few of them to their text.
TEST(MigrationSchema, EnumerationsKeepTheirOrder)
{
    static_assert(MIGRATION_STATUS_NONE == 0 && MIGRATION_STATUS_POSTCOPY_ACTIVE == 5);
    static_assert(MIGRATION_STATUS_DEVICE == 10 && MIGRATION_STATUS__MAX == 11);
    static_assert(MIGRATION_CAPABILITY_BLOCK == 9 && MIGRATION_CAPABILITY_DIRTY_BITMAPS == 13);
    static_assert(MIGRATION_CAPABILITY__MAX == 14 && MIGRATION_PARAMETER__MAX == 14);
    static_assert(MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE == 13);
    // COLO messages travel by number on the migration stream.
    static_assert(COLO_MESSAGE_CHECKPOINT_READY == 0 && COLO_MESSAGE_VMSTATE_LOADED == 6);
    static_assert(COLO_MODE_SECONDARY == 2 && COLO_FAILOVER_STATE_RELAUNCH == 4);
    EXPECT_STREQ(MigrationStatus_lookup.array[MIGRATION_STATUS_DEVICE], "device");
    EXPECT_STREQ(MigrationCapability_lookup.array[MIGRATION_CAPABILITY_X_COLO], "x-colo");
    EXPECT_STREQ(ColoFailoverState_lookup.array[COLO_FAILOVER_STATE_REQUIRE], "require");
}

TEST(MigrationSchema, ParameterNamesAreTheReportedMembers)
{
    // Setting all fourteen presence flags makes the writer emit each optional member, so the keys
    // of the output can stand for the full set of reported parameters. A new parameter needs its
    // flag set here too.
    auto *p = g_new0(MigrationParameters, 1);
    p->has_compress_level = p->has_compress_threads = p->has_decompress_threads = true;
    p->has_cpu_throttle_initial = p->has_cpu_throttle_increment = true;
    p->has_tls_creds = p->has_tls_hostname = p->has_max_bandwidth = true;
    p->has_downtime_limit = p->has_x_checkpoint_delay = p->has_block_incremental = true;
    p->has_x_multifd_channels = p->has_x_multifd_page_count = true;
    p->has_xbzrle_cache_size = true;
    // The zeroed record holds null string pointers, so the two text members get empty strings
    // before they are written.
    p->tls_creds = g_strdup("");
    p->tls_hostname = g_strdup("");
    ZObject *out = write_json(visit_type_MigrationParameters, p);
    // The record can go before the output is examined, because the written object holds its own
    // data.
    zapi_free_MigrationParameters(p);
    std::set<std::string> written;
    for (const ZDictEntry *e = zdict_first(zobject_to<ZDict>(out)); e;
         e = zdict_next(zobject_to<ZDict>(out), e)) {
        // Each key is copied into the set, which stays usable after the object is released below.
        written.insert(zdict_entry_key(e));
    }
    zobject_unref(out);
    const std::set<std::string> names(MigrationParameter_lookup.array,
                                      MigrationParameter_lookup.array +
                                          MigrationParameter_lookup.size);
    // Both sides are sets, so only the names matter and not their order. A parameter that is in
    // the enumeration but not in the record, or the other way round, fails here.
    EXPECT_EQ(written, names);
}

TEST(MigrationSchema, SetParametersTakesTextOrNullAndWideIntegers)
{
    Error *err = nullptr;
    // The value 300 does not fit in eight bits, so it would come back as 44 if the member were
    // narrowed to a byte. It is accepted at this stage, which shows that reading the record
    // applies no tighter limit to the compression level.
    MigrateSetParameters *p = read_json(visit_type_MigrateSetParameters,
                                        "{'tls-creds': null, 'tls-hostname': 'h', "
                                        "'compress-level': 300, 'xbzrle-cache-size': 1048576}",
                                        &err);
    ASSERT_NE(p, nullptr) << take_message(&err);
    ASSERT_TRUE(p->has_tls_creds);
    // The member accepts either a string or null, and its type tag tells which one was read. A
    // null is therefore a present value, different from leaving the member out.
    EXPECT_EQ(p->tls_creds->type, ZTYPE_ZNULL);
    // The pointer itself is compared, so the null read from the text must be the same object that
    // znull_get returns.
    EXPECT_EQ(p->tls_creds->u.n, znull_get());
    ASSERT_EQ(p->tls_hostname->type, ZTYPE_ZSTRING);
    EXPECT_STREQ(p->tls_hostname->u.s, "h");
    EXPECT_EQ(p->compress_level, 300);
    EXPECT_EQ(p->xbzrle_cache_size, 1048576u);
    EXPECT_FALSE(p->has_max_bandwidth);
    zapi_free_MigrateSetParameters(p);

    // A number fits neither alternative, and the message names the alternate type as a whole
    // instead of a single expected type. The error pointer can be used again because the first
    // read succeeded and left it null.
    EXPECT_EQ(read_json(visit_type_MigrateSetParameters, "{'tls-creds': 5}", &err), nullptr);
    EXPECT_EQ(take_message(&err), "Invalid parameter type for 'tls-creds', expected: StrOrNull");
}

TEST(MigrationSchema, InfoWritesOnlyPresentMembers)
{
    auto *info = g_new0(MigrationInfo, 1);
    ZObject *out = write_json(visit_type_MigrationInfo, info);
    // A zeroed record has no presence flag set, so even the status, whose zero value is a valid
    // enumerator, is left out.
    EXPECT_EQ(json_text(out), "{}");
    zobject_unref(out);
    zapi_free_MigrationInfo(info);

    // Zeros such as 'remaining' and 'skipped' must survive the round trip, since they are given
    // values and not absent ones. The nested 'ram' object and the fraction 0.5 are carried through
    // as well.
    EXPECT_TRUE(writes_back(visit_type_MigrationInfo, zapi_free_MigrationInfo,
                            "{'status': 'completed', 'total-time': 120, 'downtime': 4, "
                            "'setup-time': 1, 'ram': {'transferred': 1, 'remaining': 0, "
                            "'total': 2, 'duplicate': 3, 'skipped': 0, 'normal': 4, "
                            "'normal-bytes': 16384, 'dirty-pages-rate': 0, 'mbps': 0.5, "
                            "'dirty-sync-count': 2, 'postcopy-requests': 0, "
                            "'page-size': 4096}}"));

    // A status outside the enumeration is refused on output.
    info = g_new0(MigrationInfo, 1);
    // Without this flag the writer would skip the status and never meet the bad number.
    info->has_status = true;
    // The value is 11, one past MIGRATION_STATUS_DEVICE, so it has no entry in the name table.
    info->status = static_cast<MigrationStatus>(MIGRATION_STATUS__MAX);
    out = nullptr;
    // The visitor is set up by hand here because the test needs the return value and the error of
    // a write that fails.
    Visitor *v = zobject_output_visitor_new(&out);
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_MigrationInfo(v, nullptr, &info, &err));
    EXPECT_EQ(take_message(&err), "Invalid parameter 'status'");
    visit_free(v);
    // A failed write does not take over the record, so the test still has to free it.
    zapi_free_MigrationInfo(info);
}

using MigrationCommands = SchemaCommands;

TEST_F(MigrationCommands, TwentyCommandsFollowTheUserInterface)
{
    // The names are compared exactly as they are sent, including the mix of hyphens and
    // underscores, as in migrate_cancel beside migrate-continue.
    const std::vector<std::string> expected = {"query-migrate",
                                               "migrate-set-capabilities",
                                               "query-migrate-capabilities",
                                               "migrate-set-parameters",
                                               "query-migrate-parameters",
                                               "client_migrate_info",
                                               "migrate-start-postcopy",
                                               "x-colo-lost-heartbeat",
                                               "migrate_cancel",
                                               "migrate-continue",
                                               "migrate_set_downtime",
                                               "migrate_set_speed",
                                               "migrate-set-cache-size",
                                               "query-migrate-cache-size",
                                               "migrate",
                                               "migrate-incoming",
                                               "xen-save-devices-state",
                                               "xen-set-replication",
                                               "query-xen-replication-status",
                                               "xen-colo-do-checkpoint"};
    EXPECT_EQ(run_from("query-migrate", 20), expected);
    // This second look begins one command earlier and shows that nothing stands between the
    // preceding module's last command and query-migrate.
    EXPECT_EQ(run_from("input-send-event", 2),
              (std::vector<std::string>{"input-send-event", "query-migrate"}));
}

TEST_F(MigrationCommands, ArgumentErrorsComeBeforeTheImplementation)
{
    struct Case {
        const char *request;
        const char *error;
    };
    // These rows fail on the arguments alone, whatever state a migration is in. List elements are
    // named by an index from zero, as in 'capabilities[0].state', and the number 1 does not pass
    // for a boolean. In the row with 'speed', 'tls-creds' is valid text, so the unknown member is
    // what gets reported.
    const Case cases[] = {
        {"{'execute': 'migrate-continue', 'arguments': {'state': 'paused'}}",
         "Invalid parameter 'paused'"},
        {"{'execute': 'migrate-set-parameters', 'arguments': {'tls-creds': 5}}",
         "Invalid parameter type for 'tls-creds', expected: StrOrNull"},
        {"{'execute': 'migrate-set-parameters', 'arguments': {'tls-creds': 'c', 'speed': 1}}",
         "Parameter 'speed' is unexpected"},
        {"{'execute': 'migrate-set-capabilities', "
         "'arguments': {'capabilities': [{'capability': 'block', 'state': 1}]}}",
         "Invalid parameter type for 'capabilities[0].state', expected: boolean"},
        {"{'execute': 'migrate', 'arguments': {'blk': true}}", "Parameter 'uri' is missing"},
        {"{'execute': 'migrate_set_downtime', 'arguments': {'value': 'x'}}",
         "Invalid parameter type for 'value', expected: number"},
        {"{'execute': 'query-migrate', 'arguments': {'detail': true}}",
         "Parameter 'detail' is unexpected"},
    };
    for (const Case &c : cases) {
        // The expected text is the whole message, so a change in its wording or in the member's
        // path fails the row.
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

using MigrationEvents = EventRecorder;

TEST_F(MigrationEvents, StatusAndPassTravelByName)
{
    // The two numbers are adjacent and also depend on how many events the earlier modules define.
    static_assert(ZAPI_EVENT_MIGRATION == 30 && ZAPI_EVENT_MIGRATION_PASS == 31);
    zapi_event_send_migration(MIGRATION_STATUS_POSTCOPY_ACTIVE, &error_abort);
    // The largest signed 64-bit value checks that the counter stays an integer on its way out. A
    // double has 53 bits of precision and would round it to 9223372036854775808.
    zapi_event_send_migration_pass(INT64_MAX, &error_abort);
    // Both events must have been recorded, in the order sent, before entries 0 and 1 are read.
    ASSERT_EQ(emitted().size(), 2u);
    EXPECT_EQ(emitted()[0].event, ZAPI_EVENT_MIGRATION);
    EXPECT_STREQ(zdict_get_str(emitted()[0].dict, "event"), "MIGRATION");
    // The status was passed as enumerator 5 and is sent as its name, so a receiver does not depend
    // on the numbering.
    EXPECT_TRUE(equals_json(zdict_get(emitted()[0].dict, "data"), "{'status': 'postcopy-active'}"));
    EXPECT_EQ(emitted()[1].event, ZAPI_EVENT_MIGRATION_PASS);
    EXPECT_TRUE(equals_json(zdict_get(emitted()[1].dict, "data"), "{'pass': 9223372036854775807}"));
}

} // namespace
