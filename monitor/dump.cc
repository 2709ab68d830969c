// "dump-guest-memory": the command's checks, the preparation of the one
// process-wide dump state (RAM blocks, mappings, notes, sizes), the dump
// itself, at once or in "dump_thread", and the ELF core writer.
//
// ELF layout: header, a PT_NOTE program header, one PT_LOAD per mapping,
// a section header only when the program-header count does not fit 16
// bits (its sh_info holds it), the notes, then the RAM blocks' dumpable
// bytes in block order.
#include "util/osdep.h"

#include "monitor/dump.h"

#include "dump-internal.h"

#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-events-misc.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

// Reused by each dump: zmp_dump_guest_memory resets its fields before dump_init fills them, and
// the ACTIVE status keeps a second command from touching them while a dump runs.
DumpState dump_state_global;
// The thread of the last detached dump has not been joined yet.
bool dump_thread_joinable;

// Serves twice: as the page size when the CPU code reports none, and as the largest piece
// write_memory hands to one write.
constexpr uint64_t DUMP_PAGE = 4096;

int64_t block_size(const GuestPhysBlock &b)
{
    return int64_t(b.target_end - b.target_start);
}

// The part of block b inside the filter, or the whole block: its size (0
// when they do not meet) and its start.
int64_t dumpable_size(const DumpState *s, const GuestPhysBlock &b)
{
    if (!s->has_filter) {
        return block_size(b);
    }
    // Intersects the block with the filter. A block 0x1000-0x9000 and a filter at 0x3000 of length
    // 0x2000 give lo 0x3000, hi 0x5000 and 0x2000 bytes; a block starting at 0x8000 gives a
    // negative difference, raised to 0. The filter's end cannot overflow, because the command
    // refuses such a range.
    const int64_t lo = std::max(int64_t(b.target_start), s->filter_begin);
    const int64_t hi = std::min(int64_t(b.target_end), s->filter_begin + s->filter_length);
    return std::max<int64_t>(hi - lo, 0);
}

// Meaningful only when dumpable_size is above 0: for a block that lies wholly below the filter the
// result is the filter's begin, an address outside the block.
int64_t dumpable_start(const DumpState *s, const GuestPhysBlock &b)
{
    if (!s->has_filter) {
        return int64_t(b.target_start);
    }
    return std::max(int64_t(b.target_start), s->filter_begin);
}

// The first block from index i on that meets the filter (all without one),
// with the offset in it where the dump starts; false at the end.
bool dump_find_block(DumpState *s, size_t i)
{
    const auto &v = s->guest_phys_blocks.head;
    for (; i < v.size(); i++) {
        if (dumpable_size(s, v[i]) > 0) {
            s->next_block = i;
            s->block_start = dumpable_start(s, v[i]) - int64_t(v[i].target_start);
            return true;
        }
    }
    // An index equal to the block count marks the end; write_memory tests for it before its first
    // pass.
    s->next_block = v.size();
    return false;
}

// Ends a dump on success and on failure alike, dump_init's own error exits included. It closes the
// descriptor, and the pointers, fd and resume are reset so that nothing is closed, freed or
// resumed twice.
void dump_release(DumpState *s)
{
    guest_phys_blocks_free(&s->guest_phys_blocks);
    memory_mapping_list_free(&s->mapping_list);
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
    g_free(s->guest_note);
    s->guest_note = nullptr;
    g_free(s->note_buf);
    s->note_buf = nullptr;
    // Only a guest that dump_init itself stopped is started again; one that was already paused
    // stays paused. A detached dump gets here on its own thread, hence the conditional big lock
    // around vm_start.
    if (s->resume) {
        s->resume = false;
        BigLockIfNeeded lock(s->detached);
        vm_start();
    }
}

