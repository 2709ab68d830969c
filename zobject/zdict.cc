// Dictionary values: a fixed table of 512 buckets of doubly linked entries.
#include "util/osdep.h"

#include "zobject/zdict.h"
#include "zobject/zbool.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

unsigned zdict_bucket(const char *key)
{
    // Wrapping 32-bit arithmetic; the low nine bits pick the bucket.
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    size_t len = strlen(key);
    uint32_t hash = static_cast<uint32_t>(len) * 596579247u;
    for (size_t i = 0; i < len; i++) {
        hash += static_cast<uint32_t>(p[i]) << ((i * 5) % 24);
    }
    hash = hash * 1103515243u + 12345u;
    return hash % ZDICT_BUCKET_MAX;
}

namespace {

ZDictEntry *find_in_bucket(const ZDict *zdict, const char *key, unsigned bucket)
{
    for (ZDictEntry *e = zdict->table[bucket]; e; e = e->next) {
        if (!strcmp(e->key, key)) {
            return e;
        }
    }
    return nullptr;
}

ZDictEntry *find(const ZDict *zdict, const char *key)
{
    return find_in_bucket(zdict, key, zdict_bucket(key));
}

void unlink_entry(ZDictEntry *e)
{
    if (e->next) {
        e->next->prev = e->prev;
    }
    *e->prev = e->next;
}

void free_entry(ZDictEntry *e)
{
    g_assert(e != nullptr);
    g_assert(e->key != nullptr);
    g_assert(e->value != nullptr);
    zobject_unref(e->value);
    g_free(e->key);
    g_free(e);
}

const ZDictEntry *first_from_bucket(const ZDict *zdict, unsigned bucket)
{
    for (unsigned i = bucket; i < ZDICT_BUCKET_MAX; i++) {
        if (zdict->table[i]) {
            return zdict->table[i];
        }
    }
    return nullptr;
}

} // namespace

ZDict *zdict_new()
{
    ZDict *zdict = g_new0(ZDict, 1);
    zobject_init(zdict, ZTYPE_ZDICT);
    return zdict;
}

void zdict_put_obj(ZDict *zdict, const char *key, ZObject *value)
{
    unsigned bucket = zdict_bucket(key);
    ZDictEntry *e = find_in_bucket(zdict, key, bucket);
    if (e) {
        // Replaced in place: the entry keeps its position and key copy.
        zobject_unref(e->value);
        e->value = value;
        return;
    }
    e = g_new(ZDictEntry, 1);
    e->key = g_strdup(key);
    e->value = value;
    e->next = zdict->table[bucket];
    if (e->next) {
        e->next->prev = &e->next;
    }
    zdict->table[bucket] = e;
    e->prev = &zdict->table[bucket];
    zdict->size++;
}

void zdict_put_int(ZDict *zdict, const char *key, int64_t value)
{
    zdict_put_obj(zdict, key, znum_from_int(value));
}

void zdict_put_bool(ZDict *zdict, const char *key, bool value)
{
    zdict_put_obj(zdict, key, zbool_from_bool(value));
}

void zdict_put_str(ZDict *zdict, const char *key, const char *value)
{
    zdict_put_obj(zdict, key, zstring_from_str(value));
}

void zdict_put_null(ZDict *zdict, const char *key)
{
    zdict_put_obj(zdict, key, znull_get());
}

ZObject *zdict_get(const ZDict *zdict, const char *key)
{
    ZDictEntry *e = find(zdict, key);
    return e ? e->value : nullptr;
}

bool zdict_haskey(const ZDict *zdict, const char *key)
{
    return find(zdict, key) != nullptr;
}

size_t zdict_size(const ZDict *zdict)
{
    return zdict->size;
}

int64_t zdict_get_int(const ZDict *zdict, const char *key)
{
    return znum_get_int(zobject_to<ZNum>(zdict_get(zdict, key)));
}

double zdict_get_double(const ZDict *zdict, const char *key)
{
    return znum_get_double(zobject_to<ZNum>(zdict_get(zdict, key)));
}

