// The physical page map of a flat view: its radix map from page number to
// section, the section table, subpages, lookup, compaction and freeing.
#include "util/osdep.h"

#include "exec/phys-dispatch.h"
#include <atomic>

#include "exec/ramblock.h"
#include "util/error-report.h"

namespace {

constexpr hwaddr PAGE_SIZE = 4096;
constexpr hwaddr PAGE_OFFSET_MASK = PAGE_SIZE - 1;

// Node capacity of the largest map built so far, so that every new
// dispatch starts with room for it.  Only the thread that commits a map
// transaction builds dispatches.
std::atomic<uint32_t> phys_map_nodes_hint{16};

inline bool section_covers_addr(const MemoryRegionSection *section, hwaddr addr)
{
    // A section of 2^64 bytes covers everything.
    if (int128_gethi(section->size)) {
        return true;
    }
    uint64_t size = int128_getlo(section->size);
    return size && addr >= section->offset_within_address_space &&
           addr - section->offset_within_address_space <= size - 1;
}

// Subpage accesses re-enter the flat view at the absolute address, where
// the lookup resolves the byte's own section.
MemTxResult subpage_read(void *opaque, hwaddr addr, uint64_t *data, unsigned len, MemTxAttrs attrs)
{
    auto *subpage = static_cast<Subpage *>(opaque);
    uint8_t buf[8];

    MemTxResult res = view_read(subpage->fv, addr + subpage->base, attrs, buf, len);
    if (res) {
        return res;
    }
    switch (len) {
    case 1:
        *data = buf[0];
        return MEMTX_OK;
    case 2: {
        uint16_t v;
        memcpy(&v, buf, 2);
        *data = GUINT16_FROM_LE(v);
        return MEMTX_OK;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, buf, 4);
        *data = GUINT32_FROM_LE(v);
        return MEMTX_OK;
    }
    case 8: {
        uint64_t v;
        memcpy(&v, buf, 8);
        *data = GUINT64_FROM_LE(v);
        return MEMTX_OK;
    }
    default:
        abort();
    }
}

MemTxResult subpage_write(void *opaque, hwaddr addr, uint64_t value, unsigned len, MemTxAttrs attrs)
{
    auto *subpage = static_cast<Subpage *>(opaque);
    uint8_t buf[8];

    switch (len) {
    case 1:
        buf[0] = value;
        break;
    case 2: {
        uint16_t v = GUINT16_TO_LE((uint16_t)value);
        memcpy(buf, &v, 2);
        break;
    }
    case 4: {
        uint32_t v = GUINT32_TO_LE((uint32_t)value);
        memcpy(buf, &v, 4);
        break;
    }
    case 8: {
        uint64_t v = GUINT64_TO_LE(value);
        memcpy(buf, &v, 8);
        break;
    }
    default:
        abort();
    }
    return view_write(subpage->fv, addr + subpage->base, attrs, buf, len);
}

bool subpage_accepts(void *opaque, hwaddr addr, unsigned len, bool is_write)
{
    auto *subpage = static_cast<Subpage *>(opaque);
    return view_access_valid(subpage->fv, addr + subpage->base, len, is_write);
}

const MemoryRegionOps subpage_ops = {
    .read_with_attrs = subpage_read,
    .write_with_attrs = subpage_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1,
              .max_access_size = 8,
              .unaligned = false,
              .accepts = subpage_accepts},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = false},
};

// Every byte starts unassigned.  The region is unnamed and ownerless: it
// keeps its creation reference until the dispatch is freed.
Subpage *subpage_new(FlatView *fv, hwaddr base)
{
    Subpage *mmio = g_new0(Subpage, 1);
    mmio->fv = fv;
    mmio->base = base;
    memory_region_init_io(&mmio->iomem, nullptr, &subpage_ops, mmio, nullptr, PAGE_SIZE);
    mmio->iomem.subpage = true;
    return mmio;
}

void phys_map_node_reserve(PhysDispatch *d, uint32_t nodes)
{
    if (d->nodes_nb + nodes <= d->nodes_nb_alloc) {
        return;
    }
    uint32_t hint = phys_map_nodes_hint.load(std::memory_order_relaxed);
    d->nodes_nb_alloc = MAX(d->nodes_nb_alloc, hint);
    d->nodes_nb_alloc = MAX(d->nodes_nb_alloc, d->nodes_nb + nodes);
    d->nodes = g_renew(PhysMapNode, d->nodes, d->nodes_nb_alloc);
    phys_map_nodes_hint.store(d->nodes_nb_alloc, std::memory_order_relaxed);
}

