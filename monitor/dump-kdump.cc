// The compressed kdump writer of "dump-guest-memory": a disk dump header,
// a sub-header with the CPUs' notes, two identical page bitmaps, one page
// descriptor per RAM page and the pages' data, each non-zero page
// compressed with zlib when that makes it smaller and all zero pages
// sharing one stored page.
//
// The file is emitted as a flattened stream, so that it can go to a pipe:
// a start header, then records (target offset, size, bytes; big-endian),
// then an end marker.  Placing every record's bytes at its offset gives
// the kdump file; what no record covers is zero.
#include "util/osdep.h"

#include "dump-internal.h"

#include "util/error.h"
#include "util/oslib.h"

#include <elf.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// The flattened stream.
constexpr size_t FLAT_HEADER_SIZE = 4096;
constexpr char FLAT_SIGNATURE[] = "makedumpfile";
constexpr uint64_t FLAT_TYPE = 1;
constexpr uint64_t FLAT_VERSION = 1;

// The disk dump header and the kdump sub-header, in their two forms.
constexpr char KDUMP_SIGNATURE[] = "KDUMP   ";
constexpr uint32_t KDUMP_HEADER_VERSION = 6;
constexpr size_t UTS_LEN = 65;
constexpr size_t UTS_MACHINE_OFFSET = 12 + 4 * UTS_LEN;
constexpr size_t HEADER32_SIZE = 452;
constexpr size_t HEADER64_SIZE = 464;
constexpr size_t SUB_HEADER32_SIZE = 80;
constexpr size_t SUB_HEADER64_SIZE = 104;
constexpr uint32_t DUMP_LEVEL = 1;

// One page descriptor: data offset, size, flags, page flags.
constexpr size_t PAGE_DESC_SIZE = 24;
constexpr uint32_t PAGE_DESC_ZLIB = 0x1;

void put_be64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = uint8_t(v >> (56 - 8 * i));
    }
}

// Integers of the kdump layout, in the dump's byte order.
void put32(const DumpState *s, uint8_t *p, uint32_t v)
{
    v = cpu_to_dump32(s, v);
    memcpy(p, &v, 4);
}

void put64(const DumpState *s, uint8_t *p, uint64_t v)
{
    v = cpu_to_dump64(s, v);
    memcpy(p, &v, 8);
}

// The whole of data: true, else false (short write or error).
bool write_all(int fd, const void *data, size_t size)
{
    return zyva_write_full(fd, data, size) == ssize_t(size);
}

int kdump_write_record(int fd, uint64_t offset, const void *data, size_t size)
{
    uint8_t head[16];
    put_be64(head, offset);
    put_be64(head + 8, size);
    if (!write_all(fd, head, sizeof(head)) || !write_all(fd, data, size)) {
        return -1;
    }
    return 0;
}

// The note write callback: appends to the staging buffer, failing past
// note_size.
int kdump_buffer_note(const void *buf, size_t size, void *opaque)
{
    auto *s = static_cast<DumpState *>(opaque);
    if (s->note_buf_offset + size > size_t(s->note_size)) {
        return -1;
    }
    memcpy(s->note_buf + s->note_buf_offset, buf, size);
    s->note_buf_offset += size;
    return 0;
}

