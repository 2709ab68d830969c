// The migration object's capabilities and parameters through the machine
// protocol: their defaults, checks, messages and side effects, and what
// query-migrate reports in each state.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "machine-run-state.h"
#include "migration-object-env.h"
#include "hw/boards.h"
#include "hw/zdev-properties.h"
#include "migration/incoming.h"
#include "migration/postcopy-ram.h"
#include "migration/ram.h"
#include "sysemu/runstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "zapi-gen/zapi-visit-migration.h"
#include "zapi/zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

class MigrationObjectTest : public SchemaCommands {
protected:
    void SetUp() override
    {
        SchemaCommands::SetUp();
        saved_ = migration_get_current()->parameters;
    }
    void TearDown() override
    {
        reset_object();
        SchemaCommands::TearDown();
    }
    // Back to the defaults that SetUp saw, no migration.
    void reset_object()
    {
        MigrationState *ms = migration_get_current();
        for (bool &on : ms->enabled_capabilities) {
            on = false;
        }
        g_free(ms->parameters.tls_creds);
        g_free(ms->parameters.tls_hostname);
        ms->parameters = saved_;
        ms->parameters.tls_creds = g_strdup("");
        ms->parameters.tls_hostname = g_strdup("");
        ms->state = MIGRATION_STATUS_NONE;
        ms->start_postcopy = false;
        error_free(ms->error);
        ms->error = nullptr;
    }
    // The reply's return value as JSON text, or the error's description.
    std::string result_of(const std::string &request)
    {
        ZObject *req = parse(request.c_str());
        ZDict *reply = zmp_dispatch(&cmds_, req);
        zobject_unref(req);
        std::string out;
        if (ZDict *error = zdict_get_zdict(reply, "error")) {
            out = zdict_get_str(error, "desc");
        } else {
            out = json_text(zdict_get(reply, "return"));
        }
        zobject_unref(reply);
        return out;
    }
    std::string set_parameters(const std::string &members)
    {
        return result_of("{'execute': 'migrate-set-parameters', 'arguments': {" + members + "}}");
    }
    std::string set_capability(const char *name, bool on)
    {
        return result_of(std::string("{'execute': 'migrate-set-capabilities', 'arguments': "
                                     "{'capabilities': [{'capability': '") +
                         name + "', 'state': " + (on ? "true" : "false") + "}]}}");
    }
    MigrationParameters saved_ = {};
};

TEST_F(MigrationObjectTest, DefaultsAreReportedWithEveryMember)
{
    ZObject *want = parse("{'compress-level': 1, 'compress-threads': 8, 'decompress-threads': 2, "
                          "'cpu-throttle-initial': 20, 'cpu-throttle-increment': 10, "
                          "'tls-creds': '', 'tls-hostname': '', 'max-bandwidth': 33554432, "
                          "'downtime-limit': 300, 'x-checkpoint-delay': 200, "
                          "'block-incremental': false, 'x-multifd-channels': 2, "
                          "'x-multifd-page-count': 16, 'xbzrle-cache-size': 67108864}");
    EXPECT_EQ(result_of("{'execute': 'query-migrate-parameters'}"), json_text(want));
    zobject_unref(want);
    EXPECT_EQ(result_of("{'execute': 'query-migrate-cache-size'}"), "67108864");
}

TEST_F(MigrationObjectTest, CapabilitiesAreListedWithoutBlock)
{
    MigrationCapabilityStatusList *caps = zmp_query_migrate_capabilities(&error_abort);
    std::string names;
    int count = 0;
    for (MigrationCapabilityStatusList *c = caps; c; c = c->next, count++) {
        EXPECT_FALSE(c->value->state);
        names += std::string(MigrationCapability_lookup.array[c->value->capability]) + " ";
    }
    zapi_free_MigrationCapabilityStatusList(caps);
    EXPECT_EQ(count, 13);
    EXPECT_EQ(names, "xbzrle rdma-pin-all auto-converge zero-blocks compress events postcopy-ram "
                     "x-colo release-ram return-path pause-before-switchover x-multifd "
                     "dirty-bitmaps ");
}

