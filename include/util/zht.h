// A resizable concurrent hash table of pointers, keyed by a 32-bit hash the
// caller computes.  Built for many readers and few writers:
//
// - lookups take no lock and write no shared memory; they run from any
//   thread registered with RCU and retry a chain that a writer changed
//   under them;
// - inserts and removals lock only the chain of their hash;
// - a resize builds a new bucket map, publishes it and frees the old one
//   after an RCU grace period, so lookups that started on it finish safely.
//
// Entries belong to the caller.  A removed entry may still be handed to a
// concurrent lookup's comparison function until the RCU grace period that
// follows its removal ends, so callers free entries through RCU too.
// Null pointers cannot be stored.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/thread.h"
#include "util/zdist.h"

struct ZhtMap;

// Mode flags.
inline constexpr uint32_t ZHT_MODE_AUTO_RESIZE = 1 << 0; // inserts grow the map

struct zht {
    // The current map; readers load it under RCU, resizes replace it with
    // `lock` held.
    std::atomic<ZhtMap *> map;
    // Serialises resizes, and lets a writer that raced with one find the
    // new map.
    ZyvaMutex lock;
    uint32_t mode;
};

struct ZhtStats {
    uint64_t n_heads;
    uint64_t n_used_heads;
    uint64_t n_entries;
    // Buckets per chain, over the head buckets in use.
    ZDist chain_len;
    // Entries / (4 × buckets) per chain; 0 for an unused head bucket.
    ZDist chain_fill;
};

// True when `entry` is the one `userp` describes.
using ZhtLookupFunc = bool (*)(const void *entry, const void *userp);
using ZhtIterFunc = void (*)(zht *ht, void *entry, uint32_t hash, void *userp);

// A table with room for about n_elems entries before its chains grow.
void zht_init(zht *ht, size_t n_elems, uint32_t mode);
// No other thread may use the table any more.  Leaves the record zeroed.
void zht_destroy(zht *ht);

// The first entry under `hash` that func accepts, or NULL.
void *zht_lookup(zht *ht, ZhtLookupFunc func, const void *userp, uint32_t hash);
// False when this very pointer is already in the chain of `hash`.
bool zht_insert(zht *ht, void *p, uint32_t hash);
// False when the pointer is not in the chain of `hash`.
bool zht_remove(zht *ht, const void *p, uint32_t hash);

// Calls func for every entry with every chain locked: func must not change
// the table.
void zht_iter(zht *ht, ZhtIterFunc func, void *userp);

// Removes every entry; the map keeps its size.
void zht_reset(zht *ht);
// Removes every entry and switches to a map sized for n_elems when its
// bucket count differs; true when it switched.
bool zht_reset_size(zht *ht, size_t n_elems);
// Switches to a map sized for n_elems, keeping the entries; true when the
// bucket count differed.
bool zht_resize(zht *ht, size_t n_elems);

// A snapshot of the chains; a table that was never initialised (or was
// destroyed) has 0 head buckets and empty distributions.
void zht_statistics_init(const zht *ht, ZhtStats *stats);
void zht_statistics_destroy(ZhtStats *stats);
