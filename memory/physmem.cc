// Physical access: the two global address spaces, the translation of an
// address through a flat view (with IOMMU regions), the buffer read and
// write loops that split an access by region and by access size, the write
// that also patches ROM, and the validity check.
//
// Every translation and copy runs inside an RCU read-side section, so the
// flat view and its page map stay valid until the section ends.  Callback
// accesses run under the big lock unless the region opted out of it.
#include "util/osdep.h"

#include <atomic>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "exec/phys-dispatch.h"
#include "exec/ramblock.h"
#include "exec/ram_addr.h"
#include "physmem-internal.h"
#include "sysemu/tcg.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "util/tsan-access.h"

AddressSpace address_space_memory;
AddressSpace address_space_io;

namespace {

// Every copy between a caller's buffer and a RAM block goes through these
// two, so that the thread sanitizer can tell the guest's own bytes (which
// the guest and devices touch concurrently, as on the hardware) from the
// emulator's state by name.  The named leaves only copy; the caller's
// buffer is declared to the sanitizer outside them, so that a race on it
// is still reported.
ZYVA_TSAN_LEAF void copy_from_guest_ram(void *dst, const void *src, size_t len)
{
    memcpy(dst, src, len);
}

ZYVA_TSAN_LEAF void copy_to_guest_ram(void *dst, const void *src, size_t len)
{
    memcpy(dst, src, len);
}

inline void read_from_guest_ram(void *dst, const void *src, size_t len)
{
    zyva_tsan_write_range(dst, len);
    copy_from_guest_ram(dst, src, len);
}

inline void write_to_guest_ram(void *dst, const void *src, size_t len)
{
    zyva_tsan_read_range(src, len);
    copy_to_guest_ram(dst, src, len);
}

MemoryRegion *system_memory;
MemoryRegion *system_io;

void memory_map_init()
{
    system_memory = g_new0(MemoryRegion, 1);
    memory_region_init(system_memory, nullptr, "system", UINT64_MAX);
    address_space_init(&address_space_memory, system_memory, "memory");

    system_io = g_new0(MemoryRegion, 1);
    memory_region_init_io(system_io, nullptr, &unassigned_io_ops, nullptr, "io", 65536);
    address_space_init(&address_space_io, system_io, "I/O");
}

// Translates addr in fv, following IOMMU regions into their target address
// spaces.  *plen (when given) is clamped to what the found section covers
// for RAM and to the IOMMU pages passed; *page_mask (when given) gets the
// mask of the smallest IOMMU page passed, 4095 without one.  An IOMMU that
// refuses the access gives a section of io_mem_unassigned.
MemoryRegionSection translate_iommu(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen_out,
                                    hwaddr *page_mask_out, bool is_write, bool resolve_subpage,
                                    AddressSpace **target_as)
{
    hwaddr page_mask = HWADDR_MAX;
    hwaddr plen = plen_out ? *plen_out : HWADDR_MAX;
    MemoryRegionSection *section;
    bool refused = false;

    for (;;) {
        section = dispatch_translate(fv->dispatch, addr, &addr, &plen, resolve_subpage);
        MemoryRegion *mr = section->mr;
        // Sections are leaves; only an alias could hide an IOMMU here.
        if (likely(!mr->is_iommu && !mr->alias)) {
            break;
        }
        IOMMUMemoryRegion *iommu_mr = memory_region_get_iommu(mr);
        if (!iommu_mr) {
            break;
        }
        IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
        IOMMUTLBEntry iotlb = imrc->translate(iommu_mr, addr, is_write ? IOMMU_WO : IOMMU_RO);
        addr = (iotlb.translated_addr & ~iotlb.addr_mask) | (addr & iotlb.addr_mask);
        page_mask &= iotlb.addr_mask;
        // Up to the end of the entry's page; a page of all 2^64 bytes
        // bounds nothing.
        hwaddr rest = (addr | iotlb.addr_mask) - addr;
        if (rest != HWADDR_MAX) {
            plen = MIN(plen, rest + 1);
        }
        if (!(iotlb.perm & (1 << is_write))) {
            refused = true;
            break;
        }
        fv = address_space_to_flatview(iotlb.target_as);
        if (target_as) {
            *target_as = iotlb.target_as;
        }
    }

    *xlat = addr;
    if (page_mask == HWADDR_MAX) {
        page_mask = 4095;
    }
    if (page_mask_out) {
        *page_mask_out = page_mask;
    }
    if (plen_out) {
        *plen_out = plen;
    }
    if (refused) {
        return MemoryRegionSection{.mr = &io_mem_unassigned};
    }
    return *section;
}

// The read loop: addr1 and l are the translation of addr into mr.  The
// results of all pieces are or-ed; a failed piece does not stop the loop.
MemTxResult view_read_continue(FlatView *fv, hwaddr addr, MemTxAttrs attrs, uint8_t *buf,
                               int32_t len, hwaddr addr1, hwaddr l, MemoryRegion *mr)
{
    MemTxResult result = MEMTX_OK;

    for (;;) {
        if (access_is_direct(mr, false)) {
            const uint8_t *ptr =
                static_cast<const uint8_t *>(ram_block_host_range(mr->ram_block, addr1, &l));
            read_from_guest_ram(buf, ptr, l);
        } else {
            bool release_lock = mmio_access_lock(mr);
            uint64_t val = 0;
            l = mmio_access_size(mr, l, addr1);
            switch (l) {
            case 1:
            case 2:
            case 4:
            case 8:
                result |= memory_region_dispatch_read(mr, addr1, &val, l, attrs);
                // Host order is the guest's: little-endian.
                memcpy(buf, &val, l);
                break;
            default:
                abort();
            }
            if (release_lock) {
                zyva_mutex_unlock_iothread();
            }
        }

        if (l >= static_cast<hwaddr>(len)) {
            return result;
        }
        len -= l;
        buf += l;
        addr += l;
        l = len;
        mr = view_translate(fv, addr, &addr1, &l, false);
    }
}

MemTxResult view_write_continue(FlatView *fv, hwaddr addr, MemTxAttrs attrs, const uint8_t *buf,
                                int32_t len, hwaddr addr1, hwaddr l, MemoryRegion *mr)
{
    MemTxResult result = MEMTX_OK;

    for (;;) {
        if (access_is_direct(mr, true)) {
            uint8_t *ptr = static_cast<uint8_t *>(ram_block_host_range(mr->ram_block, addr1, &l));
            write_to_guest_ram(ptr, buf, l);
            invalidate_and_set_dirty(mr, addr1, l);
        } else {
            bool release_lock = mmio_access_lock(mr);
            uint64_t val = 0;
            l = mmio_access_size(mr, l, addr1);
            switch (l) {
            case 1:
            case 2:
            case 4:
            case 8:
                memcpy(&val, buf, l);
                result |= memory_region_dispatch_write(mr, addr1, val, l, attrs);
                break;
            default:
                abort();
            }
            if (release_lock) {
                zyva_mutex_unlock_iothread();
            }
        }

        if (l >= static_cast<hwaddr>(len)) {
            return result;
        }
        len -= l;
        buf += l;
        addr += l;
        l = len;
        mr = view_translate(fv, addr, &addr1, &l, true);
    }
}

MemoryRegion *translate_for_access(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                   bool is_write, bool honour_readonly_views);

enum class RomWrite { Data, FlushCache };

void write_rom_internal(AddressSpace *as, hwaddr addr, const uint8_t *buf, int32_t len,
                        RomWrite type)
{
    rcu_read_lock();
    while (len > 0) {
        hwaddr l = len;
        hwaddr addr1;
        MemoryRegion *mr =
            translate_for_access(address_space_to_flatview(as), addr, &addr1, &l, true, false);

        if (!(mr->ram || (mr->rom_device && region_flag(mr->romd_mode)))) {
            l = mmio_access_size(mr, l, addr1);
        } else {
            // A ROM device's length is not clamped by the translation:
            // the block bounds it.
            uint8_t *ptr = static_cast<uint8_t *>(ram_block_host_range(mr->ram_block, addr1, &l));
            if (type == RomWrite::Data) {
                write_to_guest_ram(ptr, buf, l);
                invalidate_and_set_dirty(mr, addr1, l);
            }
            // The host's instruction cache needs no flush.
        }
        len -= l;
        buf += l;
        addr += l;
    }
    rcu_read_unlock();
}

} // namespace

