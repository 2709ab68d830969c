// Visit and free functions of the typed test records, following the calling
// order that every visitor relies on.
#include "util/osdep.h"

#include "zapi-test-types.h"

#include "util/error.h"
#include "zapi/dealloc-visitor.h"

namespace {

constexpr const char *test_enum_names[] = {"alpha", "beta", "gamma"};
static_assert(ARRAY_SIZE(test_enum_names) == TEST_ENUM__MAX);

// Frees a whole value of a test type with a deallocation visitor.
template <typename T>
void free_with(bool (*visit)(Visitor *, const char *, T **, Error **), T *obj)
{
    if (!obj) {
        return;
    }
    Visitor *v = zapi_dealloc_visitor_new();
    visit(v, nullptr, &obj, nullptr);
    visit_free(v);
}

// The list walk, for a list type L whose element is visited by elem.
template <typename L, typename E>
bool visit_list(Visitor *v, const char *name, L **obj,
                bool (*elem)(Visitor *, const char *, E *, Error **), void (*free_fn)(L *),
                Error **errp)
{
    bool ok = false;

    if (!visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), sizeof(L), errp)) {
        return false;
    }
    for (L *tail = *obj; tail;
         tail = reinterpret_cast<L *>(
             visit_next_list(v, reinterpret_cast<GenericList *>(tail), sizeof(L)))) {
        if (!elem(v, nullptr, &tail->value, errp)) {
            goto out_obj;
        }
    }
    ok = visit_check_list(v, errp);
out_obj:
    visit_end_list(v, reinterpret_cast<void **>(obj));
    if (!ok && visit_is_input(v)) {
        free_fn(*obj);
        *obj = nullptr;
    }
    return ok;
}

// The record walk, for a record type T with members visited by members.
template <typename T>
bool visit_record(Visitor *v, const char *name, T **obj,
                  bool (*members)(Visitor *, T *, Error **), void (*free_fn)(T *), Error **errp)
{
    bool ok = false;

    if (!visit_start_struct(v, name, reinterpret_cast<void **>(obj), sizeof(T), errp)) {
        return false;
    }
    if (!*obj) {
        // Only a deallocation visitor walks a record that is not there.
        ok = true;
        goto out_obj;
    }
    if (!members(v, *obj, errp)) {
        goto out_obj;
    }
    ok = visit_check_struct(v, errp);
out_obj:
    visit_end_struct(v, reinterpret_cast<void **>(obj));
    if (!ok && visit_is_input(v)) {
        free_fn(*obj);
        *obj = nullptr;
    }
    return ok;
}

} // namespace

const ZEnumLookup TestEnum_lookup = {
    .array = test_enum_names,
    .size = TEST_ENUM__MAX,
};

bool visit_type_TestEnum(Visitor *v, const char *name, TestEnum *obj, Error **errp)
{
    int value = *obj;
    bool ok = visit_type_enum(v, name, &value, &TestEnum_lookup, errp);
    *obj = static_cast<TestEnum>(value);
    return ok;
}

bool visit_type_TestSub_members(Visitor *v, TestSub *obj, Error **errp)
{
    return visit_type_int(v, "x", &obj->x, errp) &&
           visit_type_strList(v, "tags", &obj->tags, errp);
}

bool visit_type_TestSub(Visitor *v, const char *name, TestSub **obj, Error **errp)
{
    return visit_record(v, name, obj, visit_type_TestSub_members, zapi_free_TestSub, errp);
}

bool visit_type_TestSubList(Visitor *v, const char *name, TestSubList **obj, Error **errp)
{
    return visit_list(v, name, obj, visit_type_TestSub, zapi_free_TestSubList, errp);
}

bool visit_type_TestAlt(Visitor *v, const char *name, TestAlt **obj, Error **errp)
{
    bool ok = false;

    if (!visit_start_alternate(v, name, reinterpret_cast<GenericAlternate **>(obj),
                               sizeof(TestAlt), errp)) {
        return false;
    }
    if (!*obj) {
        ok = true;
        goto out_obj;
    }
    switch ((*obj)->type) {
    case ZTYPE_ZNUM:
        ok = visit_type_int(v, name, &(*obj)->u.i, errp);
        break;
    case ZTYPE_ZSTRING:
        ok = visit_type_str(v, name, &(*obj)->u.s, errp);
        break;
    default:
        error_set_generic(errp, "Invalid parameter type for '%s', expected: %s",
                          name ? name : "null", "TestAlt");
        break;
    }
out_obj:
    visit_end_alternate(v, reinterpret_cast<void **>(obj));
    if (!ok && visit_is_input(v)) {
        zapi_free_TestAlt(*obj);
        *obj = nullptr;
    }
    return ok;
}

bool visit_type_TestRecord_members(Visitor *v, TestRecord *obj, Error **errp)
{
    if (!visit_type_int(v, "i", &obj->i, errp)) {
        return false;
    }
    if (visit_optional(v, "u8", &obj->has_u8) && !visit_type_uint8(v, "u8", &obj->u8, errp)) {
        return false;
    }
    if (visit_optional(v, "i8", &obj->has_i8) && !visit_type_int8(v, "i8", &obj->i8, errp)) {
        return false;
    }
    if (visit_optional(v, "u64", &obj->has_u64) &&
        !visit_type_uint64(v, "u64", &obj->u64, errp)) {
        return false;
    }
    if (visit_optional(v, "size", &obj->has_size) &&
        !visit_type_size(v, "size", &obj->size, errp)) {
        return false;
    }
    if (visit_optional(v, "num", &obj->has_num) &&
        !visit_type_number(v, "num", &obj->num, errp)) {
        return false;
    }
    if (visit_optional(v, "b", &obj->has_b) && !visit_type_bool(v, "b", &obj->b, errp)) {
        return false;
    }
    if (visit_optional(v, "s", &obj->has_s) && !visit_type_str(v, "s", &obj->s, errp)) {
        return false;
    }
    if (visit_optional(v, "e", &obj->has_e) && !visit_type_TestEnum(v, "e", &obj->e, errp)) {
        return false;
    }
    if (visit_optional(v, "ints", &obj->has_ints) &&
        !visit_type_intList(v, "ints", &obj->ints, errp)) {
        return false;
    }
    if (visit_optional(v, "sub", &obj->has_sub) &&
        !visit_type_TestSub(v, "sub", &obj->sub, errp)) {
        return false;
    }
    if (visit_optional(v, "any", &obj->has_any) &&
        !visit_type_any(v, "any", &obj->any, errp)) {
        return false;
    }
    if (visit_optional(v, "alt", &obj->has_alt) &&
        !visit_type_TestAlt(v, "alt", &obj->alt, errp)) {
        return false;
    }
    if (visit_optional(v, "nul", &obj->has_nul) &&
        !visit_type_null(v, "nul", &obj->nul, errp)) {
        return false;
    }
    return true;
}

bool visit_type_TestRecord(Visitor *v, const char *name, TestRecord **obj, Error **errp)
{
    return visit_record(v, name, obj, visit_type_TestRecord_members, zapi_free_TestRecord, errp);
}

void zapi_free_TestSub(TestSub *obj)
{
    free_with(visit_type_TestSub, obj);
}

void zapi_free_TestSubList(TestSubList *obj)
{
    free_with(visit_type_TestSubList, obj);
}

void zapi_free_TestAlt(TestAlt *obj)
{
    free_with(visit_type_TestAlt, obj);
}

void zapi_free_TestRecord(TestRecord *obj)
{
    free_with(visit_type_TestRecord, obj);
}
