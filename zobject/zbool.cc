// Boolean values.
#include "util/osdep.h"

#include "zobject/zbool.h"

ZBool *zbool_from_bool(bool value)
{
    ZBool *zbool = g_new(ZBool, 1);
    zobject_init(zbool, ZTYPE_ZBOOL);
    zbool->value = value;
    return zbool;
}

bool zbool_get_bool(const ZBool *zbool)
{
    return zbool->value;
}

bool zbool_is_equal(const ZObject *x, const ZObject *y)
{
    return zobject_to<ZBool>(x)->value == zobject_to<ZBool>(y)->value;
}

void zbool_destroy_obj(ZObject *obj)
{
    g_assert(obj != nullptr);
    g_free(zobject_to<ZBool>(obj));
}
