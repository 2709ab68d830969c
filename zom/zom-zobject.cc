// Property values as plain values: through value objects (strings,
// booleans, integers, links) and through texts (parsing and printing).
#include "util/osdep.h"

#include "zapi-gen/zapi-builtin-visit.h"
#include "util/error.h"
#include "zapi/string-input-visitor.h"
#include "zapi/string-output-visitor.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zbool.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"
#include "zom/object.h"

namespace {

void invalid_type(Error **errp, const char *name, const char *expected)
{
    error_set_generic(errp, "Invalid parameter type for '%s', expected: %s", name, expected);
}

} // namespace

void object_property_set_from_value(Object *obj, const ZObject *value, const char *name,
                                    Error **errp)
{
    // The visitor takes its own reference and only reads the value.
    Visitor *v = zobject_input_visitor_new(const_cast<ZObject *>(value));
    object_property_set(obj, v, name, errp);
    visit_free(v);
}

ZObject *object_property_get_as_value(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = nullptr;
    Error *err = nullptr;
    Visitor *v = zobject_output_visitor_new(&ret);
    object_property_get(obj, v, name, &err);
    if (!err) {
        visit_complete(v, &ret);
    }
    error_propagate(errp, err);
    visit_free(v);
    return ret;
}

void object_property_set_str(Object *obj, const char *value, const char *name, Error **errp)
{
    ZString *zstr = zstring_from_str(value);
    object_property_set_from_value(obj, zstr, name, errp);
    zobject_unref(zstr);
}

char *object_property_get_str(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_as_value(obj, name, errp);
    if (!ret) {
        return nullptr;
    }
    char *retval = nullptr;
    if (const ZString *zstr = zobject_to<ZString>(ret)) {
        retval = g_strdup(zstring_get_str(zstr));
    } else {
        invalid_type(errp, name, "string");
    }
    zobject_unref(ret);
    return retval;
}

void object_property_set_bool(Object *obj, bool value, const char *name, Error **errp)
{
    ZBool *zbool = zbool_from_bool(value);
    object_property_set_from_value(obj, zbool, name, errp);
    zobject_unref(zbool);
}

bool object_property_get_bool(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_as_value(obj, name, errp);
    if (!ret) {
        return false;
    }
    bool retval = false;
    if (const ZBool *zbool = zobject_to<ZBool>(ret)) {
        retval = zbool_get_bool(zbool);
    } else {
        invalid_type(errp, name, "boolean");
    }
    zobject_unref(ret);
    return retval;
}

void object_property_set_int(Object *obj, int64_t value, const char *name, Error **errp)
{
    ZNum *znum = znum_from_int(value);
    object_property_set_from_value(obj, znum, name, errp);
    zobject_unref(znum);
}

int64_t object_property_get_int(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_as_value(obj, name, errp);
    if (!ret) {
        return -1;
    }
    int64_t retval;
    const ZNum *znum = zobject_to<ZNum>(ret);
    if (!znum || !znum_get_try_int(znum, &retval)) {
        invalid_type(errp, name, "int");
        retval = -1;
    }
    zobject_unref(ret);
    return retval;
}

void object_property_set_uint(Object *obj, uint64_t value, const char *name, Error **errp)
{
    ZNum *znum = znum_from_uint(value);
    object_property_set_from_value(obj, znum, name, errp);
    zobject_unref(znum);
}

uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_as_value(obj, name, errp);
    if (!ret) {
        return 0;
    }
    uint64_t retval;
    const ZNum *znum = zobject_to<ZNum>(ret);
    if (!znum || !znum_get_try_uint(znum, &retval)) {
        invalid_type(errp, name, "uint");
        retval = 0;
    }
    zobject_unref(ret);
    return retval;
}

void object_property_set_link(Object *obj, Object *value, const char *name, Error **errp)
{
    char *path = value ? object_get_canonical_path(value) : g_strdup("");
    object_property_set_str(obj, path, name, errp);
    g_free(path);
}

Object *object_property_get_link(Object *obj, const char *name, Error **errp)
{
    char *str = object_property_get_str(obj, name, errp);
    Object *target = nullptr;
    if (str && *str) {
        target = object_resolve_path(str, nullptr);
        if (!target) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", str);
        }
    }
    g_free(str);
    return target;
}

void object_property_get_uint16_list(Object *obj, const char *name, uint16List **list,
                                     Error **errp)
{
    char *str = nullptr;
    Error *err = nullptr;
    Visitor *v = string_output_visitor_new(false, &str);
    object_property_get(obj, v, name, &err);
    if (err) {
        error_propagate(errp, err);
        visit_free(v);
        return;
    }
    visit_complete(v, &str);
    visit_free(v);

    v = string_input_visitor_new(str);
    visit_type_uint16List(v, nullptr, list, errp);
    visit_free(v);
    g_free(str);
}

void object_property_parse(Object *obj, const char *string, const char *name, Error **errp)
{
    Visitor *v = string_input_visitor_new(string);
    object_property_set(obj, v, name, errp);
    visit_free(v);
}

char *object_property_print(Object *obj, const char *name, bool human, Error **errp)
{
    char *string = nullptr;
    Error *err = nullptr;
    Visitor *v = string_output_visitor_new(human, &string);
    object_property_get(obj, v, name, &err);
    if (err) {
        error_propagate(errp, err);
        visit_free(v);
        return nullptr;
    }
    visit_complete(v, &string);
    visit_free(v);
    return string;
}
