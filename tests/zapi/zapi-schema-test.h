// Helpers of the schema module tests: records read from and written to JSON
// through the strict input and the output visitor, the registered command
// list and the emitted events.
#pragma once

#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-gen/zapi-commands.h"
#include "zapi/visitor.h"
#include "zapi/zmp-event.h"
#include "zapi/zmp/dispatch.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/zstring.h"

namespace zapi_schema_test {

template <typename T>
using VisitFn = bool (*)(Visitor *v, const char *name, T **obj, Error **errp);

// JSON texts are in the single-quoted form that the parser accepts.
inline ZObject *parse(const char *json)
{
    return zobject_from_json(json, &error_abort);
}

inline std::string json_text(const ZObject *obj)
{
    if (!obj) {
        return "(none)";
    }
    ZString *str = zobject_to_json(obj);
    std::string text = zstring_get_str(str);
    zobject_unref(str);
    return text;
}

inline bool equals_json(const ZObject *obj, const char *json)
{
    ZObject *want = parse(json);
    bool same = obj && zobject_is_equal(want, obj);
    zobject_unref(want);
    return same;
}

// The error's message ("(no error)" without one); frees the error.
inline std::string take_message(Error **err)
{
    if (!*err) {
        return "(no error)";
    }
    std::string msg = error_get_message(*err);
    error_free_and_clear(err);
    return msg;
}

// A new record read from json by the strict input visitor, or null with the
// error in *errp.
template <typename T>
T *read_json(VisitFn<T> visit, const char *json, Error **errp)
{
    ZObject *in = parse(json);
    Visitor *v = zobject_input_visitor_new(in);
    T *obj = nullptr;
    visit(v, nullptr, &obj, errp);
    visit_free(v);
    zobject_unref(in);
    return obj;
}

// The value tree that the output visitor makes of obj (which stays the
// caller's).
template <typename T>
ZObject *write_json(VisitFn<T> visit, T *obj)
{
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    visit(v, nullptr, &obj, &error_abort);
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

// Whether json reads without error and is written back unchanged.
template <typename T>
testing::AssertionResult writes_back(VisitFn<T> visit, void (*free_fn)(T *), const char *json)
{
    Error *err = nullptr;
    T *obj = read_json(visit, json, &err);
    if (!obj) {
        return testing::AssertionFailure() << json << ": " << take_message(&err);
    }
    ZObject *out = write_json(visit, obj);
    free_fn(obj);
    bool same = equals_json(out, json);
    std::string text = json_text(out);
    zobject_unref(out);
    if (!same) {
        return testing::AssertionFailure() << json << " was written back as " << text;
    }
    return testing::AssertionSuccess();
}

// "=" when json reads and is written back unchanged, else the input error's
// message or the text it was written back as.
template <typename T>
std::string read_outcome(VisitFn<T> visit, void (*free_fn)(T *), const char *json)
{
    Error *err = nullptr;
    T *obj = read_json(visit, json, &err);
    if (!obj) {
        return take_message(&err);
    }
    ZObject *out = write_json(visit, obj);
    free_fn(obj);
    std::string result = equals_json(out, json) ? "=" : json_text(out);
    zobject_unref(out);
    return result;
}

// The commands as the registration function enters them.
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
    // Up to count registered names, starting with first.
    std::vector<std::string> run_from(const std::string &first, size_t count)
    {
        std::vector<std::string> out;
        ZmpCommand *c = cmds_.first;
        while (c && c->name != first) {
            c = c->next;
        }
        for (; c && out.size() < count; c = c->next) {
            out.push_back(c->name);
        }
        return out;
    }
    // The reply's error description, or "(no error)".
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
    // The whole reply as JSON text.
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

// Keeps every event message emitted while the test runs.
class EventRecorder : public testing::Test {
protected:
    struct Emitted {
        int event;
        ZDict *dict;
    };
    void SetUp() override
    {
        emitted().clear();
        zmp_event_set_emitter(keep);
    }
    void TearDown() override
    {
        zmp_event_set_emitter(nullptr);
        for (Emitted &e : emitted()) {
            zobject_unref(e.dict);
        }
        emitted().clear();
    }
    static std::vector<Emitted> &emitted()
    {
        static std::vector<Emitted> events;
        return events;
    }

private:
    static void keep(int event, ZDict *dict, Error **errp)
    {
        zobject_ref(dict);
        emitted().push_back({event, dict});
    }
};

} // namespace zapi_schema_test
