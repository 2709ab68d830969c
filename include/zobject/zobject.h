// Value objects: the dynamically typed, reference-counted data that JSON is
// read into and written from, and that the machine protocol and option sets
// pass around.
//
// Every value starts with the head ZObject.  A new value carries one
// reference that belongs to its creator.  Containers own one reference on
// each member: put and append take over the caller's reference, getters lend
// theirs, pop hands the container's reference to the caller.
//
// Values take no locks: a tree is used by one thread at a time, and whoever
// hands one to another thread provides the exclusion.  The null singleton is
// the exception, being shared by every thread: its count is changed
// atomically.
#pragma once

#include "util/osdep.h"

#include <atomic>

// Numbered as stored; the names are also the kind names of schema alternates.
enum ZType : int32_t {
    ZTYPE_NONE = 0,
    ZTYPE_ZNULL = 1,
    ZTYPE_ZNUM = 2,
    ZTYPE_ZSTRING = 3,
    ZTYPE_ZDICT = 4,
    ZTYPE_ZLIST = 5,
    ZTYPE_ZBOOL = 6,
    ZTYPE__MAX = 7,
};

struct ZObject {
    ZType type;
    // Zero for a value in a heap block of its own; else the value shares a
    // block with others read in the same parse, and this is its distance
    // from the block's head in 8-byte units.
    uint32_t block;
    size_t refcnt;
};

// The kinds; each derives from the head so that a kind pointer converts to
// ZObject * implicitly.  zobject_to<Kind>() is the checked way back.
struct ZNull;
struct ZNum;
struct ZString;
struct ZDict;
struct ZList;
struct ZBool;

// Destroy operations and equality of each kind, called through the tables
// of zobject_destroy() and zobject_is_equal().
void znum_destroy_obj(ZObject *obj);
void zstring_destroy_obj(ZObject *obj);
void zdict_destroy_obj(ZObject *obj);
void zlist_destroy_obj(ZObject *obj);
void zbool_destroy_obj(ZObject *obj);

bool znull_is_equal(const ZObject *x, const ZObject *y);
bool znum_is_equal(const ZObject *x, const ZObject *y);
bool zstring_is_equal(const ZObject *x, const ZObject *y);
bool zdict_is_equal(const ZObject *x, const ZObject *y);
bool zlist_is_equal(const ZObject *x, const ZObject *y);
bool zbool_is_equal(const ZObject *x, const ZObject *y);

// Destroys a value whose count has reached zero; never the null singleton.
void zobject_destroy(ZObject *obj);

// Two nulls are equal; a null and a value, or values of different kinds, are
// not.  Numbers of different kinds compare as described in znum.h.
bool zobject_is_equal(const ZObject *x, const ZObject *y);

inline void zobject_init(ZObject *obj, ZType type)
{
    g_assert(ZTYPE_NONE < type && type < ZTYPE__MAX);
    obj->type = type;
    obj->block = 0;
    obj->refcnt = 1;
}

inline ZType zobject_type(const ZObject *obj)
{
    g_assert(ZTYPE_NONE < obj->type && obj->type < ZTYPE__MAX);
    return obj->type;
}

// The value as the kind T, or null when it is null or of another kind.
template <typename T>
inline T *zobject_to(ZObject *obj)
{
    if (!obj || zobject_type(obj) != T::kind_type) {
        return nullptr;
    }
    return static_cast<T *>(obj);
}

template <typename T>
inline const T *zobject_to(const ZObject *obj)
{
    if (!obj || zobject_type(obj) != T::kind_type) {
        return nullptr;
    }
    return static_cast<const T *>(obj);
}

inline void zobject_ref(ZObject *obj)
{
    if (!obj) {
        return;
    }
    if (obj->type == ZTYPE_ZNULL) {
        std::atomic_ref<size_t>(obj->refcnt).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    obj->refcnt++;
}

inline void zobject_unref(ZObject *obj)
{
    if (!obj) {
        return;
    }
    if (obj->type == ZTYPE_ZNULL) {
        // The static reference keeps the singleton above zero; dropping it
        // would destroy the singleton, which is refused.
        size_t old = std::atomic_ref<size_t>(obj->refcnt).fetch_sub(1, std::memory_order_relaxed);
        g_assert(old > 1);
        (void)old;
        return;
    }
    g_assert(obj->refcnt);
    if (--obj->refcnt == 0) {
        zobject_destroy(obj);
    }
}

// The text of a string value, or null for any other value.
const char *zobject_get_try_str(const ZObject *obj);
