// Guest RAM in a migration: the "ram" handler's loading side, its loop
// for postcopy, and the received bitmap of each block.
//
// Every value read here comes from the other side of a migration or from
// a saved file: block names, offsets and lengths are checked before they
// touch guest memory, and a bad record fails the load.
#include "util/osdep.h"

#include <atomic>
#include <cassert>

#include <zlib.h>

#include "exec/ramblock.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/ram.h"
#include "migration/xbzrle.h"
#include "migration/zyva-file.h"
#include "ram-internal.h"
#include "trace/trace-migration.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/buffer-is-zero.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/rcu.h"

namespace {

// One page: where an XBZRLE record lands when it is not whole in the
// stream's buffer.
uint8_t *xbzrle_decoded_buf;

// The block of the last page record that named one.  Kept across sections
// and loads: a COLO checkpoint may open with a continue record.
RAMBlock *last_loaded_block;

// The kept block may have gone since (a device with RAM was removed).
bool block_in_list(RAMBlock *wanted)
{
    RAMBlock *rb;
    RAMBLOCK_FOREACH (rb) {
        if (rb == wanted) {
            return true;
        }
    }
    return false;
}

RAMBlock *ram_block_from_stream(ZYVAFile *f, uint64_t flags)
{
    if (flags & RAM_SAVE_FLAG_CONTINUE) {
        if (!block_in_list(last_loaded_block)) {
            error_report("Ack, bad migration stream!");
            return nullptr;
        }
        return last_loaded_block;
    }
    char id[256];
    zyva_file_get_counted_string(f, id);
    if (zyva_file_get_error(f)) {
        last_loaded_block = nullptr;
        return nullptr;
    }
    last_loaded_block = ram_block_by_name(id);
    if (!last_loaded_block) {
        error_report("Can't find block %s", id);
    }
    return last_loaded_block;
}

void *host_from_ram_block_offset(RAMBlock *block, uint64_t offset)
{
    if (!offset_in_ramblock(block, offset)) {
        return nullptr;
    }
    return block->host + offset;
}

// A page of fill bytes; an untouched zero page stays untouched.
void ram_handle_compressed(void *host, uint8_t ch, uint64_t size)
{
    if (ch != 0 || !buffer_is_zero(host, size)) {
        memset(host, ch, size);
    }
}

int load_xbzrle(ZYVAFile *f, void *host)
{
    int xh_flags = zyva_file_get_byte(f);
    unsigned xh_len = zyva_file_get_be16(f);
    if (xh_flags != ENCODING_FLAG_XBZRLE) {
        error_report("Failed to load XBZRLE page - wrong compression!");
        return -1;
    }
    if (xh_len > RAM_PAGE_SIZE) {
        error_report("Failed to load XBZRLE page - len overflow!");
        return -1;
    }
    uint8_t *loaded_data = xbzrle_decoded_buf;
    zyva_file_get_buffer_in_place(f, &loaded_data, xh_len);
    if (xbzrle_decode_buffer(loaded_data, int(xh_len), static_cast<uint8_t *>(host),
                             int(RAM_PAGE_SIZE)) == -1) {
        error_report("Failed to load XBZRLE page - decode error!");
        return -1;
    }
    return 0;
}

int load_mem_size(ZYVAFile *f, uint64_t total_ram_bytes, bool postcopy_advised)
{
    int ret = 0;
    while (!ret && total_ram_bytes) {
        char id[256];
        zyva_file_get_counted_string(f, id);
        uint64_t length = zyva_file_get_be64(f);
        RAMBlock *block = ram_block_by_name(id);
        if (!block) {
            error_report("Unknown ramblock \"%s\", cannot accept migration", id);
            return -EINVAL;
        }
        if (length != block->used_length.load(std::memory_order_relaxed)) {
            Error *local_err = nullptr;
            ret = zyva_ram_resize(block, length, &local_err);
            if (local_err) {
                error_report_err(local_err);
            }
        }
        // Postcopy places whole host pages, which must be the same pages
        // on both sides; the sender writes its size only when it differs
        // from the small page.
        if (postcopy_advised && block->page_size != ram_page_size_host()) {
            uint64_t remote_page_size = zyva_file_get_be64(f);
            if (remote_page_size != block->page_size) {
                error_report("Mismatched RAM page size %s (local) %zd != %lld", id,
                             block->page_size, (long long)remote_page_size);
                return -EINVAL;
            }
        }
        ram_control_load_hook(f, RAM_CONTROL_BLOCK_REG, block->idstr);
        total_ram_bytes -= length;
    }
    return ret;
}

// The section's records in postcopy: each host page is assembled from its
// target pages in the temporary page and placed whole, so that no thread
// ever sees part of it.
int ram_load_postcopy(ZYVAFile *f)
{
    MigrationIncomingState *mis = migration_incoming_current();
    auto *tmp_page = static_cast<uint8_t *>(postcopy_get_tmp_page(mis));
    if (!tmp_page) {
        return -ENOMEM;
    }
    // The host page being assembled: its block and address, the last
    // target page filled, and whether every byte so far is zero.
    RAMBlock *place_block = nullptr;
    uint8_t *place_dest = nullptr;
    uintptr_t last_host = 0;
    bool all_zero = false;
    int ret = 0;
    uint64_t flags = 0;
    while (!ret && !(flags & RAM_SAVE_FLAG_EOS)) {
        uint64_t addr = zyva_file_get_be64(f);
        // A header cut short by the stream's end is the stream's error,
        // not a record of flags 0.
        ret = zyva_file_get_error(f);
        if (ret) {
            break;
        }
        flags = addr & RAM_SAVE_FLAG_MASK;
        addr &= ~RAM_SAVE_FLAG_MASK;
        trace_ram_load_postcopy_loop(addr, int(flags));

        uint8_t *page_buffer = nullptr;
        bool place_needed = false;
        bool whole_page_record = false;
        if (flags & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE)) {
            RAMBlock *block = ram_block_from_stream(f, flags);
            if (!block && (ret = zyva_file_get_error(f))) {
                break;
            }
            auto *host = static_cast<uint8_t *>(host_from_ram_block_offset(block, addr));
            if (!host) {
                error_report("Illegal RAM offset %llx", (unsigned long long)addr);
                ret = -EINVAL;
                break;
            }
            size_t host_page = block->page_size;
            if (host_page > mis->postcopy_tmp_page_size) {
                error_report("Host page of %zu bytes in %s is larger than the temporary page",
                             host_page, block->idstr);
                ret = -EINVAL;
                break;
            }
            size_t in_page = uintptr_t(host) & (host_page - 1);
            if (in_page == 0) {
                all_zero = true;
            } else if (block != place_block || uintptr_t(host) != last_host + RAM_PAGE_SIZE) {
                error_report("Non-sequential target page %p/%p", (void *)last_host, host);
                ret = -EINVAL;
                break;
            }
            place_block = block;
            place_dest = host - in_page;
            last_host = uintptr_t(host);
            page_buffer = tmp_page + in_page;
            place_needed = in_page + RAM_PAGE_SIZE == host_page;
            whole_page_record = host_page == RAM_PAGE_SIZE;
        }

        uint8_t *place_source = tmp_page;
        switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
        case RAM_SAVE_FLAG_ZERO: {
            uint8_t ch = uint8_t(zyva_file_get_byte(f));
            // A zero host page is placed without its bytes.
            if (ch || !whole_page_record) {
                memset(page_buffer, ch, RAM_PAGE_SIZE);
            }
            all_zero &= ch == 0;
            break;
        }
        case RAM_SAVE_FLAG_PAGE:
            all_zero = false;
            if (whole_page_record) {
                zyva_file_get_buffer_in_place(f, &page_buffer, RAM_PAGE_SIZE);
                place_source = page_buffer;
            } else {
                zyva_file_get_buffer(f, page_buffer, RAM_PAGE_SIZE);
            }
            break;
        case RAM_SAVE_FLAG_EOS:
            break;
        default:
            error_report("Unknown combination of migration flags: %#x (postcopy mode)",
                         unsigned(flags));
            ret = -EINVAL;
        }
        // A short read leaves the page unfinished: never place it.
        if (!ret) {
            ret = zyva_file_get_error(f);
        }
        if (!ret && place_needed) {
            ret = all_zero ? postcopy_place_page_zero(mis, place_dest, place_block)
                           : postcopy_place_page(mis, place_dest, place_source, place_block);
        }
    }
    return ret;
}