uint32_t phys_map_node_alloc(PhysDispatch *d, bool leaf)
{
    uint32_t ret = d->nodes_nb++;
    g_assert(ret != PHYS_MAP_NODE_NIL);
    g_assert(ret != d->nodes_nb_alloc);

    // A new leaf-level node maps every page to the unassigned section; a new
    // interior node has no children yet.
    PhysMapEntry e = leaf ? PhysMapEntry{.skip = 0, .ptr = PHYS_SECTION_UNASSIGNED}
                          : PhysMapEntry{.skip = 1, .ptr = PHYS_MAP_NODE_NIL};
    for (int i = 0; i < P_L2_SIZE; i++) {
        d->nodes[ret][i] = e;
    }
    return ret;
}

void phys_page_set_level(PhysDispatch *d, PhysMapEntry *lp, uint64_t *index, uint64_t *nb,
                         uint16_t leaf, int level)
{
    uint64_t step = UINT64_C(1) << (level * P_L2_BITS);

    if (lp->skip && lp->ptr == PHYS_MAP_NODE_NIL) {
        lp->ptr = phys_map_node_alloc(d, level == 0);
    }
    PhysMapEntry *p = d->nodes[lp->ptr];
    lp = &p[(*index >> (level * P_L2_BITS)) & (P_L2_SIZE - 1)];

    while (*nb && lp < &p[P_L2_SIZE]) {
        // An aligned run of a whole step ends in one leaf at this level.
        if ((*index & (step - 1)) == 0 && *nb >= step) {
            lp->skip = 0;
            lp->ptr = leaf;
            *index += step;
            *nb -= step;
        } else {
            phys_page_set_level(d, lp, index, nb, leaf, level - 1);
        }
        ++lp;
    }
}

void phys_page_set(PhysDispatch *d, uint64_t index, uint64_t nb, uint16_t leaf)
{
    // One run touches at most three nodes per level; with the room reserved
    // up front no node array move can happen while entries are written.
    phys_map_node_reserve(d, 3 * P_L2_LEVELS);
    phys_page_set_level(d, &d->phys_map, &index, &nb, leaf, P_L2_LEVELS - 1);
}

void phys_page_compact(PhysMapEntry *lp, PhysMapNode *nodes)
{
    if (lp->ptr == PHYS_MAP_NODE_NIL) {
        return;
    }

    PhysMapEntry *p = nodes[lp->ptr];
    unsigned valid_ptr = P_L2_SIZE;
    int valid = 0;
    for (unsigned i = 0; i < P_L2_SIZE; i++) {
        if (p[i].ptr == PHYS_MAP_NODE_NIL) {
            continue;
        }
        valid_ptr = i;
        valid++;
        if (p[i].skip) {
            phys_page_compact(&p[i], nodes);
        }
    }

    // Only a node with exactly one child is skipped over.
    if (valid != 1) {
        return;
    }
    g_assert(valid_ptr < P_L2_SIZE);

    // The skip field has 6 bits; keep the sum small enough.
    if (lp->skip + p[valid_ptr].skip >= (1 << 3)) {
        return;
    }
    lp->ptr = p[valid_ptr].ptr;
    if (!p[valid_ptr].skip) {
        // The only child is a leaf: every page below maps to its section,
        // subject to the cover check of the lookup.
        lp->skip = 0;
    } else {
        lp->skip += p[valid_ptr].skip;
    }
}

// Empty unless reads may copy straight from the section's RAM block.
PhysRamSpan ram_span_of(const MemoryRegionSection *section)
{
    const MemoryRegion *mr = section->mr;
    if (!mr->ram || mr->ram_device || mr->is_iommu || mr->alias || !mr->ram_block) {
        return {};
    }
    const RAMBlock *block = mr->ram_block;
    hwaddr xlat = section->offset_within_region;
    if (xlat > block->max_length) {
        return {};
    }
    // A section of 2^64 bytes is bounded by its block all the same.
    hwaddr size = int128_gethi(section->size) ? UINT64_MAX : int128_getlo(section->size);
    return PhysRamSpan{
        .start = section->offset_within_address_space,
        .size = MIN(size, block->max_length - xlat),
        .host = block->host + xlat,
    };
}

