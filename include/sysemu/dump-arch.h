// What a guest memory dump asks of the guest target: the ELF identity of
// the dump and the space of the CPUs' notes.  The x86 target defines both;
// a program without a guest target has neither and cannot dump.
#pragma once

#include "util/osdep.h"

struct GuestPhysBlockList;

struct DumpArchInfo {
    int d_machine;        // ELF machine number
    int d_endian;         // 1 little-endian, 2 big-endian
    int d_class;          // 1 32-bit ELF, 2 64-bit ELF
    uint32_t d_page_size; // 0: 4096
    uint64_t d_phys_base; // the guest kernel's physical base, for kdump
};

// Fills info for a dump of blocks; 0, or negative when the target cannot
// dump.
int cpu_get_dump_info(DumpArchInfo *info, const GuestPhysBlockList *blocks);
// The bytes of the notes of nr_cpus CPUs, or negative.
ssize_t cpu_get_note_size(int class_, int machine, int nr_cpus);
