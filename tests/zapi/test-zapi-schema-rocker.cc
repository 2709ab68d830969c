// The rocker schema module: flow and group entries on the wire and the
// argument checks of the four queries.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-visit-rocker.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

TEST(RockerSchema, EnumerationsKeepTheirOrder)
{
    static_assert(ROCKER_PORT_DUPLEX_HALF == 0 && ROCKER_PORT_DUPLEX_FULL == 1);
    static_assert(ROCKER_PORT_AUTONEG_OFF == 0 && ROCKER_PORT_AUTONEG_ON == 1);
    EXPECT_STREQ(RockerPortDuplex_lookup.array[1], "full");
    EXPECT_STREQ(RockerPortAutoneg_lookup.array[0], "off");
}

TEST(RockerSchema, FlowAndGroupEntriesRoundTrip)
{
    // The cookie is the largest unsigned 64-bit number and must come back digit for digit. Key and
    // mask fill different sets of members, and the mask gives only eth-dst, so members left out
    // must stay out when written.
    EXPECT_TRUE(writes_back(visit_type_RockerOfDpaFlow, zapi_free_RockerOfDpaFlow,
                            "{'cookie': 18446744073709551615, 'hits': 3, "
                            "'key': {'priority': 1, 'tbl-id': 10, 'vlan-id': 4095, "
                            "'eth-dst': '01:00:5e:00:00:01', 'ip-proto': 17}, "
                            "'mask': {'eth-dst': 'ff:ff:ff:00:00:00'}, "
                            "'action': {'goto-tbl': 20, 'out-pport': 2}}"));
    Error *err = nullptr;
    RockerOfDpaGroup *group = read_json(visit_type_RockerOfDpaGroup,
                                        "{'id': 7, 'type': 3, 'group-ids': [1, 4294967295], "
                                        "'pop-vlan': 1}",
                                        &err);
    ASSERT_NE(group, nullptr) << take_message(&err);
    // These checks guard the reads that follow: the flag says that the list was given, and a
    // non-null next that it has a second node, without which the read of next->value would crash.
    ASSERT_TRUE(group->has_group_ids);
    ASSERT_NE(group->group_ids->next, nullptr);
    EXPECT_EQ(group->group_ids->value, 1u);
    EXPECT_EQ(group->group_ids->next->value, UINT32_MAX);
    EXPECT_EQ(group->group_ids->next->next, nullptr);
    EXPECT_TRUE(group->has_pop_vlan);
    EXPECT_FALSE(group->has_vlan_id);
    // The same record is written out again, which shows that the list keeps its order and that
    // absent members such as vlan-id do not appear.
    ZObject *out = write_json(visit_type_RockerOfDpaGroup, group);
    EXPECT_TRUE(equals_json(out, "{'id': 7, 'type': 3, 'group-ids': [1, 4294967295], "
                                 "'pop-vlan': 1}"))
        << json_text(out);
    zobject_unref(out);
    zapi_free_RockerOfDpaGroup(group);

    // 4294967296 is one more than UINT32_MAX. A list element has no member name of its own, so the
    // message says 'null' where a name would stand. Reusing err is fine, as the successful read
    // above left it null.
    EXPECT_EQ(read_json(visit_type_RockerOfDpaGroup,
                        "{'id': 7, 'type': 3, 'group-ids': [1, 4294967296]}", &err),
              nullptr);
    EXPECT_EQ(take_message(&err), "Parameter 'null' expects uint32_t");
}

using RockerCommands = SchemaCommands;

TEST_F(RockerCommands, QueriesFollowNetAndCheckTheirArguments)
{
    // The first name is the anchor for the search, so a count of 5 checks the four rocker queries
    // behind it.
    EXPECT_EQ(
        run_from("query-rx-filter", 5),
        (std::vector<std::string>{"query-rx-filter", "query-rocker", "query-rocker-ports",
                                  "query-rocker-of-dpa-flows", "query-rocker-of-dpa-groups"}));
    struct Case {
        const char *request;
        const char *error;
    };
    // Leaving out 'arguments' altogether reports the missing name just as an incomplete object
    // would. The numbers are the first past their range: 4294967296 for uint32_t and 256 for
    // uint8_t. 'id' is a member of a group record, but the groups query does not take it as an
    // argument.
    const Case cases[] = {
        {"{'execute': 'query-rocker'}", "Parameter 'name' is missing"},
        {"{'execute': 'query-rocker-ports', 'arguments': {'name': 1}}",
         "Invalid parameter type for 'name', expected: string"},
        {"{'execute': 'query-rocker-of-dpa-flows', "
         "'arguments': {'name': 'sw', 'tbl-id': 4294967296}}",
         "Parameter 'tbl-id' expects uint32_t"},
        {"{'execute': 'query-rocker-of-dpa-groups', 'arguments': {'name': 'sw', 'type': 256}}",
         "Parameter 'type' expects uint8_t"},
        {"{'execute': 'query-rocker-of-dpa-groups', 'arguments': {'name': 'sw', 'id': 1}}",
         "Parameter 'id' is unexpected"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

} // namespace
