// Concurrent hash table: lock-free lookups checked by per-chain sequence
// counts, writers serialised per chain by the head bucket's spin lock, and
// bucket maps replaced through RCU.
//
// Chains are compact: every entry comes before every free slot, in chain
// order, so writers stop at the first free slot.  Lookups compare the
// hashes of every bucket and read an entry pointer only on a hash match, so
// they do not look for free slots.
#include "util/osdep.h"

#include <atomic>
#include <bit>

#include "util/rcu.h"
#include "util/seqlock.h"
#include "util/zht.h"

namespace {

constexpr int ZHT_BUCKET_ENTRIES = 4;
constexpr size_t ZHT_BUCKET_ALIGN = 64;

} // namespace

// One cache line.  Only the head bucket's lock and seq guard the chain;
// chained buckets carry idle ones.  Writers change the slots with the
// head's lock held and inside a write of its seq.
struct alignas(ZHT_BUCKET_ALIGN) ZhtBucket {
    ZyvaSpin lock;
    ZyvaSeqLock seq;
    std::atomic<uint32_t> hash[ZHT_BUCKET_ENTRIES];
    std::atomic<void *> entry[ZHT_BUCKET_ENTRIES]; // null: free
    std::atomic<ZhtBucket *> next;
};
static_assert(sizeof(ZhtBucket) == 64);
static_assert(offsetof(ZhtBucket, hash) == 8 && offsetof(ZhtBucket, entry) == 24 &&
              offsetof(ZhtBucket, next) == 56);

// Its size never changes; growing builds a new map.
struct ZhtMap {
    RcuHead rcu;
    ZhtBucket *buckets; // the head buckets
    uint64_t n_buckets; // a power of two
    // Chained buckets allocated since the map was made; writers of
    // different chains count concurrently.
    std::atomic<uint64_t> added_chains;
    uint64_t grow_threshold;
};

namespace {

// Holds a read-side section for as long as the guard lives.
struct RcuReadSection {
    RcuReadSection() { rcu_read_lock(); }
    ~RcuReadSection() { rcu_read_unlock(); }
    RcuReadSection(const RcuReadSection &) = delete;
    RcuReadSection &operator=(const RcuReadSection &) = delete;
};

// The next power of two at or above n / 4: fewer than 8 elements get one
// bucket.
uint64_t zht_elems_to_buckets(size_t n)
{
    uint64_t quarter = n / 4;
    return quarter ? std::bit_ceil(quarter) : 1;
}

// Zero-filled buckets, one cache line each.  From the heap rather than a
// page mapping of their own: chained buckets are many and small and are
// made with their chain locked, and the leak checker sees what they hold.
ZhtBucket *buckets_alloc(uint64_t n)
{
    return new ZhtBucket[n]{};
}

ZhtMap *map_create(uint64_t n_buckets)
{
    auto *map = new ZhtMap{};
    map->buckets = buckets_alloc(n_buckets);
    map->n_buckets = n_buckets;
    map->grow_threshold = n_buckets / 8 ? n_buckets / 8 : 1;
    return map;
}

// Nobody may see the map any more.
void map_free(ZhtMap *map)
{
    for (uint64_t i = 0; i < map->n_buckets; i++) {
        ZhtBucket *b = map->buckets[i].next.load(std::memory_order_relaxed);
        while (b) {
            ZhtBucket *next = b->next.load(std::memory_order_relaxed);
            delete b;
            b = next;
        }
    }
    delete[] map->buckets;
    delete map;
}

void map_free_rcu(RcuHead *head)
{
    map_free(container_of(head, ZhtMap, rcu));
}

bool map_needs_resize(const ZhtMap *map)
{
    return map->added_chains.load(std::memory_order_relaxed) > map->grow_threshold;
}

ZhtBucket *head_of(const ZhtMap *map, uint32_t hash)
{
    return &map->buckets[hash & (map->n_buckets - 1)];
}

void map_lock_all(ZhtMap *map)
{
    for (uint64_t i = 0; i < map->n_buckets; i++) {
        zyva_spin_lock(&map->buckets[i].lock);
    }
}

void map_unlock_all(ZhtMap *map)
{
    for (uint64_t i = 0; i < map->n_buckets; i++) {
        zyva_spin_unlock(&map->buckets[i].lock);
    }
}

// Locks the head bucket of `hash` in the current map and returns it, with
// the map in *pmap.  The caller is inside a read-side section, so a map
// replaced meanwhile is not freed under it.
ZhtBucket *lock_head(zht *ht, uint32_t hash, ZhtMap **pmap)
{
    ZhtMap *map = ht->map.load(std::memory_order_acquire);
    ZhtBucket *b = head_of(map, hash);
    zyva_spin_lock(&b->lock);
    // A resize publishes its map with every old lock held, so taking one
    // of them shows whether it happened.
    if (likely(map == ht->map.load(std::memory_order_relaxed))) {
        *pmap = map;
        return b;
    }
    zyva_spin_unlock(&b->lock);

    // No resize runs while the table's mutex is held.
    zyva_mutex_lock(&ht->lock);
    map = ht->map.load(std::memory_order_relaxed);
    b = head_of(map, hash);
    zyva_spin_lock(&b->lock);
    zyva_mutex_unlock(&ht->lock);
    *pmap = map;
    return b;
}

// Locks every head bucket of the current map, as lock_head does one.
ZhtMap *lock_all_current(zht *ht)
{
    ZhtMap *map = ht->map.load(std::memory_order_acquire);
    map_lock_all(map);
    if (likely(map == ht->map.load(std::memory_order_relaxed))) {
        return map;
    }
    map_unlock_all(map);

    zyva_mutex_lock(&ht->lock);
    map = ht->map.load(std::memory_order_relaxed);
    map_lock_all(map);
    zyva_mutex_unlock(&ht->lock);
    return map;
}

// Calls fn(entry, hash) for every entry of a locked chain.
template <typename Fn>
void chain_for_each(const ZhtBucket *head, Fn &&fn)
{
    for (const ZhtBucket *b = head; b; b = b->next.load(std::memory_order_relaxed)) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            void *p = b->entry[i].load(std::memory_order_relaxed);
            if (!p) {
                return;
            }
            fn(p, b->hash[i].load(std::memory_order_relaxed));
        }
    }
}

