// Convenience property kinds: strings, booleans, enumerations, calendar
// times and read-only integer fields with plain getters and setters, and
// aliases that forward to another object's property.
#include "util/osdep.h"

#include <string_view>

#include "util/error.h"
#include "zapi/string-input-visitor.h"
#include "zapi/string-output-visitor.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// ---- Strings ----

struct StringProperty {
    ObjectPropertyStrGet *get;
    ObjectPropertyStrSet *set;
};

void property_get_str(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<StringProperty *>(opaque);
    Error *err = nullptr;
    char *value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_str(v, name, &value, errp);
    g_free(value);
}

void property_set_str(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<StringProperty *>(opaque);
    char *value;
    if (!visit_type_str(v, name, &value, errp)) {
        return;
    }
    prop->set(obj, value, errp);
    g_free(value);
}

// ---- Booleans ----

struct BoolProperty {
    ObjectPropertyBoolGet *get;
    ObjectPropertyBoolSet *set;
};

void property_get_bool(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<BoolProperty *>(opaque);
    Error *err = nullptr;
    bool value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_bool(v, name, &value, errp);
}

void property_set_bool(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<BoolProperty *>(opaque);
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

// ---- Enumerations ----

struct EnumProperty {
    const ZEnumLookup *lookup;
    ObjectPropertyEnumGet *get;
    ObjectPropertyEnumSet *set;
};

void property_get_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<EnumProperty *>(opaque);
    Error *err = nullptr;
    int value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_enum(v, name, &value, prop->lookup, errp);
}