// Fills the state up to the point where writing can start. It takes over fd, and on each error it
// has already called dump_release, so the caller only records the failure. The order matters: the
// block list must exist before sizes, CPU dump info and mappings are derived from it, and the
// mappings and note size must be known before the ELF offsets.
void dump_init(DumpState *s, int fd, bool has_format, DumpGuestMemoryFormat format, bool paging,
               bool has_filter, int64_t begin, int64_t length, Error **errp)
{
    s->has_format = has_format;
    s->format = format;
    s->written_size = 0;
    // The guest is stopped before the registers and the block list are collected, and stays
    // stopped until dump_release, so that notes and memory show one moment.
    if (runstate_is_running()) {
        vm_stop(RUN_STATE_SAVE_VM);
        s->resume = true;
    }
    cpu_synchronize_all_states();
    s->nr_cpus = 0;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        s->nr_cpus++;
    }
    s->fd = fd;
    s->has_filter = has_filter;
    s->filter_begin = begin;
    s->filter_length = length;
    memory_mapping_list_init(&s->mapping_list);
    guest_phys_blocks_init(&s->guest_phys_blocks);
    guest_phys_blocks_append(&s->guest_phys_blocks);

    // Counts only bytes inside the filter, which makes it the figure that written_size reaches at
    // the end of a complete ELF dump.
    int64_t total = 0;
    for (const GuestPhysBlock &b : s->guest_phys_blocks.head) {
        total += dumpable_size(s, b);
    }
    s->total_size = total;
    // Reached with a filter of length 0 or one that lies between blocks, as well as with no
    // blocks. Past this point the block list is not empty, which the call to back() below relies
    // on.
    if (total == 0) {
        error_set_generic(errp, "dump: no guest memory to dump");
        dump_release(s);
        return;
    }
    // Leaves next_block and block_start at the first byte to dump; write_memory starts from there
    // and does no search of its own.
    dump_find_block(s, 0);

    if (cpu_get_dump_info(&s->dump_info, &s->guest_phys_blocks) < 0) {
        error_set_generic(errp, "this feature or command is not currently supported");
        dump_release(s);
        return;
    }
    if (!s->dump_info.d_page_size) {
        s->dump_info.d_page_size = DUMP_PAGE;
    }
    // The size is needed before any note is written, since the notes come ahead of the memory and
    // shift its offset. A negative result means that notes cannot be produced for this target.
    s->note_size = cpu_get_note_size(s->dump_info.d_class, s->dump_info.d_machine, int(s->nr_cpus));
    if (s->note_size < 0) {
        error_set_generic(errp, "this feature or command is not currently supported");
        dump_release(s);
        return;
    }
    // No device of this system supplies a guest note ("vmcoreinfo").

    if (paging) {
        Error *err = nullptr;
        guest_memory_mapping_collect(&s->mapping_list, &s->guest_phys_blocks, &err);
        if (err) {
            error_propagate(errp, err);
            dump_release(s);
            return;
        }
    } else {
        guest_memory_mapping_simple(&s->mapping_list, &s->guest_phys_blocks);
    }

    const uint64_t page = s->dump_info.d_page_size;
    // One past the highest page number, taken from the end of the last block in the list.
    s->max_mapnr = s->guest_phys_blocks.head.back().target_end / page;
    // One bit per page, rounded up to whole bytes and then to whole pages. With 4096-byte pages,
    // 100000 pages need 12500 bytes, which is 4 pages, or 16384 bytes.
    s->len_dump_bitmap = size_t(DIV_ROUND_UP(DIV_ROUND_UP(s->max_mapnr, 8), page) * page);

    // The kdump formats stop here: the program-header count and memory offset worked out below
    // serve the ELF writer, and the command has already refused paging and filters for these
    // formats.
    if (has_format && format != DUMP_GUEST_MEMORY_FORMAT_ELF) {
        s->flag_compress = format == DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB ? DUMP_DH_COMPRESSED_ZLIB
                           : format == DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO
                               ? DUMP_DH_COMPRESSED_LZO
                               : DUMP_DH_COMPRESSED_SNAPPY;
        return;
    }

    // get_offset_range looks only at a mapping's start address to decide whether it has bytes in
    // the file, so the list has to be cut to the filter before the headers are written.
    if (has_filter) {
        memory_mapping_list_clip(&s->mapping_list, begin, length);
    }
    const uint64_t n = s->mapping_list.list.size();
    // The extra header is PT_NOTE. PN_XNUM is 0xffff, so 65533 mappings give a plain count of
    // 65534, while 65534 mappings would give 65535, the reserved value itself, and so switch to
    // the section header with sh_info 65535.
    if (n < PN_XNUM - 1) {
        s->phdr_num = uint16_t(n + 1);
        s->have_section = false;
    } else {
        s->have_section = true;
        s->phdr_num = PN_XNUM;
        // The count is held at the 32-bit maximum; write_program_headers stops at the same limit,
        // so the headers written agree with the count.
        s->sh_info = n >= UINT32_MAX ? UINT32_MAX : uint32_t(n + 1);
    }
    const bool c64 = s->dump_info.d_class == ELFCLASS64;
    const uint64_t ehdr = c64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const uint64_t phdr = c64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const uint64_t shdr = c64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // File offset of the first memory byte. For ELF64 with 2 mappings and 1000 bytes of notes: 64
    // + 56 * 3 + 1000 = 1232. Each part must match what its writer emits, or every PT_LOAD offset
    // is wrong.
    s->memory_offset = ehdr + phdr * (s->have_section ? s->sh_info : s->phdr_num) +
                       (s->have_section ? shdr : 0) + uint64_t(s->note_size);
}

