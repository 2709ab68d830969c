// The generated bindings of the common, run-state and trace schema modules:
// their records on the wire, command registration and marshalling, the
// run-state events and the introspection data.
#include "util/osdep.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-gen/zapi-commands.h"
#include "zapi-gen/zapi-events-run-state.h"
#include "zapi-gen/zapi-introspect.h"
#include "zapi-gen/zapi-visit-common.h"
#include "zapi-gen/zapi-visit-run-state.h"
#include "zapi-gen/zapi-visit-trace.h"
#include "zapi/zmp-event.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/zlit.h"
#include "zobject/znull.h"
#include "zobject/zstring.h"

namespace {

std::string json_text(const ZObject *obj)
{
    ZString *str = zobject_to_json(obj);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    return text;
}

ZObject *parse(const char *json)
{
    return zobject_from_json(json, &error_abort);
}

bool equals_json(const ZObject *obj, const char *json)
{
    ZObject *want = parse(json);
    bool same = obj && zobject_is_equal(want, obj);
    zobject_unref(want);
    return same;
}

std::string take_message(Error **err)
{
    if (!*err) {
        return "(no error)";
    }
    std::string msg = error_get_message(*err);
    error_free_and_clear(err);
    return msg;
}

TEST(CommonSchema, EnumerationNumbersAreTheirListedPositions)
{
    static_assert(ERROR_CLASS_COMMAND_NOT_FOUND == 1 && ERROR_CLASS__MAX == 5);
    static_assert(ON_OFF_AUTO_AUTO == 0 && ON_OFF_AUTO__MAX == 3);
    static_assert(ON_OFF_SPLIT_SPLIT == 2 && OFF_AUTO_PCIBAR_BAR5 == 7);
    static_assert(IO_OPERATION_TYPE_WRITE == 1);
    static_assert(RUN_STATE_RUNNING == 9 && RUN_STATE_COLO == 15 && RUN_STATE__MAX == 16);
    static_assert(WATCHDOG_ACTION_INJECT_NMI == 6 && GUEST_PANIC_ACTION_POWEROFF == 1);
    static_assert(GUEST_PANIC_INFORMATION_TYPE_S390 == 1 && S390_CRASH_REASON__MAX == 5);
    static_assert(TRACE_EVENT_STATE_UNAVAILABLE == 0 && TRACE_EVENT_STATE_ENABLED == 2);
    struct Case {
        const ZEnumLookup *lookup;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {&ErrorClass_lookup,
         {"GenericError", "CommandNotFound", "DeviceNotActive", "DeviceNotFound",
          "KVMMissingCap"}},
        {&OffAutoPCIBAR_lookup, {"off", "auto", "bar0", "bar1", "bar2", "bar3", "bar4", "bar5"}},
        {&RunState_lookup,
         {"debug", "inmigrate", "internal-error", "io-error", "paused", "postmigrate",
          "prelaunch", "finish-migrate", "restore-vm", "running", "save-vm", "shutdown",
          "suspended", "watchdog", "guest-panicked", "colo"}},
        {&WatchdogAction_lookup,
         {"reset", "shutdown", "poweroff", "pause", "debug", "none", "inject-nmi"}},
        {&TraceEventState_lookup, {"unavailable", "disabled", "enabled"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(std::vector<std::string>(c.lookup->array, c.lookup->array + c.lookup->size),
                  c.names);
    }
}

TEST(CommonSchema, StrOrNullTakesATextOrNull)
{
    ZObject *in = parse("{'a': 'text', 'b': null, 'c': 1}");
    Visitor *v = zobject_input_visitor_new(in);
    StrOrNull *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_StrOrNull(v, "a", &a, &error_abort));
    EXPECT_TRUE(visit_type_StrOrNull(v, "b", &b, &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_StrOrNull(v, "c", &c, &err));
    EXPECT_EQ(take_message(&err), "Invalid parameter type for 'c', expected: StrOrNull");
    EXPECT_EQ(c, nullptr);
    visit_end_struct(v, nullptr);
    visit_free(v);
    zobject_unref(in);

    ASSERT_EQ(a->type, ZTYPE_ZSTRING);
    EXPECT_STREQ(a->u.s, "text");
    ASSERT_EQ(b->type, ZTYPE_ZNULL);
    EXPECT_EQ(b->u.n, znull_get());
    // Written back, the null branch is JSON null again.
    ZObject *out = nullptr;
    v = zobject_output_visitor_new(&out);
    visit_type_StrOrNull(v, nullptr, &b, &error_abort);
    visit_complete(v, &out);
    visit_free(v);
    EXPECT_EQ(json_text(out), "null");
    zobject_unref(out);
    zapi_free_StrOrNull(a);
    zapi_free_StrOrNull(b);
}

TEST(RunStateSchema, GuestPanicVariantStandsBesideItsType)
{
    auto *info = g_new0(GuestPanicInformation, 1);
    info->type = GUEST_PANIC_INFORMATION_TYPE_HYPER_V;
    info->u.hyper_v = {1, 2, 3, 4, UINT64_MAX};
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    visit_type_GuestPanicInformation(v, nullptr, &info, &error_abort);
    visit_complete(v, &out);
    visit_free(v);
    EXPECT_TRUE(equals_json(out, "{'type': 'hyper-v', 'arg1': 1, 'arg2': 2, 'arg3': 3, "
                                 "'arg4': 4, 'arg5': 18446744073709551615}"))
        << json_text(out);
    zobject_unref(out);
    zapi_free_GuestPanicInformation(info);

    ZObject *in = parse("{'type': 's390', 'core': 3, 'psw-mask': 16, 'psw-addr': 32, "
                        "'reason': 'extint-loop'}");
    v = zobject_input_visitor_new(in);
    info = nullptr;
    visit_type_GuestPanicInformation(v, nullptr, &info, &error_abort);
    visit_free(v);
    zobject_unref(in);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->u.s390.core, 3u);
    EXPECT_EQ(info->u.s390.psw_mask, 16u);
    EXPECT_EQ(info->u.s390.psw_addr, 32u);
    EXPECT_EQ(info->u.s390.reason, S390_CRASH_REASON_EXTINT_LOOP);
    zapi_free_GuestPanicInformation(info);
}

class SchemaCommands : public testing::Test {
protected:
    void SetUp() override
    {
        zmp_register_commands(&cmds_);
    }
    void TearDown() override
    {
        while (cmds_.first) {
            zmp_unregister_command(&cmds_, cmds_.first->name);
        }
    }
    // The error description of a request, or "(no error)".
    std::string error_of(const char *request)
    {
        ZObject *req = parse(request);
        ZDict *reply = zmp_dispatch(&cmds_, req);
        zobject_unref(req);
        ZDict *error = zdict_get_zdict(reply, "error");
        std::string desc = error ? zdict_get_str(error, "desc") : "(no error)";
        zobject_unref(reply);
        return desc;
    }
    std::string reply_of(const char *request)
    {
        ZObject *req = parse(request);
        ZDict *reply = zmp_dispatch(&cmds_, req);
        zobject_unref(req);
        std::string text = json_text(reply);
        zobject_unref(reply);
        return text;
    }
    ZmpCommandList cmds_ = {};
};

TEST_F(SchemaCommands, ModulesRegisterInSchemaOrder)
{
    std::vector<std::string> names;
    for (ZmpCommand *c = cmds_.first; c; c = c->next) {
        names.push_back(c->name);
        EXPECT_EQ(c->options, names.back() == "x-oob-test" ? ZCO_ALLOW_OOB : ZCO_NO_OPTIONS);
        EXPECT_TRUE(c->enabled);
    }
    EXPECT_EQ(static_cast<int>(names.size()), zmp_registered_command_count);
    ASSERT_GE(names.size(), 4u);
    // The run-state module comes first; trace follows transaction and
    // precedes misc, with its two commands in this order.
    EXPECT_EQ(names[0], "query-status");
    EXPECT_EQ(names[1], "watchdog-set-action");
    auto get = std::find(names.begin(), names.end(), "trace-event-get-state");
    ASSERT_NE(get, names.end());
    ASSERT_NE(get + 1, names.end());
    EXPECT_EQ(*(get + 1), "trace-event-set-state");
}

TEST_F(SchemaCommands, ArgumentErrorsComeBeforeTheImplementation)
{
    struct Case {
        const char *request;
        const char *desc;
    };
    const Case cases[] = {
        {"{'execute': 'query-status', 'arguments': {'x': 1}}", "Parameter 'x' is unexpected"},
        {"{'execute': 'watchdog-set-action'}", "Parameter 'action' is missing"},
        {"{'execute': 'watchdog-set-action', 'arguments': {'action': 'bogus'}}",
         "Invalid parameter 'bogus'"},
        {"{'execute': 'watchdog-set-action', 'arguments': {'action': 'pause', 'x': 1}}",
         "Parameter 'x' is unexpected"},
        {"{'execute': 'trace-event-set-state', 'arguments': {'name': 'a'}}",
         "Parameter 'enable' is missing"},
        {"{'execute': 'trace-event-get-state', 'arguments': {'name': 'a', 'vcpu': 'x'}}",
         "Invalid parameter type for 'vcpu', expected: integer"},
        {"{'execute': 'trace-event-set-state', 'arguments': {'name': 'a', 'enable': true, "
         "'ignore-unavailable': 1}}",
         "Invalid parameter type for 'ignore-unavailable', expected: boolean"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.desc) << c.request;
    }
}

TEST_F(SchemaCommands, TraceCommandsReachTheTraceControl)
{
    EXPECT_EQ(reply_of("{'execute': 'trace-event-get-state', "
                       "'arguments': {'name': 'no-such-event-*'}}"),
              "{\"return\": []}");
    EXPECT_EQ(error_of("{'execute': 'trace-event-get-state', "
                       "'arguments': {'name': 'no_such_event'}}"),
              "unknown event \"no_such_event\"");
    EXPECT_EQ(reply_of("{'execute': 'trace-event-set-state', "
                       "'arguments': {'name': 'no-such-event-*', 'enable': true}}"),
              "{\"return\": {}}");
}

TEST_F(SchemaCommands, ErrorClassNamesTheReply)
{
    EXPECT_EQ(reply_of("{'execute': 'no-such-command'}"),
              "{\"error\": {\"class\": \"CommandNotFound\", "
              "\"desc\": \"The command no-such-command has not been found\"}}");
}

struct Emitted {
    int event;
    ZDict *dict;
};
std::vector<Emitted> emitted;

void keep_event(int event, ZDict *dict, Error **errp)
{
    zobject_ref(dict);
    emitted.push_back({event, dict});
}

class RunStateEvents : public testing::Test {
protected:
    void SetUp() override
    {
        emitted.clear();
        zmp_event_set_emitter(keep_event);
    }
    void TearDown() override
    {
        zmp_event_set_emitter(nullptr);
        for (Emitted &e : emitted) {
            zobject_unref(e.dict);
        }
        emitted.clear();
    }
};

TEST_F(RunStateEvents, NumbersAndNamesFollowTheSchema)
{
    static_assert(ZAPI_EVENT_SHUTDOWN == 0 && ZAPI_EVENT_POWERDOWN == 1 && ZAPI_EVENT_RESET == 2);
    static_assert(ZAPI_EVENT_STOP == 3 && ZAPI_EVENT_RESUME == 4 && ZAPI_EVENT_SUSPEND == 5);
    static_assert(ZAPI_EVENT_SUSPEND_DISK == 6 && ZAPI_EVENT_WAKEUP == 7);
    static_assert(ZAPI_EVENT_WATCHDOG == 8 && ZAPI_EVENT_GUEST_PANICKED == 9);
    const std::vector<std::string> first(ZapiEvent_lookup.array, ZapiEvent_lookup.array + 10);
    EXPECT_EQ(first, (std::vector<std::string>{"SHUTDOWN", "POWERDOWN", "RESET", "STOP",
                                               "RESUME", "SUSPEND", "SUSPEND_DISK", "WAKEUP",
                                               "WATCHDOG", "GUEST_PANICKED"}));
}

TEST_F(RunStateEvents, EmittersBuildTheMessage)
{
    zapi_event_send_shutdown(true, &error_abort);
    zapi_event_send_powerdown(&error_abort);
    zapi_event_send_watchdog(WATCHDOG_ACTION_INJECT_NMI, &error_abort);
    zapi_event_send_guest_panicked(GUEST_PANIC_ACTION_PAUSE, false, nullptr, &error_abort);
    GuestPanicInformation info = {};
    info.type = GUEST_PANIC_INFORMATION_TYPE_HYPER_V;
    info.u.hyper_v.arg1 = 7;
    zapi_event_send_guest_panicked(GUEST_PANIC_ACTION_POWEROFF, true, &info, &error_abort);
    zapi_event_send_resume(&error_abort);

    ASSERT_EQ(emitted.size(), 6u);
    const int numbers[] = {ZAPI_EVENT_SHUTDOWN, ZAPI_EVENT_POWERDOWN, ZAPI_EVENT_WATCHDOG,
                           ZAPI_EVENT_GUEST_PANICKED, ZAPI_EVENT_GUEST_PANICKED,
                           ZAPI_EVENT_RESUME};
    const char *data[] = {
        "{'guest': true}",
        nullptr,
        "{'action': 'inject-nmi'}",
        "{'action': 'pause'}",
        "{'action': 'poweroff', 'info': {'type': 'hyper-v', 'arg1': 7, 'arg2': 0, 'arg3': 0, "
        "'arg4': 0, 'arg5': 0}}",
        nullptr,
    };
    for (size_t i = 0; i < emitted.size(); i++) {
        EXPECT_EQ(emitted[i].event, numbers[i]) << i;
        EXPECT_STREQ(zdict_get_str(emitted[i].dict, "event"), ZapiEvent_lookup.array[numbers[i]]);
        ZDict *ts = zdict_get_zdict(emitted[i].dict, "timestamp");
        ASSERT_NE(ts, nullptr);
        EXPECT_GE(zdict_get_int(ts, "seconds"), 0);
        EXPECT_LT(zdict_get_int(ts, "microseconds"), 1000000);
        if (!data[i]) {
            EXPECT_FALSE(zdict_haskey(emitted[i].dict, "data")) << i;
            EXPECT_EQ(zdict_size(emitted[i].dict), 2u);
            continue;
        }
        ZObject *got = zdict_get(emitted[i].dict, "data");
        EXPECT_TRUE(equals_json(got, data[i])) << i << ": " << json_text(got);
    }
}

// The introspection data of the modules built so far.
class SchemaIntrospection : public testing::Test {
protected:
    void SetUp() override
    {
        tree_ = zobject_from_zlit(&zmp_schema_zlit);
        for (const ZListEntry *e = zlist_first(zobject_to<ZList>(tree_)); e; e = zlist_next(e)) {
            entities_.push_back(zobject_to<ZDict>(zlist_entry_obj(e)));
        }
    }
    void TearDown() override
    {
        zobject_unref(tree_);
    }
    const ZDict *named(const std::string &name)
    {
        for (const ZDict *d : entities_) {
            if (zdict_get_str(d, "name") == name) {
                return d;
            }
        }
        return nullptr;
    }
    ZObject *tree_ = nullptr;
    std::vector<const ZDict *> entities_;
};

TEST_F(SchemaIntrospection, FirstEntitiesAreTheRunStateCommandsAndEvents)
{
    ASSERT_GE(entities_.size(), 12u);
    EXPECT_TRUE(equals_json(entities_[0], "{'allow-oob': false, 'arg-type': '0', "
                                          "'meta-type': 'command', 'name': 'query-status', "
                                          "'ret-type': '1'}"))
        << json_text(entities_[0]);
    EXPECT_TRUE(equals_json(entities_[1], "{'arg-type': '2', 'meta-type': 'event', "
                                          "'name': 'SHUTDOWN'}"))
        << json_text(entities_[1]);
    EXPECT_TRUE(equals_json(named("POWERDOWN"),
                            "{'arg-type': '0', 'meta-type': 'event', 'name': 'POWERDOWN'}"));
    EXPECT_TRUE(equals_json(named("0"), "{'members': [], 'meta-type': 'object', 'name': '0'}"));
    // StatusInfo, whose status is the RunState enumeration.
    const ZDict *status = named("1");
    ASSERT_NE(status, nullptr);
    ZList *members = zdict_get_zlist(status, "members");
    ASSERT_EQ(zlist_size(members), 3u);
    const ZDict *third = zobject_to<ZDict>(zlist_entry_obj(zlist_next(zlist_next(zlist_first(members)))));
    EXPECT_STREQ(zdict_get_str(third, "name"), "status");
    const ZDict *run_state = named(zdict_get_str(third, "type"));
    ASSERT_NE(run_state, nullptr);
    EXPECT_STREQ(zdict_get_str(run_state, "meta-type"), "enum");
    EXPECT_EQ(zlist_size(zdict_get_zlist(run_state, "values")), 16u);
    // The events after query-status, then watchdog-set-action and its event.
    std::vector<std::string> order;
    for (size_t i = 0; i < 12; i++) {
        order.push_back(zdict_get_str(entities_[i], "name"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         "query-status", "SHUTDOWN", "POWERDOWN", "RESET", "STOP", "RESUME",
                         "SUSPEND", "SUSPEND_DISK", "WAKEUP", "WATCHDOG", "watchdog-set-action",
                         "GUEST_PANICKED"}));
    const ZDict *get = named("trace-event-get-state");
    ASSERT_NE(get, nullptr);
    const ZDict *elem = named(zdict_get_str(get, "ret-type"));
    ASSERT_NE(elem, nullptr);
    EXPECT_STREQ(zdict_get_str(elem, "meta-type"), "array");
}

TEST_F(SchemaIntrospection, ReferencesResolveAndIntegersAreInt)
{
    std::set<std::string> names;
    for (const ZDict *d : entities_) {
        EXPECT_TRUE(names.insert(zdict_get_str(d, "name")).second) << json_text(d);
    }
    for (const ZDict *d : entities_) {
        std::vector<std::string> refs;
        for (const char *key : {"arg-type", "ret-type", "element-type"}) {
            if (zdict_haskey(d, key)) {
                refs.push_back(zdict_get_str(d, key));
            }
        }
        for (const char *key : {"members", "variants"}) {
            ZList *l = zdict_get_zlist(d, key);
            for (const ZListEntry *e = l ? zlist_first(l) : nullptr; e; e = zlist_next(e)) {
                refs.push_back(zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(e)), "type"));
            }
        }
        for (const std::string &r : refs) {
            EXPECT_TRUE(names.count(r)) << r << " in " << json_text(d);
            if (r[0] == '[') {
                EXPECT_TRUE(r == "[int]" || r == "[str]" || isdigit(r[1])) << r;
            } else if (!isdigit(r[0])) {
                EXPECT_TRUE(r == "int" || r == "str" || r == "bool" || r == "number" ||
                            r == "any" || r == "null")
                    << r;
            }
        }
    }
    // S390's uint32 and uint64 members are reported as int.
    const ZDict *s390 = nullptr;
    for (const ZDict *d : entities_) {
        ZList *m = zdict_get_zlist(d, "members");
        if (m && zlist_size(m) == 4 &&
            zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(zlist_first(m))), "name") ==
                std::string("core")) {
            s390 = d;
        }
    }
    ASSERT_NE(s390, nullptr);
    EXPECT_STREQ(
        zdict_get_str(zobject_to<ZDict>(zlist_entry_obj(zlist_first(zdict_get_zlist(s390,
                                                                                    "members")))),
                      "type"),
        "int");
}

TEST_F(SchemaIntrospection, EachCallGivesAnIndependentTree)
{
    ZObject *other = zobject_from_zlit(&zmp_schema_zlit);
    EXPECT_NE(other, tree_);
    EXPECT_TRUE(zobject_is_equal(other, tree_));
    zlist_append_int(zobject_to<ZList>(other), 1);
    EXPECT_FALSE(zobject_is_equal(other, tree_));
    zobject_unref(other);
}

} // namespace