// The number of the new section, or -1 when the dispatch is full: section
// numbers must fit the 12 low bits of a soft-TLB value.  Guest-driven
// remapping (BARs, subpages) can get there, so the excess is left
// unassigned with a warning instead of ending the program.
int32_t phys_section_add(PhysDispatch *d, const MemoryRegionSection *section)
{
    if (d->sections_nb >= PHYS_SECTIONS_MAX) {
        if (!d->sections_overflowed) {
            d->sections_overflowed = true;
            warn_report("memory map has more than %u sections: "
                        "ranges from address 0x%" HWADDR_PRIx " on are unassigned",
                        PHYS_SECTIONS_MAX, section->offset_within_address_space);
        }
        return -1;
    }
    if (d->sections_nb == d->sections_nb_alloc) {
        d->sections_nb_alloc = MAX(d->sections_nb_alloc * 2, 16u);
        d->sections = g_renew(MemoryRegionSection, d->sections, d->sections_nb_alloc);
        d->ram_spans = g_renew(PhysRamSpan, d->ram_spans, d->sections_nb_alloc);
    }
    d->sections[d->sections_nb] = *section;
    d->ram_spans[d->sections_nb] = ram_span_of(section);
    memory_region_ref(section->mr);
    return d->sections_nb++;
}

void subpage_destroy(Subpage *subpage)
{
    object_unref(OBJECT(&subpage->iomem));
    g_free(subpage);
}

void phys_section_destroy(MemoryRegion *mr)
{
    bool have_sub_page = mr->subpage;

    memory_region_unref(mr);
    if (have_sub_page) {
        subpage_destroy(container_of(mr, Subpage, iomem));
    }
}

uint16_t dummy_section(PhysDispatch *d, FlatView *fv, MemoryRegion *mr)
{
    MemoryRegionSection section = {
        .mr = mr,
        .fv = fv,
        .offset_within_region = 0,
        .size = int128_2_64(),
        .offset_within_address_space = 0,
        .readonly = false,
    };
    int32_t n = phys_section_add(d, &section);
    g_assert(n >= 0);
    return n;
}

// Bytes start to end (inclusive) of the page take the section; -1 when the
// range leaves the page.
int subpage_register(Subpage *mmio, uint32_t start, uint32_t end, uint16_t section)
{
    if (start >= PAGE_SIZE || end >= PAGE_SIZE) {
        return -1;
    }
    for (uint32_t idx = start; idx <= end; idx++) {
        mmio->sub_section[idx] = section;
    }
    return 0;
}

void register_subpage(FlatView *fv, const MemoryRegionSection *section)
{
    PhysDispatch *d = fv->dispatch;
    hwaddr base = section->offset_within_address_space & ~PAGE_OFFSET_MASK;
    MemoryRegionSection *existing = phys_page_find(d, base);
    g_assert(existing->mr->subpage || existing->mr == &io_mem_unassigned);

    Subpage *subpage;
    if (!existing->mr->subpage) {
        subpage = subpage_new(fv, base);
        MemoryRegionSection subsection = {
            .mr = &subpage->iomem,
            .fv = fv,
            .offset_within_region = 0,
            .size = int128_make64(PAGE_SIZE),
            .offset_within_address_space = base,
            .readonly = false,
        };
        int32_t n = phys_section_add(d, &subsection);
        if (n < 0) {
            // The page stays unassigned.
            subpage_destroy(subpage);
            return;
        }
        phys_page_set(d, base >> 12, 1, n);
    } else {
        subpage = container_of(existing->mr, Subpage, iomem);
    }

    uint32_t start = section->offset_within_address_space & PAGE_OFFSET_MASK;
    uint32_t end = start + int128_get64(section->size) - 1;
    int32_t n = phys_section_add(d, section);
    if (n < 0) {
        // Its bytes stay unassigned.
        return;
    }
    subpage_register(subpage, start, end, n);
}

void register_multipage(FlatView *fv, const MemoryRegionSection *section)
{
    PhysDispatch *d = fv->dispatch;
    hwaddr start_addr = section->offset_within_address_space;
    int32_t n = phys_section_add(d, section);
    uint64_t num_pages = int128_get64(int128_rshift(section->size, 12));

    g_assert(num_pages);
    if (n < 0) {
        return;
    }
    phys_page_set(d, start_addr >> 12, num_pages, n);
}

} // namespace

