// The COLO migration commands, not built yet, answer with an error; the arguments
// still go through the marshallers first.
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
        "{'execute': 'x-colo-lost-heartbeat'}",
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
