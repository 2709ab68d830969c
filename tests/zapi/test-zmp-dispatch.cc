// The machine-protocol registry and dispatcher: wire replies for requests.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi/zmp/dispatch.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

std::string json_text(const ZObject *obj)
{
    ZString *str = zobject_to_json(obj);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    return text;
}

void cmd_ping(ZDict *args, ZObject **ret, Error **errp)
{
}

void cmd_echo(ZDict *args, ZObject **ret, Error **errp)
{
    zobject_ref(args);
    *ret = args;
}

void cmd_fail(ZDict *args, ZObject **ret, Error **errp)
{
    error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found",
              zdict_get_try_str(args, "dev"));
    error_append_hint(errp, "Try another one\n");
}

void cmd_quiet(ZDict *args, ZObject **ret, Error **errp)
{
}

void cmd_count(ZDict *args, ZObject **ret, Error **errp)
{
    ZDict *out = zdict_new();
    zdict_put_int(out, "n", zdict_size(args));
    *ret = out;
}

class ZmpDispatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        zmp_register_command(&cmds_, "ping", cmd_ping, ZCO_NO_OPTIONS);
        zmp_register_command(&cmds_, "echo", cmd_echo, ZCO_NO_OPTIONS);
        zmp_register_command(&cmds_, "fail", cmd_fail, ZCO_NO_OPTIONS);
        zmp_register_command(&cmds_, "quiet", cmd_quiet, ZCO_NO_SUCCESS_RESP);
        zmp_register_command(&cmds_, "count", cmd_count, ZCO_NO_OPTIONS);
        zmp_register_command(&cmds_, "off", cmd_ping, ZCO_NO_OPTIONS);
        zmp_disable_command(&cmds_, "off");
    }

    void TearDown() override
    {
        while (cmds_.first) {
            zmp_unregister_command(&cmds_, cmds_.first->name);
        }
    }

    // The reply's JSON text, or "" when there is none.
    std::string reply(const char *request)
    {
        ZObject *req = zobject_from_json(request, &error_abort);
        ZDict *rsp = zmp_dispatch(&cmds_, req);
        zobject_unref(req);
        if (!rsp) {
            return "";
        }
        std::string text = json_text(rsp);
        zobject_unref(rsp);
        return text;
    }

    ZmpCommandList cmds_{};
};

