// The input visitor: value trees to typed records, strict or from key-value
// texts.
#include "util/osdep.h"

#include "util/cutils.h"
#include "util/error.h"
#include "util/keyval.h"
#include "zapi/visitor-impl.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <cmath>

namespace {

// One dictionary or list being walked.
struct StackObject {
    const char *name;       // the member it was reached under; null at the top
    ZObject *obj;           // borrowed from the tree
    void *zapi;             // the record or list pointer being filled
    GHashTable *h;          // dictionaries: the member names not yet visited
    const ZListEntry *entry; // lists: the next entry to hand out
    unsigned index;         // lists: the element last handed out; starts at -1
    StackObject *next;
};

struct ZObjectInputVisitor : Visitor {
    ZObject *root; // one reference
    bool keyval;
    StackObject *stack; // top first
    GString *errname;   // member paths for messages, made on first use
};

ZObjectInputVisitor *to_ziv(Visitor *v)
{
    return static_cast<ZObjectInputVisitor *>(v);
}

// The path of member name, leaving out the n innermost levels (n = 1 names
// the list being walked rather than its element).
const char *full_name_nth(ZObjectInputVisitor *ziv, const char *name, int n)
{
    char buf[32];

    if (ziv->errname) {
        g_string_truncate(ziv->errname, 0);
    } else {
        ziv->errname = g_string_new("");
    }

    for (StackObject *so = ziv->stack; so; so = so->next) {
        if (n) {
            n--;
        } else if (zobject_type(so->obj) == ZTYPE_ZDICT) {
            g_string_prepend(ziv->errname, name ? name : "<anonymous>");
            g_string_prepend_c(ziv->errname, '.');
        } else {
            g_assert(zobject_type(so->obj) == ZTYPE_ZLIST);
            snprintf(buf, sizeof(buf), ziv->keyval ? ".%u" : "[%u]", so->index);
            g_string_prepend(ziv->errname, buf);
        }
        name = so->name;
    }
    g_assert(!n);

    if (name) {
        g_string_prepend(ziv->errname, name);
    } else if (ziv->errname->str[0] == '.') {
        g_string_erase(ziv->errname, 0, 1);
    } else if (!ziv->errname->str[0]) {
        return "<anonymous>";
    }
    return ziv->errname->str;
}

const char *full_name(ZObjectInputVisitor *ziv, const char *name)
{
    return full_name_nth(ziv, name, 0);
}

ZObject *zobject_input_try_get_object(ZObjectInputVisitor *ziv, const char *name, bool consume)
{
    StackObject *tos = ziv->stack;

    if (!tos) {
        // The top level: the root itself, whatever the name.
        return ziv->root;
    }

    ZObject *zobj = tos->obj;
    g_assert(zobj);

    if (zobject_type(zobj) == ZTYPE_ZDICT) {
        g_assert(name);
        ZObject *ret = zdict_get(static_cast<ZDict *>(zobj), name);
        if (ret && consume) {
            bool removed = g_hash_table_remove(tos->h, name);
            g_assert(removed);
        }
        return ret;
    }

    g_assert(zobject_type(zobj) == ZTYPE_ZLIST);
    g_assert(!name);
    ZObject *ret = tos->entry ? zlist_entry_obj(tos->entry) : nullptr;
    if (consume) {
        if (tos->entry) {
            tos->entry = zlist_next(tos->entry);
        }
        tos->index++;
    }
    return ret;
}

ZObject *zobject_input_get_object(ZObjectInputVisitor *ziv, const char *name, bool consume,
                                  Error **errp)
{
    ZObject *obj = zobject_input_try_get_object(ziv, name, consume);
    if (!obj) {
        error_set_generic(errp, "Parameter '%s' is missing", full_name(ziv, name));
    }
    return obj;
}

// The text of a keyval member; nested members where a scalar is wanted are
// reported as unexpected.
const char *zobject_input_get_keyval(ZObjectInputVisitor *ziv, const char *name, Error **errp)
{
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return nullptr;
    }
    const ZString *zstr = zobject_to<ZString>(zobj);
    if (zstr) {
        return zstring_get_str(zstr);
    }
    ZType type = zobject_type(zobj);
    if (type == ZTYPE_ZDICT || type == ZTYPE_ZLIST) {
        error_set_generic(errp, "Parameters '%s.*' are unexpected", full_name(ziv, name));
    } else {
        error_set_generic(errp, "Internal error: parameter %s invalid", full_name(ziv, name));
    }
    return nullptr;
}

