// The clone visitor: every record, list node and text met is replaced by a
// copy in place, so the walk leaves the caller's pointer on a fresh tree.
#include "util/osdep.h"

#include "zapi/clone-visitor.h"
#include "zapi/visitor-impl.h"
#include "zobject/znull.h"

namespace {

struct ZapiCloneVisitor : Visitor {
    size_t depth; // copied records, lists and alternates open
};

ZapiCloneVisitor *to_zcv(Visitor *v)
{
    return static_cast<ZapiCloneVisitor *>(v);
}

void zapi_clone_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp)
{
    ZapiCloneVisitor *zcv = to_zcv(v);

    if (!obj) {
        // An implicit record inside the current one: nothing to copy.
        g_assert(zcv->depth);
        return;
    }
    *obj = g_memdup2(*obj, size);
    zcv->depth++;
}

void zapi_clone_end_struct(Visitor *v, void **obj)
{
    ZapiCloneVisitor *zcv = to_zcv(v);

    g_assert(zcv->depth);
    if (obj) {
        zcv->depth--;
    }
}

void zapi_clone_start_list(Visitor *v, const char *name, GenericList **listp, size_t size,
                           Error **errp)
{
    zapi_clone_start_struct(v, name, reinterpret_cast<void **>(listp), size, errp);
}

GenericList *zapi_clone_next_list(Visitor *v, GenericList *tail, size_t size)
{
    g_assert(to_zcv(v)->depth);
    // A null next pointer stays null and ends the list.
    tail->next = static_cast<GenericList *>(g_memdup2(tail->next, size));
    return tail->next;
}

void zapi_clone_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                size_t size, Error **errp)
{
    zapi_clone_start_struct(v, name, reinterpret_cast<void **>(obj), size, errp);
}

void zapi_clone_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    // Copied with the record that holds it.
    g_assert(to_zcv(v)->depth);
}

void zapi_clone_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    g_assert(to_zcv(v)->depth);
}

void zapi_clone_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    g_assert(to_zcv(v)->depth);
}

void zapi_clone_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    g_assert(to_zcv(v)->depth);
    *obj = g_strdup(*obj ? *obj : "");
}

void zapi_clone_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    g_assert(to_zcv(v)->depth);
}

void zapi_clone_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    g_assert(to_zcv(v)->depth);
    *obj = znull_get();
}

void zapi_clone_free(Visitor *v)
{
    g_free(to_zcv(v));
}

} // namespace

Visitor *zapi_clone_visitor_new()
{
    ZapiCloneVisitor *zcv = g_new0(ZapiCloneVisitor, 1);

    zcv->type = VISITOR_CLONE;
    zcv->start_struct = zapi_clone_start_struct;
    zcv->end_struct = zapi_clone_end_struct;
    zcv->start_list = zapi_clone_start_list;
    zcv->next_list = zapi_clone_next_list;
    zcv->end_list = zapi_clone_end_struct;
    zcv->start_alternate = zapi_clone_start_alternate;
    zcv->end_alternate = zapi_clone_end_struct;
    zcv->type_int64 = zapi_clone_type_int64;
    zcv->type_uint64 = zapi_clone_type_uint64;
    zcv->type_bool = zapi_clone_type_bool;
    zcv->type_str = zapi_clone_type_str;
    zcv->type_number = zapi_clone_type_number;
    zcv->type_null = zapi_clone_type_null;
    zcv->free = zapi_clone_free;
    return zcv;
}

void zapi_detail::clone_visitor_enter_members(Visitor *v)
{
    to_zcv(v)->depth++;
}
