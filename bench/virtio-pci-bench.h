// What the virtio PCI benches share (include in one file of a bench
// program): the modern common configuration offsets a driver sets a
// queue up through, guest memory accessors and the split ring's
// descriptor writer.
#pragma once

#include "util/osdep.h"

#include <bit>
#include <cstring>

#include "exec/address-spaces.h"
#include "exec/memory.h"

namespace virtio_bench {

// Modern common configuration offsets.
inline constexpr hwaddr GFSELECT = 0x08;
inline constexpr hwaddr GF = 0x0c;
inline constexpr hwaddr STATUS = 0x14;
inline constexpr hwaddr Q_SELECT = 0x16;
inline constexpr hwaddr Q_SIZE = 0x18;
inline constexpr hwaddr Q_ENABLE = 0x1c;
inline constexpr hwaddr Q_NOFF = 0x1e;
inline constexpr hwaddr Q_DESCLO = 0x20;
inline constexpr hwaddr Q_AVAILLO = 0x28;
inline constexpr hwaddr Q_USEDLO = 0x30;
inline constexpr uint8_t CAP_NOTIFY = 2;
inline constexpr uint16_t DESC_F_NEXT = 1;
inline constexpr uint16_t DESC_F_WRITE = 2;

inline void stb(hwaddr a, uint8_t v)
{
    address_space_stb(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}
inline void stw(hwaddr a, uint16_t v)
{
    address_space_stw_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}
inline void stl(hwaddr a, uint32_t v)
{
    address_space_stl_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}
inline void stq(hwaddr a, uint64_t v)
{
    address_space_stq_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}
inline uint8_t ldb(hwaddr a)
{
    return address_space_ldub(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, nullptr);
}
inline uint16_t ldw(hwaddr a)
{
    return address_space_lduw_le(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, nullptr);
}

inline void put_desc(hwaddr table, unsigned i, uint64_t addr, uint32_t len, uint16_t flags,
                     uint16_t next)
{
    // One store of the whole descriptor, as a driver writes it (the
    // little-endian layout is the host's).
    static_assert(std::endian::native == std::endian::little);
    uint8_t d[16];
    memcpy(d, &addr, 8);
    memcpy(d + 8, &len, 4);
    memcpy(d + 12, &flags, 2);
    memcpy(d + 14, &next, 2);
    address_space_write(&address_space_memory, table + 16 * hwaddr(i), MEMTXATTRS_UNSPECIFIED, d,
                        sizeof(d));
}

} // namespace virtio_bench
