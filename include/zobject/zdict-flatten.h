// Conversions between nested option sets and flat ones whose dotted keys
// carry the nesting ("a.b", list elements as "a.0", "a.1"), and the
// operations that pick flat dictionaries apart.  A literal dot inside a key
// component is written as two dots.
#pragma once

#include "util/error.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"

// Replaces, in place, every member that is a dictionary or list by its
// leaves under dotted keys.  Empty nested dictionaries and lists vanish.
void zdict_flatten(ZDict *zdict);

// Moves every entry whose key starts with prefix into a new dictionary,
// under the key with the prefix removed.
void zdict_extract_subzdict(ZDict *src, ZDict **dst, const char *start);

// Keys that start with prefix, or -ERANGE past INT32_MAX.
int zdict_count_prefixed_entries(const ZDict *src, const char *start);

// Moves the elements "0", "1"... (each a key or a group of "N." keys) into
// a new list until an index is missing or present in both forms; the rest
// stays in src.
void zdict_array_split(ZDict *src, ZList **dst);

// The number of elements of the list under prefix (empty or ending with a
// dot), or -EINVAL when the keys under it are not a consecutive list.
int zdict_array_entries(ZDict *src, const char *subzdict);

// Moves every entry of src into dest; without overwrite, keys dest already
// has stay in src.
void zdict_join(ZDict *dest, ZDict *src, bool overwrite);

struct ZDictRenames {
    const char *from;
    const char *to;
};

// Renames each present key of the table (ended by a null from).  Fails,
// leaving the earlier pairs renamed, when both names of a pair are present.
bool zdict_rename_keys(ZDict *zdict, const ZDictRenames *renames, Error **errp);

// 1 when the keys are list indices, 0 when none is, -1 with an error for a
// mix or indices with gaps.
int zdict_is_list(const ZDict *maybe_list, Error **errp);

// The nested tree of a flat dictionary of scalars, or null with an error.
// The source is not changed.
ZObject *zdict_crumple(const ZDict *src, Error **errp);
