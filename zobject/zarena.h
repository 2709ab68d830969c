// Shared blocks for the values of one parse.  A parse makes many small
// values at once; carving them out of a few large blocks instead of one
// heap block each keeps both their making and their freeing cheap.
//
// A value in a shared block behaves like any other: it has its own count
// and may outlive its parse and its neighbours.  The block counts the
// values still in it (atomically, since values of one parse may end up in
// different threads) and is freed with the last one.
#pragma once

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <span>

struct ZArenaChunk;

// Hands out the memory of a parse.  Only the parse uses it; its values
// keep their blocks alive once it is gone.
struct ZArena {
    ZArenaChunk *chunk = nullptr;  // being filled; the arena holds a count on it
    char *next = nullptr;
    char *end = nullptr;
    size_t chunk_size = 0;         // of the next chunk
    size_t full_chunks = 0;        // taken of the largest size

    ZArena() = default;
    ZArena(const ZArena &) = delete;
    ZArena &operator=(const ZArena &) = delete;
    ~ZArena();
};

// Whether p lies in the block that a container record shares with its
// first entries, [record end, block_end); such entries go with the record.
inline bool zobject_in_record_block(const void *record_end, const void *block_end, const void *p)
{
    const auto addr = reinterpret_cast<uintptr_t>(p);
    return addr >= reinterpret_cast<uintptr_t>(record_end) &&
           addr < reinterpret_cast<uintptr_t>(block_end);
}

// A value's record of size bytes, initialised as a new value of the type
// with one reference.  It lies in a shared block of the arena, or in a heap
// block of its own when arena is null or the record is large.
ZObject *zobject_alloc(ZArena *arena, size_t size, ZType type);
// Frees the record of a destroyed value, wherever it lies.
void zobject_free(ZObject *obj);

ZNum *znum_from_int_in(ZArena *arena, int64_t value);
ZNum *znum_from_uint_in(ZArena *arena, uint64_t value);
ZNum *znum_from_double_in(ZArena *arena, double value);
ZBool *zbool_from_bool_in(ZArena *arena, bool value);
// The bytes from index start to index end inclusive.
ZString *zstring_from_substr_in(ZArena *arena, const char *str, size_t start, size_t end);

// Containers made whole, their entries in their own record: for a reader
// that has every member at hand first.  The result behaves as one built by
// appends and puts.  Both take over the reference of every value.
ZList *zlist_new_packed(ZArena *arena, std::span<ZObject *const> values);
// keys holds one NUL-terminated key per value, one after the other, in
// keys_size bytes; a repeated key replaces the earlier value as
// zdict_put_obj() does.
ZDict *zdict_new_packed(ZArena *arena, std::span<ZObject *const> values, const char *keys,
                        size_t keys_size);
