// The rocker commands answer with an error until their owners land; the
// arguments still go through the marshallers first.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

using RockerStubs = SchemaCommands;

TEST_F(RockerStubs, AnswerWithAnError)
{
    const char *requests[] = {
        "{'execute': 'query-rocker', 'arguments': {'name': 'sw'}}",
        "{'execute': 'query-rocker-ports', 'arguments': {'name': 'sw'}}",
        "{'execute': 'query-rocker-of-dpa-flows', 'arguments': {'name': 'sw', 'tbl-id': "
        "4294967295}}",
        "{'execute': 'query-rocker-of-dpa-groups', 'arguments': {'name': 'sw', 'type': 255}}",
    };
    for (const char *request : requests) {
        ZObject *req = parse(request);
        const std::string name = zdict_get_str(zobject_to<ZDict>(req), "execute");
        zobject_unref(req);
        EXPECT_EQ(error_of(request), "The command " + name + " is not available in this build yet");
    }
}

} // namespace