void invalid_type(ZObjectInputVisitor *ziv, const char *name, const char *expected,
                  Error **errp)
{
    error_set_generic(errp, "Invalid parameter type for '%s', expected: %s",
                      full_name(ziv, name), expected);
}

void zobject_input_push(ZObjectInputVisitor *ziv, const char *name, ZObject *obj, void *zapi)
{
    StackObject *tos = g_new0(StackObject, 1);

    tos->name = name;
    tos->obj = obj;
    tos->zapi = zapi;
    if (ZDict *dict = zobject_to<ZDict>(obj)) {
        // Keys are borrowed from the dictionary, which outlives the level.
        tos->h = g_hash_table_new(g_str_hash, g_str_equal);
        for (const ZDictEntry *e = zdict_first(dict); e; e = zdict_next(dict, e)) {
            g_hash_table_add(tos->h, const_cast<char *>(zdict_entry_key(e)));
        }
    } else {
        g_assert(zobject_type(obj) == ZTYPE_ZLIST);
        tos->entry = zlist_first(static_cast<ZList *>(obj));
        tos->index = -1;
    }
    tos->next = ziv->stack;
    ziv->stack = tos;
}

void zobject_input_stack_object_free(StackObject *tos)
{
    if (tos->h) {
        g_hash_table_unref(tos->h);
    }
    g_free(tos);
}

void zobject_input_pop(ZObjectInputVisitor *ziv, void *obj)
{
    StackObject *tos = ziv->stack;
    g_assert(tos && tos->zapi == obj);
    ziv->stack = tos->next;
    zobject_input_stack_object_free(tos);
}

void zobject_input_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                                Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);

    if (obj) {
        *obj = nullptr;
    }
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    if (zobject_type(zobj) != ZTYPE_ZDICT) {
        invalid_type(ziv, name, "object", errp);
        return;
    }
    zobject_input_push(ziv, name, zobj, obj);
    if (obj) {
        *obj = g_malloc0(size);
    }
}

void zobject_input_check_struct(Visitor *v, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    StackObject *tos = ziv->stack;

    g_assert(tos && !tos->entry && tos->h);

    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, tos->h);
    if (g_hash_table_iter_next(&iter, &key, nullptr)) {
        error_set_generic(errp, "Parameter '%s' is unexpected",
                          full_name(ziv, static_cast<const char *>(key)));
    }
}

void zobject_input_end_struct(Visitor *v, void **obj)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    StackObject *tos = ziv->stack;

    g_assert(tos && zobject_type(tos->obj) == ZTYPE_ZDICT && tos->h);
    zobject_input_pop(ziv, obj);
}

void zobject_input_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                              Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);

    if (list) {
        *list = nullptr;
    }
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    if (zobject_type(zobj) != ZTYPE_ZLIST) {
        invalid_type(ziv, name, "array", errp);
        return;
    }
    zobject_input_push(ziv, name, zobj, list);
    if (list && ziv->stack->entry) {
        *list = static_cast<GenericList *>(g_malloc0(size));
    }
}

GenericList *zobject_input_next_list(Visitor *v, GenericList *tail, size_t size)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    StackObject *tos = ziv->stack;

    g_assert(tos && zobject_type(tos->obj) == ZTYPE_ZLIST && !tos->h);
    if (!tos->entry) {
        return nullptr;
    }
    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

void zobject_input_check_list(Visitor *v, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    StackObject *tos = ziv->stack;

    g_assert(tos && zobject_type(tos->obj) == ZTYPE_ZLIST && !tos->h);
    if (tos->entry) {
        error_set_generic(errp, "Only %u list elements expected in %s", tos->index + 1,
                          full_name_nth(ziv, nullptr, 1));
    }
}