// ---- The ELF writer ----

bool dump_big_endian(const DumpState *s)
{
    return s->dump_info.d_endian == ELFDATA2MSB;
}

// Takes a negative errno value, as dump_fd_write returns it, and turns the sign round for the
// message text.
void error_with_errno(Error **errp, int err, const char *what)
{
    error_set_generic(errp, "%s: %s", what, g_strerror(-err));
}

void write_elf_header(DumpState *s, Error **errp)
{
    const bool c64 = s->dump_info.d_class == ELFCLASS64;
    // Zeroed as a whole, so fields not set below, such as the section fields of a file without a
    // section header, are written as 0. Only the size of the chosen class goes out.
    union {
        Elf64_Ehdr e64;
        Elf32_Ehdr e32;
    } h{};
    unsigned char *ident = c64 ? h.e64.e_ident : h.e32.e_ident;
    memcpy(ident, ELFMAG, SELFMAG);
    ident[EI_CLASS] = uint8_t(s->dump_info.d_class);
    ident[EI_DATA] = uint8_t(s->dump_info.d_endian);
    ident[EI_VERSION] = EV_CURRENT;
    size_t size;
    if (c64) {
        Elf64_Ehdr &e = h.e64;
        e.e_type = cpu_to_dump16(s, ET_CORE);
        e.e_machine = cpu_to_dump16(s, uint16_t(s->dump_info.d_machine));
        e.e_version = cpu_to_dump32(s, EV_CURRENT);
        e.e_ehsize = cpu_to_dump16(s, sizeof(Elf64_Ehdr));
        e.e_phoff = cpu_to_dump64(s, sizeof(Elf64_Ehdr));
        e.e_phentsize = cpu_to_dump16(s, sizeof(Elf64_Phdr));
        e.e_phnum = cpu_to_dump16(s, s->phdr_num);
        if (s->have_section) {
            // The section header directly follows the program headers. With 70000 mappings sh_info
            // is 70001 and the offset is 64 + 56 * 70001 = 3920120.
            e.e_shoff = cpu_to_dump64(s, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * s->sh_info);
            e.e_shentsize = cpu_to_dump16(s, sizeof(Elf64_Shdr));
            e.e_shnum = cpu_to_dump16(s, 1);
        }
        size = sizeof(e);
    } else {
        Elf32_Ehdr &e = h.e32;
        e.e_type = cpu_to_dump16(s, ET_CORE);
        e.e_machine = cpu_to_dump16(s, uint16_t(s->dump_info.d_machine));
        e.e_version = cpu_to_dump32(s, EV_CURRENT);
        e.e_ehsize = cpu_to_dump16(s, sizeof(Elf32_Ehdr));
        e.e_phoff = cpu_to_dump32(s, sizeof(Elf32_Ehdr));
        e.e_phentsize = cpu_to_dump16(s, sizeof(Elf32_Phdr));
        e.e_phnum = cpu_to_dump16(s, s->phdr_num);
        if (s->have_section) {
            e.e_shoff =
                cpu_to_dump32(s, uint32_t(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) * s->sh_info));
            e.e_shentsize = cpu_to_dump16(s, sizeof(Elf32_Shdr));
            e.e_shnum = cpu_to_dump16(s, 1);
        }
        size = sizeof(e);
    }
    const int err = dump_fd_write(&h, size, s);
    if (err < 0) {
        error_with_errno(errp, err, "dump: failed to write elf header");
    }
}

