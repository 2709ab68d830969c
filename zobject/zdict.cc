// Dictionary values: one chain of entries in bucket order, with a table of
// bucket heads once the dictionary is large.
#include "util/osdep.h"

#include "zobject/zdict.h"
#include "zobject/zbool.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"
#include "zarena.h"

#include <bit>
#include <span>

namespace {

// Wrapping 32-bit arithmetic: the key's length times 596579247, plus each
// byte shifted left by (index * 5) % 24, all times 1103515243 plus 12345.
// Also gives the key's length, which the walk finds anyway.
uint32_t key_hash(const char *key, size_t *length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    uint32_t sum = 0;
    unsigned shift = 0;
    size_t len = 0;
    for (; p[len]; len++) {
        sum += static_cast<uint32_t>(p[len]) << shift;
        shift += 5;
        if (shift >= 24) {
            shift -= 24;
        }
    }
    *length = len;
    return (static_cast<uint32_t>(len) * 596579247u + sum) * 1103515243u + 12345u;
}

uint32_t key_hash(const char *key)
{
    size_t len;
    return key_hash(key, &len);
}

constexpr unsigned bucket_of(uint32_t hash)
{
    return hash % ZDICT_BUCKET_MAX;
}

// Where a key is, or where it would go: a new key is linked in at *link,
// in front of every other key of its bucket and behind all keys of lower
// buckets.
struct Slot {
    ZDictEntry *entry;
    ZDictEntry **link;
};

// The first bucket in use after the given one, or ZDICT_BUCKET_MAX.
unsigned next_used_bucket(const ZDictBuckets *b, unsigned bucket)
{
    unsigned from = bucket + 1;
    for (unsigned w = from / 64; w < ARRAY_SIZE(b->used); w++) {
        uint64_t bits = b->used[w];
        if (w == from / 64) {
            bits &= ~uint64_t{0} << (from % 64);
        }
        if (bits) {
            return w * 64 + static_cast<unsigned>(std::countr_zero(bits));
        }
    }
    return ZDICT_BUCKET_MAX;
}

Slot find_slot(const ZDict *zdict, const char *key, uint32_t hash)
{
    const unsigned bucket = bucket_of(hash);
    auto *d = const_cast<ZDict *>(zdict);
    ZDictEntry *e;
    ZDictEntry **link;

    if (const ZDictBuckets *b = d->buckets) {
        e = b->first[bucket];
        if (e) {
            link = e->prev;
        } else {
            unsigned next = next_used_bucket(b, bucket);
            link = next < ZDICT_BUCKET_MAX ? b->first[next]->prev : d->tail;
            return {nullptr, link};
        }
    } else {
        link = &d->head;
        for (e = d->head; e && bucket_of(e->hash) < bucket; e = e->next) {
            link = &e->next;
        }
    }
    for (; e && bucket_of(e->hash) == bucket; e = e->next) {
        if (e->hash == hash && !strcmp(e->key, key)) {
            return {e, link};
        }
    }
    return {nullptr, link};
}

ZDictEntry *find(const ZDict *zdict, const char *key)
{
    return find_slot(zdict, key, key_hash(key)).entry;
}

void set_bucket_head(ZDictBuckets *b, unsigned bucket, ZDictEntry *e)
{
    b->first[bucket] = e;
    if (e) {
        b->used[bucket / 64] |= uint64_t{1} << (bucket % 64);
    } else {
        b->used[bucket / 64] &= ~(uint64_t{1} << (bucket % 64));
    }
}

void build_buckets(ZDict *zdict)
{
    ZDictBuckets *b = g_new0(ZDictBuckets, 1);
    for (ZDictEntry *e = zdict->head; e; e = e->next) {
        unsigned bucket = bucket_of(e->hash);
        if (!b->first[bucket]) {
            set_bucket_head(b, bucket, e);
        }
    }
    zdict->buckets = b;
}

void unlink_entry(ZDict *zdict, ZDictEntry *e)
{
    if (ZDictBuckets *b = zdict->buckets) {
        unsigned bucket = bucket_of(e->hash);
        if (b->first[bucket] == e) {
            ZDictEntry *next = e->next;
            set_bucket_head(b, bucket, next && bucket_of(next->hash) == bucket ? next : nullptr);
        }
    }
    *e->prev = e->next;
    if (e->next) {
        e->next->prev = e->prev;
    } else {
        zdict->tail = e->prev;
    }
}

// Entries in the record's block go with it.
void free_entry(const ZDict *zdict, ZDictEntry *e)
{
    g_assert(e != nullptr);
    g_assert(e->key != nullptr);
    g_assert(e->value != nullptr);
    zobject_unref(e->value);
    if (!zobject_in_record_block(zdict + 1, zdict->block_end, e)) {
        g_free(e);
    }
}

// An entry with its key: the record, then the text.
size_t entry_size(size_t key_len)
{
    return sizeof(ZDictEntry) + key_len + 1;
}

// Stores the value under the key (of length len and the given hash).  A new
// entry goes at mem, or in a block of its own when mem is null.  Returns
// whether mem was used.
bool insert(ZDict *zdict, const char *key, size_t len, uint32_t hash, ZObject *value, void *mem)
{
    Slot slot = find_slot(zdict, key, hash);
    if (slot.entry) {
        // Replaced in place: the entry keeps its position and key copy.
        zobject_unref(slot.entry->value);
        slot.entry->value = value;
        return false;
    }

    auto *e = static_cast<ZDictEntry *>(mem ? mem : g_malloc(entry_size(len)));
    e->key = reinterpret_cast<char *>(e + 1);
    memcpy(e->key, key, len + 1);
    e->value = value;
    e->hash = hash;

    ZDictEntry **link = slot.link;
    e->next = *link;
    e->prev = link;
    if (e->next) {
        e->next->prev = &e->next;
    } else {
        zdict->tail = &e->next;
    }
    *link = e;
    zdict->size++;

    if (zdict->buckets) {
        set_bucket_head(zdict->buckets, bucket_of(hash), e);
    } else if (zdict->size > ZDICT_SMALL_MAX) {
        build_buckets(zdict);
    }
    return true;
}

// The fields after the head.
void init(ZDict *zdict)
{
    zdict->size = 0;
    zdict->head = nullptr;
    zdict->tail = &zdict->head;
    zdict->buckets = nullptr;
    zdict->block_end = reinterpret_cast<const char *>(zdict + 1);
}

} // namespace