TEST_F(MigrationObjectTest, AnAcceptedCapabilityIsStoredAndReported)
{
    EXPECT_EQ(set_capability("xbzrle", true), "{}");
    EXPECT_TRUE(migrate_use_xbzrle());
    EXPECT_NE(result_of("{'execute': 'query-migrate-capabilities'}")
                  .find("{\"state\": true, \"capability\": \"xbzrle\"}"),
              std::string::npos);
    EXPECT_EQ(set_capability("xbzrle", false), "{}");
    EXPECT_FALSE(migrate_use_xbzrle());
}

TEST_F(MigrationObjectTest, RefusedCapabilitiesChangeNothing)
{
    struct Case {
        const char *capabilities;
        const char *error;
    } cases[] = {
        {"[{'capability': 'block', 'state': true}]",
         "ZYVA compiled without old-style (blk/-b, inc/-i) block migration"},
        {"[{'capability': 'events', 'state': true}, {'capability': 'postcopy-ram', 'state': true}, "
         "{'capability': 'compress', 'state': true}]",
         "Postcopy is not currently compatible with compression"},
        {"[{'capability': 'events', 'state': true}, {'capability': 'x-colo', 'state': true}]",
         "Capability x-colo is not available in this build yet"},
        // The last change of one capability wins.
        {"[{'capability': 'block', 'state': false}, {'capability': 'block', 'state': true}]",
         "ZYVA compiled without old-style (blk/-b, inc/-i) block migration"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(result_of(std::string("{'execute': 'migrate-set-capabilities', 'arguments': "
                                        "{'capabilities': ") +
                            c.capabilities + "}}"),
                  c.error)
            << c.capabilities;
        EXPECT_FALSE(migrate_use_events()) << c.capabilities;
        EXPECT_FALSE(migrate_use_block()) << c.capabilities;
    }
}

TEST_F(MigrationObjectTest, PostcopyAndTheReturnPathAreAcceptedOnASource)
{
    struct Case {
        const char *name;
        bool (*getter)();
    } cases[] = {
        {"postcopy-ram", migrate_postcopy_ram},
        {"return-path", migrate_use_return_path},
        {"dirty-bitmaps", migrate_dirty_bitmaps},
        {"release-ram", migrate_release_ram},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(set_capability(c.name, true), "{}") << c.name;
        EXPECT_TRUE(c.getter()) << c.name;
        EXPECT_EQ(set_capability(c.name, false), "{}") << c.name;
        EXPECT_FALSE(c.getter()) << c.name;
    }
}

// The host's answer, whichever it is here, decides; a capability already
// on is not asked about again.
TEST_F(MigrationObjectTest, AnIncomingMachineTakesPostcopyOnlyWhenTheHostServesIt)
{
    // As -incoming leaves a machine: from running through a stop.
    if (runstate_is_running()) {
        runstate_set(RUN_STATE_PAUSED);
    }
    runstate_set(RUN_STATE_PRELAUNCH);
    runstate_set(RUN_STATE_INMIGRATE);
    testing::internal::CaptureStderr();
    const bool host = postcopy_ram_supported_by_host(migration_incoming_current());
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    EXPECT_EQ(set_capability("postcopy-ram", true), host ? "{}" : "Postcopy is not supported");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(migrate_postcopy_ram(), host);

    migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    EXPECT_EQ(set_capability("postcopy-ram", true), "{}");
    EXPECT_EQ(set_capability("return-path", true), "{}");
    test_machine_set_running();
}

TEST_F(MigrationObjectTest, BlockCanBeTurnedOffButNotOn)
{
    Error *err = nullptr;
    migrate_set_block_capability(true, &err);
    EXPECT_EQ(take_message(&err),
              "ZYVA compiled without old-style (blk/-b, inc/-i) block migration");
    migrate_set_block_capability(false, &err);
    EXPECT_EQ(take_message(&err), "(no error)");
    EXPECT_FALSE(migrate_use_block());
}

TEST_F(MigrationObjectTest, CapabilitiesAreFixedWhileAMigrationRuns)
{
    struct Case {
        MigrationStatus state;
        bool refused;
    } cases[] = {
        {MIGRATION_STATUS_NONE, false},      {MIGRATION_STATUS_SETUP, true},
        {MIGRATION_STATUS_ACTIVE, true},     {MIGRATION_STATUS_POSTCOPY_ACTIVE, true},
        {MIGRATION_STATUS_PRE_SWITCHOVER, true}, {MIGRATION_STATUS_DEVICE, true},
        {MIGRATION_STATUS_CANCELLING, false}, {MIGRATION_STATUS_CANCELLED, false},
        {MIGRATION_STATUS_COMPLETED, false}, {MIGRATION_STATUS_FAILED, false},
        {MIGRATION_STATUS_COLO, false},
    };
    for (const Case &c : cases) {
        migration_get_current()->state = c.state;
        EXPECT_EQ(set_capability("events", true),
                  c.refused ? "There's a migration process in progress" : "{}")
            << MigrationStatus_lookup.array[c.state];
        EXPECT_EQ(migrate_use_events(), !c.refused);
        migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_EVENTS] = false;
    }
}

