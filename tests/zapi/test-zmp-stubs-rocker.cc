// The rocker commands answer that the feature is not enabled (there is no
// rocker switch); the arguments still go through the marshallers first.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

using RockerStubs = SchemaCommands;

TEST_F(RockerStubs, AnswerThatTheFeatureIsNotEnabled)
{
    const char *requests[] = {
        "{'execute': 'query-rocker', 'arguments': {'name': 'sw'}}",
        "{'execute': 'query-rocker-ports', 'arguments': {'name': 'sw'}}",
        "{'execute': 'query-rocker-of-dpa-flows', 'arguments': {'name': 'sw', 'tbl-id': "
        "4294967295}}",
        "{'execute': 'query-rocker-of-dpa-groups', 'arguments': {'name': 'sw', 'type': 255}}",
    };
    for (const char *request : requests) {
        EXPECT_EQ(error_of(request), "The feature 'rocker' is not enabled") << request;
    }
}

} // namespace
