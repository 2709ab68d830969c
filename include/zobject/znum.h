// Number values: a signed or unsigned 64-bit integer or a double.
//
// Equality (zobject_is_equal): integers compare by value across the signed
// and unsigned kinds (a negative signed value never equals an unsigned one);
// a double equals only a double of the same value, so NaN equals nothing and
// the integer 1 does not equal the double 1.0.
#pragma once

#include "zobject/zobject.h"

enum ZNumKind : int32_t {
    ZNUM_I64 = 0,
    ZNUM_U64 = 1,
    ZNUM_DOUBLE = 2,
};

struct ZNum : ZObject {
    static constexpr ZType kind_type = ZTYPE_ZNUM;
    ZNumKind kind;
    union {
        int64_t i64;
        uint64_t u64;
        double dbl;
    } u;
};

ZNum *znum_from_int(int64_t value);
ZNum *znum_from_uint(uint64_t value);
ZNum *znum_from_double(double value);

// Succeed for signed values and for unsigned values up to INT64_MAX; never
// for doubles.
bool znum_get_try_int(const ZNum *num, int64_t *val);
int64_t znum_get_int(const ZNum *num);
// Succeed for unsigned values and for non-negative signed values; never for
// doubles.
bool znum_get_try_uint(const ZNum *num, uint64_t *val);
uint64_t znum_get_uint(const ZNum *num);
// Any number, integers converted.
double znum_get_double(const ZNum *num);

// Decimal text (caller frees).  A double is written in the shortest form
// that reads back as the same double: 1.5, 2, 1e-07, 1e+20.
char *znum_to_string(const ZNum *num);

// Writes the double's shortest round-trip text into buf and returns its
// length; buf holds at least ZNUM_DOUBLE_BUFSIZE bytes and is NUL-terminated.
constexpr size_t ZNUM_DOUBLE_BUFSIZE = 32;
size_t znum_format_double(double value, char *buf);
