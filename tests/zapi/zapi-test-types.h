// Typed test records with hand-written visit and free functions in the shape
// that the schema's generated code has: records, lists, an alternate, an
// enumeration and optional members with presence flags.
#pragma once

#include "util/osdep.h"

#include "zapi/visitor.h"
#include "zapi-gen/zapi-builtin-types.h"
#include "zapi-gen/zapi-builtin-visit.h"

struct ZNull;

enum TestEnum : int32_t {
    TEST_ENUM_ALPHA = 0,
    TEST_ENUM_BETA = 1,
    TEST_ENUM_GAMMA = 2,
    TEST_ENUM__MAX = 3,
};
extern const ZEnumLookup TestEnum_lookup;

// {"x": int, "tags": [str]}
struct TestSub {
    int64_t x;
    strList *tags;
};

// An integer or a string.
struct TestAlt {
    ZType type;
    union {
        int64_t i;
        char *s;
    } u;
};

// Only "i" is required.
struct TestRecord {
    int64_t i;
    bool has_u8;
    uint8_t u8;
    bool has_i8;
    int8_t i8;
    bool has_u64;
    uint64_t u64;
    bool has_size;
    uint64_t size;
    bool has_num;
    double num;
    bool has_b;
    bool b;
    bool has_s;
    char *s;
    bool has_e;
    TestEnum e;
    bool has_ints;
    intList *ints;
    bool has_sub;
    TestSub *sub;
    bool has_any;
    ZObject *any;
    bool has_alt;
    TestAlt *alt;
    bool has_nul;
    ZNull *nul;
};

struct TestSubList {
    TestSubList *next;
    TestSub *value;
};

bool visit_type_TestEnum(Visitor *v, const char *name, TestEnum *obj, Error **errp);
bool visit_type_TestSub_members(Visitor *v, TestSub *obj, Error **errp);
bool visit_type_TestSub(Visitor *v, const char *name, TestSub **obj, Error **errp);
bool visit_type_TestSubList(Visitor *v, const char *name, TestSubList **obj, Error **errp);
bool visit_type_TestAlt(Visitor *v, const char *name, TestAlt **obj, Error **errp);
bool visit_type_TestRecord_members(Visitor *v, TestRecord *obj, Error **errp);
bool visit_type_TestRecord(Visitor *v, const char *name, TestRecord **obj, Error **errp);

// Null is ignored.
void zapi_free_TestSub(TestSub *obj);
void zapi_free_TestSubList(TestSubList *obj);
void zapi_free_TestAlt(TestAlt *obj);
void zapi_free_TestRecord(TestRecord *obj);