// Where a mapping's bytes are in the file: (offset, size), or (-1, 0)
// when none of them are.
void get_offset_range(DumpState *s, uint64_t phys, uint64_t length, uint64_t *p_offset,
                      uint64_t *p_filesz)
{
    *p_offset = UINT64_MAX;
    *p_filesz = 0;
    if (s->has_filter &&
        (int64_t(phys) < s->filter_begin || int64_t(phys) >= s->filter_begin + s->filter_length)) {
        return;
    }
    // Walks the blocks in the order write_memory writes them, adding up the bytes of those before
    // the match. With memory at 1232 and a first block of 0xA0000 bytes, an address 0x1000 into
    // the second block is at 1232 + 655360 + 4096 = 660688. The size is cut at the end of the
    // block's dumpable part, so p_filesz can be smaller than p_memsz.
    uint64_t offset = s->memory_offset;
    for (const GuestPhysBlock &b : s->guest_phys_blocks.head) {
        const int64_t size = dumpable_size(s, b);
        if (size <= 0) {
            continue;
        }
        const uint64_t start = uint64_t(dumpable_start(s, b));
        if (phys >= start && phys < start + uint64_t(size)) {
            *p_offset = offset + (phys - start);
            *p_filesz = std::min(length, start + uint64_t(size) - phys);
            return;
        }
        offset += uint64_t(size);
    }
}

// Writes PT_NOTE and then the PT_LOAD entries in list order. A mapping with no bytes in the file
// still gets its header, with p_filesz 0 and the offset at all ones, so readers learn of the
// range.
void write_program_headers(DumpState *s, Error **errp)
{
    const bool c64 = s->dump_info.d_class == ELFCLASS64;
    // PT_NOTE first.
    if (c64) {
        Elf64_Phdr p{};
        p.p_type = cpu_to_dump32(s, PT_NOTE);
        // The notes end exactly where the memory starts, so their offset is found by counting back
        // from memory_offset.
        p.p_offset = cpu_to_dump64(s, s->memory_offset - uint64_t(s->note_size));
        p.p_filesz = p.p_memsz = cpu_to_dump64(s, uint64_t(s->note_size));
        if (int err = dump_fd_write(&p, sizeof(p), s); err < 0) {
            error_with_errno(errp, err, "dump: failed to write program header table");
            return;
        }
    } else {
        Elf32_Phdr p{};
        p.p_type = cpu_to_dump32(s, PT_NOTE);
        p.p_offset = cpu_to_dump32(s, uint32_t(s->memory_offset - uint64_t(s->note_size)));
        p.p_filesz = p.p_memsz = cpu_to_dump32(s, uint32_t(s->note_size));
        if (int err = dump_fd_write(&p, sizeof(p), s); err < 0) {
            error_with_errno(errp, err, "dump: failed to write program header table");
            return;
        }
    }
    // The total includes PT_NOTE, so one less is left for mappings.
    const uint64_t max = (s->have_section ? s->sh_info : s->phdr_num) - 1u;
    uint64_t i = 0;
    for (const MemoryMapping &m : s->mapping_list.list) {
        if (i++ >= max) {
            break;
        }
        uint64_t offset, filesz;
        get_offset_range(s, m.phys_addr, m.length, &offset, &filesz);
        int err;
        if (c64) {
            Elf64_Phdr p{};
            p.p_type = cpu_to_dump32(s, PT_LOAD);
            p.p_offset = cpu_to_dump64(s, offset);
            p.p_paddr = cpu_to_dump64(s, m.phys_addr);
            p.p_vaddr = cpu_to_dump64(s, m.virt_addr);
            p.p_filesz = cpu_to_dump64(s, filesz);
            p.p_memsz = cpu_to_dump64(s, m.length);
            err = dump_fd_write(&p, sizeof(p), s);
        } else {
            Elf32_Phdr p{};
            p.p_type = cpu_to_dump32(s, PT_LOAD);
            // The "no bytes" offset of 64 one bits narrows to 32 one bits, so it remains -1 in
            // this class.
            p.p_offset = cpu_to_dump32(s, uint32_t(offset));
            p.p_paddr = cpu_to_dump32(s, uint32_t(m.phys_addr));
            p.p_vaddr = cpu_to_dump32(s, uint32_t(m.virt_addr));
            p.p_filesz = cpu_to_dump32(s, uint32_t(filesz));
            p.p_memsz = cpu_to_dump32(s, uint32_t(m.length));
            err = dump_fd_write(&p, sizeof(p), s);
        }
        if (err < 0) {
            error_with_errno(errp, err, "dump: failed to write program header table");
            return;
        }
    }
}