void zobject_input_end_list(Visitor *v, void **obj)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    StackObject *tos = ziv->stack;

    g_assert(tos && zobject_type(tos->obj) == ZTYPE_ZLIST && !tos->h);
    zobject_input_pop(ziv, obj);
}

void zobject_input_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                   size_t size, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    ZObject *zobj = zobject_input_get_object(ziv, name, false, errp);

    if (!zobj) {
        *obj = nullptr;
        return;
    }
    *obj = static_cast<GenericAlternate *>(g_malloc0(size));
    (*obj)->type = zobject_type(zobj);
}

void zobject_input_optional(Visitor *v, const char *name, bool *present)
{
    *present = zobject_input_try_get_object(to_ziv(v), name, false) != nullptr;
}

// Strict scalars.

void zobject_input_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    const ZNum *num = zobject_to<ZNum>(zobj);
    if (!num || !znum_get_try_int(num, obj)) {
        invalid_type(ziv, name, "integer", errp);
    }
}

void zobject_input_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    const ZNum *num = zobject_to<ZNum>(zobj);
    if (num) {
        if (znum_get_try_uint(num, obj)) {
            return;
        }
        // A negative integer is taken in two's complement: -1 is all ones.
        int64_t val;
        if (znum_get_try_int(num, &val)) {
            *obj = static_cast<uint64_t>(val);
            return;
        }
    }
    error_set_generic(errp, "Parameter '%s' expects %s", full_name(ziv, name), "uint64");
}

void zobject_input_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    const ZBool *zbool = zobject_to<ZBool>(zobj);
    if (!zbool) {
        invalid_type(ziv, name, "boolean", errp);
        return;
    }
    *obj = zbool_get_bool(zbool);
}

void zobject_input_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);

    *obj = nullptr;
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    const ZString *zstr = zobject_to<ZString>(zobj);
    if (!zstr) {
        invalid_type(ziv, name, "string", errp);
        return;
    }
    *obj = g_strdup(zstring_get_str(zstr));
}

void zobject_input_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    const ZNum *num = zobject_to<ZNum>(zobj);
    if (!num) {
        invalid_type(ziv, name, "number", errp);
        return;
    }
    *obj = znum_get_double(num);
}

void zobject_input_type_any(Visitor *v, const char *name, ZObject **obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);

    *obj = nullptr;
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    zobject_ref(zobj);
    *obj = zobj;
}

void zobject_input_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);

    *obj = nullptr;
    ZObject *zobj = zobject_input_get_object(ziv, name, true, errp);
    if (!zobj) {
        return;
    }
    if (zobject_type(zobj) != ZTYPE_ZNULL) {
        invalid_type(ziv, name, "null", errp);
        return;
    }
    *obj = znull_get();
}

// Keyval scalars: every leaf is text.

void zobject_input_type_int64_keyval(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    const char *str = zobject_input_get_keyval(ziv, name, errp);
    if (!str) {
        return;
    }
    if (zyva_strtoi64(str, nullptr, 0, obj) < 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", full_name(ziv, name), "integer");
    }
}

void zobject_input_type_uint64_keyval(Visitor *v, const char *name, uint64_t *obj,
                                      Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    const char *str = zobject_input_get_keyval(ziv, name, errp);
    if (!str) {
        return;
    }
    if (zyva_strtou64(str, nullptr, 0, obj) < 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", full_name(ziv, name), "integer");
    }
}

void zobject_input_type_size_keyval(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    const char *str = zobject_input_get_keyval(ziv, name, errp);
    if (!str) {
        return;
    }
    if (zyva_strtosz(str, nullptr, obj) < 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", full_name(ziv, name), "size");
    }
}

void zobject_input_type_bool_keyval(Visitor *v, const char *name, bool *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    const char *str = zobject_input_get_keyval(ziv, name, errp);
    if (!str) {
        return;
    }
    if (!strcmp(str, "on")) {
        *obj = true;
    } else if (!strcmp(str, "off")) {
        *obj = false;
    } else {
        error_set_generic(errp, "Parameter '%s' expects %s", full_name(ziv, name),
                          "'on' or 'off'");
    }
}

