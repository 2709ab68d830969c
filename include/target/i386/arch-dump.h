// The x86 side of the guest memory dump that is not a class operation:
// the ELF architecture of the dump and the space of the CPUs' notes.
#pragma once

#include "util/osdep.h"

#include "sysemu/dump-arch.h"
#include "sysemu/memory-mapping.h"

inline constexpr int X86_ELF_MACHINE = 3;
// The two notes each CPU writes, header, name and descriptor included.
inline constexpr size_t X86_CORE_NOTE_SIZE = 164;
inline constexpr size_t X86_ZYVA_NOTE_SIZE = 452;

// Fills info: i386, little-endian, 64-bit ELF when a block ends above
// 4 GiB.  Returns 0.
int x86_dump_arch_info(DumpArchInfo *info, const GuestPhysBlockList *blocks);
// The note space of nr_cpus CPUs for the i386 machine (616 bytes each),
// -1 for another machine.
ssize_t x86_dump_note_size(int class_, int machine, int nr_cpus);
