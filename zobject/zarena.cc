// Shared blocks for the values of one parse.
#include "util/osdep.h"

#include "zarena.h"

#include <algorithm>
#include <atomic>
#include <mutex>

struct ZArenaChunk {
    size_t live;      // values in the chunk, plus one while the arena fills it
    size_t capacity;  // bytes after the head
    ZArenaChunk *next_free;  // in the cache, once empty
};

namespace {

constexpr size_t GRAIN = 8;
static_assert(sizeof(ZArenaChunk) % GRAIN == 0 && alignof(std::max_align_t) % GRAIN == 0);

// Chunks start small, since most texts are short, and grow with the parse.
constexpr size_t FIRST_CHUNK = 512;
constexpr size_t MAX_CHUNK = 64 * 1024;
// A record above this share of a chunk gets a heap block of its own.
constexpr size_t MAX_SHARE = 4;

// Empty full-size chunks are kept for later parses: a large text is read
// into tens of megabytes, and handing them back to the heap only for the
// next parse to take them again costs more than the parse itself once the
// heap has returned them to the system.  Each parse, as it ends, trims the
// cache to twice what it took itself (or a small floor), so that memory is
// kept only while parses that large go on; the process holds no more than
// the maximum at any time.
constexpr size_t CACHE_MAX_BYTES = 128 * 1024 * 1024;
constexpr size_t CACHE_FLOOR_BYTES = 1024 * 1024;

struct ChunkCache {
    std::mutex lock;
    ZArenaChunk *head = nullptr;  // guarded by lock
    size_t count = 0;             // guarded by lock
};

// Never destroyed: values may be freed during the program's exit.
ChunkCache &cache()
{
    static ChunkCache *c = new ChunkCache;
    return *c;
}

void chunk_put(ZArenaChunk *chunk)
{
    if (std::atomic_ref<size_t>(chunk->live).fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (chunk->capacity == MAX_CHUNK) {
        ChunkCache &c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        if (c.count < CACHE_MAX_BYTES / MAX_CHUNK) {
            chunk->next_free = c.head;
            c.head = chunk;
            c.count++;
            return;
        }
    }
    g_free(chunk);
}

void cache_trim(size_t keep)
{
    ZArenaChunk *excess = nullptr;
    {
        ChunkCache &c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        while (c.count > keep) {
            ZArenaChunk *chunk = c.head;
            c.head = chunk->next_free;
            c.count--;
            chunk->next_free = excess;
            excess = chunk;
        }
    }
    while (excess) {
        ZArenaChunk *next = excess->next_free;
        g_free(excess);
        excess = next;
    }
}

ZArenaChunk *chunk_get(size_t capacity)
{
    ZArenaChunk *chunk = nullptr;
    if (capacity == MAX_CHUNK) {
        ChunkCache &c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        if (c.head) {
            chunk = c.head;
            c.head = chunk->next_free;
            c.count--;
        }
    }
    if (!chunk) {
        chunk = static_cast<ZArenaChunk *>(g_malloc(sizeof(ZArenaChunk) + capacity));
        chunk->capacity = capacity;
    }
    chunk->live = 1;
    return chunk;
}

#ifdef ZYVA_SANITIZE
// Under the sanitizers every record gets a chunk of its own, so that each
// value's memory is checked on its own while the sharing is still run.
constexpr bool one_per_chunk = true;
#else
constexpr bool one_per_chunk = false;
#endif

} // namespace

ZArena::~ZArena()
{
    if (!chunk) {
        return;
    }
    chunk_put(chunk);
    cache_trim(std::max(2 * full_chunks, CACHE_FLOOR_BYTES / MAX_CHUNK));
}

ZObject *zobject_alloc(ZArena *arena, size_t size, ZType type)
{
    size = ROUND_UP(size, GRAIN);
    ZObject *obj;
    if (!arena || (!one_per_chunk && size > MAX_CHUNK / MAX_SHARE)) {
        obj = static_cast<ZObject *>(g_malloc(size));
        zobject_init(obj, type);
        return obj;
    }
    if (static_cast<size_t>(arena->end - arena->next) < size) {
        size_t chunk_size = arena->chunk_size ? arena->chunk_size : FIRST_CHUNK;
        arena->chunk_size = std::min(chunk_size * 2, MAX_CHUNK);
        chunk_size = std::max(chunk_size, size * MAX_SHARE);
        if (one_per_chunk) {
            chunk_size = size;
        }
        if (arena->chunk) {
            chunk_put(arena->chunk);
        }
        ZArenaChunk *chunk = chunk_get(chunk_size);
        arena->full_chunks += chunk_size == MAX_CHUNK;
        arena->chunk = chunk;
        arena->next = reinterpret_cast<char *>(chunk + 1);
        arena->end = arena->next + chunk_size;
    }
    obj = reinterpret_cast<ZObject *>(arena->next);
    const size_t offset = static_cast<size_t>(arena->next - reinterpret_cast<char *>(arena->chunk));
    arena->next += size;
    // The arena's own count keeps the chunk alive; values handed out
    // earlier may be released by other threads meanwhile, so the count
    // still changes atomically.
    std::atomic_ref<size_t>(arena->chunk->live).fetch_add(1, std::memory_order_relaxed);
    zobject_init(obj, type);
    obj->block = static_cast<uint32_t>(offset / GRAIN);
    return obj;
}

void zobject_free(ZObject *obj)
{
    if (!obj->block) {
        g_free(obj);
        return;
    }
    char *head = reinterpret_cast<char *>(obj) - size_t{obj->block} * GRAIN;
    chunk_put(reinterpret_cast<ZArenaChunk *>(head));
}
