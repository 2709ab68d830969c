// The guest memory dump's state, shared by the command and its ELF writer
// (dump.cc) and the compressed kdump writer (dump-kdump.cc).
#pragma once

#include "util/osdep.h"

#include "sysemu/dump-arch.h"
#include "sysemu/memory-mapping.h"
#include "util/thread.h"
#include "zapi-gen/zapi-types-misc.h"

#include <atomic>

struct Error;

struct DumpState {
    GuestPhysBlockList guest_phys_blocks;
    DumpArchInfo dump_info;
    MemoryMappingList mapping_list;
    uint16_t phdr_num;
    uint32_t sh_info;
    bool have_section;
    bool resume;
    bool detached;
    ssize_t note_size;
    uint64_t memory_offset;
    int fd;
    // The block being written and the offset in it where writing starts.
    size_t next_block;
    int64_t block_start;
    bool has_filter;
    int64_t filter_begin;
    int64_t filter_length;
    uint8_t *note_buf;
    size_t note_buf_offset;
    uint32_t nr_cpus;
    uint64_t max_mapnr;
    size_t len_dump_bitmap;
    uint64_t offset_dump_bitmap;
    uint64_t offset_page;
    size_t num_dumpable;
    uint32_t flag_compress;
    // Read by query-dump on the main thread while the dump thread writes:
    // the status is stored last (release) and read first (acquire), so
    // that the final status comes with the final counts.
    std::atomic<DumpStatus> status;
    bool has_format;
    DumpGuestMemoryFormat format;
    ZyvaThread dump_thread;
    std::atomic<int64_t> total_size;
    std::atomic<int64_t> written_size;
    uint8_t *guest_note;
    size_t guest_note_size;
};

// kdump compression bits.
inline constexpr uint32_t DUMP_DH_COMPRESSED_ZLIB = 0x1;
inline constexpr uint32_t DUMP_DH_COMPRESSED_LZO = 0x2;
inline constexpr uint32_t DUMP_DH_COMPRESSED_SNAPPY = 0x4;

// Writes everything: 0, or the negative C-library error.
int dump_fd_write(const void *buf, size_t size, void *opaque);
// The CPUs' notes through f: register notes, CPU-state notes, the guest
// note; the 64-bit or 32-bit forms by the dump's class.
void dump_write_notes(DumpState *s, int (*f)(const void *, size_t, void *), void *opaque,
                      Error **errp);
uint16_t cpu_to_dump16(const DumpState *s, uint16_t v);
uint32_t cpu_to_dump32(const DumpState *s, uint32_t v);
uint64_t cpu_to_dump64(const DumpState *s, uint64_t v);

// The whole kdump flattened stream.
void create_kdump_vmcore(DumpState *s, Error **errp);
