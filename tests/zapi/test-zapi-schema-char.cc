// The char schema module: backend descriptions on the wire, the eight
// character-device commands and VSERPORT_CHANGE.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events-char.h"
#include "zapi-gen/zapi-visit-char.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

// The assertions fix a few numbers at both ends of the enumeration, and the full list of names
// then fixes every position between them.
TEST(CharSchema, BackendKindsKeepTheirOrder)
{
    static_assert(CHARDEV_BACKEND_KIND_FILE == 0 && CHARDEV_BACKEND_KIND_SOCKET == 4);
    static_assert(CHARDEV_BACKEND_KIND_RINGBUF == 18 && CHARDEV_BACKEND_KIND_MEMORY == 19);
    static_assert(CHARDEV_BACKEND_KIND__MAX == 20);
    static_assert(DATA_FORMAT_UTF8 == 0 && DATA_FORMAT_BASE64 == 1);
    // The end of the range comes from the table's own size, so a kind added at the end makes this
    // vector longer and fails the comparison. Counting from zero, "socket" is entry 4, "ringbuf"
    // entry 18 and "memory" entry 19, in line with the assertions above.
    const std::vector<std::string> kinds(ChardevBackendKind_lookup.array,
                                         ChardevBackendKind_lookup.array +
                                             ChardevBackendKind_lookup.size);
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"file",     "serial",    "parallel", "pipe",    "socket",
                                        "udp",      "pty",       "null",     "mux",     "msmouse",
                                        "wctablet", "braille",   "testdev",  "stdio",   "console",
                                        "spicevmc", "spiceport", "vc",       "ringbuf", "memory"}));
}

TEST(CharSchema, RingbufAndMemoryShareOneRecordShape)
{
    Error *err = nullptr;
    // One body serves both kinds, so a difference between their records shows up as a failure for
    // one of them.
    for (const char *kind : {"ringbuf", "memory"}) {
        const std::string json =
            std::string("{'type': '") + kind + "', 'data': {'size': 4096, 'logappend': false}}";
        // The round trip shows only that the text survives. The record is read a second time below
        // so that its members can be inspected directly.
        EXPECT_TRUE(writes_back(visit_type_ChardevBackend, zapi_free_ChardevBackend, json.c_str()));
        ChardevBackend *b = read_json(visit_type_ChardevBackend, json.c_str(), &err);
        ASSERT_NE(b, nullptr) << take_message(&err);
        // Both kinds carry a ChardevRingbuf whose base is ChardevCommon.
        const ChardevRingbuf *ring =
            b->type == CHARDEV_BACKEND_KIND_MEMORY ? b->u.memory.data : b->u.ringbuf.data;
        // The type tag says which union member is in use, so it must be the one that belongs to
        // the kind in the text. Wrapping "memory" in std::string makes this a comparison of
        // characters and not of pointers.
        EXPECT_EQ(b->type, kind == std::string("memory") ? CHARDEV_BACKEND_KIND_MEMORY
                                                         : CHARDEV_BACKEND_KIND_RINGBUF);
        EXPECT_EQ(ring->size, 4096);
        // This conversion compiles only while ChardevRingbuf derives from ChardevCommon, so it
        // checks the inheritance at build time.
        const ChardevCommon *common = ring;
        // 'logappend' was given as false, yet its presence flag is true. The flag tells a member
        // that was set to false from one that was left out, such as 'logfile'.
        EXPECT_TRUE(common->has_logappend);
        EXPECT_FALSE(common->has_logfile);
        // Each pass reads a new record, so it is freed inside the loop; ring and common point into
        // it and end with it.
        zapi_free_ChardevBackend(b);
    }
}

TEST(CharSchema, SocketBackendOwnsItsAddress)
{
    Error *err = nullptr;
    ChardevBackend *b = read_json(visit_type_ChardevBackend,
                                  "{'type': 'socket', 'data': {'addr': {'type': 'inet', "
                                  "'data': {'host': 'localhost', 'port': '4444'}}, "
                                  "'server': true, 'logfile': '/tmp/log'}}",
                                  &err);
    ASSERT_NE(b, nullptr) << take_message(&err);
    // The tag is asserted before u.socket is touched, because the union member means nothing for
    // another type.
    ASSERT_EQ(b->type, CHARDEV_BACKEND_KIND_SOCKET);
    const ChardevSocket *sock = b->u.socket.data;
    // The address is a tagged union inside the backend's data, so its own type must also be
    // checked before u.inet is followed.
    ASSERT_EQ(sock->addr->type, SOCKET_ADDRESS_LEGACY_KIND_INET);
    EXPECT_STREQ(sock->addr->u.inet.data->port, "4444");
    EXPECT_TRUE(sock->has_server && sock->server);
    // A member left out has a false presence flag and a zero value, so the flag is what tells an
    // absent 'reconnect' from an explicit 0.
    EXPECT_FALSE(sock->has_reconnect);
    EXPECT_EQ(sock->reconnect, 0);
    EXPECT_STREQ(sock->logfile, "/tmp/log");
    // This one call releases the backend together with the nested address, so sock must not be
    // used after it.
    zapi_free_ChardevBackend(b);

    // Each of the two addresses carries its own type tag, so an inet remote and a unix local can
    // stand in one record.
    EXPECT_TRUE(writes_back(visit_type_ChardevBackend, zapi_free_ChardevBackend,
                            "{'type': 'udp', 'data': {'remote': {'type': 'inet', 'data': "
                            "{'host': '10.0.0.1', 'port': '9'}}, 'local': {'type': 'unix', "
                            "'data': {'path': '/s'}}}}"));
}