PhysDispatch *dispatch_new(FlatView *fv)
{
    PhysDispatch *d = g_new0(PhysDispatch, 1);

    uint16_t n = dummy_section(d, fv, &io_mem_unassigned);
    g_assert(n == PHYS_SECTION_UNASSIGNED);
    n = dummy_section(d, fv, &io_mem_notdirty);
    g_assert(n == PHYS_SECTION_NOTDIRTY);
    n = dummy_section(d, fv, &io_mem_rom);
    g_assert(n == PHYS_SECTION_ROM);
    n = dummy_section(d, fv, &io_mem_watch);
    g_assert(n == PHYS_SECTION_WATCH);

    d->phys_map = PhysMapEntry{.skip = 1, .ptr = PHYS_MAP_NODE_NIL};
    return d;
}

void dispatch_add_section(FlatView *fv, MemoryRegionSection *section)
{
    MemoryRegionSection now = *section;
    MemoryRegionSection remain = *section;
    Int128 page_size = int128_make64(PAGE_SIZE);

    // A head up to the first page boundary.
    if (now.offset_within_address_space & PAGE_OFFSET_MASK) {
        uint64_t left = ZYVA_ALIGN_UP(now.offset_within_address_space, PAGE_SIZE) -
                        now.offset_within_address_space;
        now.size = int128_min(int128_make64(left), now.size);
        register_subpage(fv, &now);
    } else {
        now.size = int128_zero();
    }
    // Then whole pages in one run, and a tail.
    while (int128_ne(remain.size, now.size)) {
        remain.size = int128_sub(remain.size, now.size);
        remain.offset_within_address_space += int128_get64(now.size);
        remain.offset_within_region += int128_get64(now.size);
        now = remain;
        if (int128_lt(remain.size, page_size)) {
            register_subpage(fv, &now);
        } else if (remain.offset_within_address_space & PAGE_OFFSET_MASK) {
            now.size = page_size;
            register_subpage(fv, &now);
        } else {
            now.size = int128_and(now.size, int128_neg(page_size));
            register_multipage(fv, &now);
        }
    }
}

void dispatch_compact(PhysDispatch *d)
{
    if (d->phys_map.skip) {
        phys_page_compact(&d->phys_map, d->nodes);
    }
}

void dispatch_free(PhysDispatch *d)
{
    for (uint32_t i = d->sections_nb; i-- > 0;) {
        phys_section_destroy(d->sections[i].mr);
    }
    g_free(d->sections);
    g_free(d->ram_spans);
    g_free(d->nodes);
    g_free(d);
}

MemoryRegionSection *phys_page_find(PhysDispatch *d, hwaddr addr)
{
    PhysMapEntry lp = d->phys_map;
    PhysMapNode *nodes = d->nodes;
    MemoryRegionSection *sections = d->sections;
    hwaddr index = addr >> 12;

    for (int i = P_L2_LEVELS; lp.skip && (i -= lp.skip) >= 0;) {
        if (lp.ptr == PHYS_MAP_NODE_NIL) {
            return &sections[PHYS_SECTION_UNASSIGNED];
        }
        lp = nodes[lp.ptr][(index >> (i * P_L2_BITS)) & (P_L2_SIZE - 1)];
    }

    if (section_covers_addr(&sections[lp.ptr], addr)) {
        return &sections[lp.ptr];
    }
    return &sections[PHYS_SECTION_UNASSIGNED];
}

MemoryRegionSection *dispatch_lookup_section(PhysDispatch *d, hwaddr addr, bool resolve_subpage)
{
    MemoryRegionSection *section = d->mru_section.load(std::memory_order_relaxed);

    if (!section || section == &d->sections[PHYS_SECTION_UNASSIGNED] ||
        !section_covers_addr(section, addr)) {
        section = phys_page_find(d, addr);
        d->mru_section.store(section, std::memory_order_relaxed);
    }
    if (resolve_subpage && section->mr->subpage) {
        Subpage *subpage = container_of(section->mr, Subpage, iomem);
        section = &d->sections[subpage->sub_section[addr & PAGE_OFFSET_MASK]];
    }
    return section;
}
