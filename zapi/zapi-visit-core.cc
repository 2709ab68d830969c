// The visit operations: contract checks around the visitor's slots, the
// sized integer types and enumerations.
#include "util/osdep.h"

#include <limits>

#include "util/error.h"
#include "zapi/visitor-impl.h"
#include "trace/trace-zapi.h"

namespace {

bool has_input_bit(const Visitor *v)
{
    return v->type & VISITOR_INPUT;
}

bool has_output_bit(const Visitor *v)
{
    return v->type & VISITOR_OUTPUT;
}

const char *name_or_null(const char *name)
{
    return name ? name : "null";
}

// Reads or writes a signed integer through the 64-bit slot and stores it
// back only when it fits the caller's type.
template <typename T>
bool visit_type_intN(Visitor *v, const char *name, T *obj, const char *type_name, Error **errp)
{
    Error *err = nullptr;
    int64_t value = *obj;

    v->type_int64(v, name, &value, &err);
    if (err) {
        error_propagate(errp, err);
        return false;
    }
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        error_set_generic(errp, "Parameter '%s' expects %s", name_or_null(name), type_name);
        return false;
    }
    *obj = static_cast<T>(value);
    return true;
}

template <typename T>
bool visit_type_uintN(Visitor *v, const char *name, T *obj, const char *type_name, Error **errp)
{
    Error *err = nullptr;
    uint64_t value = *obj;

    v->type_uint64(v, name, &value, &err);
    if (err) {
        error_propagate(errp, err);
        return false;
    }
    if (value > std::numeric_limits<T>::max()) {
        error_set_generic(errp, "Parameter '%s' expects %s", name_or_null(name), type_name);
        return false;
    }
    *obj = static_cast<T>(value);
    return true;
}

bool output_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                      Error **errp)
{
    int value = *obj;

    if (value < 0 || value >= lookup->size) {
        error_set_generic(errp, "Invalid parameter '%s'", name_or_null(name));
        return false;
    }
    // The slot only reads the text, so lending the table's own is safe.
    char *enum_str = const_cast<char *>(zapi_enum_lookup(lookup, value));
    return visit_type_str(v, name, &enum_str, errp);
}

bool input_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                     Error **errp)
{
    char *enum_str = nullptr;

    if (!visit_type_str(v, name, &enum_str, errp)) {
        return false;
    }
    int value = zapi_enum_parse(lookup, enum_str, -1, nullptr);
    if (value < 0) {
        error_set_generic(errp, "Invalid parameter '%s'", enum_str);
        g_free(enum_str);
        return false;
    }
    g_free(enum_str);
    *obj = value;
    return true;
}

} // namespace

bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp)
{
    Error *err = nullptr;

    trace_visit_start_struct(v, name, obj, size);
    if (obj) {
        g_assert(size);
        g_assert(!has_output_bit(v) || *obj);
    }
    v->start_struct(v, name, obj, size, &err);
    if (obj && has_input_bit(v)) {
        g_assert(!err != !*obj);
    }
    error_propagate(errp, err);
    return !err;
}

bool visit_check_struct(Visitor *v, Error **errp)
{
    trace_visit_check_struct(v);
    if (!v->check_struct) {
        return true;
    }
    Error *err = nullptr;
    v->check_struct(v, &err);
    error_propagate(errp, err);
    return !err;
}

void visit_end_struct(Visitor *v, void **obj)
{
    trace_visit_end_struct(v, obj);
    v->end_struct(v, obj);
}

bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp)
{
    Error *err = nullptr;

    g_assert(!list || size >= sizeof(GenericList));
    trace_visit_start_list(v, name, list, size);
    v->start_list(v, name, list, size, &err);
    if (list && has_input_bit(v)) {
        g_assert(!(err && *list));
    }
    error_propagate(errp, err);
    return !err;
}

GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size)
{
    g_assert(tail && size >= sizeof(GenericList));
    trace_visit_next_list(v, tail, size);
    return v->next_list(v, tail, size);
}

bool visit_check_list(Visitor *v, Error **errp)
{
    trace_visit_check_list(v);
    if (!v->check_list) {
        return true;
    }
    Error *err = nullptr;
    v->check_list(v, &err);
    error_propagate(errp, err);
    return !err;
}

void visit_end_list(Visitor *v, void **obj)
{
    trace_visit_end_list(v, obj);
    v->end_list(v, obj);
}

bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                           Error **errp)
{
    Error *err = nullptr;

    g_assert(obj && size >= sizeof(GenericAlternate));
    g_assert(!has_output_bit(v) || *obj);
    trace_visit_start_alternate(v, name, obj, size);
    if (v->start_alternate) {
        v->start_alternate(v, name, obj, size, &err);
    }
    if (has_input_bit(v)) {
        g_assert(v->start_alternate && !err != !*obj);
    }
    error_propagate(errp, err);
    return !err;
}

void visit_end_alternate(Visitor *v, void **obj)
{
    trace_visit_end_alternate(v, obj);
    if (v->end_alternate) {
        v->end_alternate(v, obj);
    }
}

bool visit_optional(Visitor *v, const char *name, bool *present)
{
    trace_visit_optional(v, name, present);
    if (v->optional) {
        v->optional(v, name, present);
    }
    return *present;
}

bool visit_is_input(Visitor *v)
{
    return v->type == VISITOR_INPUT;
}

void visit_complete(Visitor *v, void *opaque)
{
    g_assert(v->type != VISITOR_OUTPUT || v->complete);
    trace_visit_complete(v, opaque);
    if (v->complete) {
        v->complete(v, opaque);
    }
}

void visit_free(Visitor *v)
{
    trace_visit_free(v);
    if (v) {
        v->free(v);
    }
}

bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_int(v, name, obj);
    Error *err = nullptr;
    v->type_int64(v, name, obj, &err);
    error_propagate(errp, err);
    return !err;
}

bool visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_uint8(v, name, obj);
    return visit_type_uintN(v, name, obj, "uint8_t", errp);
}

bool visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_uint16(v, name, obj);
    return visit_type_uintN(v, name, obj, "uint16_t", errp);
}

bool visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_uint32(v, name, obj);
    return visit_type_uintN(v, name, obj, "uint32_t", errp);
}

bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_uint64(v, name, obj);
    Error *err = nullptr;
    v->type_uint64(v, name, obj, &err);
    error_propagate(errp, err);
    return !err;
}

bool visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_int8(v, name, obj);
    return visit_type_intN(v, name, obj, "int8_t", errp);
}

bool visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_int16(v, name, obj);
    return visit_type_intN(v, name, obj, "int16_t", errp);
}

bool visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_int32(v, name, obj);
    return visit_type_intN(v, name, obj, "int32_t", errp);
}

bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_int64(v, name, obj);
    Error *err = nullptr;
    v->type_int64(v, name, obj, &err);
    error_propagate(errp, err);
    return !err;
}

bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_size(v, name, obj);
    Error *err = nullptr;
    if (v->type_size) {
        v->type_size(v, name, obj, &err);
    } else {
        v->type_uint64(v, name, obj, &err);
    }
    error_propagate(errp, err);
    return !err;
}

bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_bool(v, name, obj);
    Error *err = nullptr;
    v->type_bool(v, name, obj, &err);
    error_propagate(errp, err);
    return !err;
}

bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_str(v, name, obj);
    Error *err = nullptr;
    v->type_str(v, name, obj, &err);
    if (has_input_bit(v)) {
        g_assert(!err != !*obj);
    }
    error_propagate(errp, err);
    return !err;
}

bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    g_assert(obj);
    trace_visit_type_number(v, name, obj);
    Error *err = nullptr;
    v->type_number(v, name, obj, &err);
    error_propagate(errp, err);
    return !err;
}

bool visit_type_any(Visitor *v, const char *name, ZObject **obj, Error **errp)
{
    g_assert(obj);
    g_assert(v->type != VISITOR_OUTPUT || *obj);
    trace_visit_type_any(v, name, obj);
    Error *err = nullptr;
    v->type_any(v, name, obj, &err);
    if (v->type == VISITOR_INPUT) {
        g_assert(!err != !*obj);
    }
    error_propagate(errp, err);
    return !err;
}

bool visit_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    trace_visit_type_null(v, name, obj);
    Error *err = nullptr;
    v->type_null(v, name, obj, &err);
    error_propagate(errp, err);
    return !err;
}

bool visit_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                     Error **errp)
{
    g_assert(obj && lookup);
    trace_visit_type_enum(v, name, obj);
    switch (v->type) {
    case VISITOR_INPUT:
        return input_type_enum(v, name, obj, lookup, errp);
    case VISITOR_OUTPUT:
        return output_type_enum(v, name, obj, lookup, errp);
    case VISITOR_CLONE:
    case VISITOR_DEALLOC:
        // The value was copied with its record, and there is nothing to free.
        return true;
    }
    g_assert_not_reached();
}
