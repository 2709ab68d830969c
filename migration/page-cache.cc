// The XBZRLE page cache.
#include "util/osdep.h"

#include "migration/page-cache.h"

#include "util/error.h"

namespace {

// Keeps copies of guest pages in a direct-mapped table, where each address maps to exactly one
// slot and a new page can displace the old one there. Lookups and inserts share the same slot
// calculation. Callers check cache_is_cached before get_cached_data, since the latter does not
// compare addresses.
constexpr uint64_t EMPTY_ADDR = ~uint64_t(0);

constexpr const char *invalid_param = "Parameter '%s' expects %s";

} // namespace

PageCache *cache_init(int64_t total_size, size_t page_size, Error **errp)
{
    if (total_size < 0 || uint64_t(total_size) < page_size) {
        error_set_generic(errp, invalid_param, "cache size", "is smaller than one target page size");
        return nullptr;
    }
    int64_t num_pages = total_size / int64_t(page_size);
    // The slot calculation masks with num_pages - 1, which reaches every slot only for a power of
    // two. The size check above ensures at least one page.
    if (num_pages & (num_pages - 1)) {
        error_set_generic(errp, invalid_param, "cache size", "is not a power of two number of pages");
        return nullptr;
    }
    // A cache size comes from the monitor: running out of memory is an
    // error for the command, not the end of the program.
    auto *cache = g_try_new(PageCache, 1);
    if (!cache) {
        error_set_generic(errp, invalid_param, "cache size", "Failed to allocate cache");
        return nullptr;
    }
    cache->page_size = page_size;
    cache->num_items = 0;
    cache->max_num_items = num_pages;
    cache->page_cache = g_try_new(CacheItem, num_pages);
    if (!cache->page_cache) {
        error_set_generic(errp, invalid_param, "cache size", "Failed to allocate page cache");
        g_free(cache);
        return nullptr;
    }
    for (int64_t i = 0; i < num_pages; i++) {
        cache->page_cache[i] = {EMPTY_ADDR, 0, nullptr};
    }
    return cache;
}

void cache_fini(PageCache *cache)
{
    if (!cache) {
        return;
    }
    for (int64_t i = 0; i < cache->max_num_items; i++) {
        g_free(cache->page_cache[i].it_data);
    }
    g_free(cache->page_cache);
    g_free(cache);
}

size_t cache_get_cache_pos(const PageCache *cache, uint64_t addr)
{
    // With 4096-byte pages and 8 slots, address 0x9000 is page 9 and 9 & 7 gives slot 1, shared
    // with address 0x1000.
    return size_t((addr / cache->page_size) & uint64_t(cache->max_num_items - 1));
}

CacheItem *cache_get_by_addr(PageCache *cache, uint64_t addr)
{
    return &cache->page_cache[cache_get_cache_pos(cache, addr)];
}

// Returns whatever the slot holds: null if never filled, or another address's page on a collision.
uint8_t *get_cached_data(PageCache *cache, uint64_t addr)
{
    return cache_get_by_addr(cache, addr)->it_data;
}

bool cache_is_cached(PageCache *cache, uint64_t addr, uint64_t current_age)
{
    CacheItem *it = cache_get_by_addr(cache, addr);
    if (it->it_addr != addr) {
        return false;
    }
    // A hit renews the age, which shields the page from eviction by cache_insert.
    it->it_age = current_age;
    return true;
}

int cache_insert(PageCache *cache, uint64_t addr, const uint8_t *pdata, uint64_t current_age)
{
    CacheItem *it = cache_get_by_addr(cache, addr);
    // A page of another address that was used recently is worth more than
    // the new one.
    if (it->it_data && it->it_addr != addr && it->it_age + CACHED_PAGE_LIFETIME > current_age) {
        return -1;
    }
    // A replaced page's buffer is reused, so num_items counts filled slots, not inserts.
    if (!it->it_data) {
        it->it_data = static_cast<uint8_t *>(g_try_malloc(cache->page_size));
        if (!it->it_data) {
            return -1;
        }
        cache->num_items++;
    }
    memcpy(it->it_data, pdata, cache->page_size);
    it->it_age = current_age;
    it->it_addr = addr;
    return 0;
}
