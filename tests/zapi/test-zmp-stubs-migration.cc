// The migration commands answer with an error until their owners land; the
// arguments still go through the marshallers first.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

using MigrationStubs = SchemaCommands;

TEST_F(MigrationStubs, AnswerWithAnError)
{
    const char *requests[] = {
        "{'execute': 'query-migrate'}",
        "{'execute': 'migrate-set-capabilities', 'arguments': {'capabilities': [{'capability': "
        "'events', 'state': true}]}}",
        "{'execute': 'query-migrate-capabilities'}",
        "{'execute': 'migrate-set-parameters', 'arguments': {'tls-creds': null, 'max-bandwidth': "
        "1}}",
        "{'execute': 'query-migrate-parameters'}",
        "{'execute': 'migrate-start-postcopy'}",
        "{'execute': 'x-colo-lost-heartbeat'}",
        "{'execute': 'migrate_cancel'}",
        "{'execute': 'migrate-continue', 'arguments': {'state': 'pre-switchover'}}",
        "{'execute': 'migrate_set_downtime', 'arguments': {'value': 0.5}}",
        "{'execute': 'migrate_set_speed', 'arguments': {'value': 1}}",
        "{'execute': 'migrate-set-cache-size', 'arguments': {'value': 65536}}",
        "{'execute': 'query-migrate-cache-size'}",
        "{'execute': 'migrate', 'arguments': {'uri': 'tcp:h:4444', 'detach': true}}",
        "{'execute': 'migrate-incoming', 'arguments': {'uri': 'tcp::4444'}}",
        "{'execute': 'xen-set-replication', 'arguments': {'enable': true, 'primary': false}}",
        "{'execute': 'query-xen-replication-status'}",
        "{'execute': 'xen-colo-do-checkpoint'}",
    };
    for (const char *request : requests) {
        ZObject *req = parse(request);
        const std::string name = zdict_get_str(zobject_to<ZDict>(req), "execute");
        zobject_unref(req);
        EXPECT_EQ(error_of(request), "The command " + name + " is not available in this build yet");
    }
}

} // namespace
