// The generic operations on values and the null singleton.
#include "util/osdep.h"

#include "zobject/zobject.h"
#include "zobject/znull.h"
#include "zobject/zstring.h"

namespace {

// Indexed by ZType; null has no destroy operation since it is never freed.
static_assert(ZTYPE_NONE == 0 && ZTYPE_ZNULL == 1 && ZTYPE_ZNUM == 2 && ZTYPE_ZSTRING == 3 &&
              ZTYPE_ZDICT == 4 && ZTYPE_ZLIST == 5 && ZTYPE_ZBOOL == 6 && ZTYPE__MAX == 7,
              "the tables below are indexed by kind");
constexpr void (*const destroy_table[ZTYPE__MAX])(ZObject *) = {
    nullptr, // none
    nullptr, // znull
    znum_destroy_obj, // znum
    zstring_destroy_obj, // zstring
    zdict_destroy_obj, // zdict
    zlist_destroy_obj, // zlist
    zbool_destroy_obj, // zbool
};

constexpr bool (*const is_equal_table[ZTYPE__MAX])(const ZObject *, const ZObject *) = {
    nullptr, // none
    znull_is_equal, // znull
    znum_is_equal, // znum
    zstring_is_equal, // zstring
    zdict_is_equal, // zdict
    zlist_is_equal, // zlist
    zbool_is_equal, // zbool
};

} // namespace

ZNull znull_singleton = {{.type = ZTYPE_ZNULL, .block = 0, .refcnt = 1}};

ZNull *znull_get()
{
    zobject_ref(&znull_singleton);
    return &znull_singleton;
}

bool znull_is_equal(const ZObject *x, const ZObject *y)
{
    return true;
}

void zobject_destroy(ZObject *obj)
{
    g_assert(!obj->refcnt);
    g_assert(ZTYPE_ZNULL < obj->type && obj->type < ZTYPE__MAX);
    destroy_table[obj->type](obj);
}

bool zobject_is_equal(const ZObject *x, const ZObject *y)
{
    // Two nulls are equal; one null is not.
    if (!x && !y) {
        return true;
    }
    if (!x || !y || x->type != y->type) {
        return false;
    }
    g_assert(ZTYPE_NONE < x->type && x->type < ZTYPE__MAX);
    return is_equal_table[x->type](x, y);
}

const char *zobject_get_try_str(const ZObject *obj)
{
    return zstring_get_try_str(zobject_to<ZString>(obj));
}