// Lock-free: the caller checks the head's seq around it.
void *chain_lookup(const ZhtBucket *head, ZhtLookupFunc func, const void *userp, uint32_t hash)
{
    for (const ZhtBucket *b = head; b; b = b->next.load(std::memory_order_acquire)) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            if (b->hash[i].load(std::memory_order_relaxed) != hash) {
                continue;
            }
            void *p = b->entry[i].load(std::memory_order_acquire);
            if (p && func(p, userp)) {
                return p;
            }
        }
    }
    return nullptr;
}

// A writer changed the chain during the first scan: scan until one scan
// sees no change.
[[gnu::noinline]] void *chain_lookup_retry(const ZhtBucket *head, ZhtLookupFunc func,
                                           const void *userp, uint32_t hash)
{
    void *ret;
    uint32_t version;
    do {
        version = seqlock_read_begin(&head->seq);
        ret = chain_lookup(head, func, userp, hash);
    } while (seqlock_read_retry(&head->seq, version));
    return ret;
}

// The chain of `head` is locked, or belongs to a map no other thread sees
// yet.  Sets *grow when the map has now allocated more chained buckets than
// its threshold.
bool chain_insert(ZhtMap *map, ZhtBucket *head, void *p, uint32_t hash, bool *grow)
{
    ZhtBucket *b = head;
    ZhtBucket *last = nullptr;
    int slot = -1;
    for (; b; b = b->next.load(std::memory_order_relaxed)) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            void *e = b->entry[i].load(std::memory_order_relaxed);
            if (!e) {
                slot = i;
                break;
            }
            if (e == p) {
                return false;
            }
        }
        if (slot >= 0) {
            break;
        }
        last = b;
    }

    ZhtBucket *added = nullptr;
    if (slot < 0) {
        added = new ZhtBucket{};
        b = added;
        slot = 0;
        if (map->added_chains.fetch_add(1, std::memory_order_relaxed) + 1 > map->grow_threshold) {
            *grow = true;
        }
    }

    seqlock_write_begin(&head->seq);
    if (added) {
        last->next.store(added, std::memory_order_release);
    }
    b->hash[slot].store(hash, std::memory_order_relaxed);
    b->entry[slot].store(p, std::memory_order_release);
    seqlock_write_end(&head->seq);
    return true;
}

void slot_clear(ZhtBucket *b, int i)
{
    b->hash[i].store(0, std::memory_order_relaxed);
    b->entry[i].store(nullptr, std::memory_order_relaxed);
}

// The last used slot of the chain, which holds at least slot pos of orig.
void chain_last_used(ZhtBucket *orig, int pos, ZhtBucket **lb, int *li)
{
    *lb = orig;
    *li = pos;
    for (ZhtBucket *b = orig; b; b = b->next.load(std::memory_order_relaxed)) {
        for (int i = b == orig ? pos + 1 : 0; i < ZHT_BUCKET_ENTRIES; i++) {
            if (!b->entry[i].load(std::memory_order_relaxed)) {
                return;
            }
            *lb = b;
            *li = i;
        }
    }
}

