// The sockets schema module: one address in the flat and in the wrapped
// form, and the numbers of the address kinds.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-visit-sockets.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

TEST(SocketsSchema, KindsAreNumberedInTheirListedOrder)
{
    // Putting a kind before the last one renumbers those behind it, which these assertions turn
    // into a build failure.
    static_assert(NETWORK_ADDRESS_FAMILY_IPV4 == 0 && NETWORK_ADDRESS_FAMILY_VSOCK == 3);
    static_assert(NETWORK_ADDRESS_FAMILY_UNKNOWN == 4 && NETWORK_ADDRESS_FAMILY__MAX == 5);
    static_assert(SOCKET_ADDRESS_TYPE_VSOCK == 2 && SOCKET_ADDRESS_TYPE_FD == 3);
    static_assert(SOCKET_ADDRESS_LEGACY_KIND_VSOCK == 2 && SOCKET_ADDRESS_LEGACY_KIND__MAX == 4);
    const std::vector<std::string> kinds = {"inet", "unix", "vsock", "fd"};
    // The flat and the wrapped form have separate enumerations that must list the same kinds in
    // the same order. Using the table's own size makes an extra entry fail as well as a missing
    // one.
    for (const ZEnumLookup *l : {&SocketAddressType_lookup, &SocketAddressLegacyKind_lookup}) {
        EXPECT_EQ(std::vector<std::string>(l->array, l->array + l->size), kinds);
    }
    // The 5 matches NETWORK_ADDRESS_FAMILY__MAX asserted above; both must change when a family is
    // added.
    EXPECT_EQ(std::vector<std::string>(NetworkAddressFamily_lookup.array,
                                       NetworkAddressFamily_lookup.array + 5),
              (std::vector<std::string>{"ipv4", "ipv6", "unix", "vsock", "unknown"}));
}

TEST(SocketsSchema, FlatFormHoldsTheAddressBesideType)
{
    Error *err = nullptr;
    SocketAddress *addr =
        read_json(visit_type_SocketAddress, "{'type': 'unix', 'path': '/run/zyva.sock'}", &err);
    ASSERT_NE(addr, nullptr) << take_message(&err);
    // The type is confirmed before the union is read, since only the member it selects is valid.
    ASSERT_EQ(addr->type, SOCKET_ADDRESS_TYPE_UNIX);
    // The C++ member is z_unix, although the kind on the wire is plain 'unix'.
    EXPECT_STREQ(addr->u.z_unix.path, "/run/zyva.sock");
    zapi_free_SocketAddress(addr);

    addr = read_json(visit_type_SocketAddress,
                     "{'type': 'inet', 'host': 'localhost', 'port': '5900', 'to': 65535, "
                     "'ipv6': false}",
                     &err);
    ASSERT_NE(addr, nullptr) << take_message(&err);
    // The reference points into addr, so the checks have to finish before the record is freed. The
    // port is text, while 'to' is a number, here the largest uint16_t.
    const InetSocketAddress &inet = addr->u.inet;
    EXPECT_STREQ(inet.host, "localhost");
    EXPECT_STREQ(inet.port, "5900");
    EXPECT_TRUE(inet.has_to);
    EXPECT_EQ(inet.to, 65535);
    // 'ipv6' was given as false and 'ipv4' not at all; both values read false, and only the has_
    // flags keep the two apart.
    EXPECT_TRUE(inet.has_ipv6);
    EXPECT_FALSE(inet.ipv6);
    EXPECT_FALSE(inet.has_numeric);
    EXPECT_FALSE(inet.has_ipv4);
    zapi_free_SocketAddress(addr);
}

TEST(SocketsSchema, WrappedFormNestsTheAddressUnderData)
{
    Error *err = nullptr;
    SocketAddressLegacy *addr = read_json(visit_type_SocketAddressLegacy,
                                          "{'type': 'fd', 'data': {'str': 'monitor-fd'}}", &err);
    ASSERT_NE(addr, nullptr) << take_message(&err);
    ASSERT_EQ(addr->type, SOCKET_ADDRESS_LEGACY_KIND_FD);
    // In the wrapped form the union member holds a pointer named data, so the path is
    // u.fd.data->str, where the flat form reads u.z_unix.path directly.
    EXPECT_STREQ(addr->u.fd.data->str, "monitor-fd");
    zapi_free_SocketAddressLegacy(addr);
}

TEST(SocketsSchema, EachFormRefusesTheOther)
{
    struct Case {
        bool legacy;
        const char *json;
        const char *result; // "=": read and written back unchanged
    };
    // Missing members are reported before leftover ones: a flat address with 'data' has both
    // faults, and the message names the missing 'path'. Only when the wrapped address is complete,
    // as in the last case, is the extra 'path' itself reported. The 'to' of 65536 is one past
    // uint16_t, and a numeric port is refused because the member is a string.
    const Case cases[] = {
        {false, "{'type': 'unix', 'path': '/s'}", "="},
        {true, "{'type': 'unix', 'data': {'path': '/s'}}", "="},
        {false, "{'type': 'unix', 'data': {'path': '/s'}}", "Parameter 'path' is missing"},
        {true, "{'type': 'unix', 'path': '/s'}", "Parameter 'data' is missing"},
        {false, "{'type': 'fd', 'str': '4'}", "="},
        {true, "{'type': 'vsock', 'data': {'cid': '3', 'port': '1024'}}", "="},
        {false, "{'type': 'inet', 'host': '', 'port': 'http', 'numeric': true, 'to': 0}", "="},
        {true, "{'type': 'inet', 'data': {'host': 'h', 'port': 'p', 'to': 65536}}",
         "Parameter 'to' expects uint16_t"},
        {false, "{'type': 'inet', 'host': 'h', 'port': 22}",
         "Invalid parameter type for 'port', expected: string"},
        {false, "{'type': 'tcp', 'host': 'h', 'port': '22'}", "Invalid parameter 'tcp'"},
        {true, "{'type': 'unix', 'data': {'path': '/s'}, 'path': '/s'}",
         "Parameter 'path' is unexpected"},
    };
    for (const Case &c : cases) {
        // The two forms have different C++ types and visitors, so the choice is made between
        // finished result strings and not between visitors.
        const std::string got =
            c.legacy ? read_outcome(visit_type_SocketAddressLegacy, zapi_free_SocketAddressLegacy,
                                    c.json)
                     : read_outcome(visit_type_SocketAddress, zapi_free_SocketAddress, c.json);
        EXPECT_EQ(got, c.result) << c.json;
    }
}

TEST(SocketsSchema, OutputWritesOnlyPresentOptionalMembers)
{
    // The zeroed record has its has_ flags false, so the writer skips the optional members until a
    // flag is set. The value of 'to' is never assigned and stays 0.
    auto *addr = g_new0(InetSocketAddress, 1);
    addr->host = g_strdup("::1");
    addr->port = g_strdup("4444");
    addr->has_to = true; // a present zero is still written
    ZObject *out = write_json(visit_type_InetSocketAddress, addr);
    EXPECT_TRUE(equals_json(out, "{'host': '::1', 'port': '4444', 'to': 0}")) << json_text(out);
    zobject_unref(out);
    zapi_free_InetSocketAddress(addr);
}

} // namespace