MemoryRegion *get_system_memory()
{
    return system_memory;
}

MemoryRegion *get_system_io()
{
    return system_io;
}

void exec_memory_init()
{
    io_mem_init();
    memory_map_init();
    map_clients_init();
}

bool mmio_access_lock(MemoryRegion *mr)
{
    bool release_lock = false;

    if (!zyva_mutex_iothread_locked() && mr->global_locking) {
        zyva_mutex_lock_iothread();
        release_lock = true;
    }
    if (mr->flush_coalesced_mmio) {
        if (!zyva_mutex_iothread_locked()) {
            zyva_mutex_lock_iothread();
            release_lock = true;
        }
        coalesced_mmio_flush();
    }
    return release_lock;
}

bool mmio_access_needs_lock(MemoryRegion *mr)
{
    return !zyva_mutex_iothread_locked() && (mr->global_locking || mr->flush_coalesced_mmio);
}

bool memory_access_is_direct(MemoryRegion *mr, bool is_write)
{
    return access_is_direct(mr, is_write);
}

MemoryRegionSection *dispatch_translate(PhysDispatch *d, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                        bool resolve_subpage)
{
    MemoryRegionSection *section = dispatch_lookup_section(d, addr, resolve_subpage);
    hwaddr offset = addr - section->offset_within_address_space;

    *xlat = offset + section->offset_within_region;
    if (section->mr->ram) {
        Int128 rest = int128_sub(section->size, int128_make64(offset));
        *plen = int128_get64(int128_min(rest, int128_make64(*plen)));
    }
    return section;
}