void property_set_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<EnumProperty *>(opaque);
    int value;
    if (!visit_type_enum(v, name, &value, prop->lookup, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

// ---- Calendar times ----

struct TMProperty {
    ObjectPropertyTmGet *get;
};

void property_get_tm(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<TMProperty *>(opaque);
    Error *err = nullptr;
    struct tm value = {};

    prop->get(obj, &value, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (!visit_start_struct(v, name, nullptr, 0, errp)) {
        return;
    }
    static_assert(sizeof(value.tm_year) == sizeof(int32_t));
    if (visit_type_int32(v, "tm_year", &value.tm_year, &err) &&
        visit_type_int32(v, "tm_mon", &value.tm_mon, &err) &&
        visit_type_int32(v, "tm_mday", &value.tm_mday, &err) &&
        visit_type_int32(v, "tm_hour", &value.tm_hour, &err) &&
        visit_type_int32(v, "tm_min", &value.tm_min, &err) &&
        visit_type_int32(v, "tm_sec", &value.tm_sec, &err)) {
        visit_check_struct(v, &err);
    }
    visit_end_struct(v, nullptr);
    error_propagate(errp, err);
}

// ---- Integer fields ----

template <typename T, bool (*visit)(Visitor *, const char *, T *, Error **)>
void property_get_uint_ptr(Object *obj, Visitor *v, const char *name, void *opaque,
                           Error **errp)
{
    T value = *static_cast<const T *>(opaque);
    visit(v, name, &value, errp);
}

// ---- Aliases ----

struct AliasProperty {
    Object *target_obj;
    char *target_name;
};

void property_get_alias(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<AliasProperty *>(opaque);
    object_property_get(prop->target_obj, v, prop->target_name, errp);
}

void property_set_alias(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<AliasProperty *>(opaque);
    object_property_set(prop->target_obj, v, prop->target_name, errp);
}

Object *property_resolve_alias(Object *obj, void *opaque, const char *part)
{
    auto *prop = static_cast<AliasProperty *>(opaque);
    return object_resolve_path_component(prop->target_obj, prop->target_name);
}

void property_release_alias(Object *obj, const char *name, void *opaque)
{
    auto *prop = static_cast<AliasProperty *>(opaque);
    g_free(prop->target_name);
    g_free(prop);
}

// The record of a convenience kind belongs to its property.
void property_release_data(Object *obj, const char *name, void *opaque)
{
    g_free(opaque);
}

// Adds an instance or class property for a kind's record, freeing the
// record when that fails.
void add_with_record(Object *obj, ObjectClass *klass, const char *name, const char *type,
                     ObjectPropertyAccessor *get, ObjectPropertyAccessor *set, void *record,
                     Error **errp)
{
    ObjectProperty *op;
    if (obj) {
        op = object_property_add(obj, name, type, get, set, property_release_data, record,
                                 errp);
    } else {
        op = object_class_property_add(klass, name, type, get, set, property_release_data,
                                       record, errp);
    }
    if (!op) {
        g_free(record);
    }
}

void add_str(Object *obj, ObjectClass *klass, const char *name, ObjectPropertyStrGet *get,
             ObjectPropertyStrSet *set, Error **errp)
{
    auto *prop = g_new0(StringProperty, 1);
    prop->get = get;
    prop->set = set;
    add_with_record(obj, klass, name, "string", get ? property_get_str : nullptr,
                    set ? property_set_str : nullptr, prop, errp);
}

void add_bool(Object *obj, ObjectClass *klass, const char *name, ObjectPropertyBoolGet *get,
              ObjectPropertyBoolSet *set, Error **errp)
{
    auto *prop = g_new0(BoolProperty, 1);
    prop->get = get;
    prop->set = set;
    add_with_record(obj, klass, name, "bool", get ? property_get_bool : nullptr,
                    set ? property_set_bool : nullptr, prop, errp);
}

void add_enum(Object *obj, ObjectClass *klass, const char *name, const char *typename_,
              const ZEnumLookup *lookup, ObjectPropertyEnumGet *get, ObjectPropertyEnumSet *set,
              Error **errp)
{
    auto *prop = g_new0(EnumProperty, 1);
    prop->lookup = lookup;
    prop->get = get;
    prop->set = set;
    add_with_record(obj, klass, name, typename_, get ? property_get_enum : nullptr,
                    set ? property_set_enum : nullptr, prop, errp);
}

void add_tm(Object *obj, ObjectClass *klass, const char *name, ObjectPropertyTmGet *get,
            Error **errp)
{
    auto *prop = g_new0(TMProperty, 1);
    prop->get = get;
    add_with_record(obj, klass, name, "struct tm", get ? property_get_tm : nullptr, nullptr,
                    prop, errp);
}

} // namespace

int object_property_get_enum(Object *obj, const char *name, const char *typename_,
                             Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    if (prop == NULL) {
        return 0;
    }
    if (strcmp(prop->type, typename_) != 0) {
        error_set_generic(errp, "Property %s on %s is not '%s' enum type", name,
                          object_get_type_name(obj), typename_);
        return 0;
    }
    // Only enumeration properties carry a name table to read the text back.
    g_assert(prop->get == property_get_enum || prop->set == property_set_enum);
    auto *enumprop = static_cast<EnumProperty *>(prop->opaque);

    char *str = nullptr;
    Visitor *v = string_output_visitor_new(false, &str);
    Error *err = nullptr;
    object_property_get(obj, v, name, &err);
    if (err) {
        error_propagate(errp, err);
        visit_free(v);
        return 0;
    }
    visit_complete(v, &str);
    visit_free(v);

    int ret = 0;
    v = string_input_visitor_new(str);
    visit_type_enum(v, name, &ret, enumprop->lookup, errp);
    visit_free(v);
    g_free(str);
    return ret;
}

void object_property_add_str(Object *obj, const char *name, ObjectPropertyStrGet *get,
                             ObjectPropertyStrSet *set, Error **errp)
{
    add_str(obj, nullptr, name, get, set, errp);
}

void object_class_property_add_str(ObjectClass *klass, const char *name,
                                   ObjectPropertyStrGet *get, ObjectPropertyStrSet *set,
                                   Error **errp)
{
    add_str(nullptr, klass, name, get, set, errp);
}

void object_property_add_bool(Object *obj, const char *name, ObjectPropertyBoolGet *get,
                              ObjectPropertyBoolSet *set, Error **errp)
{
    add_bool(obj, nullptr, name, get, set, errp);
}

void object_class_property_add_bool(ObjectClass *klass, const char *name,
                                    ObjectPropertyBoolGet *get, ObjectPropertyBoolSet *set,
                                    Error **errp)
{
    add_bool(nullptr, klass, name, get, set, errp);
}

void object_property_add_enum(Object *obj, const char *name, const char *typename_,
                              const ZEnumLookup *lookup, ObjectPropertyEnumGet *get,
                              ObjectPropertyEnumSet *set, Error **errp)
{
    add_enum(obj, nullptr, name, typename_, lookup, get, set, errp);
}

void object_class_property_add_enum(ObjectClass *klass, const char *name,
                                    const char *typename_, const ZEnumLookup *lookup,
                                    ObjectPropertyEnumGet *get, ObjectPropertyEnumSet *set,
                                    Error **errp)
{
    add_enum(nullptr, klass, name, typename_, lookup, get, set, errp);
}

void object_property_add_tm(Object *obj, const char *name, ObjectPropertyTmGet *get,
                            Error **errp)
{
    add_tm(obj, nullptr, name, get, errp);
}

void object_class_property_add_tm(ObjectClass *klass, const char *name,
                                  ObjectPropertyTmGet *get, Error **errp)
{
    add_tm(nullptr, klass, name, get, errp);
}

#define ZOM_UINT_PTR_ADDERS(bits)                                                           \
    void object_property_add_uint##bits##_ptr(Object *obj, const char *name,                \
                                              const uint##bits##_t *v, Error **errp)        \
    {                                                                                       \
        object_property_add(obj, name, "uint" #bits,                                        \
                            property_get_uint_ptr<uint##bits##_t, visit_type_uint##bits>,   \
                            nullptr, nullptr, const_cast<uint##bits##_t *>(v), errp);       \
    }                                                                                       \
    void object_class_property_add_uint##bits##_ptr(ObjectClass *klass, const char *name,   \
                                                    const uint##bits##_t *v, Error **errp)  \
    {                                                                                       \
        object_class_property_add(klass, name, "uint" #bits,                                \
                                  property_get_uint_ptr<uint##bits##_t,                     \
                                                        visit_type_uint##bits>,             \
                                  nullptr, nullptr, const_cast<uint##bits##_t *>(v), errp); \
    }

ZOM_UINT_PTR_ADDERS(8)
ZOM_UINT_PTR_ADDERS(16)
ZOM_UINT_PTR_ADDERS(32)
ZOM_UINT_PTR_ADDERS(64)

void object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                               const char *target_name, Error **errp)
{
    ObjectProperty *target_prop = object_property_find(target_obj, target_name, errp);
    if (!target_prop) {
        return;
    }

    // An alias does not own what a child property names: it is a link.
    constexpr std::string_view child_prefix = "child<";
    char *prop_type = std::string_view(target_prop->type).starts_with(child_prefix)
                          ? g_strdup_printf("link%s", target_prop->type + 5)
                          : g_strdup(target_prop->type);

    auto *prop = g_new(AliasProperty, 1);
    prop->target_obj = target_obj;
    prop->target_name = g_strdup(target_name);

    ObjectProperty *op = object_property_add(obj, name, prop_type, property_get_alias,
                                             property_set_alias, property_release_alias, prop,
                                             errp);
    g_free(prop_type);
    if (!op) {
        g_free(prop->target_name);
        g_free(prop);
        return;
    }
    op->resolve = property_resolve_alias;
    op->description = g_strdup(target_prop->description);
}