// Empties slot pos of orig, moving the chain's last entry into it so that
// no free slot comes before a used one.  The caller is inside a write of
// the head's seq.
void slot_remove(ZhtBucket *orig, int pos)
{
    ZhtBucket *lb;
    int li;
    chain_last_used(orig, pos, &lb, &li);
    if (lb == orig && li == pos) {
        slot_clear(orig, pos);
        return;
    }
    orig->hash[pos].store(lb->hash[li].load(std::memory_order_relaxed), std::memory_order_relaxed);
    orig->entry[pos].store(lb->entry[li].load(std::memory_order_relaxed),
                           std::memory_order_release);
    slot_clear(lb, li);
}

bool chain_remove(ZhtBucket *head, const void *p)
{
    for (ZhtBucket *b = head; b; b = b->next.load(std::memory_order_relaxed)) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            void *e = b->entry[i].load(std::memory_order_relaxed);
            if (!e) {
                return false;
            }
            if (e == p) {
                seqlock_write_begin(&head->seq);
                slot_remove(b, i);
                seqlock_write_end(&head->seq);
                return true;
            }
        }
    }
    return false;
}

// Chained buckets stay allocated and linked.
void chain_clear(ZhtBucket *head)
{
    seqlock_write_begin(&head->seq);
    for (ZhtBucket *b = head; b; b = b->next.load(std::memory_order_relaxed)) {
        for (int i = 0; i < ZHT_BUCKET_ENTRIES; i++) {
            if (!b->entry[i].load(std::memory_order_relaxed)) {
                seqlock_write_end(&head->seq);
                return;
            }
            slot_clear(b, i);
        }
    }
    seqlock_write_end(&head->seq);
}

// Every head bucket is locked.
void map_clear(ZhtMap *map)
{
    for (uint64_t i = 0; i < map->n_buckets; i++) {
        chain_clear(&map->buckets[i]);
    }
}

enum class ZhtReset { KEEP_ENTRIES, CLEAR };

// The table whose mutex this thread holds for a resize or reset, so that
// do_resize_reset can check its caller without touching the mutex.  No
// resize of one table starts another's, so one record per thread is enough.
thread_local const zht *resizing_table;

void resize_lock(zht *ht)
{
    zyva_mutex_lock(&ht->lock);
    resizing_table = ht;
}

bool resize_trylock(zht *ht)
{
    if (zyva_mutex_trylock(&ht->lock) != 0) {
        return false;
    }
    resizing_table = ht;
    return true;
}

void resize_unlock(zht *ht)
{
    resizing_table = nullptr;
    zyva_mutex_unlock(&ht->lock);
}

// The caller holds the table's mutex.  With a new map, moves the entries
// over (none with CLEAR), publishes it and retires the old one.
void do_resize_reset(zht *ht, ZhtMap *new_map, ZhtReset reset)
{
    g_assert(resizing_table == ht);
    ZhtMap *old = ht->map.load(std::memory_order_relaxed);
    map_lock_all(old);
    if (reset == ZhtReset::CLEAR) {
        map_clear(old);
    }
    if (!new_map) {
        map_unlock_all(old);
        return;
    }

    if (G_UNLIKELY(new_map->n_buckets == old->n_buckets)) {
        g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,
                                 "new->n_buckets != old->n_buckets");
    }
    // No thread sees the new map yet, so its chains need no locks; it does
    // not grow while being filled.
    bool grow_unused = false;
    for (uint64_t i = 0; i < old->n_buckets; i++) {
        chain_for_each(&old->buckets[i], [&](void *p, uint32_t hash) {
            chain_insert(new_map, head_of(new_map, hash), p, hash, &grow_unused);
        });
    }
    ht->map.store(new_map, std::memory_order_release);
    map_unlock_all(old);
    call_rcu(&old->rcu, map_free_rcu);
}

// Doubles the map unless a resize is under way already.
void grow_maybe(zht *ht)
{
    if (!resize_trylock(ht)) {
        return;
    }
    ZhtMap *map = ht->map.load(std::memory_order_relaxed);
    if (map_needs_resize(map)) {
        do_resize_reset(ht, map_create(map->n_buckets * 2), ZhtReset::KEEP_ENTRIES);
    }
    resize_unlock(ht);
}

} // namespace

void zht_init(zht *ht, size_t n_elems, uint32_t mode)
{
    zyva_mutex_init(&ht->lock);
    ht->mode = mode;
    ht->map.store(map_create(zht_elems_to_buckets(n_elems)), std::memory_order_release);
}

void zht_destroy(zht *ht)
{
    map_free(ht->map.load(std::memory_order_relaxed));
    zyva_mutex_destroy(&ht->lock);
    memset(static_cast<void *>(ht), 0, sizeof(*ht));
}