TEST(CharSchema, DescriptionErrorsFreeThePartialRecord)
{
    struct Case {
        const char *json;
        const char *error;
    };
    // Members are named by their path from the outermost object, as in 'data.addr.data.port'. The
    // spicevmc row shows why this matters: the outer 'type' is present, and the one reported
    // missing is the 'type' inside 'data'.
    const Case cases[] = {
        {"{'type': 'null'}", "Parameter 'data' is missing"},
        {"{'type': 'tty', 'data': {}}", "Invalid parameter 'tty'"},
        {"{'type': 'file', 'data': {'in': '/dev/null'}}", "Parameter 'data.out' is missing"},
        {"{'type': 'mux', 'data': {'chardev': 'c', 'signal': true}}",
         "Parameter 'data.signal' is unexpected"},
        {"{'type': 'socket', 'data': {'addr': {'type': 'inet', 'data': {'host': 'h'}}}}",
         "Parameter 'data.addr.data.port' is missing"},
        {"{'type': 'spicevmc', 'data': {'logfile': 'l'}}", "Parameter 'data.type' is missing"},
    };
    for (const Case &c : cases) {
        // The error pointer is declared inside the loop so that each row starts without an error
        // left from the previous one.
        Error *err = nullptr;
        // A failed read must hand back a null pointer, so the caller has no half-filled record to
        // free.
        EXPECT_EQ(read_json(visit_type_ChardevBackend, c.json, &err), nullptr) << c.json;
        EXPECT_EQ(take_message(&err), c.error) << c.json;
    }
    Error *err = nullptr;
    // This is the counterpart of the first row: the null kind has nothing to configure, but its
    // 'data' object must still be given, and an empty one is enough.
    ChardevBackend *b = read_json(visit_type_ChardevBackend, "{'type': 'null', 'data': {}}", &err);
    ASSERT_NE(b, nullptr) << take_message(&err);
    EXPECT_EQ(b->type, CHARDEV_BACKEND_KIND_NULL);
    zapi_free_ChardevBackend(b);
}

using CharCommands = SchemaCommands;

TEST_F(CharCommands, EightCommandsFollowTheBlockModule)
{
    // Ten names cover the eight commands and one neighbour on each side, nbd-server-stop before
    // them and set_link after them, so a command slipped in at either end is noticed.
    EXPECT_EQ(
        run_from("nbd-server-stop", 10),
        (std::vector<std::string>{"nbd-server-stop", "query-chardev", "query-chardev-backends",
                                  "ringbuf-write", "ringbuf-read", "chardev-add", "chardev-change",
                                  "chardev-remove", "chardev-send-break", "set_link"}));
    struct Case {
        const char *request;
        const char *error;
    };
    // In the chardev-add row the path begins with the argument's name, giving 'backend.data',
    // where reading a backend on its own reports just 'data'. The last row shows that a command
    // without arguments refuses a member it does not know.
    const Case cases[] = {
        {"{'execute': 'ringbuf-read', 'arguments': {'device': 'r'}}",
         "Parameter 'size' is missing"},
        {"{'execute': 'ringbuf-write', 'arguments': {'device': 'r', 'data': 'x', "
         "'format': 'hex'}}",
         "Invalid parameter 'hex'"},
        {"{'execute': 'chardev-add', 'arguments': {'id': 'c', 'backend': {'type': 'pty'}}}",
         "Parameter 'backend.data' is missing"},
        {"{'execute': 'chardev-change', 'arguments': {'id': 'c'}}",
         "Parameter 'backend' is missing"},
        {"{'execute': 'query-chardev', 'arguments': {'id': 'c'}}", "Parameter 'id' is unexpected"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

using CharEvents = EventRecorder;

TEST_F(CharEvents, VserportChangeCarriesIdAndState)
{
    // The number follows directly on ZAPI_EVENT_QUORUM_REPORT_BAD, which the block module's test
    // fixes at 20.
    static_assert(ZAPI_EVENT_VSERPORT_CHANGE == 21);
    zapi_event_send_vserport_change("channel0", true, &error_abort);
    // The count is asserted first because the checks below index entry 0.
    ASSERT_EQ(emitted().size(), 1u);
    EXPECT_EQ(emitted()[0].event, ZAPI_EVENT_VSERPORT_CHANGE);
    EXPECT_STREQ(zdict_get_str(emitted()[0].dict, "event"), "VSERPORT_CHANGE");
    EXPECT_TRUE(
        equals_json(zdict_get(emitted()[0].dict, "data"), "{'id': 'channel0', 'open': true}"));
}

} // namespace