bool zdict_get_bool(const ZDict *zdict, const char *key)
{
    const ZBool *zbool = zobject_to<ZBool>(zdict_get(zdict, key));
    g_assert(zbool);
    return zbool_get_bool(zbool);
}

const char *zdict_get_str(const ZDict *zdict, const char *key)
{
    const ZString *zstring = zobject_to<ZString>(zdict_get(zdict, key));
    g_assert(zstring);
    return zstring_get_str(zstring);
}

ZDict *zdict_get_zdict(const ZDict *zdict, const char *key)
{
    return zobject_to<ZDict>(zdict_get(zdict, key));
}

ZList *zdict_get_zlist(const ZDict *zdict, const char *key)
{
    return zobject_to<ZList>(zdict_get(zdict, key));
}

int64_t zdict_get_try_int(const ZDict *zdict, const char *key, int64_t def)
{
    const ZNum *num = zobject_to<ZNum>(zdict_get(zdict, key));
    int64_t val;
    if (!num || !znum_get_try_int(num, &val)) {
        return def;
    }
    return val;
}

bool zdict_get_try_bool(const ZDict *zdict, const char *key, bool def)
{
    const ZBool *zbool = zobject_to<ZBool>(zdict_get(zdict, key));
    return zbool ? zbool_get_bool(zbool) : def;
}

const char *zdict_get_try_str(const ZDict *zdict, const char *key)
{
    return zstring_get_try_str(zobject_to<ZString>(zdict_get(zdict, key)));
}

void zdict_del(ZDict *zdict, const char *key)
{
    ZDictEntry *e = find(zdict, key);
    if (!e) {
        return;
    }
    unlink_entry(e);
    free_entry(e);
    zdict->size--;
}

const ZDictEntry *zdict_first(const ZDict *zdict)
{
    return first_from_bucket(zdict, 0);
}

const ZDictEntry *zdict_next(const ZDict *zdict, const ZDictEntry *entry)
{
    if (entry->next) {
        return entry->next;
    }
    return first_from_bucket(zdict, zdict_bucket(entry->key) + 1);
}

void zdict_iter(const ZDict *zdict,
                void (*fn)(const char *key, ZObject *obj, void *opaque), void *opaque)
{
    for (const ZDictEntry *e = zdict_first(zdict); e; e = zdict_next(zdict, e)) {
        fn(e->key, e->value, opaque);
    }
}

ZDict *zdict_clone_shallow(const ZDict *src)
{
    ZDict *dst = zdict_new();
    for (const ZDictEntry *e = zdict_first(src); e; e = zdict_next(src, e)) {
        zobject_ref(e->value);
        zdict_put_obj(dst, e->key, e->value);
    }
    return dst;
}

void zdict_copy_default(ZDict *dst, const ZDict *src, const char *key)
{
    if (zdict_haskey(dst, key)) {
        return;
    }
    ZObject *val = zdict_get(src, key);
    if (val) {
        zobject_ref(val);
        zdict_put_obj(dst, key, val);
    }
}

void zdict_set_default_str(ZDict *dst, const char *key, const char *value)
{
    if (zdict_haskey(dst, key)) {
        return;
    }
    zdict_put_str(dst, key, value);
}

bool zdict_is_equal(const ZObject *x, const ZObject *y)
{
    const ZDict *a = zobject_to<ZDict>(x);
    const ZDict *b = zobject_to<ZDict>(y);

    if (a->size != b->size) {
        return false;
    }
    for (const ZDictEntry *e = zdict_first(a); e; e = zdict_next(a, e)) {
        if (!zobject_is_equal(e->value, zdict_get(b, e->key))) {
            return false;
        }
    }
    return true;
}

void zdict_destroy_obj(ZObject *obj)
{
    g_assert(obj != nullptr);
    ZDict *zdict = zobject_to<ZDict>(obj);
    for (unsigned i = 0; i < ZDICT_BUCKET_MAX; i++) {
        ZDictEntry *e = zdict->table[i];
        while (e) {
            ZDictEntry *next = e->next;
            unlink_entry(e);
            free_entry(e);
            e = next;
        }
    }
    g_free(zdict);
}