namespace {

// A write through a read-only view of RAM (a shadow-RAM window switched to
// read only) is dropped, as the CPU's own stores through that view are;
// the ROM loader alone writes through such views.
MemoryRegion *translate_for_access(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                   bool is_write, bool honour_readonly_views)
{
    // Most accesses meet no IOMMU: one lookup, no section copy.
    MemoryRegionSection *section = dispatch_translate(fv->dispatch, addr, xlat, plen, true);
    MemoryRegion *mr = section->mr;
    bool readonly = section->readonly;
    if (unlikely(mr->is_iommu || mr->alias)) {
        MemoryRegionSection found =
            translate_iommu(fv, addr, xlat, plen, nullptr, is_write, true, nullptr);
        mr = found.mr;
        readonly = found.readonly;
    }
    if (is_write && honour_readonly_views && readonly && mr->ram && !mr->readonly) {
        return &io_mem_rom;
    }
    return mr;
}

} // namespace

MemoryRegion *view_translate(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen, bool is_write)
{
    return translate_for_access(fv, addr, xlat, plen, is_write, true);
}

MemoryRegion *address_space_translate(AddressSpace *as, hwaddr addr, hwaddr *xlat, hwaddr *len,
                                      bool is_write)
{
    return view_translate(address_space_to_flatview(as), addr, xlat, len, is_write);
}

IOMMUTLBEntry address_space_get_iotlb_entry(AddressSpace *as, hwaddr addr, bool is_write)
{
    hwaddr xlat;
    hwaddr page_mask;
    AddressSpace *target_as = as;

    rcu_read_lock();
    MemoryRegionSection section = translate_iommu(address_space_to_flatview(as), addr, &xlat,
                                                  nullptr, &page_mask, is_write, false, &target_as);
    rcu_read_unlock();
    if (section.mr == &io_mem_unassigned) {
        return IOMMUTLBEntry{};
    }
    // Back from an offset in the region to an address in the target space.
    xlat += section.offset_within_address_space - section.offset_within_region;
    return IOMMUTLBEntry{
        .target_as = target_as,
        .iova = addr & ~page_mask,
        .translated_addr = xlat & ~page_mask,
        .addr_mask = page_mask,
        .perm = IOMMU_RW,
    };
}

MemTxResult view_read(FlatView *fv, hwaddr addr, MemTxAttrs attrs, uint8_t *buf, int32_t len)
{
    if (len < 0) {
        return MEMTX_ERROR;
    }
    if (len == 0) {
        return MEMTX_OK;
    }
    hwaddr l = len;
    hwaddr addr1;
    MemoryRegion *mr = view_translate(fv, addr, &addr1, &l, false);
    return view_read_continue(fv, addr, attrs, buf, len, addr1, l, mr);
}

MemTxResult view_write(FlatView *fv, hwaddr addr, MemTxAttrs attrs, const uint8_t *buf, int32_t len)
{
    if (len < 0) {
        return MEMTX_ERROR;
    }
    if (len == 0) {
        return MEMTX_OK;
    }
    hwaddr l = len;
    hwaddr addr1;
    MemoryRegion *mr = view_translate(fv, addr, &addr1, &l, true);
    return view_write_continue(fv, addr, attrs, buf, len, addr1, l, mr);
}