// The one section entry carries nothing but the real program-header count; its other fields stay
// 0.
void write_section_header(DumpState *s, Error **errp)
{
    int err;
    if (s->dump_info.d_class == ELFCLASS64) {
        Elf64_Shdr sh{};
        sh.sh_info = cpu_to_dump32(s, s->sh_info);
        err = dump_fd_write(&sh, sizeof(sh), s);
    } else {
        Elf32_Shdr sh{};
        sh.sh_info = cpu_to_dump32(s, s->sh_info);
        err = dump_fd_write(&sh, sizeof(sh), s);
    }
    if (err < 0) {
        error_with_errno(errp, err, "dump: failed to write section header table");
    }
}

// Writes the dumpable part of each block through its host address. The bytes and their order must
// agree with dumpable_size and get_offset_range, because the program headers are already in the
// file by now.
void write_memory(DumpState *s, Error **errp)
{
    const auto &v = s->guest_phys_blocks.head;
    for (bool more = s->next_block < v.size(); more; more = dump_find_block(s, s->next_block + 1)) {
        const GuestPhysBlock &b = v[s->next_block];
        int64_t size = block_size(b) - s->block_start;
        if (s->has_filter) {
            // The filter's end is made relative to the block and then to the start offset. For a
            // block 0x1000-0x9000 with a filter 0x3000-0x5000, block_start is 0x2000 and the size
            // is min(0x6000, 0x5000 - 0x1000 - 0x2000) = 0x2000.
            const int64_t end = s->filter_begin + s->filter_length;
            size = std::min(size, end - int64_t(b.target_start) - s->block_start);
        }
        const uint8_t *p = b.host_addr + s->block_start;
        // Small pieces let a query see progress inside a large block; 10000 bytes go out as 4096,
        // 4096 and 1808.
        for (int64_t done = 0; done < size;) {
            const int64_t piece = std::min<int64_t>(size - done, int64_t(DUMP_PAGE));
            if (int err = dump_fd_write(p + done, size_t(piece), s); err < 0) {
                error_with_errno(errp, err, "dump: failed to save memory");
                return;
            }
            done += piece;
            s->written_size.fetch_add(piece, std::memory_order_relaxed);
        }
    }
}

// The parts are written one after another with no seeking, so the order of the calls is the file
// layout. After the first error the remaining steps are skipped and that error is passed on.
void create_elf_vmcore(DumpState *s, Error **errp)
{
    Error *err = nullptr;
    write_elf_header(s, &err);
    if (!err) {
        write_program_headers(s, &err);
    }
    if (!err && s->have_section) {
        write_section_header(s, &err);
    }
    if (!err) {
        dump_write_notes(s, dump_fd_write, s, &err);
    }
    if (!err) {
        write_memory(s, &err);
    }
    error_propagate(errp, err);
}

DumpQueryResult *dump_query(DumpState *s)
{
    auto *r = g_new0(DumpQueryResult, 1);
    // The status is read first. Its acquire pairs with the release store in dump_run, so a result
    // that says completed also shows the final byte count.
    r->status = s->status.load(std::memory_order_acquire);
    r->completed = s->written_size.load(std::memory_order_relaxed);
    r->total = s->total_size.load(std::memory_order_relaxed);
    return r;
}

// Runs on the command's thread or on dump_thread. The status is stored before the event is built,
// so the event reports the final state, and dump_release comes last because it may let the guest
// run again.
void dump_run(DumpState *s, Error **errp)
{
    Error *err = nullptr;
    if (s->has_format && s->format != DUMP_GUEST_MEMORY_FORMAT_ELF) {
        create_kdump_vmcore(s, &err);
    } else {
        create_elf_vmcore(s, &err);
    }
    s->status.store(err ? DUMP_STATUS_FAILED : DUMP_STATUS_COMPLETED, std::memory_order_release);
    {
        BigLockIfNeeded lock(s->detached);
        DumpQueryResult *result = dump_query(s);
        zapi_event_send_dump_completed(result, err != nullptr,
                                       err ? error_get_message(err) : nullptr, &error_abort);
        zapi_free_DumpQueryResult(result);
    }
    error_propagate(errp, err);
    dump_release(s);
}

