// Region access dispatch: every access that reaches a leaf which is not
// plain RAM is checked against what the region accepts, split into or
// widened to the sizes its callbacks implement, put into the region's byte
// order, offered to its ioeventfds (writes) and handed to the callbacks.
// This runs on every emulated device register access: it allocates nothing
// and its trace events cost one test each while tracing is off.
#include "util/osdep.h"

#include <atomic>
#include <bit>

#include "exec/memory.h"
#include "hw/core/cpu.h"
#include "memory-internal.h"
#include "trace/trace-root.h"
#include "util/event-notifier.h"
#include "util/log.h"

namespace {

int current_cpu_index()
{
    CPUState *cpu = current_cpu;
    return cpu ? cpu->cpu_index : -1;
}

bool tracing_active()
{
    return unlikely(trace_enabled_pairs.load(std::memory_order_relaxed) != 0);
}

// The address of a region offset as seen from the top of its tree.
hwaddr memory_region_to_absolute_addr(MemoryRegion *mr, hwaddr offset)
{
    hwaddr abs_addr = offset;
    for (MemoryRegion *root = mr; root;
         root = std::atomic_ref<MemoryRegion *>(root->container).load(std::memory_order_relaxed)) {
        abs_addr += std::atomic_ref<hwaddr>(root->addr).load(std::memory_order_relaxed);
    }
    return abs_addr;
}

void trace_piece_read(MemoryRegion *mr, hwaddr addr, uint64_t value, unsigned size)
{
    if (!tracing_active()) {
        return;
    }
    if (mr->subpage) {
        trace_memory_region_subpage_read(current_cpu_index(), mr, addr, value, size);
    } else if (mr == &io_mem_notdirty) {
        trace_memory_region_tb_read(current_cpu_index(), addr, value, size);
    } else {
        trace_memory_region_ops_read(current_cpu_index(), mr,
                                     memory_region_to_absolute_addr(mr, addr), value, size);
    }
}

void trace_piece_write(MemoryRegion *mr, hwaddr addr, uint64_t value, unsigned size)
{
    if (!tracing_active()) {
        return;
    }
    if (mr->subpage) {
        trace_memory_region_subpage_write(current_cpu_index(), mr, addr, value, size);
    } else if (mr == &io_mem_notdirty) {
        trace_memory_region_tb_write(current_cpu_index(), addr, value, size);
    } else {
        trace_memory_region_ops_write(current_cpu_index(), mr,
                                      memory_region_to_absolute_addr(mr, addr), value, size);
    }
}

// A piece's place in the whole value.  The shift is negative for a
// big-endian access narrower than the one piece that serves it: the wanted
// bytes are then the piece's most significant ones.
uint64_t piece_to_value(uint64_t piece, int shift)
{
    return shift >= 0 ? piece << shift : piece >> -shift;
}

uint64_t value_to_piece(uint64_t value, int shift)
{
    return shift >= 0 ? value >> shift : value << -shift;
}

struct PlainRead {
    static MemTxResult access(MemoryRegion *mr, hwaddr addr, uint64_t *value, unsigned size,
                              int shift, uint64_t mask, MemTxAttrs attrs)
    {
        uint64_t tmp = mr->ops->read(mr->opaque, addr, size);
        trace_piece_read(mr, addr, tmp, size);
        *value |= piece_to_value(tmp & mask, shift);
        return MEMTX_OK;
    }
};

struct PlainWrite {
    static MemTxResult access(MemoryRegion *mr, hwaddr addr, uint64_t *value, unsigned size,
                              int shift, uint64_t mask, MemTxAttrs attrs)
    {
        uint64_t tmp = value_to_piece(*value, shift) & mask;
        trace_piece_write(mr, addr, tmp, size);
        mr->ops->write(mr->opaque, addr, tmp, size);
        return MEMTX_OK;
    }
};

struct AttrsRead {
    static MemTxResult access(MemoryRegion *mr, hwaddr addr, uint64_t *value, unsigned size,
                              int shift, uint64_t mask, MemTxAttrs attrs)
    {
        uint64_t tmp = 0;
        MemTxResult r = mr->ops->read_with_attrs(mr->opaque, addr, &tmp, size, attrs);
        trace_piece_read(mr, addr, tmp, size);
        *value |= piece_to_value(tmp & mask, shift);
        return r;
    }
};

struct AttrsWrite {
    static MemTxResult access(MemoryRegion *mr, hwaddr addr, uint64_t *value, unsigned size,
                              int shift, uint64_t mask, MemTxAttrs attrs)
    {
        uint64_t tmp = value_to_piece(*value, shift) & mask;
        trace_piece_write(mr, addr, tmp, size);
        return mr->ops->write_with_attrs(mr->opaque, addr, tmp, size, attrs);
    }
};

// A table with no callback of any kind for the direction reads zero and
// drops writes, rather than calling through an empty slot.
struct OldMmioRead {
    static MemTxResult access(MemoryRegion *mr, hwaddr addr, uint64_t *value, unsigned size,
                              int shift, uint64_t mask, MemTxAttrs attrs)
    {
        CPUReadMemoryFunc *fn = mr->ops->old_mmio.read[std::countr_zero(size)];
        uint64_t tmp = fn ? fn(mr->opaque, addr) : 0;
        trace_piece_read(mr, addr, tmp, size);
        *value |= piece_to_value(tmp & mask, shift);
        return MEMTX_OK;
    }
};

struct OldMmioWrite {
    static MemTxResult access(MemoryRegion *mr, hwaddr addr, uint64_t *value, unsigned size,
                              int shift, uint64_t mask, MemTxAttrs attrs)
    {
        uint64_t tmp = value_to_piece(*value, shift) & mask;
        trace_piece_write(mr, addr, tmp, size);
        CPUWriteMemoryFunc *fn = mr->ops->old_mmio.write[std::countr_zero(size)];
        if (fn) {
            fn(mr->opaque, addr, tmp);
        }
        return MEMTX_OK;
    }
};

// Cuts an access of `size` bytes into pieces of the one size in
// [min, max] nearest to it, in the region's byte order, and or-s their
// results.
template <typename Accessor>
MemTxResult access_with_adjusted_size(hwaddr addr, uint64_t *value, unsigned size,
                                      unsigned access_size_min, unsigned access_size_max,
                                      MemoryRegion *mr, MemTxAttrs attrs)
{
    if (!access_size_min) {
        access_size_min = 1;
    }
    if (!access_size_max) {
        access_size_max = 4;
    }
    unsigned access_size = MAX(MIN(size, access_size_max), access_size_min);
    uint64_t access_mask = UINT64_MAX >> (64 - access_size * 8);
    MemTxResult r = MEMTX_OK;
    if (mr->ops->endianness == DEVICE_BIG_ENDIAN) {
        for (unsigned i = 0; i < size; i += access_size) {
            int shift = ((int)size - (int)access_size - (int)i) * 8;
            r |= Accessor::access(mr, addr + i, value, access_size, shift, access_mask, attrs);
        }
    } else {
        for (unsigned i = 0; i < size; i += access_size) {
            r |= Accessor::access(mr, addr + i, value, access_size, i * 8, access_mask, attrs);
        }
    }
    return r;
}

uint64_t unassigned_mem_read(hwaddr addr, unsigned size)
{
    if (current_cpu) {
        cpu_unassigned_access(current_cpu, addr, false, false, 0, size);
    }
    return 0;
}

// The top of the tree the region is mapped in; the region itself while
// unmapped.
MemoryRegion *memory_region_tree_root(MemoryRegion *mr)
{
    MemoryRegion *root = mr;
    for (MemoryRegion *up = mr; up;
         up = std::atomic_ref<MemoryRegion *>(up->container).load(std::memory_order_relaxed)) {
        root = up;
    }
    return root;
}

// A refused read is answered as a read that nobody claims in the region's
// tree: by the root when the root has read callbacks of its own (the I/O
// space, whose unclaimed ports float high), else as unassigned memory.
uint64_t refused_read(MemoryRegion *mr, hwaddr addr, unsigned size, MemTxAttrs attrs)
{
    uint64_t value = unassigned_mem_read(addr, size);
    MemoryRegion *root = memory_region_tree_root(mr);
    if (root == mr || !(root->ops->read || root->ops->read_with_attrs)) {
        return value;
    }
    memory_region_dispatch_read(root, memory_region_to_absolute_addr(mr, addr), &value, size,
                                attrs);
    return value;
}

void unassigned_mem_write(hwaddr addr, unsigned size)
{
    if (current_cpu) {
        cpu_unassigned_access(current_cpu, addr, true, false, 0, size);
    }
}

bool unassigned_mem_accepts(void *opaque, hwaddr addr, unsigned size, bool is_write)
{
    return false;
}

MemTxResult memory_region_dispatch_read1(MemoryRegion *mr, hwaddr addr, uint64_t *pval,
                                         unsigned size, MemTxAttrs attrs)
{
    const MemoryRegionOps *ops = mr->ops;
    *pval = 0;
    if (ops->read) {
        return access_with_adjusted_size<PlainRead>(addr, pval, size, ops->impl.min_access_size,
                                                    ops->impl.max_access_size, mr, attrs);
    }
    if (ops->read_with_attrs) {
        return access_with_adjusted_size<AttrsRead>(addr, pval, size, ops->impl.min_access_size,
                                                    ops->impl.max_access_size, mr, attrs);
    }
    return access_with_adjusted_size<OldMmioRead>(addr, pval, size, 1, 4, mr, attrs);
}

// Signals the first ioeventfd that equals the access and reports whether
// one did.
bool memory_region_dispatch_write_eventfds(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                           unsigned size)
{
    for (unsigned i = 0; i < mr->ioeventfd_nb; i++) {
        MemoryRegionIoeventfd *fd = &mr->ioeventfds[i];
        MemoryRegionIoeventfd access = {
            .addr = addrrange_make(int128_make64(addr), int128_make64(size)),
            .match_data = fd->match_data,
            .data = data,
            .e = fd->e,
        };
        if (memory_region_ioeventfd_equal(&access, fd)) {
            event_notifier_set(fd->e);
            return true;
        }
    }
    return false;
}

uint64_t memory_region_ram_device_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *mr = static_cast<MemoryRegion *>(opaque);
    const uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + addr;
    uint64_t data = UINT64_MAX;
    switch (size) {
    case 1:
        data = *host;
        break;
    case 2: {
        uint16_t v;
        memcpy(&v, host, sizeof(v));
        data = v;
        break;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, host, sizeof(v));
        data = v;
        break;
    }
    case 8:
        memcpy(&data, host, sizeof(data));
        break;
    }
    trace_memory_region_ram_device_read(current_cpu_index(), mr, addr, data, size);
    return data;
}