// The section's records before postcopy runs, each applied in place.
int ram_load_precopy(ZYVAFile *f, uint64_t invalid_flags, bool postcopy_advised)
{
    int ret = 0;
    uint64_t flags = 0;
    while (!ret && !(flags & RAM_SAVE_FLAG_EOS)) {
        uint64_t addr = zyva_file_get_be64(f);
        // A header cut short by the stream's end is the stream's error,
        // not a record of flags 0.
        ret = zyva_file_get_error(f);
        if (ret) {
            break;
        }
        flags = addr & RAM_SAVE_FLAG_MASK;
        addr &= ~RAM_SAVE_FLAG_MASK;

        if (flags & invalid_flags) {
            if (flags & invalid_flags & RAM_SAVE_FLAG_COMPRESS_PAGE) {
                error_report("Received an unexpected compressed page");
            }
            ret = -EINVAL;
            break;
        }

        void *host = nullptr;
        if (flags & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_COMPRESS_PAGE |
                     RAM_SAVE_FLAG_XBZRLE)) {
            RAMBlock *block = ram_block_from_stream(f, flags);
            if (!block && (ret = zyva_file_get_error(f))) {
                break;
            }
            host = host_from_ram_block_offset(block, addr);
            if (!host) {
                error_report("Illegal RAM offset %llx", (unsigned long long)addr);
                ret = -EINVAL;
                break;
            }
            ramblock_recv_bitmap_set(block, host);
            trace_ram_load_loop(block->idstr, addr, int(flags), host);
        }

        switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
        case RAM_SAVE_FLAG_MEM_SIZE:
            ret = load_mem_size(f, addr, postcopy_advised);
            break;
        case RAM_SAVE_FLAG_ZERO:
            ram_handle_compressed(host, uint8_t(zyva_file_get_byte(f)), RAM_PAGE_SIZE);
            break;
        case RAM_SAVE_FLAG_PAGE:
            zyva_file_get_buffer(f, static_cast<uint8_t *>(host), RAM_PAGE_SIZE);
            break;
        case RAM_SAVE_FLAG_COMPRESS_PAGE: {
            int len = int(zyva_file_get_be32(f));
            if (len < 0 || uLong(len) > compressBound(RAM_PAGE_SIZE)) {
                error_report("Invalid compressed data length: %d", len);
                ret = -EINVAL;
                break;
            }
            decompress_page_async(f, host, len);
            break;
        }
        case RAM_SAVE_FLAG_XBZRLE:
            if (load_xbzrle(f, host) < 0) {
                error_report("Failed to decompress XBZRLE page at %llx", (unsigned long long)addr);
                ret = -EINVAL;
            }
            break;
        case RAM_SAVE_FLAG_EOS:
            break;
        default:
            if (flags & RAM_SAVE_FLAG_HOOK) {
                ram_control_load_hook(f, RAM_CONTROL_HOOK, nullptr);
            } else {
                error_report("Unknown combination of migration flags: %#x", unsigned(flags));
                ret = -EINVAL;
            }
        }
        if (!ret) {
            ret = zyva_file_get_error(f);
        }
    }
    return ret;
}

} // namespace

