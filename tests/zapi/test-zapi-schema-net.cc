// The net schema module: the client option unions on the wire, the rx-filter
// record, the network commands and NIC_RX_FILTER_CHANGED.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events-net.h"
#include "zapi-gen/zapi-introspect.h"
#include "zapi-gen/zapi-visit-net.h"
#include "zapi-schema-test.h"
#include "zobject/zlit.h"

namespace {

using namespace zapi_schema_test;

// The two enumerations agree up to the slot where hubport stands in NetClientDriver. From there
// the legacy numbers are one lower: netmap is 9 against 8, and vhost-user 10 against 9. A plain
// cast between them would therefore pick the wrong kind, for example 8 means hubport in one and
// netmap in the other.
TEST(NetSchema, LegacyKindsLackHubportAndNumberOneLower)
{
    static_assert(NET_CLIENT_DRIVER_NIC == 1 && NET_CLIENT_DRIVER_HUBPORT == 8);
    static_assert(NET_CLIENT_DRIVER_NETMAP == 9 && NET_CLIENT_DRIVER_VHOST_USER == 10);
    static_assert(NET_CLIENT_DRIVER__MAX == 11);
    static_assert(NET_LEGACY_OPTIONS_TYPE_NETMAP == 8 && NET_LEGACY_OPTIONS_TYPE_VHOST_USER == 9);
    static_assert(NET_LEGACY_OPTIONS_TYPE__MAX == 10);
    static_assert(NET_FILTER_DIRECTION_ALL == 0 && NET_FILTER_DIRECTION_TX == 2);
    static_assert(RX_FILTER_MODE_NORMAL == 0 && RX_FILTER_MODE_ALL == 2);
    EXPECT_STREQ(NetClientDriver_lookup.array[NET_CLIENT_DRIVER_VHOST_USER], "vhost-user");
    // Running up to __MAX covers the complete legacy table, so hubport cannot hide under another
    // number.
    for (int i = 0; i < NET_LEGACY_OPTIONS_TYPE__MAX; i++) {
        EXPECT_STRNE(NetLegacyOptionsType_lookup.array[i], "hubport");
    }
}

TEST(NetSchema, NetdevVariantMembersStandBesideIdAndType)
{
    Error *err = nullptr;
    Netdev *nd = read_json(visit_type_Netdev,
                           "{'id': 'u0', 'type': 'user', 'ipv6-prefixlen': 64, 'restrict': true, "
                           "'hostfwd': [{'str': 'tcp::2222-:22'}, {'str': 'udp::53-:53'}, "
                           "{'str': 'tcp::80-:80'}]}",
                           &err);
    // The message is streamed only when the assertion fails, so take_message runs only when there
    // is an error to fetch. ASSERT ends the test there, before the null pointer would be used
    // below.
    ASSERT_NE(nd, nullptr) << take_message(&err);
    EXPECT_STREQ(nd->id, "u0");
    // The variants share the union u, so the type has to be confirmed before u.user is read; with
    // another type the same bytes would mean something else.
    ASSERT_EQ(nd->type, NET_CLIENT_DRIVER_USER);
    // This is a reference into nd and not a copy, so it must not be used after zapi_free_Netdev.
    const NetdevUserOptions &user = nd->u.user;
    // The has_ flag tells an option that was given from one left out; the value alone cannot, as
    // an absent boolean also reads false.
    EXPECT_TRUE(user.has_restrict && user.restrict);
    EXPECT_EQ(user.ipv6_prefixlen, 64);
    std::vector<std::string> rules;
    // Lists are singly linked and end in a null next. Here a node's value points to a record whose
    // str holds the rule, hence the two steps to the text.
    for (StringList *l = user.hostfwd; l; l = l->next) {
        rules.push_back(l->value->str);
    }
    // Comparing whole vectors checks the order as well as the contents, so a reader that built the
    // list back to front would fail.
    EXPECT_EQ(rules, (std::vector<std::string>{"tcp::2222-:22", "udp::53-:53", "tcp::80-:80"}));
    EXPECT_FALSE(user.has_guestfwd);
    zapi_free_Netdev(nd);

    // The hubid of -1 shows that the number is signed on the way in and out.
    EXPECT_TRUE(writes_back(visit_type_Netdev, zapi_free_Netdev,
                            "{'id': 'h', 'type': 'hubport', 'hubid': -1, 'netdev': 'u0'}"));
    // The sndbuf value is the largest unsigned 64-bit number, which a trip through a signed
    // integer or a double would change. Note the mixed spelling on the wire: vnet_hdr has an
    // underscore, poll-us a hyphen.
    EXPECT_TRUE(writes_back(visit_type_Netdev, zapi_free_Netdev,
                            "{'id': 't', 'type': 'tap', 'ifname': 'tap0', 'vnet_hdr': true, "
                            "'sndbuf': 18446744073709551615, 'poll-us': 50}"));
    // The legacy form nests the variant under 'opts'. The vlan given is the smallest int32_t, and
    // leaving out 'id' is allowed here, unlike in Netdev.
    EXPECT_TRUE(writes_back(visit_type_NetLegacy, zapi_free_NetLegacy,
                            "{'vlan': -2147483648, 'name': 'n', "
                            "'opts': {'type': 'vhost-user', 'chardev': 'c', 'queues': 2}}"));
}

TEST(NetSchema, OptionErrorsNameTheMember)
{
    struct Case {
        const char *json;
        const char *error;
    };
    // A record has one flaw, so the message expected is unambiguous. The hyphen in 'vnet-hdr'
    // makes it an unknown member, and 'ifname' is valid for tap but not for socket. Even type
    // 'none', which has no options here, still needs an id.
    const Case netdev[] = {
        {"{'id': 't', 'type': 'tap', 'vnet-hdr': true}", "Parameter 'vnet-hdr' is unexpected"},
        {"{'id': 's', 'type': 'socket', 'ifname': 'x'}", "Parameter 'ifname' is unexpected"},
        {"{'id': 'l', 'type': 'l2tpv3', 'src': 'a', 'dst': 'b', 'rxsession': 1}",
         "Parameter 'txsession' is missing"},
        {"{'id': 'h', 'type': 'hubport'}", "Parameter 'hubid' is missing"},
        {"{'type': 'none'}", "Parameter 'id' is missing"},
    };
    for (const Case &c : netdev) {
        // Declared inside the loop so that a case starts with a null error and cannot see the
        // message of the one before.
        Error *err = nullptr;
        EXPECT_EQ(read_json(visit_type_Netdev, c.json, &err), nullptr) << c.json;
        EXPECT_EQ(take_message(&err), c.error) << c.json;
    }
    // hubport is a valid Netdev type but no legacy one, so the value itself is refused. The vlan
    // 2147483648 is one more than int32_t can hold.
    const Case legacy[] = {
        {"{'opts': {'type': 'hubport', 'hubid': 0}}", "Invalid parameter 'hubport'"},
        {"{'vlan': 2147483648, 'opts': {'type': 'none'}}", "Parameter 'vlan' expects int32_t"},
        {"{'id': 'x'}", "Parameter 'opts' is missing"},
    };
    for (const Case &c : legacy) {
        Error *err = nullptr;
        EXPECT_EQ(read_json(visit_type_NetLegacy, c.json, &err), nullptr) << c.json;
        EXPECT_EQ(take_message(&err), c.error) << c.json;
    }
}

TEST(NetSchema, RxFilterInfoWritesEmptyTablesAsLists)
{
    // g_new0 zeroes the record, and the expected output builds on that: flags are false, modes are
    // 0, which is 'normal', and table pointers are null, which means an empty list. Only what is
    // set below differs.
    auto *info = g_new0(RxFilterInfo, 1);
    // Strings are duplicated on the heap because zapi_free_RxFilterInfo releases them together
    // with the record; a literal must not be stored here.
    info->name = g_strdup("nic0");
    info->vlan = RX_FILTER_MODE_ALL;
    info->main_mac = g_strdup("52:54:00:12:34:56");
    info->unicast_table = g_new0(strList, 1);
    info->unicast_table->value = g_strdup("52:54:00:00:00:01");
    ZObject *out = write_json(visit_type_RxFilterInfo, info);
    EXPECT_TRUE(equals_json(out, "{'name': 'nic0', 'promiscuous': false, 'multicast': 'normal', "
                                 "'unicast': 'normal', 'vlan': 'all', "
                                 "'broadcast-allowed': false, 'multicast-overflow': false, "
                                 "'unicast-overflow': false, 'main-mac': '52:54:00:12:34:56', "
                                 "'vlan-table': [], 'unicast-table': ['52:54:00:00:00:01'], "
                                 "'multicast-table': []}"))
        << json_text(out);
    // The written tree and the record are separate objects, so each is released by its own call.
    zobject_unref(out);
    zapi_free_RxFilterInfo(info);
}

using NetCommands = SchemaCommands;

TEST_F(NetCommands, MonitorRegistersNetdevAddItself)
{
    // The run goes from set_link straight to netdev_del, so netdev_add is not registered between
    // them; the lookup below rules out its being registered anywhere else in the table.
    EXPECT_EQ(run_from("set_link", 3),
              (std::vector<std::string>{"set_link", "netdev_del", "query-rx-filter"}));
    EXPECT_EQ(zmp_find_command(&cmds_, "netdev_add"), nullptr);
    EXPECT_EQ(error_of("{'execute': 'set_link', 'arguments': {'name': 'n'}}"),
              "Parameter 'up' is missing");
    EXPECT_EQ(error_of("{'execute': 'query-rx-filter', 'arguments': {'name': 1}}"),
              "Invalid parameter type for 'name', expected: string");

    // The introspection data still lists it, right after set_link.
    ZObject *tree = zobject_from_zlit(&zmp_schema_zlit);
    // Only tree is released, at the end of the test, so list, add and args must not be used after
    // that.
    ZList *list = zobject_to<ZList>(tree);
    const ZListEntry *e = zlist_first(list);
    // The std::string on the right makes this compare the text; two plain char pointers would be
    // compared by address.
    while (e && zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(e)), "name") !=
                    std::string("set_link")) {
        e = zlist_next(e);
    }
    // The loop also ends when set_link is not found, so e must be checked before its successor is
    // fetched, and the successor before it is read.
    ASSERT_NE(e, nullptr);
    ASSERT_NE(zlist_next(e), nullptr);
    const ZDict *add = zobject_to<ZDict>(zlist_entry_obj(zlist_next(e)));
    EXPECT_STREQ(zdict_get_str(add, "name"), "netdev_add");
    EXPECT_STREQ(zdict_get_str(add, "meta-type"), "command");
    // arg-type holds only the name of a type, described by another entry of the same list, so a
    // second pass from the start is needed to find its members.
    const char *arg_type = zdict_get_str(add, "arg-type");
    const ZDict *args = nullptr;
    for (e = zlist_first(list); e; e = zlist_next(e)) {
        const ZDict *d = zobject_to<ZDict>(zlist_entry_obj(e));
        if (zdict_get_str(d, "name") == std::string(arg_type)) {
            args = d;
        }
    }
    // args stays null if no entry bears that name; the name looked for is then printed.
    ASSERT_NE(args, nullptr) << arg_type;
    // Just type and id are described, both as strings; options of a single driver, such as ifname,
    // do not appear among the members.
    EXPECT_TRUE(equals_json(zdict_get(args, "members"), "[{'name': 'type', 'type': 'str'}, "
                                                        "{'name': 'id', 'type': 'str'}]"))
        << json_text(args);
    zobject_unref(tree);
}

