// The network commands answer with an error until their owners land; the
// arguments still go through the marshallers first.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

using NetStubs = SchemaCommands;

TEST_F(NetStubs, AnswerWithAnError)
{
    const char *requests[] = {
        "{'execute': 'set_link', 'arguments': {'name': 'n', 'up': false}}",
        "{'execute': 'netdev_del', 'arguments': {'id': 'n'}}",
        "{'execute': 'query-rx-filter'}",
    };
    for (const char *request : requests) {
        ZObject *req = parse(request);
        const std::string name = zdict_get_str(zobject_to<ZDict>(req), "execute");
        zobject_unref(req);
        EXPECT_EQ(error_of(request), "The command " + name + " is not available in this build yet");
    }
}

} // namespace