void *dump_thread(void *opaque)
{
    // No caller waits for an error here; the outcome is reported through the status and the
    // completion event.
    dump_run(static_cast<DumpState *>(opaque), nullptr);
    return nullptr;
}

// The descriptor of a protocol text, or -1 with an error.
int dump_open(const char *protocol, Error **errp)
{
    const char *rest;
    if (strstart(protocol, "file:", &rest)) {
        // The mode applies to a newly created file, which its owner may then only read; the
        // descriptor opened here can still write.
        const int fd = zyva_open(rest, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR);
        if (fd < 0) {
            error_set_file_open(errp, errno, rest);
        }
        return fd;
    }
    if (strstart(protocol, "fd:", &rest)) {
        return monitor_get_fd(monitor_cur(), rest, errp);
    }
    error_set_generic(errp, "Invalid parameter '%s'", "protocol");
    return -1;
}

} // namespace

// ---- Shared with the kdump writer ----

uint16_t cpu_to_dump16(const DumpState *s, uint16_t v)
{
    // Values start in little-endian order and are swapped for a big-endian target: ET_CORE, 4, is
    // then stored as the bytes 00 04.
    return dump_big_endian(s) ? __builtin_bswap16(v) : v;
}

uint32_t cpu_to_dump32(const DumpState *s, uint32_t v)
{
    return dump_big_endian(s) ? __builtin_bswap32(v) : v;
}

uint64_t cpu_to_dump64(const DumpState *s, uint64_t v)
{
    return dump_big_endian(s) ? __builtin_bswap64(v) : v;
}

// Returns 0 or a negative errno value. The opaque pointer must be the DumpState; the signature is
// the one the CPU note writers expect of their callback.
int dump_fd_write(const void *buf, size_t size, void *opaque)
{
    auto *s = static_cast<DumpState *>(opaque);
    const ssize_t n = zyva_write_full(s->fd, buf, size);
    if (n != ssize_t(size)) {
        // A short write is a failure too; when errno gives no cause, it is reported as a full
        // disk.
        return n < 0 || errno ? -errno : -ENOSPC;
    }
    return 0;
}

// Sends the notes to f, so each format can choose where they go. Two passes over the CPUs put all
// the register notes ahead of all the status notes. The bytes sent must add up to note_size, on
// which the ELF offsets rest.
void dump_write_notes(DumpState *s, int (*f)(const void *, size_t, void *), void *opaque,
                      Error **errp)
{
    const bool c64 = s->dump_info.d_class == ELFCLASS64;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        // Ids in the notes start at 1, while cpu_index starts at 0.
        const int id = cpu->cpu_index + 1;
        const int ret = c64 ? cpu_write_elf64_note(f, cpu, id, opaque)
                            : cpu_write_elf32_note(f, cpu, id, opaque);
        if (ret < 0) {
            error_set_generic(errp, "dump: failed to write elf notes");
            return;
        }
    }
    CPU_FOREACH(cpu)
    {
        const int ret = c64 ? cpu_write_elf64_zyvanote(f, cpu, opaque)
                            : cpu_write_elf32_zyvanote(f, cpu, opaque);
        if (ret < 0) {
            error_set_generic(errp, "dump: failed to write CPU status");
            return;
        }
    }
    if (s->guest_note && f(s->guest_note, s->guest_note_size, opaque) < 0) {
        error_set_generic(errp, "dump: failed to write guest note");
    }
}

// ---- Commands ----

bool dump_in_progress()
{
    return dump_state_global.status.load(std::memory_order_acquire) == DUMP_STATUS_ACTIVE;
}

// The caller must hold the big lock: it is given up during the wait and taken again before the
// flag is cleared. Without a detached dump to join, the lock is not touched.
void dump_join_thread()
{
    if (!dump_thread_joinable) {
        return;
    }
    // The dump thread takes the big lock for its completion event.
    zyva_mutex_unlock_iothread();
    zyva_thread_join(&dump_state_global.dump_thread);
    zyva_mutex_lock_iothread();
    dump_thread_joinable = false;
}