unsigned zdict_bucket(const char *key)
{
    return bucket_of(key_hash(key));
}

ZDict *zdict_new()
{
    auto *zdict = static_cast<ZDict *>(zobject_alloc(nullptr, sizeof(ZDict), ZTYPE_ZDICT));
    init(zdict);
    return zdict;
}

ZDict *zdict_new_packed(ZArena *arena, std::span<ZObject *const> values, const char *keys,
                        size_t keys_size)
{
    // Room for every key, a repeated one included, each entry aligned.
    constexpr size_t align = alignof(ZDictEntry);
    size_t bytes = 0;
    for (const char *key = keys; key < keys + keys_size;) {
        const size_t len = strlen(key);
        bytes += ROUND_UP(entry_size(len), align);
        key += len + 1;
    }
    static_assert(sizeof(ZDict) % alignof(ZDictEntry) == 0);
    auto *zdict = static_cast<ZDict *>(zobject_alloc(arena, sizeof(ZDict) + bytes, ZTYPE_ZDICT));
    init(zdict);

    char *mem = reinterpret_cast<char *>(zdict + 1);
    const char *key = keys;
    for (ZObject *value : values) {
        size_t len;
        const uint32_t hash = key_hash(key, &len);
        if (insert(zdict, key, len, hash, value, mem)) {
            mem += ROUND_UP(entry_size(len), align);
            zdict->block_end = mem;
        }
        key += len + 1;
    }
    return zdict;
}

void zdict_put_obj(ZDict *zdict, const char *key, ZObject *value)
{
    size_t len;
    const uint32_t hash = key_hash(key, &len);
    insert(zdict, key, len, hash, value, nullptr);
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
    unlink_entry(zdict, e);
    free_entry(zdict, e);
    zdict->size--;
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
    // The chain is in bucket order, so values are released as a walk of
    // the buckets would release them.
    ZDictEntry *e = zdict->head;
    while (e) {
        ZDictEntry *next = e->next;
        free_entry(zdict, e);
        e = next;
    }
    g_free(zdict->buckets);
    zobject_free(zdict);
}
