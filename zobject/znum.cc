// Number values.
#include "util/osdep.h"

#include "zobject/znum.h"
#include "zarena.h"

#include <charconv>
#include <system_error>

namespace {

ZNum *new_num(ZArena *arena, ZNumKind kind)
{
    auto *num = static_cast<ZNum *>(zobject_alloc(arena, sizeof(ZNum), ZTYPE_ZNUM));
    num->kind = kind;
    return num;
}

} // namespace

ZNum *znum_from_int_in(ZArena *arena, int64_t value)
{
    ZNum *num = new_num(arena, ZNUM_I64);
    num->u.i64 = value;
    return num;
}

ZNum *znum_from_uint_in(ZArena *arena, uint64_t value)
{
    ZNum *num = new_num(arena, ZNUM_U64);
    num->u.u64 = value;
    return num;
}

ZNum *znum_from_double_in(ZArena *arena, double value)
{
    ZNum *num = new_num(arena, ZNUM_DOUBLE);
    num->u.dbl = value;
    return num;
}

ZNum *znum_from_int(int64_t value)
{
    return znum_from_int_in(nullptr, value);
}

ZNum *znum_from_uint(uint64_t value)
{
    return znum_from_uint_in(nullptr, value);
}

ZNum *znum_from_double(double value)
{
    return znum_from_double_in(nullptr, value);
}

bool znum_get_try_int(const ZNum *num, int64_t *val)
{
    g_assert(num);
    switch (num->kind) {
    case ZNUM_I64:
        *val = num->u.i64;
        return true;
    case ZNUM_U64:
        if (num->u.u64 > static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        *val = static_cast<int64_t>(num->u.u64);
        return true;
    case ZNUM_DOUBLE:
        return false;
    }
    g_assert(0);
    return false;
}

int64_t znum_get_int(const ZNum *num)
{
    int64_t val;
    [[maybe_unused]] bool success = znum_get_try_int(num, &val);
    g_assert(success);
    return val;
}

bool znum_get_try_uint(const ZNum *num, uint64_t *val)
{
    g_assert(num);
    switch (num->kind) {
    case ZNUM_I64:
        if (num->u.i64 < 0) {
            return false;
        }
        *val = static_cast<uint64_t>(num->u.i64);
        return true;
    case ZNUM_U64:
        *val = num->u.u64;
        return true;
    case ZNUM_DOUBLE:
        return false;
    }
    g_assert(0);
    return false;
}

uint64_t znum_get_uint(const ZNum *num)
{
    uint64_t val;
    [[maybe_unused]] bool success = znum_get_try_uint(num, &val);
    g_assert(success);
    return val;
}

double znum_get_double(const ZNum *num)
{
    g_assert(num);
    switch (num->kind) {
    case ZNUM_I64:
        return static_cast<double>(num->u.i64);
    case ZNUM_U64:
        return static_cast<double>(num->u.u64);
    case ZNUM_DOUBLE:
        return num->u.dbl;
    }
    g_assert(0);
    return 0;
}

size_t znum_format_double(double value, char *buf)
{
    // The shortest digits that read back as the same double; to_chars
    // picks plain or exponent notation, whichever is shorter.  A fixed
    // "%f" would turn 1e-7 into 0.
    auto res = std::to_chars(buf, buf + ZNUM_DOUBLE_BUFSIZE - 1, value);
    g_assert(res.ec == std::errc());
    *res.ptr = '\0';
    return static_cast<size_t>(res.ptr - buf);
}

char *znum_to_string(const ZNum *num)
{
    g_assert(num);
    switch (num->kind) {
    case ZNUM_I64:
        return g_strdup_printf("%" PRId64, num->u.i64);
    case ZNUM_U64:
        return g_strdup_printf("%" PRIu64, num->u.u64);
    case ZNUM_DOUBLE: {
        char buf[ZNUM_DOUBLE_BUFSIZE];
        znum_format_double(num->u.dbl, buf);
        return g_strdup(buf);
    }
    }
    g_assert(0);
    return nullptr;
}

bool znum_is_equal(const ZObject *x, const ZObject *y)
{
    const ZNum *a = zobject_to<ZNum>(x);
    const ZNum *b = zobject_to<ZNum>(y);

    switch (a->kind) {
    case ZNUM_I64:
        switch (b->kind) {
        case ZNUM_I64:
            return a->u.i64 == b->u.i64;
        case ZNUM_U64:
            return a->u.i64 >= 0 && static_cast<uint64_t>(a->u.i64) == b->u.u64;
        case ZNUM_DOUBLE:
            return false;
        }
        break;
    case ZNUM_U64:
        switch (b->kind) {
        case ZNUM_I64:
            return znum_is_equal(y, x);
        case ZNUM_U64:
            return a->u.u64 == b->u.u64;
        case ZNUM_DOUBLE:
            return false;
        }
        break;
    case ZNUM_DOUBLE:
        switch (b->kind) {
        case ZNUM_I64:
        case ZNUM_U64:
            return false;
        case ZNUM_DOUBLE:
            return a->u.dbl == b->u.dbl;
        }
        break;
    }
    g_assert(0);
    return false;
}

void znum_destroy_obj(ZObject *obj)
{
    g_assert(obj != nullptr);
    zobject_free(zobject_to<ZNum>(obj));
}
