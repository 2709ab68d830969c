// List values.
#include "util/osdep.h"

#include "zobject/zlist.h"
#include <span>

#include "zobject/zbool.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"
#include "zarena.h"

namespace {

ZListEntry *block_entries(ZList *zlist)
{
    return reinterpret_cast<ZListEntry *>(zlist + 1);
}

// Entries in the record's block go with it.
void free_entry(const ZList *zlist, ZListEntry *entry)
{
    if (!zobject_in_record_block(zlist + 1, zlist->block_end, entry)) {
        g_free(entry);
    }
}

} // namespace

ZList *zlist_new()
{
    ZList *zlist = g_new(ZList, 1);
    zobject_init(zlist, ZTYPE_ZLIST);
    zlist->head = nullptr;
    zlist->tail = &zlist->head;
    zlist->block_end = block_entries(zlist);
    return zlist;
}

ZList *zlist_new_packed(ZArena *arena, std::span<ZObject *const> values)
{
    const size_t n = values.size();
    auto *zlist = static_cast<ZList *>(
        zobject_alloc(arena, sizeof(ZList) + n * sizeof(ZListEntry), ZTYPE_ZLIST));
    ZListEntry *entries = block_entries(zlist);
    ZListEntry **link = &zlist->head;
    for (size_t i = 0; i < n; i++) {
        ZListEntry *e = &entries[i];
        e->value = values[i];
        e->prev = link;
        *link = e;
        link = &e->next;
    }
    *link = nullptr;
    zlist->tail = link;
    zlist->block_end = entries + n;
    return zlist;
}

ZList *zlist_copy(const ZList *src)
{
    ZList *dst = zlist_new();
    for (const ZListEntry *e = src->head; e; e = e->next) {
        zobject_ref(e->value);
        zlist_append_obj(dst, e->value);
    }
    return dst;
}

void zlist_append_obj(ZList *zlist, ZObject *obj)
{
    ZListEntry *entry = g_new(ZListEntry, 1);
    entry->value = obj;
    entry->next = nullptr;
    entry->prev = zlist->tail;
    *zlist->tail = entry;
    zlist->tail = &entry->next;
}

void zlist_append_int(ZList *zlist, int64_t value)
{
    zlist_append_obj(zlist, znum_from_int(value));
}

void zlist_append_bool(ZList *zlist, bool value)
{
    zlist_append_obj(zlist, zbool_from_bool(value));
}

void zlist_append_str(ZList *zlist, const char *value)
{
    zlist_append_obj(zlist, zstring_from_str(value));
}

void zlist_append_null(ZList *zlist)
{
    zlist_append_obj(zlist, znull_get());
}

void zlist_iter(const ZList *zlist, void (*fn)(ZObject *obj, void *opaque), void *opaque)
{
    for (const ZListEntry *e = zlist->head; e; e = e->next) {
        fn(e->value, opaque);
    }
}

ZObject *zlist_pop(ZList *zlist)
{
    if (!zlist || !zlist->head) {
        return nullptr;
    }
    ZListEntry *entry = zlist->head;
    zlist->head = entry->next;
    if (entry->next) {
        entry->next->prev = &zlist->head;
    } else {
        zlist->tail = &zlist->head;
    }
    ZObject *obj = entry->value;
    free_entry(zlist, entry);
    return obj;
}

ZObject *zlist_peek(const ZList *zlist)
{
    if (!zlist || !zlist->head) {
        return nullptr;
    }
    return zlist->head->value;
}

bool zlist_empty(const ZList *zlist)
{
    return !zlist->head;
}

size_t zlist_size(const ZList *zlist)
{
    size_t count = 0;
    for (const ZListEntry *e = zlist->head; e; e = e->next) {
        count++;
    }
    return count;
}

bool zlist_is_equal(const ZObject *x, const ZObject *y)
{
    const ZListEntry *a = zobject_to<ZList>(x)->head;
    const ZListEntry *b = zobject_to<ZList>(y)->head;

    // Walk both in step; they must also end together.
    for (; a && b; a = a->next, b = b->next) {
        if (!zobject_is_equal(a->value, b->value)) {
            return false;
        }
    }
    return !a && !b;
}

void zlist_destroy_obj(ZObject *obj)
{
    g_assert(obj != nullptr);
    ZList *zlist = zobject_to<ZList>(obj);
    ZListEntry *e = zlist->head;
    while (e) {
        ZListEntry *next = e->next;
        zobject_unref(e->value);
        free_entry(zlist, e);
        e = next;
    }
    zobject_free(zlist);
}
