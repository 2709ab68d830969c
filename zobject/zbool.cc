// Boolean values.
#include "util/osdep.h"

#include "zobject/zbool.h"
#include "zarena.h"

ZBool *zbool_from_bool_in(ZArena *arena, bool value)
{
    auto *zbool = static_cast<ZBool *>(zobject_alloc(arena, sizeof(ZBool), ZTYPE_ZBOOL));
    zbool->value = value;
    return zbool;
}

ZBool *zbool_from_bool(bool value)
{
    return zbool_from_bool_in(nullptr, value);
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
    zobject_free(zobject_to<ZBool>(obj));
}
