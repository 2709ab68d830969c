// Dictionary values: text keys to values, each value owned by the dictionary.
//
// Keys hash into 512 buckets.  Iteration visits the buckets in increasing
// index and each bucket newest key first, so the most recently inserted key
// of a bucket comes first.  This order depends only on the keys' hashes and
// the order of insertion; JSON output lists members in it.
//
// The entries form one chain in that order.  A small dictionary finds keys
// by walking the chain; once it grows past ZDICT_SMALL_MAX entries it also
// gets a table of the first entry of every bucket and a bitmap of the
// buckets in use, so that lookup and insertion stay short however many keys
// it holds.
//
// Entries may be deleted during iteration only by taking the successor
// before deleting, or by restarting from zdict_first() after a deletion.
#pragma once

#include "zobject/zobject.h"

struct ZList;

constexpr size_t ZDICT_BUCKET_MAX = 512;

// Beyond this many entries a dictionary gets its bucket table.
constexpr size_t ZDICT_SMALL_MAX = 32;

struct ZDictEntry {
    char *key;          // stored in the same block, after the entry
    ZObject *value;
    ZDictEntry *next;   // successor in iteration order
    ZDictEntry **prev;  // the pointer that points to this entry
    uint32_t hash;      // of the key; the low nine bits are its bucket
};

// The first entry of each bucket in use, and which buckets those are.
struct ZDictBuckets {
    uint64_t used[ZDICT_BUCKET_MAX / 64];
    ZDictEntry *first[ZDICT_BUCKET_MAX];
};

struct ZDict : ZObject {
    static constexpr ZType kind_type = ZTYPE_ZDICT;
    size_t size;
    ZDictEntry *head;       // first entry in iteration order
    ZDictEntry **tail;      // the last entry's next, or head when empty
    ZDictBuckets *buckets;  // null while the dictionary is small
    // Entries from just behind the record up to here share its heap block
    // (a dictionary built whole); they are freed with it, never on their own.
    const char *block_end;
};

// The bucket of a key: the low nine bits of its hash.
unsigned zdict_bucket(const char *key);

ZDict *zdict_new();

// Stores the value under the key, taking over the caller's reference.  An
// existing key keeps its entry and position; its old value is released.
void zdict_put_obj(ZDict *zdict, const char *key, ZObject *value);
void zdict_put_int(ZDict *zdict, const char *key, int64_t value);
void zdict_put_bool(ZDict *zdict, const char *key, bool value);
void zdict_put_str(ZDict *zdict, const char *key, const char *value);
void zdict_put_null(ZDict *zdict, const char *key);

// Borrowed value, or null when the key is absent.
ZObject *zdict_get(const ZDict *zdict, const char *key);
bool zdict_haskey(const ZDict *zdict, const char *key);
size_t zdict_size(const ZDict *zdict);

// Getters that require the member to exist with the right kind; anything
// else is a programming error.
int64_t zdict_get_int(const ZDict *zdict, const char *key);
double zdict_get_double(const ZDict *zdict, const char *key);
bool zdict_get_bool(const ZDict *zdict, const char *key);
const char *zdict_get_str(const ZDict *zdict, const char *key);

// Getters that tolerate absence and other kinds.
ZDict *zdict_get_zdict(const ZDict *zdict, const char *key);
ZList *zdict_get_zlist(const ZDict *zdict, const char *key);
// def unless the member is a number representable as int64.
int64_t zdict_get_try_int(const ZDict *zdict, const char *key, int64_t def);
bool zdict_get_try_bool(const ZDict *zdict, const char *key, bool def);
const char *zdict_get_try_str(const ZDict *zdict, const char *key);

// Absent keys are ignored.
void zdict_del(ZDict *zdict, const char *key);

inline const ZDictEntry *zdict_first(const ZDict *zdict)
{
    return zdict->head;
}

// The entry's successor in its bucket, else the first entry of the next
// bucket in use: the next one in the chain.
inline const ZDictEntry *zdict_next(const ZDict *zdict, const ZDictEntry *entry)
{
    return entry->next;
}

inline const char *zdict_entry_key(const ZDictEntry *entry)
{
    return entry->key;
}

inline ZObject *zdict_entry_value(const ZDictEntry *entry)
{
    return entry->value;
}

// Calls fn on every entry in iteration order.
void zdict_iter(const ZDict *zdict,
                void (*fn)(const char *key, ZObject *obj, void *opaque), void *opaque);

// Same keys, new references to the same values.
ZDict *zdict_clone_shallow(const ZDict *src);
// When dst lacks the key and src has it, stores src's value (new reference).
void zdict_copy_default(ZDict *dst, const ZDict *src, const char *key);
// Stores a copy of the text only when the key is absent.
void zdict_set_default_str(ZDict *dst, const char *key, const char *value);