void zobject_input_type_number_keyval(Visitor *v, const char *name, double *obj, Error **errp)
{
    ZObjectInputVisitor *ziv = to_ziv(v);
    const char *str = zobject_input_get_keyval(ziv, name, errp);
    if (!str) {
        return;
    }
    char *end;
    errno = 0;
    *obj = strtod(str, &end);
    if (errno || end == str || *end || !std::isfinite(*obj)) {
        invalid_type(ziv, name, "number", errp);
    }
}

void zobject_input_type_str_keyval(Visitor *v, const char *name, char **obj, Error **errp)
{
    const char *str = zobject_input_get_keyval(to_ziv(v), name, errp);
    *obj = g_strdup(str);
}

void zobject_input_free(Visitor *v)
{
    ZObjectInputVisitor *ziv = to_ziv(v);

    while (StackObject *tos = ziv->stack) {
        ziv->stack = tos->next;
        zobject_input_stack_object_free(tos);
    }
    zobject_unref(ziv->root);
    if (ziv->errname) {
        g_string_free(ziv->errname, TRUE);
    }
    g_free(ziv);
}

ZObjectInputVisitor *zobject_input_visitor_base_new(ZObject *obj)
{
    ZObjectInputVisitor *ziv = g_new0(ZObjectInputVisitor, 1);

    g_assert(obj);
    ziv->type = VISITOR_INPUT;
    ziv->start_struct = zobject_input_start_struct;
    ziv->check_struct = zobject_input_check_struct;
    ziv->end_struct = zobject_input_end_struct;
    ziv->start_list = zobject_input_start_list;
    ziv->next_list = zobject_input_next_list;
    ziv->check_list = zobject_input_check_list;
    ziv->end_list = zobject_input_end_list;
    ziv->start_alternate = zobject_input_start_alternate;
    ziv->optional = zobject_input_optional;
    ziv->free = zobject_input_free;

    zobject_ref(obj);
    ziv->root = obj;
    return ziv;
}

} // namespace

Visitor *zobject_input_visitor_new(ZObject *obj)
{
    ZObjectInputVisitor *ziv = zobject_input_visitor_base_new(obj);

    ziv->type_int64 = zobject_input_type_int64;
    ziv->type_uint64 = zobject_input_type_uint64;
    ziv->type_bool = zobject_input_type_bool;
    ziv->type_str = zobject_input_type_str;
    ziv->type_number = zobject_input_type_number;
    ziv->type_any = zobject_input_type_any;
    ziv->type_null = zobject_input_type_null;
    return ziv;
}

Visitor *zobject_input_visitor_new_keyval(ZObject *obj)
{
    ZObjectInputVisitor *ziv = zobject_input_visitor_base_new(obj);

    ziv->type_int64 = zobject_input_type_int64_keyval;
    ziv->type_uint64 = zobject_input_type_uint64_keyval;
    ziv->type_bool = zobject_input_type_bool_keyval;
    ziv->type_str = zobject_input_type_str_keyval;
    ziv->type_number = zobject_input_type_number_keyval;
    ziv->type_any = zobject_input_type_any;
    ziv->type_null = zobject_input_type_null;
    ziv->type_size = zobject_input_type_size_keyval;
    ziv->keyval = true;
    return ziv;
}

Visitor *zobject_input_visitor_new_str(const char *str, const char *implied_key, Error **errp)
{
    Visitor *v;

    if (str[0] == '{') {
        Error *err = nullptr;
        ZObject *obj = zobject_from_json(str, &err);
        if (!obj) {
            if (err) {
                error_propagate(errp, err);
            } else {
                error_set_generic(errp, "JSON parse error");
            }
            return nullptr;
        }
        // A text that ends with a value other than an object still gets its
        // visitor: the record visit then reports that an object was
        // expected, rather than the text reaching an assertion.
        v = zobject_input_visitor_new(obj);
        zobject_unref(obj);
        return v;
    }

    ZDict *args = keyval_parse(str, implied_key, errp);
    if (!args) {
        return nullptr;
    }
    v = zobject_input_visitor_new_keyval(args);
    zobject_unref(args);
    return v;
}