void *zht_lookup(zht *ht, ZhtLookupFunc func, const void *userp, uint32_t hash)
{
    RcuReadSection rcu;
    const ZhtBucket *head = head_of(ht->map.load(std::memory_order_acquire), hash);
    uint32_t version = seqlock_read_begin(&head->seq);
    void *ret = chain_lookup(head, func, userp, hash);
    if (likely(!seqlock_read_retry(&head->seq, version))) {
        return ret;
    }
    return chain_lookup_retry(head, func, userp, hash);
}

bool zht_insert(zht *ht, void *p, uint32_t hash)
{
    // A free slot is a null pointer.
    g_assert(p);

    RcuReadSection rcu;
    ZhtMap *map;
    ZhtBucket *head = lock_head(ht, hash, &map);
    bool grow = false;
    bool added = chain_insert(map, head, p, hash, &grow);
    zyva_spin_unlock(&head->lock);

    if (grow && (ht->mode & ZHT_MODE_AUTO_RESIZE)) {
        grow_maybe(ht);
    }
    return added;
}

bool zht_remove(zht *ht, const void *p, uint32_t hash)
{
    RcuReadSection rcu;
    ZhtMap *map;
    ZhtBucket *head = lock_head(ht, hash, &map);
    bool removed = chain_remove(head, p);
    zyva_spin_unlock(&head->lock);
    return removed;
}

void zht_iter(zht *ht, ZhtIterFunc func, void *userp)
{
    RcuReadSection rcu;
    ZhtMap *map = lock_all_current(ht);
    for (uint64_t i = 0; i < map->n_buckets; i++) {
        chain_for_each(&map->buckets[i], [&](void *p, uint32_t hash) { func(ht, p, hash, userp); });
    }
    map_unlock_all(map);
}

void zht_reset(zht *ht)
{
    RcuReadSection rcu;
    ZhtMap *map = lock_all_current(ht);
    map_clear(map);
    map_unlock_all(map);
}

bool zht_reset_size(zht *ht, size_t n_elems)
{
    uint64_t n_buckets = zht_elems_to_buckets(n_elems);
    resize_lock(ht);
    ZhtMap *new_map = nullptr;
    if (n_buckets != ht->map.load(std::memory_order_relaxed)->n_buckets) {
        new_map = map_create(n_buckets);
    }
    do_resize_reset(ht, new_map, ZhtReset::CLEAR);
    resize_unlock(ht);
    return new_map != nullptr;
}

bool zht_resize(zht *ht, size_t n_elems)
{
    uint64_t n_buckets = zht_elems_to_buckets(n_elems);
    bool resized = false;
    resize_lock(ht);
    if (n_buckets != ht->map.load(std::memory_order_relaxed)->n_buckets) {
        do_resize_reset(ht, map_create(n_buckets), ZhtReset::KEEP_ENTRIES);
        resized = true;
    }
    resize_unlock(ht);
    return resized;
}

void zht_statistics_init(const zht *ht, ZhtStats *stats)
{
    stats->n_heads = 0;
    stats->n_used_heads = 0;
    stats->n_entries = 0;
    zdist_init(&stats->chain_len);
    zdist_init(&stats->chain_fill);

    RcuReadSection rcu;
    const ZhtMap *map = ht->map.load(std::memory_order_acquire);
    if (!map) {
        return;
    }
    stats->n_heads = map->n_buckets;
    for (uint64_t i = 0; i < map->n_buckets; i++) {
        const ZhtBucket *head = &map->buckets[i];
        uint32_t version;
        uint64_t buckets;
        uint64_t entries;
        do {
            version = seqlock_read_begin(&head->seq);
            buckets = 0;
            entries = 0;
            for (const ZhtBucket *b = head; b; b = b->next.load(std::memory_order_acquire)) {
                buckets++;
                for (int j = 0; j < ZHT_BUCKET_ENTRIES; j++) {
                    if (!b->entry[j].load(std::memory_order_relaxed)) {
                        break;
                    }
                    entries++;
                }
            }
        } while (seqlock_read_retry(&head->seq, version));

        if (!entries) {
            zdist_inc(&stats->chain_fill, 0);
            continue;
        }
        zdist_inc(&stats->chain_len, double(buckets));
        zdist_inc(&stats->chain_fill, double(entries) / ZHT_BUCKET_ENTRIES / double(buckets));
        stats->n_used_heads++;
        stats->n_entries += entries;
    }
}

void zht_statistics_destroy(ZhtStats *stats)
{
    zdist_destroy(&stats->chain_len);
    zdist_destroy(&stats->chain_fill);
}
