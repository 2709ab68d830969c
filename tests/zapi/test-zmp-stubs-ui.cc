// The remote-display commands answer with an error: no remote-display
// server is built in.  The arguments still go through the marshallers first.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

using UiStubs = SchemaCommands;

TEST_F(UiStubs, AnswerWithAnError)
{
    const char *requests[] = {
        "{'execute': 'set_password', 'arguments': {'protocol': 'vnc', 'password': 'p', "
        "'connected': 'keep'}}",
        "{'execute': 'expire_password', 'arguments': {'protocol': 'vnc', 'time': 'now'}}",
        "{'execute': 'query-spice'}",
        "{'execute': 'query-vnc'}",
        "{'execute': 'query-vnc-servers'}",
        "{'execute': 'change-vnc-password', 'arguments': {'password': 'p'}}",
    };
    for (const char *request : requests) {
        ZObject *req = parse(request);
        const std::string name = zdict_get_str(zobject_to<ZDict>(req), "execute");
        zobject_unref(req);
        EXPECT_EQ(error_of(request), "The command " + name + " is not available in this build yet");
    }
}

} // namespace