TEST_F(MigrationObjectTest, ParameterChecks)
{
    struct Case {
        const char *members;
        const char *error;
    } cases[] = {
        {"'compress-level': 10, 'compress-threads': 3",
         "Parameter 'compress_level' expects is invalid, it should be in the range of 0 to 9"},
        {"'compress-threads': 0",
         "Parameter 'compress_threads' expects is invalid, it should be in the range of 1 to 255"},
        // Wider than the stored field: refused, not cut.
        {"'compress-threads': 257",
         "Parameter 'compress_threads' expects is invalid, it should be in the range of 1 to 255"},
        {"'compress-level': 265",
         "Parameter 'compress_level' expects is invalid, it should be in the range of 0 to 9"},
        {"'decompress-threads': 0",
         "Parameter 'decompress_threads' expects is invalid, it should be in the range of 1 to "
         "255"},
        {"'cpu-throttle-initial': 0",
         "Parameter 'cpu_throttle_initial' expects an integer in the range of 1 to 99"},
        {"'cpu-throttle-increment': 100",
         "Parameter 'cpu_throttle_increment' expects an integer in the range of 1 to 99"},
        {"'downtime-limit': 2000001",
         "Parameter 'downtime_limit' expects an integer in the range of 0 to 2000000 "
         "milliseconds"},
        {"'downtime-limit': -1",
         "Parameter 'downtime_limit' expects an integer in the range of 0 to 2000000 "
         "milliseconds"},
        {"'x-checkpoint-delay': 4294967296",
         "Parameter 'x_checkpoint_delay' expects an integer in the range of 0 to 4294967295"},
        {"'x-multifd-channels': 0",
         "Parameter 'multifd_channels' expects is invalid, it should be in the range of 1 to 255"},
        {"'x-multifd-page-count': 10001",
         "Parameter 'multifd_page_count' expects is invalid, it should be in the range of 1 to "
         "10000"},
        {"'xbzrle-cache-size': 4095",
         "Parameter 'xbzrle_cache_size' expects is invalid, it should be bigger than target page "
         "size and a power of two"},
        {"'xbzrle-cache-size': 12288",
         "Parameter 'xbzrle_cache_size' expects is invalid, it should be bigger than target page "
         "size and a power of two"},
        // The first failure in the check order wins.
        {"'x-multifd-channels': 0, 'compress-threads': 0",
         "Parameter 'compress_threads' expects is invalid, it should be in the range of 1 to 255"},
    };
    const std::string before = result_of("{'execute': 'query-migrate-parameters'}");
    for (const Case &c : cases) {
        EXPECT_EQ(set_parameters(c.members), c.error) << c.members;
        EXPECT_EQ(result_of("{'execute': 'query-migrate-parameters'}"), before) << c.members;
    }
}

TEST_F(MigrationObjectTest, AcceptedParametersAreStored)
{
    EXPECT_EQ(set_parameters("'compress-level': 9, 'compress-threads': 255, 'tls-creds': 'c0', "
                             "'tls-hostname': 'h', 'downtime-limit': 2000000, "
                             "'x-multifd-page-count': 10000, 'xbzrle-cache-size': 4096, "
                             "'max-bandwidth': 1073741824, 'block-incremental': true"),
              "{}");
    EXPECT_EQ(migrate_compress_level(), 9);
    EXPECT_EQ(migrate_compress_threads(), 255);
    EXPECT_STREQ(migration_get_current()->parameters.tls_creds, "c0");
    EXPECT_STREQ(migration_get_current()->parameters.tls_hostname, "h");
    EXPECT_EQ(migrate_downtime_limit(), 2000000u);
    EXPECT_EQ(migrate_multifd_page_count(), 10000);
    EXPECT_EQ(migrate_xbzrle_cache_size(), 4096);
    EXPECT_EQ(migrate_max_bandwidth(), 1073741824u);
    EXPECT_TRUE(migrate_use_block_incremental());
    // Null resets a TLS string; an absent one stays.
    EXPECT_EQ(set_parameters("'tls-creds': null"), "{}");
    EXPECT_STREQ(migration_get_current()->parameters.tls_creds, "");
    EXPECT_STREQ(migration_get_current()->parameters.tls_hostname, "h");
}

