// The ui schema module: key codes and input events on the wire, the display
// options, the remote-display records, the ten commands and the numbers of
// the remote-display events that nothing sends.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events.h"
#include "zapi-gen/zapi-visit-ui.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

TEST(UiSchema, EnumerationsKeepTheirOrder)
{
    static_assert(Z_KEY_CODE_UNMAPPED == 0 && Z_KEY_CODE_SYSRQ == 80 && Z_KEY_CODE_PRINT == 94);
    static_assert(Z_KEY_CODE_AC_BOOKMARKS == 147 && Z_KEY_CODE__MAX == 148);
    static_assert(KEY_VALUE_KIND_NUMBER == 0 && KEY_VALUE_KIND_ZCODE == 1);
    // Input handlers select event kinds by 1 << kind.
    static_assert(INPUT_EVENT_KIND_KEY == 0 && INPUT_EVENT_KIND_BTN == 1);
    static_assert(INPUT_EVENT_KIND_REL == 2 && INPUT_EVENT_KIND_ABS == 3);
    static_assert(INPUT_BUTTON_WHEEL_UP == 3 && INPUT_BUTTON_EXTRA == 6 && INPUT_AXIS_Y == 1);
    static_assert(DISPLAY_TYPE_DEFAULT == 0 && DISPLAY_TYPE_SDL == 3 && DISPLAY_TYPE__MAX == 7);
    static_assert(VNC_PRIMARY_AUTH_SASL == 8 && VNC_VENCRYPT_SUB_AUTH_X509_SASL == 8);
    static_assert(SPICE_QUERY_MOUSE_MODE_UNKNOWN == 2);
    struct Case {
        int value;
        const char *name;
    };
    const Case keys[] = {{Z_KEY_CODE_SHIFT_R, "shift_r"},
                         {Z_KEY_CODE_1, "1"},
                         {Z_KEY_CODE_0, "0"},
                         {Z_KEY_CODE_KP_DECIMAL, "kp_decimal"},
                         {Z_KEY_CODE_LESS, "less"},
                         {Z_KEY_CODE_DELETE, "delete"},
                         {Z_KEY_CODE_KATAKANAHIRAGANA, "katakanahiragana"}};
    for (const Case &c : keys) {
        EXPECT_STREQ(ZKeyCode_lookup.array[c.value], c.name);
    }
    EXPECT_STREQ(DisplayType_lookup.array[DISPLAY_TYPE_EGL_HEADLESS], "egl-headless");
}

TEST(UiSchema, KeyValuesTravelAsNumberOrName)
{
    Error *err = nullptr;
    KeyValue *key = read_json(visit_type_KeyValue, "{'type': 'zcode', 'data': 'sysrq'}", &err);
    ASSERT_NE(key, nullptr) << take_message(&err);
    ASSERT_EQ(key->type, KEY_VALUE_KIND_ZCODE);
    EXPECT_EQ(key->u.zcode.data, Z_KEY_CODE_SYSRQ);
    zapi_free_KeyValue(key);
    key = read_json(visit_type_KeyValue, "{'type': 'number', 'data': 30}", &err);
    ASSERT_NE(key, nullptr) << take_message(&err);
    ASSERT_EQ(key->type, KEY_VALUE_KIND_NUMBER);
    EXPECT_EQ(key->u.number.data, 0x1e);
    zapi_free_KeyValue(key);

    EXPECT_TRUE(
        writes_back(visit_type_KeyValue, zapi_free_KeyValue, "{'type': 'zcode', 'data': 'ctrl'}"));
    EXPECT_TRUE(
        writes_back(visit_type_KeyValue, zapi_free_KeyValue, "{'type': 'number', 'data': 200}"));
    EXPECT_EQ(read_json(visit_type_KeyValue, "{'type': 'zcode', 'data': 'sysreq'}", &err), nullptr);
    EXPECT_EQ(take_message(&err), "Invalid parameter 'sysreq'");
}

TEST(UiSchema, InputEventsNestKeyInsideData)
{
    EXPECT_TRUE(writes_back(visit_type_InputEvent, zapi_free_InputEvent,
                            "{'type': 'key', 'data': {'key': {'type': 'zcode', 'data': 'a'}, "
                            "'down': true}}"));
    EXPECT_TRUE(writes_back(visit_type_InputEvent, zapi_free_InputEvent,
                            "{'type': 'btn', 'data': {'button': 'wheel-up', 'down': true}}"));
    Error *err = nullptr;
    InputEvent *ev = read_json(visit_type_InputEvent,
                               "{'type': 'key', 'data': {'key': {'type': 'zcode', 'data': 'a'}, "
                               "'down': false}}",
                               &err);
    ASSERT_NE(ev, nullptr) << take_message(&err);
    ASSERT_EQ(ev->type, INPUT_EVENT_KIND_KEY);
    EXPECT_EQ(ev->u.key.data->key->u.zcode.data, Z_KEY_CODE_A);
    EXPECT_FALSE(ev->u.key.data->down);
    zapi_free_InputEvent(ev);
    zapi_free_InputEvent(nullptr);

    // rel and abs carry the same record and differ only in the kind.
    for (const char *kind : {"rel", "abs"}) {
        const std::string json =
            std::string("{'type': '") + kind + "', 'data': {'axis': 'y', 'value': -5}}";
        ev = read_json(visit_type_InputEvent, json.c_str(), &err);
        ASSERT_NE(ev, nullptr) << take_message(&err);
        const InputMoveEvent *move =
            ev->type == INPUT_EVENT_KIND_REL ? ev->u.rel.data : ev->u.abs.data;
        EXPECT_EQ(move->axis, INPUT_AXIS_Y);
        EXPECT_EQ(move->value, -5);
        ZObject *out = write_json(visit_type_InputEvent, ev);
        EXPECT_TRUE(equals_json(out, json.c_str())) << json_text(out);
        zobject_unref(out);
        zapi_free_InputEvent(ev);
    }
    EXPECT_EQ(read_json(visit_type_InputEvent,
                        "{'type': 'btn', 'data': {'button': 'back', "
                        "'down': true}}",
                        &err),
              nullptr);
    EXPECT_EQ(take_message(&err), "Invalid parameter 'back'");
}

