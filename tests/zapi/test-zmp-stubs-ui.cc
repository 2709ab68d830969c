// The user-interface commands that this build does not serve answer with an
// error; the arguments still go through the marshallers first.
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
        "{'execute': 'query-mice'}",
        "{'execute': 'send-key', 'arguments': {'keys': [{'type': 'number', 'data': 30}], "
        "'hold-time': 5}}",
        "{'execute': 'input-send-event', 'arguments': {'events': [{'type': 'rel', 'data': {'axis': "
        "'x', 'value': 1}}]}}",
    };
    for (const char *request : requests) {
        ZObject *req = parse(request);
        const std::string name = zdict_get_str(zobject_to<ZDict>(req), "execute");
        zobject_unref(req);
        EXPECT_EQ(error_of(request), "The command " + name + " is not available in this build yet");
    }
}

} // namespace
