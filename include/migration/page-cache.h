// The XBZRLE page cache: copies of recently sent pages, direct-mapped by
// page number, so that a page sent again can go as a delta against its
// previous copy.
#pragma once

#include "util/osdep.h"

struct Error;

// Entries used within this many generations are not replaced.
inline constexpr uint64_t CACHED_PAGE_LIFETIME = 2;

struct CacheItem {
    // All ones while the slot is empty.
    uint64_t it_addr;
    // Generation of the last use.
    uint64_t it_age;
    // One page; null until the slot is first filled.
    uint8_t *it_data;
};

struct PageCache {
    CacheItem *page_cache;
    size_t page_size;
    // A power of two.
    int64_t max_num_items;
    // Slots that hold a copy.
    int64_t num_items;
};

// A cache of total_size / page_size slots, or null with *errp set when the
// size is below one page, not a power of two pages or cannot be allocated.
PageCache *cache_init(int64_t total_size, size_t page_size, Error **errp);
// Null is ignored.
void cache_fini(PageCache *cache);

size_t cache_get_cache_pos(const PageCache *cache, uint64_t addr);
CacheItem *cache_get_by_addr(PageCache *cache, uint64_t addr);
// The copy in addr's slot, which may belong to another address: check
// cache_is_cached first.
uint8_t *get_cached_data(PageCache *cache, uint64_t addr);
// True when addr's slot holds addr; its age then becomes current_age.
bool cache_is_cached(PageCache *cache, uint64_t addr, uint64_t current_age);
// Copies one page of pdata into addr's slot: 0, or -1 when the slot holds
// another page used within the lifetime or no copy could be allocated.
int cache_insert(PageCache *cache, uint64_t addr, const uint8_t *pdata, uint64_t current_age);
