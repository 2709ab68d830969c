// The character-device commands answer with an error until their owners land; the
// arguments still go through the marshallers first.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

using CharStubs = SchemaCommands;

TEST_F(CharStubs, AnswerWithAnError)
{
    const char *requests[] = {
        "{'execute': 'query-chardev'}",
        "{'execute': 'query-chardev-backends'}",
        "{'execute': 'ringbuf-write', 'arguments': {'device': 'r', 'data': 'aGk=', 'format': "
        "'base64'}}",
        "{'execute': 'ringbuf-read', 'arguments': {'device': 'r', 'size': 4}}",
        "{'execute': 'chardev-add', 'arguments': {'id': 'c', 'backend': {'type': 'null', 'data': "
        "{}}}}",
        "{'execute': 'chardev-change', 'arguments': {'id': 'c', 'backend': {'type': 'ringbuf', "
        "'data': {'size': 64}}}}",
        "{'execute': 'chardev-remove', 'arguments': {'id': 'c'}}",
        "{'execute': 'chardev-send-break', 'arguments': {'id': 'c'}}",
    };
    for (const char *request : requests) {
        ZObject *req = parse(request);
        const std::string name = zdict_get_str(zobject_to<ZDict>(req), "execute");
        zobject_unref(req);
        EXPECT_EQ(error_of(request), "The command " + name + " is not available in this build yet");
    }
}

} // namespace