// An open outgoing stream takes a new bandwidth at once, in 100 ms windows.
TEST_F(MigrationObjectTest, BandwidthReachesAnOpenStream)
{
    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    zyva_file_set_rate_limit(f, 123);
    migration_get_current()->to_dst_file = f;
    EXPECT_EQ(set_parameters("'compress-level': 2"), "{}");
    EXPECT_EQ(zyva_file_get_rate_limit(f), 123);
    EXPECT_EQ(result_of("{'execute': 'migrate_set_speed', 'arguments': {'value': 10000000}}"),
              "{}");
    EXPECT_EQ(zyva_file_get_rate_limit(f), 1000000);
    migration_get_current()->to_dst_file = nullptr;
    zyva_file_close(f);
    g_byte_array_unref(out);
}

TEST_F(MigrationObjectTest, ShorthandCommandsGoThroughTheSameChecks)
{
    struct Case {
        const char *request;
        const char *result;
        const char *member;
        const char *value;
    } cases[] = {
        {"{'execute': 'migrate_set_downtime', 'arguments': {'value': 2000}}", "{}",
         "downtime-limit", "2000000"},
        {"{'execute': 'migrate_set_downtime', 'arguments': {'value': 0.25}}", "{}",
         "downtime-limit", "250"},
        {"{'execute': 'migrate_set_downtime', 'arguments': {'value': 2000.5}}",
         "Parameter 'downtime_limit' expects an integer in the range of 0 to 2000 seconds",
         "downtime-limit", "300"},
        {"{'execute': 'migrate_set_downtime', 'arguments': {'value': -0.5}}",
         "Parameter 'downtime_limit' expects an integer in the range of 0 to 2000 seconds",
         "downtime-limit", "300"},
        {"{'execute': 'migrate_set_speed', 'arguments': {'value': 4194304}}", "{}",
         "max-bandwidth", "4194304"},
        {"{'execute': 'migrate-set-cache-size', 'arguments': {'value': 1048576}}", "{}",
         "xbzrle-cache-size", "1048576"},
        {"{'execute': 'migrate-set-cache-size', 'arguments': {'value': 1048577}}",
         "Parameter 'xbzrle_cache_size' expects is invalid, it should be bigger than target page "
         "size and a power of two",
         "xbzrle-cache-size", "67108864"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(result_of(c.request), c.result) << c.request;
        MigrationParameters *p = zmp_query_migrate_parameters(&error_abort);
        ZObject *out = write_json(visit_type_MigrationParameters, p);
        zapi_free_MigrationParameters(p);
        EXPECT_EQ(json_text(zdict_get(zobject_to<ZDict>(out), c.member)), c.value) << c.request;
        zobject_unref(out);
        reset_object();
    }
}

TEST_F(MigrationObjectTest, PostcopyStartNeedsTheCapabilityAndAMigration)
{
    EXPECT_EQ(result_of("{'execute': 'migrate-start-postcopy'}"),
              "Enable postcopy with migrate_set_capability before the start of migration");
    MigrationState *ms = migration_get_current();
    ms->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    EXPECT_EQ(result_of("{'execute': 'migrate-start-postcopy'}"),
              "Postcopy must be started after migration has been started");
    EXPECT_FALSE(ms->start_postcopy);
    ms->state = MIGRATION_STATUS_ACTIVE;
    EXPECT_EQ(result_of("{'execute': 'migrate-start-postcopy'}"), "{}");
    EXPECT_TRUE(ms->start_postcopy);
}

TEST_F(MigrationObjectTest, ContinueLeavesOnlyTheNamedPause)
{
    MigrationState *ms = migration_get_current();
    ms->state = MIGRATION_STATUS_PRE_SWITCHOVER;
    EXPECT_EQ(result_of("{'execute': 'migrate-continue', 'arguments': {'state': 'device'}}"),
              "Migration not in expected state: pre-switchover");
    EXPECT_EQ(zyva_sem_timedwait(&ms->pause_sem, 0), -1);
    EXPECT_EQ(
        result_of("{'execute': 'migrate-continue', 'arguments': {'state': 'pre-switchover'}}"),
        "{}");
    EXPECT_EQ(zyva_sem_timedwait(&ms->pause_sem, 0), 0);
}

TEST_F(MigrationObjectTest, QueryMigrateReportsByState)
{
    MigrationState *ms = migration_get_current();
    EXPECT_EQ(result_of("{'execute': 'query-migrate'}"), "{}");

    ms->state = MIGRATION_STATUS_SETUP;
    EXPECT_EQ(result_of("{'execute': 'query-migrate'}"), "{\"status\": \"setup\"}");

    ms->state = MIGRATION_STATUS_FAILED;
    EXPECT_EQ(result_of("{'execute': 'query-migrate'}"), "{\"status\": \"failed\"}");
    error_set_generic(&ms->error, "connection refused");
    EXPECT_EQ(result_of("{'execute': 'query-migrate'}"),
              "{\"status\": \"failed\", \"error-desc\": \"connection refused\"}");

    ms->state = MIGRATION_STATUS_COMPLETED;
    ms->total_time = 1234;
    ms->downtime = 56;
    ms->enabled_capabilities[MIGRATION_CAPABILITY_XBZRLE] = true;
    MigrationInfo *info = zmp_query_migrate(&error_abort);
    EXPECT_EQ(info->status, MIGRATION_STATUS_COMPLETED);
    EXPECT_TRUE(info->has_total_time && info->total_time == 1234);
    EXPECT_TRUE(info->has_downtime && info->downtime == 56);
    EXPECT_FALSE(info->has_expected_downtime);
    ASSERT_TRUE(info->has_ram);
    EXPECT_EQ(info->ram->page_size, 4096);
    EXPECT_EQ(info->ram->total, int64_t(ram_bytes_total()));
    EXPECT_EQ(info->ram->skipped, 0);
    ASSERT_TRUE(info->has_xbzrle_cache);
    EXPECT_EQ(info->xbzrle_cache->cache_size, 67108864);
    EXPECT_FALSE(info->has_error_desc);
    zapi_free_MigrationInfo(info);

    ms->state = MIGRATION_STATUS_ACTIVE;
    info = zmp_query_migrate(&error_abort);
    EXPECT_TRUE(info->has_expected_downtime && info->has_setup_time && info->has_ram);
    EXPECT_FALSE(info->has_downtime);
    zapi_free_MigrationInfo(info);
}

// Global properties reach the object when it is made; the machine's
// enforce-config-section overrides send-configuration.
TEST_F(MigrationObjectTest, StartUpTakesGlobalsAndTheMachinesConfigurationRule)
{
    // Records live for the process: registered once, neutral afterwards.
    static GlobalPropertyDefault config_off = {"migration", "send-configuration", "on"};
    static GlobalPropertyDefault fast = {"migration", "x-max-bandwidth", "32M"};
    static bool registered =
        (zdev_prop_register_global(&config_off), zdev_prop_register_global(&fast), true);
    (void)registered;
    config_off.value = "off";
    fast.value = "1G";
    Machine *machine = MACHINE(object_new(MACHINE_TYPE_NAME("none")));
    Machine *saved_machine = current_machine;
    current_machine = machine;

    struct Case {
        bool enforce;
        bool send_configuration;
    } cases[] = {{false, false}, {true, true}};
    for (const Case &c : cases) {
        machine->enforce_config_section = c.enforce;
        migration_object_finalize();
        migration_object_init();
        EXPECT_EQ(migrate_send_configuration(), c.send_configuration) << c.enforce;
        EXPECT_EQ(migrate_max_bandwidth(), 1073741824u);
    }

    // Back to the defaults for the other tests.
    config_off.value = "on";
    fast.value = "32M";
    current_machine = saved_machine;
    object_unref(OBJECT(machine));
    migration_object_finalize();
    migration_object_init();
    saved_ = migration_get_current()->parameters;
    EXPECT_TRUE(migrate_send_configuration());
}

} // namespace