TEST_F(ZmpDispatchTest, Replies)
{
    const struct {
        const char *request;
        const char *reply;
    } cases[] = {
        {"{'execute': 'ping'}", R"({"return": {}})"},
        {"{'execute': 'echo', 'arguments': {'a': [1, 'x']}}", R"({"return": {"a": [1, "x"]}})"},
        {"{'execute': 'count', 'id': [1, {'x': null}]}", R"({"return": {"n": 0}})"},
        {"{'execute': 'count', 'arguments': {'p': 1, 'q': 2}, 'control': {}}",
         R"({"return": {"n": 2}})"},
        {"{'execute': 'quiet'}", ""},
        {"{'execute': 'fail', 'arguments': {'dev': 'd0'}}",
         R"({"error": {"class": "DeviceNotFound", "desc": "Device 'd0' not found"}})"},
        {"{'execute': 'nosuch'}",
         R"({"error": {"class": "CommandNotFound", "desc": "The command nosuch has not been found"}})"},
        {"{'execute': 'off'}",
         R"({"error": {"class": "GenericError", "desc": "The command off has been disabled for this instance"}})"},
        {"{'execute': 'x', 'extra': 1}",
         R"({"error": {"class": "GenericError", "desc": "ZMP input member 'extra' is unexpected"}})"},
        {"{'arguments': {}}",
         R"({"error": {"class": "GenericError", "desc": "ZMP input lacks member 'execute'"}})"},
        {"[1]",
         R"({"error": {"class": "GenericError", "desc": "ZMP input must be a JSON object"}})"},
        {"'ping'",
         R"({"error": {"class": "GenericError", "desc": "ZMP input must be a JSON object"}})"},
        // bad (bucket 254) comes before execute (bucket 299) ...
        {"{'execute': 1, 'bad': 2}",
         R"({"error": {"class": "GenericError", "desc": "ZMP input member 'bad' is unexpected"}})"},
        // ... and zzz (bucket 358) after it.
        {"{'execute': 1, 'zzz': 2}",
         R"({"error": {"class": "GenericError", "desc": "ZMP input member 'execute' must be a string"}})"},
        {"{'execute': 'ping', 'arguments': [1]}",
         R"({"error": {"class": "GenericError", "desc": "ZMP input member 'arguments' must be an object"}})"},
        {"{'execute': 'ping', 'control': true}",
         R"({"error": {"class": "GenericError", "desc": "ZMP input member 'control' must be a dict"}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(reply(c.request), c.reply);
    }
}

TEST_F(ZmpDispatchTest, DoDispatchPassesTheClassAndResultOn)
{
    ZObject *req = zobject_from_json("{'execute': 'nosuch'}", &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(do_zmp_dispatch(&cmds_, req, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_COMMAND_NOT_FOUND);
    error_free(err);
    zobject_unref(req);

    // Arguments are lent to the handler and released afterwards.
    ZObject *echo = zobject_from_json("{'execute': 'echo', 'arguments': {'k': 1}}",
                                      &error_abort);
    ZObject *ret = do_zmp_dispatch(&cmds_, echo, &error_abort);
    ZDict *args = zdict_get_zdict(zobject_to<ZDict>(echo), "arguments");
    EXPECT_EQ(ret, args);
    EXPECT_EQ(args->refcnt, 2u);
    zobject_unref(ret);
    EXPECT_EQ(args->refcnt, 1u);
    zobject_unref(echo);
}

TEST_F(ZmpDispatchTest, CheckObjReturnsTheRequest)
{
    ZObject *req = zobject_from_json("{'execute': 'ping', 'id': 5}", &error_abort);
    EXPECT_EQ(zmp_dispatch_check_obj(req, &error_abort), zobject_to<ZDict>(req));
    zobject_unref(req);
}

TEST(ZmpIsOobTest, OnlyTheBooleanTrue)
{
    const struct {
        const char *request;
        bool oob;
    } cases[] = {
        {"{'execute': 'cont', 'control': {'run-oob': true}}", true},
        {"{'execute': 'cont', 'control': {'run-oob': false}}", false},
        {"{'execute': 'cont', 'control': {'run-oob': 1}}", false},
        {"{'execute': 'cont', 'control': {}}", false},
        {"{'execute': 'cont', 'control': [true]}", false},
        {"{'execute': 'cont', 'run-oob': true}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        ZObject *req = zobject_from_json(c.request, &error_abort);
        EXPECT_EQ(zmp_is_oob(zobject_to<ZDict>(req)), c.oob);
        zobject_unref(req);
    }
}

TEST(ZmpBuildErrorObjectTest, ClassAndMessageWithoutHint)
{
    Error *err = nullptr;
    error_set(&err, ERROR_CLASS_KVM_MISSING_CAP, "no %s", "cap");
    error_append_hint(&err, "hint\n");
    ZDict *obj = zmp_build_error_object(err);
    EXPECT_EQ(json_text(obj), R"({"class": "KVMMissingCap", "desc": "no cap"})");
    zobject_unref(obj);
    error_free(err);
}

void collect_name(ZmpCommand *cmd, void *opaque)
{
    static_cast<std::vector<std::string> *>(opaque)->push_back(zmp_command_name(cmd));
}

TEST(ZmpRegistryTest, RegisterFindUnregister)
{
    ZmpCommandList cmds{};
    for (const char *name : {"a", "b", "c", "d", "b"}) {
        zmp_register_command(&cmds, name, cmd_ping, ZCO_NO_OPTIONS);
    }
    std::vector<std::string> names;
    zmp_for_each_command(&cmds, collect_name, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "b"}));

    // The first of a repeated name is found, disabled and removed.
    ZmpCommand *first_b = zmp_find_command(&cmds, "b");
    ASSERT_NE(first_b, nullptr);
    EXPECT_EQ(first_b->prev, cmds.first);
    zmp_disable_command(&cmds, "b");
    EXPECT_FALSE(zmp_command_is_enabled(first_b));
    EXPECT_TRUE(zmp_command_is_enabled(cmds.last));
    zmp_enable_command(&cmds, "b");
    EXPECT_TRUE(zmp_command_is_enabled(first_b));
    zmp_disable_command(&cmds, "absent");
    zmp_enable_command(&cmds, "absent");
    EXPECT_EQ(zmp_find_command(&cmds, "absent"), nullptr);
    EXPECT_EQ(zmp_find_command(&cmds, "B"), nullptr);

    for (const char *name : {"b", "a", "b"}) {
        zmp_unregister_command(&cmds, name);
    }
    names.clear();
    zmp_for_each_command(&cmds, collect_name, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"c", "d"}));
    EXPECT_STREQ(cmds.first->name, "c");
    EXPECT_STREQ(cmds.last->name, "d");

    zmp_unregister_command(&cmds, "d");
    zmp_unregister_command(&cmds, "c");
    EXPECT_EQ(cmds.first, nullptr);
    EXPECT_EQ(cmds.last, nullptr);
    // A list emptied works like a new one.
    zmp_register_command(&cmds, "e", cmd_ping, ZCO_NO_SUCCESS_RESP);
    EXPECT_FALSE(zmp_has_success_response(cmds.first));
    zmp_unregister_command(&cmds, "e");
}

TEST(ZmpRegistryDeathTest, UnregisteringAnUnknownNameIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZmpCommandList cmds{};
    EXPECT_DEATH(zmp_unregister_command(&cmds, "nosuch"), "assertion failed: \\(cmd\\)");
}

} // namespace