int ram_load_setup(ZYVAFile *, void *)
{
    xbzrle_decoded_buf = static_cast<uint8_t *>(g_malloc(RAM_PAGE_SIZE));
    decompress_workers_start();
    rcu_read_lock();
    RAMBlock *rb;
    RAMBLOCK_FOREACH (rb) {
        assert(!rb->receivedmap);
        rb->receivedmap = g_new0(uint32_t, bits_to_words(rb->max_length >> RAM_PAGE_BITS));
    }
    rcu_read_unlock();
    return 0;
}

int ram_load_cleanup(void *)
{
    g_free(xbzrle_decoded_buf);
    xbzrle_decoded_buf = nullptr;
    decompress_workers_stop();
    rcu_read_lock();
    RAMBlock *rb;
    RAMBLOCK_FOREACH (rb) {
        g_free(rb->receivedmap);
        rb->receivedmap = nullptr;
    }
    rcu_read_unlock();
    return 0;
}

int ram_load(ZYVAFile *f, void *, int version_id)
{
    static uint64_t seq_iter;
    seq_iter++;
    if (version_id != RAM_SAVE_VERSION) {
        return -EINVAL;
    }
    // Compressed pages need the workers that load set-up starts when the
    // capability is on here.
    uint64_t invalid_flags = 0;
    if (!migrate_use_compression() || !decompress_workers_running()) {
        invalid_flags |= RAM_SAVE_FLAG_COMPRESS_PAGE;
    }
    PostcopyState ps = postcopy_state_get();
    bool postcopy_running = ps == POSTCOPY_INCOMING_LISTENING || ps == POSTCOPY_INCOMING_RUNNING;
    bool postcopy_advised = ps >= POSTCOPY_INCOMING_ADVISE && ps <= POSTCOPY_INCOMING_RUNNING;

    rcu_read_lock();
    int ret = postcopy_running ? ram_load_postcopy(f)
                               : ram_load_precopy(f, invalid_flags, postcopy_advised);
    // Pages still inflating belong to this section: a failed one fails it.
    int wait_ret = decompress_wait();
    if (!ret) {
        ret = wait_ret;
    }
    rcu_read_unlock();
    trace_ram_load_complete(ret, seq_iter);
    return ret;
}

bool ramblock_recv_bitmap_test(RAMBlock *rb, void *host_addr)
{
    return test_bit(ram_block_host_offset(rb, host_addr) >> RAM_PAGE_BITS, rb->receivedmap);
}

bool ramblock_recv_bitmap_test_byte_offset(RAMBlock *rb, uint64_t byte_offset)
{
    return test_bit(byte_offset >> RAM_PAGE_BITS, rb->receivedmap);
}

void ramblock_recv_bitmap_set(RAMBlock *rb, void *host_addr)
{
    if (rb->receivedmap) {
        set_bit_atomic(ram_block_host_offset(rb, host_addr) >> RAM_PAGE_BITS, rb->receivedmap);
    }
}

void ramblock_recv_bitmap_set_range(RAMBlock *rb, void *host_addr, size_t nr)
{
    if (!rb->receivedmap) {
        return;
    }
    bitmap_set_atomic(rb->receivedmap,
                      int32_t(ram_block_host_offset(rb, host_addr) >> RAM_PAGE_BITS), int32_t(nr));
}