void zmp_dump_guest_memory(bool paging, const char *protocol, bool has_detach, bool detach,
                           bool has_begin, int64_t begin, bool has_length, int64_t length,
                           bool has_format, DumpGuestMemoryFormat format, Error **errp)
{
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        error_set_generic(errp, "Dump not allowed during incoming migration.");
        return;
    }
    if (dump_in_progress()) {
        error_set_generic(errp, "There is a dump in process, please wait.");
        return;
    }
    if (has_format && format != DUMP_GUEST_MEMORY_FORMAT_ELF &&
        (paging || has_begin || has_length)) {
        error_set_generic(errp, "kdump-compressed format doesn't support paging or filter");
        return;
    }
    if (has_begin && !has_length) {
        error_set_generic(errp, "Parameter '%s' is missing", "length");
        return;
    }
    if (!has_begin && has_length) {
        error_set_generic(errp, "Parameter '%s' is missing", "begin");
        return;
    }
    // A negative range, or one past the largest offset, is refused before
    // its end is computed.
    if (has_begin && (begin < 0 || length < 0 || begin > INT64_MAX - length)) {
        error_set_generic(errp, "Invalid parameter '%s'", begin < 0 ? "begin" : "length");
        return;
    }
    if (has_format && format == DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO) {
        error_set_generic(errp, "kdump-lzo is not available now");
        return;
    }
    if (has_format && format == DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY) {
        error_set_generic(errp, "kdump-snappy is not available now");
        return;
    }
    // Opened only after all the argument checks, because opening a "file:" target truncates it and
    // a refused command must leave an existing file alone.
    const int fd = dump_open(protocol, errp);
    if (fd < 0) {
        return;
    }

    DumpState *s = &dump_state_global;
    // The thread of an earlier detached dump has ended (no dump is active).
    if (dump_thread_joinable) {
        zyva_thread_join(&s->dump_thread);
        dump_thread_joinable = false;
    }
    s->guest_phys_blocks.head.clear();
    s->mapping_list.list.clear();
    s->dump_info = DumpArchInfo{};
    s->phdr_num = 0;
    s->sh_info = 0;
    s->have_section = false;
    s->resume = false;
    s->detached = false;
    s->note_size = 0;
    s->memory_offset = 0;
    s->next_block = 0;
    s->block_start = 0;
    s->note_buf = nullptr;
    s->note_buf_offset = 0;
    s->nr_cpus = 0;
    s->max_mapnr = 0;
    s->len_dump_bitmap = 0;
    s->offset_dump_bitmap = 0;
    s->offset_page = 0;
    s->num_dumpable = 0;
    s->flag_compress = 0;
    s->total_size = 0;
    s->written_size = 0;
    s->guest_note = nullptr;
    s->guest_note_size = 0;
    // Stored after the counters are cleared, so a query that sees this dump as active does not see
    // the previous dump's byte count.
    s->status.store(DUMP_STATUS_ACTIVE, std::memory_order_release);

    Error *err = nullptr;
    // The presence of begin stands for the whole filter, since the checks above accept begin and
    // length only together.
    dump_init(s, fd, has_format, format, paging, has_begin, begin, length, &err);
    if (err) {
        error_propagate(errp, err);
        s->status.store(DUMP_STATUS_FAILED, std::memory_order_release);
        return;
    }
    if (has_detach && detach) {
        // Set only after dump_init has succeeded: its error exits run on this thread, where
        // dump_release must not try to take the big lock again. It must also be set before the
        // thread starts, since that thread reads it.
        s->detached = true;
        dump_thread_joinable = true;
        zyva_thread_create(&s->dump_thread, "dump_thread", dump_thread, s, ZYVA_THREAD_JOINABLE);
        return;
    }
    dump_run(s, errp);
}

DumpQueryResult *zmp_query_dump(Error **errp)
{
    return dump_query(&dump_state_global);
}

DumpGuestMemoryCapability *zmp_query_dump_guest_memory_capability(Error **errp)
{
    auto *cap = g_new0(DumpGuestMemoryCapability, 1);
    // Points at the link to fill next, so items are appended in the order of the initializer
    // without a special case for the first. The zeroed allocation leaves the last link null. The
    // formats listed are those the command accepts; lzo and snappy are refused there.
    DumpGuestMemoryFormatList **tail = &cap->formats;
    for (DumpGuestMemoryFormat f :
         {DUMP_GUEST_MEMORY_FORMAT_ELF, DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB}) {
        auto *item = g_new0(DumpGuestMemoryFormatList, 1);
        item->value = f;
        *tail = item;
        tail = &item->next;
    }
    return cap;
}