void memory_region_ram_device_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    auto *mr = static_cast<MemoryRegion *>(opaque);
    trace_memory_region_ram_device_write(current_cpu_index(), mr, addr, data, size);
    uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + addr;
    switch (size) {
    case 1:
        *host = (uint8_t)data;
        break;
    case 2: {
        uint16_t v = (uint16_t)data;
        memcpy(host, &v, sizeof(v));
        break;
    }
    case 4: {
        uint32_t v = (uint32_t)data;
        memcpy(host, &v, sizeof(v));
        break;
    }
    case 8:
        memcpy(host, &data, sizeof(data));
        break;
    }
}

} // namespace

// Any size and alignment reach accepts, which refuses them without a
// guest error: nothing is there to be accessed wrongly.
const MemoryRegionOps unassigned_mem_ops = {
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.unaligned = true, .accepts = unassigned_mem_accepts},
};

const MemoryRegionOps ram_device_mem_ops = {
    .read = memory_region_ram_device_read,
    .write = memory_region_ram_device_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
};

void adjust_endianness(MemoryRegion *mr, uint64_t *data, unsigned size)
{
    // This target is little-endian: only big-endian regions need a swap.
    if (mr->ops->endianness != DEVICE_BIG_ENDIAN) {
        return;
    }
    switch (size) {
    case 1:
        break;
    case 2:
        *data = __builtin_bswap16((uint16_t)*data);
        break;
    case 4:
        *data = __builtin_bswap32((uint32_t)*data);
        break;
    case 8:
        *data = __builtin_bswap64(*data);
        break;
    default:
        g_assert_not_reached();
    }
}