void create_headers(DumpState *s, Error **errp)
{
    const bool c64 = s->dump_info.d_class != ELFCLASS32;
    const uint32_t block = s->dump_info.d_page_size;
    const size_t header_size = c64 ? HEADER64_SIZE : HEADER32_SIZE;
    const size_t sub_size = c64 ? SUB_HEADER64_SIZE : SUB_HEADER32_SIZE;
    const uint32_t sub_hdr_size = uint32_t(DIV_ROUND_UP(sub_size + size_t(s->note_size), block));
    const uint32_t bitmap_blocks = uint32_t(DIV_ROUND_UP(s->len_dump_bitmap, block) * 2);
    // The time stamp is 10 bytes in the 32-bit form, 22 in the 64-bit one.
    const size_t status_at = c64 ? 424 : 412;

    std::vector<uint8_t> h(header_size, 0);
    memcpy(h.data(), KDUMP_SIGNATURE, 8);
    put32(s, &h[8], KDUMP_HEADER_VERSION);
    memcpy(&h[UTS_MACHINE_OFFSET], "i686", 4);
    put32(s, &h[status_at], s->flag_compress & DUMP_DH_COMPRESSED_ZLIB);
    put32(s, &h[status_at + 4], block);
    put32(s, &h[status_at + 8], sub_hdr_size);
    put32(s, &h[status_at + 12], bitmap_blocks);
    put32(s, &h[status_at + 16], s->max_mapnr > UINT32_MAX ? UINT32_MAX : uint32_t(s->max_mapnr));
    put32(s, &h[status_at + 36], s->nr_cpus);
    if (kdump_write_record(s->fd, 0, h.data(), h.size()) < 0) {
        error_set_generic(errp, "dump: failed to write disk dump header");
        return;
    }

    // No guest note: the vmcoreinfo fields stay 0.
    const uint64_t note_offset = uint64_t(block) + sub_size;
    std::vector<uint8_t> sub(sub_size, 0);
    if (c64) {
        put64(s, &sub[0], s->dump_info.d_phys_base);
        put32(s, &sub[8], DUMP_LEVEL);
        put64(s, &sub[48], note_offset);
        put64(s, &sub[56], uint64_t(s->note_size));
        put64(s, &sub[96], s->max_mapnr);
    } else {
        put32(s, &sub[0], uint32_t(s->dump_info.d_phys_base));
        put32(s, &sub[4], DUMP_LEVEL);
        put64(s, &sub[32], note_offset);
        put32(s, &sub[40], uint32_t(s->note_size));
        put64(s, &sub[72], s->max_mapnr);
    }
    if (kdump_write_record(s->fd, block, sub.data(), sub.size()) < 0) {
        error_set_generic(errp, "dump: failed to write kdump sub header");
        return;
    }

    s->note_buf = static_cast<uint8_t *>(g_malloc0(size_t(s->note_size)));
    s->note_buf_offset = 0;
    Error *err = nullptr;
    dump_write_notes(s, kdump_buffer_note, s, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (kdump_write_record(s->fd, note_offset, s->note_buf, size_t(s->note_size)) < 0) {
        error_set_generic(errp, "dump: failed to write notes");
        return;
    }
    s->offset_dump_bitmap = uint64_t(1 + sub_hdr_size) * block;
    s->offset_page = uint64_t(1 + sub_hdr_size + bitmap_blocks) * block;
}

// A cursor over the dumpable pages: every whole page of the RAM blocks,
// in increasing page-number order.
struct PageCursor {
    size_t block = 0;
    uint64_t pfn = 0;
    bool started = false;
};

bool kdump_next_page(const DumpState *s, PageCursor *c, uint8_t **host)
{
    const auto &v = s->guest_phys_blocks.head;
    const uint64_t page = s->dump_info.d_page_size;
    if (c->started) {
        c->pfn++;
    } else {
        c->started = true;
        c->block = 0;
        if (v.empty()) {
            return false;
        }
        c->pfn = DIV_ROUND_UP(v[0].target_start, page);
    }
    while (c->block < v.size()) {
        const GuestPhysBlock &b = v[c->block];
        // RAM sections are page-aligned; a part page of a block that is
        // not is left out rather than read past the block.
        c->pfn = std::max(c->pfn, DIV_ROUND_UP(b.target_start, page));
        if ((c->pfn + 1) * page <= b.target_end) {
            if (host) {
                *host = b.host_addr + (c->pfn * page - b.target_start);
            }
            return true;
        }
        c->block++;
    }
    return false;
}

void write_dump_bitmap(DumpState *s, Error **errp)
{
    const uint64_t block = s->dump_info.d_page_size;
    const uint64_t per_window = block * 8;
    std::vector<uint8_t> buf(block, 0);
    uint64_t window = 0;
    size_t count = 0;
    auto flush = [&]() {
        const uint64_t at = window * block;
        if (kdump_write_record(s->fd, s->offset_dump_bitmap + at, buf.data(), buf.size()) < 0 ||
            kdump_write_record(s->fd, s->offset_dump_bitmap + s->len_dump_bitmap + at, buf.data(),
                               buf.size()) < 0) {
            return false;
        }
        std::fill(buf.begin(), buf.end(), 0);
        return true;
    };
    PageCursor c;
    while (kdump_next_page(s, &c, nullptr)) {
        // Windows without a dumpable page are written as zeros.
        while (window < c.pfn / per_window) {
            if (!flush()) {
                error_set_generic(errp, "dump: failed to set dump_bitmap");
                return;
            }
            window++;
        }
        const uint64_t bit = c.pfn % per_window;
        buf[bit / 8] |= uint8_t(1u << (bit % 8));
        count++;
    }
    if (count && !flush()) {
        error_set_generic(errp, "dump: failed to sync dump_bitmap");
        return;
    }
    s->num_dumpable = count;
}

// Gathers consecutive chunks into records of up to four pages.
class WriteCache {
public:
    WriteCache(int fd, uint64_t offset, size_t capacity) : fd_(fd), offset_(offset)
    {
        buf_.reserve(capacity);
    }
    bool add(const void *data, size_t size)
    {
        if (buf_.size() + size > buf_.capacity() && !flush()) {
            return false;
        }
        const auto *p = static_cast<const uint8_t *>(data);
        buf_.insert(buf_.end(), p, p + size);
        return true;
    }
    bool flush()
    {
        if (buf_.empty()) {
            return true;
        }
        if (kdump_write_record(fd_, offset_, buf_.data(), buf_.size()) < 0) {
            return false;
        }
        offset_ += buf_.size();
        buf_.clear();
        return true;
    }

private:
    int fd_;
    uint64_t offset_;
    std::vector<uint8_t> buf_;
};

void write_dump_pages(DumpState *s, Error **errp)
{
    const size_t block = s->dump_info.d_page_size;
    const uint64_t data_start = s->offset_page + PAGE_DESC_SIZE * s->num_dumpable;
    WriteCache desc(s->fd, s->offset_page, 4 * block);
    WriteCache data(s->fd, data_start, 4 * block);
    std::vector<uint8_t> out(compressBound(uLong(block)));
    const std::vector<uint8_t> zero(block, 0);

    auto descriptor = [s](uint8_t *d, uint64_t offset, uint32_t size, uint32_t flags) {
        memset(d, 0, PAGE_DESC_SIZE);
        put64(s, d, offset);
        put32(s, d + 8, size);
        put32(s, d + 12, flags);
    };
    uint8_t zero_desc[PAGE_DESC_SIZE];
    descriptor(zero_desc, data_start, uint32_t(block), 0);
    if (!data.add(zero.data(), block)) {
        error_set_generic(errp, "dump: failed to write page data (zero page)");
        return;
    }
    uint64_t offset = data_start + block;

    PageCursor c;
    uint8_t *page;
    while (kdump_next_page(s, &c, &page)) {
        if (memcmp(page, zero.data(), block) == 0) {
            if (!desc.add(zero_desc, sizeof(zero_desc))) {
                error_set_generic(errp, "dump: failed to write page desc");
                return;
            }
        } else {
            uLongf len = uLongf(out.size());
            const bool shrunk =
                (s->flag_compress & DUMP_DH_COMPRESSED_ZLIB) &&
                compress2(out.data(), &len, page, uLong(block), Z_BEST_SPEED) == Z_OK &&
                len < block;
            const void *bytes = shrunk ? static_cast<const void *>(out.data()) : page;
            const size_t size = shrunk ? size_t(len) : block;
            uint8_t d[PAGE_DESC_SIZE];
            descriptor(d, offset, uint32_t(size), shrunk ? PAGE_DESC_ZLIB : 0);
            if (!data.add(bytes, size)) {
                error_set_generic(errp, "dump: failed to write page data");
                return;
            }
            if (!desc.add(d, sizeof(d))) {
                error_set_generic(errp, "dump: failed to write page desc");
                return;
            }
            offset += size;
        }
        s->written_size.fetch_add(int64_t(block), std::memory_order_relaxed);
    }
    if (!desc.flush()) {
        error_set_generic(errp, "dump: failed to sync cache for page_desc");
        return;
    }
    if (!data.flush()) {
        error_set_generic(errp, "dump: failed to sync cache for page_data");
    }
}

} // namespace

void create_kdump_vmcore(DumpState *s, Error **errp)
{
    uint8_t start[FLAT_HEADER_SIZE] = {};
    memcpy(start, FLAT_SIGNATURE, sizeof(FLAT_SIGNATURE) - 1);
    put_be64(start + 16, FLAT_TYPE);
    put_be64(start + 24, FLAT_VERSION);
    if (!write_all(s->fd, start, sizeof(start))) {
        error_set_generic(errp, "dump: failed to write start flat header");
        return;
    }
    Error *err = nullptr;
    create_headers(s, &err);
    if (!err) {
        write_dump_bitmap(s, &err);
    }
    if (!err) {
        write_dump_pages(s, &err);
    }
    if (err) {
        error_propagate(errp, err);
        return;
    }
    uint8_t end[16];
    memset(end, 0xff, sizeof(end));
    if (!write_all(s->fd, end, sizeof(end))) {
        error_set_generic(errp, "dump: failed to write end flat header");
    }
}
