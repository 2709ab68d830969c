// Literal value trees.
#include "util/osdep.h"

#include "zobject/zlit.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

namespace {

bool zlit_equal_zdict(const ZLitObject *lhs, const ZDict *zdict)
{
    size_t count = 0;
    for (const ZLitDictEntry *e = lhs->value.zdict; e->key; e++, count++) {
        if (!zlit_equal_zobject(&e->value, zdict_get(zdict, e->key))) {
            return false;
        }
    }
    // Members the literal does not list make the value unequal.
    return count == zdict_size(zdict);
}

bool zlit_equal_zlist(const ZLitObject *lhs, const ZList *zlist)
{
    const ZLitObject *elt = lhs->value.zlist;
    const ZListEntry *e = zlist_first(zlist);
    for (; e && elt->type != ZTYPE_NONE; e = zlist_next(e), elt++) {
        if (!zlit_equal_zobject(elt, zlist_entry_obj(e))) {
            return false;
        }
    }
    return !e && elt->type == ZTYPE_NONE;
}

} // namespace

bool zlit_equal_zobject(const ZLitObject *lhs, const ZObject *rhs)
{
    if (!rhs || lhs->type != zobject_type(rhs)) {
        return false;
    }

    switch (lhs->type) {
    case ZTYPE_ZNULL:
        return true;
    case ZTYPE_ZNUM: {
        // A double or an unsigned value above INT64_MAX is not a literal's
        // signed integer: unequal, not an assertion.
        int64_t val;
        return znum_get_try_int(zobject_to<ZNum>(rhs), &val) && val == lhs->value.znum;
    }
    case ZTYPE_ZSTRING:
        return !strcmp(lhs->value.zstring, zstring_get_str(zobject_to<ZString>(rhs)));
    case ZTYPE_ZDICT:
        return zlit_equal_zdict(lhs, zobject_to<ZDict>(rhs));
    case ZTYPE_ZLIST:
        return zlit_equal_zlist(lhs, zobject_to<ZList>(rhs));
    case ZTYPE_ZBOOL:
        return lhs->value.zbool == zbool_get_bool(zobject_to<ZBool>(rhs));
    default:
        return false;
    }
}

ZObject *zobject_from_zlit(const ZLitObject *zlit)
{
    switch (zlit->type) {
    case ZTYPE_ZNULL:
        return znull_get();
    case ZTYPE_ZNUM:
        return znum_from_int(zlit->value.znum);
    case ZTYPE_ZSTRING:
        return zstring_from_str(zlit->value.zstring);
    case ZTYPE_ZDICT: {
        ZDict *zdict = zdict_new();
        for (const ZLitDictEntry *e = zlit->value.zdict; e->key; e++) {
            zdict_put_obj(zdict, e->key, zobject_from_zlit(&e->value));
        }
        return zdict;
    }
    case ZTYPE_ZLIST: {
        ZList *zlist = zlist_new();
        for (const ZLitObject *e = zlit->value.zlist; e->type != ZTYPE_NONE; e++) {
            zlist_append_obj(zlist, zobject_from_zlit(e));
        }
        return zlist;
    }
    case ZTYPE_ZBOOL:
        return zbool_from_bool(zlit->value.zbool);
    default:
        g_assert(0);
        return nullptr;
    }
}
