// Guest RAM in a migration: the "ram" saved-state handler that sends every
// RAM block page by page while the guest runs and loads it on the other
// side, the transfer counters and the totals that query-migrate reports.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "zapi-gen/zapi-types-migration.h"

struct Error;
struct MigrationIncomingState;
struct MigrationState;
struct RAMBlock;

// The target page of RAM migration.
inline constexpr int RAM_PAGE_BITS = 12;
inline constexpr uint64_t RAM_PAGE_SIZE = uint64_t(1) << RAM_PAGE_BITS;

// Flags in the low 12 bits of a RAM record's first word; the bits above
// are a byte address.
inline constexpr uint64_t RAM_SAVE_FLAG_FULL = 0x01; // not used; refused
inline constexpr uint64_t RAM_SAVE_FLAG_ZERO = 0x02;
inline constexpr uint64_t RAM_SAVE_FLAG_MEM_SIZE = 0x04;
inline constexpr uint64_t RAM_SAVE_FLAG_PAGE = 0x08;
inline constexpr uint64_t RAM_SAVE_FLAG_EOS = 0x10;
// The record is in the block of the previous page record: no block id.
inline constexpr uint64_t RAM_SAVE_FLAG_CONTINUE = 0x20;
inline constexpr uint64_t RAM_SAVE_FLAG_XBZRLE = 0x40;
inline constexpr uint64_t RAM_SAVE_FLAG_HOOK = 0x80;
inline constexpr uint64_t RAM_SAVE_FLAG_COMPRESS_PAGE = 0x100;
inline constexpr uint64_t RAM_SAVE_FLAG_MASK = RAM_PAGE_SIZE - 1;

// The encoding byte of an XBZRLE record.
inline constexpr uint8_t ENCODING_FLAG_XBZRLE = 0x1;

inline constexpr int RAM_SAVE_VERSION = 4;

// The RAM counters of query-migrate: the migration thread adds to them
// while the main thread reads them, so each is atomic.
struct RamCounters {
    std::atomic<int64_t> transferred{0};
    std::atomic<int64_t> duplicate{0};
    std::atomic<int64_t> normal{0};
    std::atomic<int64_t> dirty_sync_count{0};
    std::atomic<int64_t> postcopy_requests{0};
    std::atomic<int64_t> dirty_pages_rate{0};
};

// The XBZRLE counters of query-migrate, shared the same way.
struct XbzrleCounters {
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> pages{0};
    std::atomic<int64_t> cache_miss{0};
    std::atomic<double> cache_miss_rate{0.0};
    std::atomic<int64_t> overflow{0};
};

// Process-wide, never reset between migrations.
extern RamCounters ram_counters;
extern XbzrleCounters xbzrle_counters;

// Registers the "ram" handler; once, at start-up.
void ram_migration_init();

// The sum of the used lengths of all RAM blocks.
uint64_t ram_bytes_total();
// The dirty bytes still to send; 0 while no RAM migration runs.
uint64_t ram_bytes_remaining();
// The OR of all blocks' page sizes.
uint64_t ram_pagesize_summary();
// Replaces the XBZRLE cache, when one exists, by one of new_size bytes
// (its entries are lost): 0, or -1 with *errp set.
int xbzrle_cache_resize(int64_t new_size, Error **errp);

// Queues a page range for sending ahead of the search (a postcopy
// destination asks for it); a null name means the block of the last
// request.  0, or -1 after reporting a bad block or range.
int ram_save_queue_pages(const char *rbname, uint64_t start, uint64_t len);
// Drops the pages from the received bitmap and gives their memory back to
// the host: the host's result, or -1 for an unknown block.
int ram_discard_range(const char *rbname, uint64_t start, size_t length);

// At the switch to postcopy, the guest stopped: sends the destination
// discard commands for every page it holds stale (never sent, or dirtied
// since), whole host pages at a time.  0, or -EINVAL after reporting a
// block that has no unsent bitmap.
int ram_postcopy_send_discard_bitmap(MigrationState *ms);
// In postcopy with release-ram: gives back to the host the memory of the
// pages that were sent and not dirtied again.
void ram_release_sent_memory();

// Prepares the destination's page service for postcopy: 0 or -1.
int ram_postcopy_incoming_init(MigrationIncomingState *mis);

// The received bitmap of the loading side.
bool ramblock_recv_bitmap_test(RAMBlock *rb, void *host_addr);
bool ramblock_recv_bitmap_test_byte_offset(RAMBlock *rb, uint64_t byte_offset);
void ramblock_recv_bitmap_set(RAMBlock *rb, void *host_addr);
void ramblock_recv_bitmap_set_range(RAMBlock *rb, void *host_addr, size_t nr);