TEST(UiSchema, DisplayOptionsAndRemoteDisplayRecords)
{
    EXPECT_TRUE(writes_back(visit_type_DisplayOptions, zapi_free_DisplayOptions,
                            "{'type': 'gtk', 'full-screen': true, 'grab-on-hover': true}"));
    Error *err = nullptr;
    DisplayOptions *opts =
        read_json(visit_type_DisplayOptions, "{'type': 'sdl', 'gl': false}", &err);
    ASSERT_NE(opts, nullptr) << take_message(&err);
    EXPECT_EQ(opts->type, DISPLAY_TYPE_SDL);
    EXPECT_TRUE(opts->has_gl);
    zapi_free_DisplayOptions(opts);
    EXPECT_EQ(read_json(visit_type_DisplayOptions, "{'type': 'sdl', 'grab-on-hover': true}", &err),
              nullptr);
    EXPECT_EQ(take_message(&err), "Parameter 'grab-on-hover' is unexpected");

    // Two members keep their underscores on the wire.
    EXPECT_TRUE(writes_back(visit_type_VncClientInfo, zapi_free_VncClientInfo,
                            "{'host': '::1', 'service': '5900', 'family': 'ipv6', "
                            "'websocket': false, 'x509_dname': 'CN=x', 'sasl_username': 'u'}"));
    EXPECT_TRUE(writes_back(visit_type_VncInfo2List, zapi_free_VncInfo2List,
                            "[{'id': 'default', 'server': [{'host': 'h', 'service': '5901', "
                            "'family': 'ipv4', 'websocket': true, 'auth': 'vencrypt', "
                            "'vencrypt': 'x509-plain'}], 'clients': [], 'auth': 'none'}]"));
}

using UiCommands = SchemaCommands;

TEST_F(UiCommands, TenCommandsFollowTpm)
{
    EXPECT_EQ(run_from("query-tpm", 11),
              (std::vector<std::string>{"query-tpm", "set_password", "expire_password",
                                        "screendump", "query-spice", "query-vnc",
                                        "query-vnc-servers", "change-vnc-password", "query-mice",
                                        "send-key", "input-send-event"}));
    struct Case {
        const char *request;
        const char *error;
    };
    const Case cases[] = {
        {"{'execute': 'send-key', 'arguments': {'keys': [{'type': 'zcode', 'data': 'nokey'}]}}",
         "Invalid parameter 'nokey'"},
        {"{'execute': 'send-key', 'arguments': {'hold-time': 10}}", "Parameter 'keys' is missing"},
        {"{'execute': 'input-send-event', "
         "'arguments': {'events': [{'type': 'wheel', 'data': {}}]}}",
         "Invalid parameter 'wheel'"},
        {"{'execute': 'screendump', 'arguments': {'head': 0}}", "Parameter 'filename' is missing"},
        {"{'execute': 'set_password', 'arguments': {'protocol': 'vnc'}}",
         "Parameter 'password' is missing"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

TEST(UiEvents, RemoteDisplayEventsKeepTheirNumbers)
{
    static_assert(ZAPI_EVENT_SPICE_CONNECTED == 23 && ZAPI_EVENT_SPICE_MIGRATE_COMPLETED == 26);
    static_assert(ZAPI_EVENT_VNC_CONNECTED == 27 && ZAPI_EVENT_VNC_DISCONNECTED == 29);
    const std::vector<std::string> names(ZapiEvent_lookup.array + ZAPI_EVENT_SPICE_CONNECTED,
                                         ZapiEvent_lookup.array + ZAPI_EVENT_VNC_DISCONNECTED + 1);
    EXPECT_EQ(names,
              (std::vector<std::string>{"SPICE_CONNECTED", "SPICE_INITIALIZED",
                                        "SPICE_DISCONNECTED", "SPICE_MIGRATE_COMPLETED",
                                        "VNC_CONNECTED", "VNC_INITIALIZED", "VNC_DISCONNECTED"}));
}

} // namespace
