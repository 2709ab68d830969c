// The deallocation visitor: records are freed as their walk ends, list nodes
// as the walk moves past them.
#include "util/osdep.h"

#include "zapi/dealloc-visitor.h"
#include "zapi/visitor-impl.h"
#include "zobject/znull.h"

namespace {

void dealloc_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp)
{
}

void dealloc_end_struct(Visitor *v, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

void dealloc_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                             Error **errp)
{
}

void dealloc_end_alternate(Visitor *v, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

void dealloc_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                        Error **errp)
{
}

// The current element has been visited, so its node can go.
GenericList *dealloc_next_list(Visitor *v, GenericList *tail, size_t size)
{
    GenericList *next = tail->next;
    g_free(tail);
    return next;
}

void dealloc_end_list(Visitor *v, void **obj)
{
}

void dealloc_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    if (obj) {
        g_free(*obj);
    }
}

void dealloc_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
}

void dealloc_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
}

void dealloc_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
}

void dealloc_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
}

void dealloc_type_anything(Visitor *v, const char *name, ZObject **obj, Error **errp)
{
    if (obj) {
        zobject_unref(*obj);
    }
}

void dealloc_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    if (obj) {
        zobject_unref(*obj);
    }
}

void dealloc_free(Visitor *v)
{
    g_free(v);
}

} // namespace

Visitor *zapi_dealloc_visitor_new()
{
    Visitor *v = g_new0(Visitor, 1);

    v->type = VISITOR_DEALLOC;
    v->start_struct = dealloc_start_struct;
    v->end_struct = dealloc_end_struct;
    v->start_alternate = dealloc_start_alternate;
    v->end_alternate = dealloc_end_alternate;
    v->start_list = dealloc_start_list;
    v->next_list = dealloc_next_list;
    v->end_list = dealloc_end_list;
    v->type_int64 = dealloc_type_int64;
    v->type_uint64 = dealloc_type_uint64;
    v->type_bool = dealloc_type_bool;
    v->type_str = dealloc_type_str;
    v->type_number = dealloc_type_number;
    v->type_any = dealloc_type_anything;
    v->type_null = dealloc_type_null;
    v->free = dealloc_free;
    return v;
}