bool memory_region_access_valid(MemoryRegion *mr, hwaddr addr, unsigned size, bool is_write)
{
    const MemoryRegionOps *ops = mr->ops;
    const char *refusal = nullptr;
    if (!ops->valid.unaligned && (addr & (size - 1))) {
        refusal = "unaligned";
    } else if (size < MAX(ops->valid.min_access_size, 1u) ||
               (ops->valid.max_access_size && size > ops->valid.max_access_size)) {
        refusal = "of a size the region does not take";
    }
    if (refusal) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("memory: %u-byte %s at 0x%" HWADDR_PRIx " of region %s refused: %s\n", size,
                     is_write ? "write" : "read", addr, memory_region_name(mr), refusal);
        }
        return false;
    }
    if (!ops->valid.accepts) {
        return true;
    }
    // Without a maximum, accepts is asked about pieces of 4 bytes.
    unsigned access_size_max = ops->valid.max_access_size ? ops->valid.max_access_size : 4;
    unsigned access_size_min = ops->valid.min_access_size ? ops->valid.min_access_size : 1;
    unsigned access_size = MAX(MIN(size, access_size_max), access_size_min);
    for (unsigned i = 0; i < size; i += access_size) {
        if (!ops->valid.accepts(mr->opaque, addr + i, access_size, is_write)) {
            return false;
        }
    }
    return true;
}

