// List values: a tail queue of values, each owned by the list.
#pragma once

#include "zobject/zobject.h"

struct ZListEntry {
    ZObject *value;
    ZListEntry *next;
    ZListEntry **prev;  // the pointer that points to this entry
};

struct ZList : ZObject {
    static constexpr ZType kind_type = ZTYPE_ZLIST;
    ZListEntry *head;
    ZListEntry **tail;  // the last entry's next, or head when empty
    // Entries from just behind the record up to here share its heap block
    // (a list built whole); they are freed with it, never on their own.
    const ZListEntry *block_end;
};

ZList *zlist_new();
// A new list with new references to the same values (a shallow copy).
ZList *zlist_copy(const ZList *src);

// Appends at the tail, taking over the caller's reference.
void zlist_append_obj(ZList *zlist, ZObject *obj);
void zlist_append_int(ZList *zlist, int64_t value);
void zlist_append_bool(ZList *zlist, bool value);
void zlist_append_str(ZList *zlist, const char *value);
void zlist_append_null(ZList *zlist);

// Calls fn on each value, head first.
void zlist_iter(const ZList *zlist, void (*fn)(ZObject *obj, void *opaque), void *opaque);

// Removes the first entry and hands over the list's reference; null for a
// null or empty list.
ZObject *zlist_pop(ZList *zlist);
// The first value (borrowed); null for a null or empty list.
ZObject *zlist_peek(const ZList *zlist);
bool zlist_empty(const ZList *zlist);
size_t zlist_size(const ZList *zlist);

inline const ZListEntry *zlist_first(const ZList *zlist)
{
    return zlist->head;
}

inline const ZListEntry *zlist_next(const ZListEntry *entry)
{
    return entry->next;
}

inline ZObject *zlist_entry_obj(const ZListEntry *entry)
{
    return entry->value;
}
