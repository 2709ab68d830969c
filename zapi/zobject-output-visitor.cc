// The output visitor: typed records to value trees.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi/visitor-impl.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <cmath>
#include <vector>

namespace {

// Builds a tree of dictionaries, lists and scalars while a caller walks typed data through the
// visitor callbacks. Each callback makes a value and attaches it to the container on top of the
// stack, or makes it the root when the stack is empty. Starting a struct or list also pushes the
// new container, and the matching end call pops it. Completion hands the finished tree to the
// caller, and freeing the visitor drops its own hold on it.
struct StackEntry {
    ZObject *value; // the dictionary or list being filled, borrowed from the tree
    void *zapi;     // the record or list pointer it was started for
};

struct ZObjectOutputVisitor : Visitor {
    std::vector<StackEntry> stack; // top last
    ZObject *root;                 // one reference, or null
    ZObject **result;              // cleared by completion
};

ZObjectOutputVisitor *to_zov(Visitor *v)
{
    return static_cast<ZObjectOutputVisitor *>(v);
}

void zobject_output_push(ZObjectOutputVisitor *zov, ZObject *value, void *zapi)
{
    g_assert(zov->root);
    g_assert(value);
    zov->stack.push_back({value, zapi});
}

// The end call must pass the same address as the start call it closes, so crossed or unbalanced
// nesting stops here.
ZObject *zobject_output_pop(ZObjectOutputVisitor *zov, void *zapi)
{
    g_assert(!zov->stack.empty());
    StackEntry e = zov->stack.back();
    g_assert(e.zapi == zapi);
    zov->stack.pop_back();
    return e.value;
}

// Takes over the value's reference.
void zobject_output_add_obj(ZObjectOutputVisitor *zov, const char *name, ZObject *value)
{
    // With no container open, the value becomes the root and its name is ignored. Only one such
    // value is accepted per visitor.
    if (zov->stack.empty()) {
        g_assert(!zov->root);
        zov->root = value;
        return;
    }
    ZObject *cur = zov->stack.back().value;
    // The open container decides the naming rule: dictionary members need a name, list elements
    // must have none.
    switch (zobject_type(cur)) {
    case ZTYPE_ZDICT:
        g_assert(name);
        zdict_put_obj(static_cast<ZDict *>(cur), name, value);
        break;
    case ZTYPE_ZLIST:
        g_assert(!name);
        zlist_append_obj(static_cast<ZList *>(cur), value);
        break;
    default:
        g_assert_not_reached();
    }
}

void zobject_output_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                                 Error **errp)
{
    ZObjectOutputVisitor *zov = to_zov(v);
    ZDict *dict = zdict_new();
    // Attach before pushing: the parent must still be on top of the stack, and the push requires a
    // root. For a record with a list "a" holding 1, the dictionary becomes the root, the list is
    // put under "a", and 1 is appended to the list.
    zobject_output_add_obj(zov, name, dict);
    zobject_output_push(zov, dict, obj);
}

void zobject_output_end_struct(Visitor *v, void **obj)
{
    ZObject *value = zobject_output_pop(to_zov(v), obj);
    g_assert(zobject_type(value) == ZTYPE_ZDICT);
}

void zobject_output_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                               Error **errp)
{
    ZObjectOutputVisitor *zov = to_zov(v);
    ZList *zlist = zlist_new();
    zobject_output_add_obj(zov, name, zlist);
    zobject_output_push(zov, zlist, list);
}

GenericList *zobject_output_next_list(Visitor *v, GenericList *tail, size_t size)
{
    // The list being walked already exists, so advancing only follows its link and allocates
    // nothing.
    return tail->next;
}

void zobject_output_end_list(Visitor *v, void **obj)
{
    ZObject *value = zobject_output_pop(to_zov(v), obj);
    g_assert(zobject_type(value) == ZTYPE_ZLIST);
}

void zobject_output_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    zobject_output_add_obj(to_zov(v), name, znum_from_int(*obj));
}

void zobject_output_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    // Kept apart from the signed case because values above INT64_MAX would turn negative there:
    // 18446744073709551615 would become -1.
    zobject_output_add_obj(to_zov(v), name, znum_from_uint(*obj));
}

void zobject_output_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    zobject_output_add_obj(to_zov(v), name, zbool_from_bool(*obj));
}

void zobject_output_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    // A null string is recorded as an empty one, so the two look alike in the tree.
    zobject_output_add_obj(to_zov(v), name, zstring_from_str(*obj ? *obj : ""));
}

void zobject_output_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    // JSON has no infinities or NaN: such a value could not be sent or read
    // back, so it is refused rather than turned into something else.
    if (!std::isfinite(*obj)) {
        // Nothing is added to the tree on this path. A list element has no name, so the message
        // calls it 'null'.
        error_set_generic(errp, "Parameter '%s' expects %s", name ? name : "null",
                          "a finite number");
        return;
    }
    zobject_output_add_obj(to_zov(v), name, znum_from_double(*obj));
}

void zobject_output_type_any(Visitor *v, const char *name, ZObject **obj, Error **errp)
{
    // Attaching takes over a reference, so one is taken here and the caller keeps its own.
    zobject_ref(*obj);
    zobject_output_add_obj(to_zov(v), name, *obj);
}

void zobject_output_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    zobject_output_add_obj(to_zov(v), name, znull_get());
}

void zobject_output_complete(Visitor *v, void *opaque)
{
    ZObjectOutputVisitor *zov = to_zov(v);
    // Completion needs a root and every started container ended.
    g_assert(zov->root && zov->stack.empty());
    g_assert(opaque == zov->result);
    // This second reference belongs to the caller, so the result outlives the visitor.
    zobject_ref(zov->root);
    *zov->result = zov->root;
    // Clearing this makes a repeated completion with the same pointer fail the check above.
    zov->result = nullptr;
}

void zobject_output_free(Visitor *v)
{
    ZObjectOutputVisitor *zov = to_zov(v);
    // Without completion, the partial tree's root is released here; open containers need no
    // separate release because the stack only borrows them.
    zobject_unref(zov->root);
    delete zov;
}

} // namespace

// The result pointer is kept until completion, so it must stay valid that long; it reads null
// until then.
Visitor *zobject_output_visitor_new(ZObject **result)
{
    auto *zov = new ZObjectOutputVisitor{};
    Visitor *v = zov;

    v->type = VISITOR_OUTPUT;
    v->start_struct = zobject_output_start_struct;
    v->end_struct = zobject_output_end_struct;
    v->start_list = zobject_output_start_list;
    v->next_list = zobject_output_next_list;
    v->end_list = zobject_output_end_list;
    v->type_int64 = zobject_output_type_int64;
    v->type_uint64 = zobject_output_type_uint64;
    v->type_bool = zobject_output_type_bool;
    v->type_str = zobject_output_type_str;
    v->type_number = zobject_output_type_number;
    v->type_any = zobject_output_type_any;
    v->type_null = zobject_output_type_null;
    v->complete = zobject_output_complete;
    v->free = zobject_output_free;

    *result = nullptr;
    zov->result = result;
    return v;
}