MemTxResult memory_region_dispatch_read(MemoryRegion *mr, hwaddr addr, uint64_t *pval,
                                        unsigned size, MemTxAttrs attrs)
{
    if (!memory_region_access_valid(mr, addr, size, false)) {
        *pval = refused_read(mr, addr, size, attrs);
        return MEMTX_DECODE_ERROR;
    }
    MemTxResult r = memory_region_dispatch_read1(mr, addr, pval, size, attrs);
    adjust_endianness(mr, pval, size);
    return r;
}

MemTxResult memory_region_dispatch_write(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                         unsigned size, MemTxAttrs attrs)
{
    if (!memory_region_access_valid(mr, addr, size, true)) {
        unassigned_mem_write(addr, size);
        return MEMTX_DECODE_ERROR;
    }
    adjust_endianness(mr, &data, size);
    if (memory_region_dispatch_write_eventfds(mr, addr, data, size)) {
        return MEMTX_OK;
    }
    const MemoryRegionOps *ops = mr->ops;
    if (ops->write) {
        return access_with_adjusted_size<PlainWrite>(addr, &data, size, ops->impl.min_access_size,
                                                     ops->impl.max_access_size, mr, attrs);
    }
    if (ops->write_with_attrs) {
        return access_with_adjusted_size<AttrsWrite>(addr, &data, size, ops->impl.min_access_size,
                                                     ops->impl.max_access_size, mr, attrs);
    }
    return access_with_adjusted_size<OldMmioWrite>(addr, &data, size, 1, 4, mr, attrs);
}

void cpu_unassigned_access(CPUState *cpu, hwaddr addr, bool is_write, bool is_exec, int opaque,
                           unsigned size)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc && cc->do_unassigned_access) {
        cc->do_unassigned_access(cpu, addr, is_write, is_exec, opaque, size);
    }
}