using NetEvents = EventRecorder;

TEST_F(NetEvents, RxFilterChangedLeavesOutAnAbsentName)
{
    static_assert(ZAPI_EVENT_NIC_RX_FILTER_CHANGED == 22);
    // The two calls differ in the presence flag: the first leaves the name out, the second sends
    // it, so both shapes of the data are seen in one recording.
    zapi_event_send_nic_rx_filter_changed(false, nullptr, "/machine/peripheral/nic0", &error_abort);
    zapi_event_send_nic_rx_filter_changed(true, "nic0", "/p", &error_abort);
    ASSERT_EQ(emitted().size(), 2u);
    EXPECT_EQ(emitted()[0].event, ZAPI_EVENT_NIC_RX_FILTER_CHANGED);
    EXPECT_STREQ(zdict_get_str(emitted()[0].dict, "event"), "NIC_RX_FILTER_CHANGED");
    // Events are recorded in the order sent, so index 0 is the one without a name.
    EXPECT_TRUE(
        equals_json(zdict_get(emitted()[0].dict, "data"), "{'path': '/machine/peripheral/nic0'}"));
    EXPECT_TRUE(
        equals_json(zdict_get(emitted()[1].dict, "data"), "{'name': 'nic0', 'path': '/p'}"));
}

} // namespace