namespace {

bool span_holds(const PhysRamSpan *span, hwaddr addr, hwaddr len)
{
    hwaddr offset = addr - span->start;
    return offset < span->size && len <= span->size - offset;
}

// The span of the plain RAM section that holds [addr, addr + len) whole,
// made the last one used; null when no such section holds it.
const PhysRamSpan *lookup_ram_span(FlatView *fv, hwaddr addr, hwaddr len)
{
    PhysDispatch *d = fv->dispatch;
    const MemoryRegionSection *section = dispatch_lookup_section(d, addr, true);
    const PhysRamSpan *span = &d->ram_spans[section - d->sections];
    if (!span_holds(span, addr, len)) {
        return nullptr;
    }
    d->mru_ram_span.store(span, std::memory_order_relaxed);
    return span;
}

// A read that the last RAM span does not hold: one lookup, then one copy
// when a plain RAM section holds [addr, addr + len) whole, else the piece
// loop.  Out of line, so that the span hit saves no registers.
[[gnu::noinline]] MemTxResult read_after_span_miss(FlatView *fv, hwaddr addr, MemTxAttrs attrs,
                                                   uint8_t *buf, int32_t len)
{
    const PhysRamSpan *span = lookup_ram_span(fv, addr, hwaddr(len));
    if (!span) {
        return view_read(fv, addr, attrs, buf, len);
    }
    read_from_guest_ram(buf, span->host + (addr - span->start), size_t(len));
    return MEMTX_OK;
}

} // namespace

bool view_read_ram_span(FlatView *fv, hwaddr addr, uint8_t *buf, hwaddr len)
{
    const PhysRamSpan *span = fv->dispatch->mru_ram_span.load(std::memory_order_relaxed);
    if (!span || !span_holds(span, addr, len)) {
        span = lookup_ram_span(fv, addr, len);
        if (!span) {
            return false;
        }
    }
    read_from_guest_ram(buf, span->host + (addr - span->start), size_t(len));
    return true;
}

MemTxResult address_space_read_full(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, uint8_t *buf,
                                    int32_t len)
{
    if (len <= 0) {
        return len < 0 ? MEMTX_ERROR : MEMTX_OK;
    }
    rcu_read_lock();
    FlatView *fv = address_space_to_flatview(as);
    const PhysRamSpan *span = fv->dispatch->mru_ram_span.load(std::memory_order_relaxed);
    MemTxResult result = MEMTX_OK;
    if (likely(span && span_holds(span, addr, hwaddr(len)))) {
        read_from_guest_ram(buf, span->host + (addr - span->start), size_t(len));
    } else {
        result = read_after_span_miss(fv, addr, attrs, buf, len);
    }
    rcu_read_unlock();
    return result;
}

MemTxResult address_space_write(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, const uint8_t *buf,
                                int32_t len)
{
    if (len <= 0) {
        return len < 0 ? MEMTX_ERROR : MEMTX_OK;
    }
    rcu_read_lock();
    MemTxResult result = view_write(address_space_to_flatview(as), addr, attrs, buf, len);
    rcu_read_unlock();
    return result;
}

MemTxResult address_space_rw(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, uint8_t *buf,
                             int32_t len, bool is_write)
{
    if (is_write) {
        return address_space_write(as, addr, attrs, buf, len);
    }
    return address_space_read_full(as, addr, attrs, buf, len);
}

void cpu_physical_memory_rw(hwaddr addr, uint8_t *buf, int32_t len, bool is_write)
{
    address_space_rw(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len, is_write);
}

void cpu_physical_memory_write_rom(AddressSpace *as, hwaddr addr, const uint8_t *buf, int32_t len)
{
    write_rom_internal(as, addr, buf, len, RomWrite::Data);
}

void cpu_flush_icache_range(hwaddr start, int32_t len)
{
    // Translated code is invalidated through the dirty tracking instead.
    if (tcg_enabled()) {
        return;
    }
    write_rom_internal(&address_space_memory, start, nullptr, len, RomWrite::FlushCache);
}

bool view_access_valid(FlatView *fv, hwaddr addr, int32_t len, bool is_write)
{
    while (len > 0) {
        hwaddr l = len;
        hwaddr xlat;
        MemoryRegion *mr = view_translate(fv, addr, &xlat, &l, is_write);
        if (!access_is_direct(mr, is_write)) {
            l = mmio_access_size(mr, l, addr);
            if (!memory_region_access_valid(mr, xlat, l, is_write)) {
                return false;
            }
        }
        len -= l;
        addr += l;
    }
    return true;
}

bool address_space_access_valid(AddressSpace *as, hwaddr addr, int32_t len, bool is_write)
{
    rcu_read_lock();
    bool result = view_access_valid(address_space_to_flatview(as), addr, len, is_write);
    rcu_read_unlock();
    return result;
}

bool cpu_physical_memory_is_io(hwaddr phys_addr)
{
    hwaddr l = 1;

    rcu_read_lock();
    MemoryRegion *mr =
        address_space_translate(&address_space_memory, phys_addr, &phys_addr, &l, false);
    bool result = !(mr->ram || (mr->rom_device && region_flag(mr->romd_mode)));
    rcu_read_unlock();
    return result;
}
