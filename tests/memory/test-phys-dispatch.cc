// The physical page map: lookups against a brute-force oracle, subpages,
// compaction, the section limit, the special regions and the soft TLB's
// values and dispatch pointers.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <ios>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "ram-fixture.h"
#include "soft-tlb-env.h"
#include "tb-probe.h"
#include "sysemu/tcg.h"

namespace {

// Page maps are built either by hand, with HandView feeding sections to dispatch_add_section(), or
// by rendering region trees into address spaces. phys_page_find() gives the section of a whole
// page, which may be a subpage, while dispatch_lookup_section() with true goes on to the section
// of the exact byte. A linear search over the same ranges serves as the reference for random maps.
// Later tests cover the special regions, the iotlb values and the dispatch pointer kept per CPU.
// The fixtures hold the iothread lock and free regions only after pending RCU work has run.
constexpr hwaddr PAGE = 4096;

uint64_t null_read(void *, hwaddr, unsigned)
{
    return 0;
}

void null_write(void *, hwaddr, uint64_t, unsigned) {}

// The lookups are checked by comparing region pointers, so these callbacks need not hold or return
// any data.
const MemoryRegionOps null_ops = {
    .read = null_read,
    .write = null_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// A flat view built by hand, range by range, so that the page map is
// tested on its own.
struct HandView {
    FlatView fv{};

    // The dispatch lives exactly as long as the HandView, so section pointers obtained from it
    // must not be used after the view goes out of scope.
    HandView() { fv.dispatch = dispatch_new(&fv); }
    ~HandView() { dispatch_free(fv.dispatch); }

    // The size is an Int128 because a range over the whole address space is 2^64 bytes, one more
    // than a uint64_t can hold.
    void add128(MemoryRegion *mr, hwaddr addr, Int128 size, hwaddr offset_in_region = 0,
                bool readonly = false)
    {
        MemoryRegionSection s = {
            .mr = mr,
            .fv = &fv,
            .offset_within_region = offset_in_region,
            .size = size,
            .offset_within_address_space = addr,
            .readonly = readonly,
        };
        dispatch_add_section(&fv, &s);
    }

    void add(MemoryRegion *mr, hwaddr addr, uint64_t size, hwaddr offset_in_region = 0)
    {
        add128(mr, addr, int128_make64(size), offset_in_region);
    }

    PhysDispatch *d() { return fv.dispatch; }

    uint16_t index_of(MemoryRegionSection *s) { return s - fv.dispatch->sections; }
};

class PhysDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ram_test_init();
        zyva_mutex_lock_iothread();
        for (int i = 0; i < 8; i++) {
            // Allocated separately and not embedded in the fixture, so that the memory can be
            // released at a chosen point in TearDown(), after the RCU drain.
            regions_[i] = g_new0(MemoryRegion, 1);
            std::string name = "leaf" + std::to_string(i);
            // With the largest size, the offsets that the tests pick fall inside the region.
            memory_region_init_io(regions_[i], nullptr, &null_ops, nullptr, name.c_str(),
                                  UINT64_MAX);
        }
    }

    void TearDown() override
    {
        // Regions are unparented first, then the drain lets deferred work that may still refer to
        // them finish, and only then is their memory freed.
        for (MemoryRegion *mr : regions_) {
            object_unparent(OBJECT(mr));
        }
        // Some tests switch this on; it is put back so that the next one starts without it.
        tcg_allowed.store(false);
        drain_call_rcu();
        for (MemoryRegion *mr : regions_) {
            g_free(mr);
        }
        zyva_mutex_unlock_iothread();
    }

    MemoryRegion *regions_[8] = {};
};

TEST_F(PhysDispatchTest, SpecialSectionsComeFirstInEveryDispatch)
{
    HandView v;
    // The order of these four is fixed because the iotlb values below carry the section numbers
    // themselves.
    ASSERT_EQ(v.d()->sections_nb, 4u);
    EXPECT_EQ(v.d()->sections[PHYS_SECTION_UNASSIGNED].mr, &io_mem_unassigned);
    EXPECT_EQ(v.d()->sections[PHYS_SECTION_NOTDIRTY].mr, &io_mem_notdirty);
    EXPECT_EQ(v.d()->sections[PHYS_SECTION_ROM].mr, &io_mem_rom);
    EXPECT_EQ(v.d()->sections[PHYS_SECTION_WATCH].mr, &io_mem_watch);
    // Nothing mapped: every address is unassigned.
    EXPECT_EQ(phys_page_find(v.d(), 0)->mr, &io_mem_unassigned);
    EXPECT_EQ(phys_page_find(v.d(), UINT64_MAX)->mr, &io_mem_unassigned);
}

TEST_F(PhysDispatchTest, ARangeOfTheWholeSpaceMapsEveryPage)
{
    HandView v;
    v.add128(regions_[0], 0, int128_2_64());
    dispatch_compact(v.d());
    // The probes reach the last page and the very last byte, where an end address computed in 64
    // bits would have wrapped to 0.
    for (hwaddr a : {hwaddr(0), hwaddr(0x1234), hwaddr(1) << 40, UINT64_MAX - 4095, UINT64_MAX}) {
        EXPECT_EQ(phys_page_find(v.d(), a)->mr, regions_[0]) << std::hex << a;
    }
}

TEST_F(PhysDispatchTest, APartlyUsedPageBecomesASubpageWithUnassignedBytes)
{
    HandView v;
    v.add(regions_[0], 0x1000, 0x1000);
    v.add(regions_[1], 0x2000, 8);
    dispatch_compact(v.d());

    MemoryRegionSection *page1 = phys_page_find(v.d(), 0x1800);
    EXPECT_EQ(page1->mr, regions_[0]);
    // Eight bytes cannot fill a page, so the map entry is a subpage that spans all 4096 bytes.
    // phys_page_find() stops at that entry; the lookups below go on into it.
    MemoryRegionSection *page2 = phys_page_find(v.d(), 0x2000);
    ASSERT_TRUE(page2->mr->subpage);
    EXPECT_EQ(int128_get64(page2->size), PAGE);

    // The range is 0x2000 to 0x2007, so this is its last byte and the next address is already
    // unassigned.
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x2007, true)->mr, regions_[1]);
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x2008, true)->mr, &io_mem_unassigned);
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x2fff, true)->mr, &io_mem_unassigned);
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x3000, true)->mr, &io_mem_unassigned);
}

TEST_F(PhysDispatchTest, RangesSharingAPageShareOneSubpage)
{
    HandView v;
    v.add(regions_[0], 0x5000, 0x10);
    uint32_t after_first = v.d()->sections_nb;
    v.add(regions_[1], 0x5100, 0x100, 0x40);
    v.add(regions_[2], 0x5f00, 0x1080); // runs into the next page
    dispatch_compact(v.d());
    // The first range made the subpage and its own section; the second
    // only its own.
    EXPECT_EQ(after_first, 4u + 2u);
    // Both addresses lead to the same section pointer, which shows that the third range joined the
    // existing subpage instead of replacing it.
    EXPECT_EQ(phys_page_find(v.d(), 0x5000), phys_page_find(v.d(), 0x5f00));

    MemoryRegionSection *s = dispatch_lookup_section(v.d(), 0x5150, true);
    EXPECT_EQ(s->mr, regions_[1]);
    // 0x5150 lies 0x50 into the range, and the range starts 0x40 into its region, giving 0x90.
    EXPECT_EQ(0x5150 - s->offset_within_address_space + s->offset_within_region, 0x90u);
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x5010, true)->mr, &io_mem_unassigned);
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x5fff, true)->mr, regions_[2]);
    // The tail in the next page is a subpage of its own.
    EXPECT_TRUE(phys_page_find(v.d(), 0x6000)->mr->subpage);
    // The third range ends at 0x5f00 + 0x1080 = 0x6f80, so 0x6f7f is its last byte.
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x6f7f, true)->mr, regions_[2]);
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x6f80, true)->mr, &io_mem_unassigned);
}

TEST_F(PhysDispatchTest, CompactedMapStillRejectsAddressesTheLeafDoesNotCover)
{
    HandView v;
    v.add(regions_[0], 0x1000, 0x1000);
    dispatch_compact(v.d());
    // With a single page mapped there is one path through the tree, so compaction folds all levels
    // into the root. A lookup then jumps to the leaf without looking at the address bits in
    // between, and has to compare the address with the section it finds.
    EXPECT_EQ(v.d()->phys_map.skip, P_L2_LEVELS);
    EXPECT_EQ(phys_page_find(v.d(), 0x1000)->mr, regions_[0]);
    // The same low nine page-number bits reach the same leaf entry.
    EXPECT_EQ(phys_page_find(v.d(), 0x1000 + (2 << 20))->mr, &io_mem_unassigned);
    EXPECT_EQ(phys_page_find(v.d(), 0x1000 + (hwaddr(1) << 45))->mr, &io_mem_unassigned);
}

TEST_F(PhysDispatchTest, ResolvedSubpageLookupKeepsThePageInTheHint)
{
    HandView v;
    v.add(regions_[0], 0x3000, 0x800);
    v.add(regions_[1], 0x3800, 0x800);
    dispatch_compact(v.d());

    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x3900, true)->mr, regions_[1]);
    // The hint remembers the page's section and not the resolved one. It serves both kinds of
    // lookup, and the unresolved lookup below would otherwise be handed the section of
    // regions_[1].
    MemoryRegionSection *hint = v.d()->mru_section.load();
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->mr->subpage);
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x3900, false), hint);
    // The other half of the same page: a hint that matches the page must still be resolved for the
    // new address.
    EXPECT_EQ(dispatch_lookup_section(v.d(), 0x3100, true)->mr, regions_[0]);
}

// Guest-driven remapping can ask for more sections than the soft TLB can
// number: the excess stays unassigned instead of ending the program.
TEST_F(PhysDispatchTest, SectionsBeyondTheLimitStayUnassigned)
{
    HandView v;
    constexpr unsigned N = 5000;
    for (unsigned i = 0; i < N; i++) {
        // Neighbouring pages use different regions, and each call adds a section of its own until
        // the table is full.
        v.add(regions_[i % 8], i * PAGE, PAGE);
    }
    // A partial page, so the full table is also met on the path that needs a subpage.
    v.add(regions_[0], N * PAGE + 0x10, 0x10);
    dispatch_compact(v.d());

    EXPECT_EQ(v.d()->sections_nb, PHYS_SECTIONS_MAX);
    EXPECT_TRUE(v.d()->sections_overflowed);
    // Page i takes section 4 + i, after the four special ones. The last index, PHYS_SECTIONS_MAX -
    // 1, therefore belongs to page PHYS_SECTIONS_MAX - 5.
    unsigned last = PHYS_SECTIONS_MAX - 4 - 1;
    EXPECT_EQ(phys_page_find(v.d(), last * PAGE)->mr, regions_[last % 8]);
    EXPECT_EQ(phys_page_find(v.d(), (last + 1) * PAGE)->mr, &io_mem_unassigned);
    EXPECT_EQ(dispatch_lookup_section(v.d(), N * PAGE + 0x10, true)->mr, &io_mem_unassigned);
}

// ---- Randomised comparison with a brute-force lookup ----

struct Range {
    hwaddr start;
    uint64_t size;
    int region;
    // Offset within the region at which the byte at start lies.
    hwaddr offset;
};

// What a resolved lookup must give for addr: the range holding it, or none.
const Range *oracle(const std::vector<Range> &ranges, hwaddr addr)
{
    for (const Range &r : ranges) {
        // Comparing the distance from start avoids forming start + size, which could wrap. The
        // generated ranges do not overlap, so the first hit is the only one.
        if (addr >= r.start && addr - r.start < r.size) {
            return &r;
        }
    }
    return nullptr;
}

// Whether addr's page needs a subpage: some range touches it without
// covering all of it.
bool oracle_subpage(const std::vector<Range> &ranges, hwaddr addr)
{
    hwaddr page = addr & ~(PAGE - 1);
    for (const Range &r : ranges) {
        hwaddr end = r.start + r.size;
        bool touches = r.start < page + PAGE && end > page;
        bool covers = r.start <= page && end >= page + PAGE;
        // For 8 bytes at 0x2000 the end is 0x2008: the range touches the page without covering it.
        // Two ranges that fill a page between them also count, because neither covers it alone.
        if (touches && !covers) {
            return true;
        }
    }
    return false;
}

std::vector<Range> random_ranges(std::mt19937_64 &rng)
{
    std::vector<Range> ranges;
    // The position only moves forward, so the ranges come out sorted and without overlap, which
    // oracle() and the bound of the random probes rely on. The start need not be page-aligned.
    hwaddr at = rng() % (4 * PAGE);
    int n = 1 + rng() % 40;
    for (int i = 0; i < n; i++) {
        uint64_t size;
        switch (rng() % 4) {
        // Short enough for several ranges to land in one page.
        case 0:
            size = 1 + rng() % 64;
            break;
        case 1:
            size = PAGE * (1 + rng() % 4);
            break;
        case 2:
            size = 1 + rng() % (3 * PAGE);
            break;
        default:
            // Up to 1100 pages, more than two leaf tables of 512 entries, plus up to 6 bytes so
            // that the end can miss a page boundary.
            size = PAGE * (1 + rng() % 1100) + rng() % 7;
            break;
        }
        ranges.push_back({at, size, int(rng() % 8), (rng() % 64) * 0x100});
        at += size;
        // In one case out of three there is no gap and the next range starts right where this one
        // ends. Otherwise the gap is below 2 or below 600 pages.
        if (rng() % 3) {
            at += rng() % (PAGE * (rng() % 2 ? 2 : 600));
        }
        if (rng() % 17 == 0) {
            // Far up, where the upper levels of the map are used.
            at += hwaddr(1) << (30 + rng() % 20);
        }
    }
    return ranges;
}

TEST_F(PhysDispatchTest, LookupsAgreeWithABruteForceSearchOfRandomMaps)
{
    for (uint64_t seed = 1; seed <= 60; seed++) {
        // Puts the seed into failure messages; the seed is what is needed to replay a failing map.
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        std::vector<Range> ranges = random_ranges(rng);

        HandView v;
        for (const Range &r : ranges) {
            v.add(regions_[r.region], r.start, r.size, r.offset);
        }
        dispatch_compact(v.d());

        std::vector<hwaddr> probes;
        for (const Range &r : ranges) {
            // Most of these sit on edges: the first and last byte, the bytes just outside, and the
            // start of the following page. For a range at address 0 the byte before it wraps to
            // the top of the space, where nothing is mapped either.
            for (hwaddr a : {r.start, r.start + r.size - 1, r.start + r.size, r.start - 1,
                             r.start + rng() % r.size, (r.start | (PAGE - 1)) + 1}) {
                probes.push_back(a);
            }
        }
        for (int i = 0; i < 200; i++) {
            // The bound lies 8 pages past the end of the last range, so addresses beyond the map
            // are drawn as well.
            probes.push_back(rng() % (ranges.back().start + ranges.back().size + 8 * PAGE));
        }
        for (hwaddr a : probes) {
            const Range *want = oracle(ranges, a);
            MemoryRegionSection *s = dispatch_lookup_section(v.d(), a, true);
            if (!want) {
                ASSERT_EQ(s->mr, &io_mem_unassigned) << std::hex << a;
                continue;
            }
            ASSERT_EQ(s->mr, regions_[want->region]) << std::hex << a;
            // A range may be stored as several sections, so its fields need not equal those of the
            // section. The offset worked out from either must agree: a tail section starting 0x100
            // later also has an offset 0x100 larger.
            ASSERT_EQ(a - s->offset_within_address_space + s->offset_within_region,
                      a - want->start + want->offset)
                << std::hex << a;
            // A needless subpage would still resolve to the right region, so the form of the page
            // entry is checked separately.
            ASSERT_EQ(phys_page_find(v.d(), a)->mr->subpage, oracle_subpage(ranges, a))
                << std::hex << a;
        }
    }
}

// ---- Through rendered flat views ----

class PhysDispatchViewTest : public PhysDispatchTest {
protected:
    void TearDown() override
    {
        // The address spaces go first because they refer to the root regions. Regions are then
        // taken out of their containers while those still exist, and only afterwards unparented.
        for (AddressSpace *as : spaces_) {
            address_space_destroy(as);
        }
        for (MemoryRegion *mr : tree_) {
            if (mr->container) {
                memory_region_del_subregion(mr->container, mr);
            }
        }
        for (MemoryRegion *mr : tree_) {
            object_unparent(OBJECT(mr));
        }
        // Memory of both regions and address spaces is released only after this drain, since
        // deferred work may still use either.
        drain_call_rcu();
        for (MemoryRegion *mr : tree_) {
            g_free(mr);
        }
        for (AddressSpace *as : spaces_) {
            g_free(as);
        }
        PhysDispatchTest::TearDown();
    }

    // "box" makes a pure container and "ram" makes RAM; other kinds become I/O. The number of
    // regions so far keeps the names distinct, and tree_ takes over the freeing.
    MemoryRegion *node(const char *kind, uint64_t size)
    {
        auto *mr = g_new0(MemoryRegion, 1);
        std::string name = std::string(kind) + std::to_string(tree_.size());
        if (!strcmp(kind, "box")) {
            memory_region_init(mr, nullptr, name.c_str(), size);
        } else if (!strcmp(kind, "ram")) {
            memory_region_init_ram_nomigrate(mr, nullptr, name.c_str(), size, &error_abort);
        } else {
            memory_region_init_io(mr, nullptr, &null_ops, nullptr, name.c_str(), size);
        }
        tree_.push_back(mr);
        return mr;
    }

    // The root should come from node(): TearDown() then destroys the space before it frees the
    // root.
    AddressSpace *space(MemoryRegion *root)
    {
        auto *as = g_new0(AddressSpace, 1);
        address_space_init(as, root, "phys-test");
        spaces_.push_back(as);
        return as;
    }

    std::vector<MemoryRegion *> tree_;
    std::vector<AddressSpace *> spaces_;
};

// Every address of every rendered range finds that range's region and
// offset through the page map; addresses between ranges find nothing.
TEST_F(PhysDispatchViewTest, PageMapOfARenderedViewAgreesWithItsRanges)
{
    std::mt19937_64 rng(7);
    MemoryRegion *root = node("box", UINT64_MAX);
    for (int i = 0; i < 40; i++) {
        const char *kind = i % 3 ? "io" : "ram";
        // Odd rounds take sizes in bytes and even rounds whole pages, but positions are arbitrary
        // bytes in both, so even page-sized regions can begin and end inside a page.
        uint64_t size = i % 2 ? 1 + rng() % 0x3000 : PAGE * (1 + rng() % 8);
        MemoryRegion *mr = node(kind, size);
        memory_region_add_subregion_overlap(root, rng() % 0x80000, mr, int(rng() % 3));
    }
    AddressSpace *as = space(root);

    FlatView *fv = address_space_get_flatview(as);
    // Guards against a layout in which overlaps hide nearly everything and leave little to
    // compare.
    ASSERT_GT(fv->nr, 10u);
    for (unsigned i = 0; i < fv->nr; i++) {
        const FlatRange &fr = fv->ranges[i];
        hwaddr start = int128_get64(fr.addr.start);
        uint64_t size = int128_get64(fr.addr.size);
        for (hwaddr a : {start, start + size - 1, start + rng() % size}) {
            MemoryRegionSection *s = dispatch_lookup_section(fv->dispatch, a, true);
            ASSERT_EQ(s->mr, fr.mr) << std::hex << a;
            EXPECT_EQ(a - s->offset_within_address_space + s->offset_within_region,
                      a - start + fr.offset_in_region);
        }
        hwaddr after = start + size;
        // Where the next range begins right at the end there is no hole to probe; behind the last
        // range there is.
        bool gap = i + 1 == fv->nr || int128_get64(fv->ranges[i + 1].addr.start) > after;
        if (gap) {
            EXPECT_EQ(dispatch_lookup_section(fv->dispatch, after, true)->mr, &io_mem_unassigned);
        }
    }
    // Gives back the reference that address_space_get_flatview() took.
    flatview_unref(fv);
}

TEST_F(PhysDispatchViewTest, FreeingADispatchDropsItsRegionReferences)
{
    // References to a region are counted on its owner, which makes the sections' references
    // visible from outside.
    Object *owner = object_new(TYPE_CONTAINER);
    auto *mr = g_new0(MemoryRegion, 1);
    memory_region_init_io(mr, owner, &null_ops, nullptr, "owned", 0x1800);
    uint32_t before = std::atomic_ref<uint32_t>(owner->ref).load();
    {
        HandView v;
        v.add(mr, 0x10000, 0x1800);
        // One section for the whole page, one for the tail in a subpage.
        EXPECT_EQ(std::atomic_ref<uint32_t>(owner->ref).load(), before + 2);
    }
    // The HandView is gone at the closing brace, and its destructor must have given back both
    // references.
    EXPECT_EQ(std::atomic_ref<uint32_t>(owner->ref).load(), before);
    object_unparent(OBJECT(mr));
    object_unref(owner);
    g_free(mr);
}

// ---- Special regions ----

TEST_F(PhysDispatchTest, OnlySpecialRegionsAndRomDevicesAreBacked)
{
    EXPECT_FALSE(region_is_unbacked(&io_mem_rom));
    EXPECT_FALSE(region_is_unbacked(&io_mem_notdirty));
    EXPECT_FALSE(region_is_unbacked(&io_mem_watch));
    // Of the four special regions this is the only one that counts as unbacked.
    EXPECT_TRUE(region_is_unbacked(&io_mem_unassigned));
    EXPECT_TRUE(region_is_unbacked(regions_[0]));
    // Stores through this region are dispatched without taking the iothread lock.
    EXPECT_FALSE(io_mem_notdirty.global_locking);
    EXPECT_EQ(memory_region_size(&io_mem_rom), UINT64_MAX);
}

TEST_F(PhysDispatchTest, NotDirtyStoreWritesLittleEndianAndMarksThePage)
{
    auto *mr = g_new0(MemoryRegion, 1);
    memory_region_init_ram_nomigrate(mr, nullptr, "notdirty-ram", 0x4000, &error_abort);
    ram_addr_t base = memory_region_get_ram_addr(mr);
    // Starting from clean flags, a dirty flag found later can only come from the stores below.
    clean_all_clients(base, 0x4000);
    tcg_allowed.store(true);
    CPUState cpu;
    cpu.mem_io_vaddr = 0x80001000;
    current_cpu = &cpu;

    struct Case {
        unsigned size;
        uint64_t value;
        const char *bytes;
    };
    const Case cases[] = {
        {1, 0x5a, "\x5a"},
        {2, 0x1234, "\x34\x12"},
        {4, 0xdeadbeef, "\xef\xbe\xad\xde"},
        {8, 0x0102030405060708, "\x08\x07\x06\x05\x04\x03\x02\x01"},
    };
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
    // Translated code under each write.
    std::vector<TbProbePtr> code;
    for (const Case &c : cases) {
        // Each probe sits under the last byte of its store, so invalidating only the first byte of
        // a wide store would be noticed. For size 4 the store covers 0x1040 to 0x1043 and the
        // probe is at 0x1043.
        code.push_back(tb_probe(base + 0x1000 + 0x10 * c.size + c.size - 1, 1));
    }
    for (const Case &c : cases) {
        hwaddr off = 0x1000 + 0x10 * c.size;
        // An address within this region is the RAM address itself, hence base + off here, while
        // the host pointer already starts at the region and takes off alone.
        EXPECT_EQ(memory_region_dispatch_write(&io_mem_notdirty, base + off, c.value, c.size,
                                               MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
        EXPECT_EQ(memcmp(host + off, c.bytes, c.size), 0) << c.size;
    }
    EXPECT_TRUE(cpu_physical_memory_get_dirty_flag(base + 0x1000, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(cpu_physical_memory_get_dirty_flag(base + 0x1000, DIRTY_MEMORY_NV2A));
    // The stores stay within the page at 0x1000, so the next page has to remain clean.
    EXPECT_FALSE(cpu_physical_memory_get_dirty_flag(base + 0x2000, DIRTY_MEMORY_VGA));
    for (const TbProbePtr &p : code) {
        EXPECT_TRUE(p->invalid());
    }
    code.clear();
    EXPECT_FALSE(tb_lock_held());

    // current_cpu points at a local variable and must not outlive this function.
    current_cpu = nullptr;
    object_unparent(OBJECT(mr));
    drain_call_rcu();
    g_free(mr);
}

// ---- The soft TLB's values and dispatch pointers ----

TEST_F(PhysDispatchViewTest, IotlbValuesNameRamPagesOrSections)
{
    MemoryRegion *root = node("box", UINT64_MAX);
    MemoryRegion *ram = node("ram", 0x4000);
    MemoryRegion *rom = node("ram", 0x1000);
    MemoryRegion *dev = node("io", 0x1000);
    memory_region_set_readonly(rom, true);
    memory_region_add_subregion(root, 0x10000, ram);
    memory_region_add_subregion(root, 0x20000, rom);
    memory_region_add_subregion(root, 0x30000, dev);
    AddressSpace *as = space(root);
    FlatView *fv = address_space_get_flatview(as);
    PhysDispatch *d = fv->dispatch;
    CPUState cpu;

    uint64_t tlb_addr = 0x400000;
    MemoryRegionSection *s = dispatch_lookup_section(d, 0x12000, false);
    // A RAM entry is the page's RAM address with a section number in its low bits: 0x12000 is
    // 0x2000 into the region, and writable RAM is paired with the not-dirty section.
    EXPECT_EQ(section_iotlb_value(&cpu, s, 0x400000, 0x12000, 0x2000, 3, &tlb_addr),
              (memory_region_get_ram_addr(ram) + 0x2000) | PHYS_SECTION_NOTDIRTY);
    s = dispatch_lookup_section(d, 0x20000, false);
    EXPECT_EQ(section_iotlb_value(&cpu, s, 0x400000, 0x20000, 0, 1, &tlb_addr),
              memory_region_get_ram_addr(rom) | PHYS_SECTION_ROM);
    s = dispatch_lookup_section(d, 0x30000, false);
    uint16_t index = s - d->sections;
    // Numbers 0 to 3 belong to the special sections. For a device the value is this number alone,
    // with no address in it.
    EXPECT_GE(index, 4);
    EXPECT_EQ(section_iotlb_value(&cpu, s, 0x400000, 0x30000, 0, 3, &tlb_addr), index);
    EXPECT_EQ(tlb_addr, 0x400000u);

    struct Case {
        uint64_t wp_addr;
        int32_t wp_flags;
        // 1 is a read-only mapping, 3 allows reads and writes.
        int prot;
        bool watched;
    };
    const Case cases[] = {
        {0x400ffc, BP_ACCESS_READ, 1, true},
        {0x400ffc, BP_ACCESS_WRITE, 1, false}, // a read-only mapping cannot hit it
        {0x400ffc, BP_ACCESS_WRITE, 3, true},
        {0x3ffff0, BP_ACCESS_READ, 3, true}, // its last bytes reach the page
        {0x401000, BP_ACCESS_READ, 3, false},
    };
    for (const Case &c : cases) {
        CPUWatchpoint wp{};
        wp.vaddr = c.wp_addr;
        wp.len = 0x20;
        wp.flags = c.wp_flags;
        // Links a list of one element by hand. The watchpoint lives for one iteration only, so the
        // list is emptied again at the end of the loop body.
        cpu.watchpoints.first = cpu.watchpoints.last = &wp;
        // Set afresh for each case, because a hit adds TLB_MMIO to it.
        tlb_addr = 0x400000;
        s = dispatch_lookup_section(d, 0x12000, false);
        hwaddr v = section_iotlb_value(&cpu, s, 0x400000, 0x12000, 0x2000, c.prot, &tlb_addr);
        if (c.watched) {
            // The watch section replaces the not-dirty one and carries the physical page instead
            // of the RAM address. Each watchpoint is 0x20 bytes long, so the one at 0x3ffff0 runs
            // up to 0x40000f and reaches this page.
            EXPECT_EQ(v, PHYS_SECTION_WATCH + 0x12000u) << std::hex << c.wp_addr;
            EXPECT_EQ(tlb_addr, 0x400000u | TLB_MMIO);
        } else {
            EXPECT_EQ(v, (memory_region_get_ram_addr(ram) + 0x2000) | PHYS_SECTION_NOTDIRTY);
            EXPECT_EQ(tlb_addr, 0x400000u);
        }
        cpu.watchpoints.first = cpu.watchpoints.last = nullptr;
    }
    flatview_unref(fv);
}

TEST_F(PhysDispatchViewTest, CpuAddressSpaceFollowsEveryMapChange)
{
    tcg_allowed.store(true);
    MemoryRegion *root = node("box", UINT64_MAX);
    MemoryRegion *dev = node("io", 0x2000);
    memory_region_add_subregion(root, 0x30000, dev);
    AddressSpace *as = space(root);

    CPUState cpu;
    auto env = soft_tlb_env_attach(&cpu);
    CPUAddressSpace cpuas{};
    cpuas.cpu = &cpu;
    cpuas.as = as;
    cpuas.tcg_as_listener.commit = cpu_dispatch_commit;
    cpu.cpu_ases = &cpuas;
    cpu.num_ases = 1;
    // Registering runs the commit callback once by itself, so the dispatch pointer is set and the
    // TLB flushed before the map changes.
    memory_listener_register(&cpuas.tcg_as_listener, as);
    EXPECT_EQ(cpuas.memory_dispatch.load(), address_space_to_flatview(as)->dispatch);
    EXPECT_EQ(env->tlb.tlb_flush_count.load(), 1u);

    MemoryRegion *ram = node("ram", 0x1000);
    memory_region_add_subregion(root, 0x40000, ram);
    EXPECT_EQ(cpuas.memory_dispatch.load(), address_space_to_flatview(as)->dispatch);
    // Cached entries name sections by their number in the old dispatch, so switching to a new one
    // has to come with a flush.
    EXPECT_EQ(env->tlb.tlb_flush_count.load(), 2u);

    // The dispatch and its sections may be replaced by a map change, so pointers into them are
    // used only inside this RCU read section.
    rcu_read_lock();
    hwaddr xlat = 0;
    hwaddr len = 0x10000;
    MemoryRegionSection *s = cpu_translate_for_iotlb(&cpu, 0, 0x31004, &xlat, &len);
    EXPECT_EQ(s->mr, dev);
    EXPECT_EQ(xlat, 0x1004u);
    uint16_t index = s - cpuas.memory_dispatch.load()->sections;
    // Only the low bits select the section; the 0x7000 of the page address must be ignored.
    EXPECT_EQ(iotlb_to_region(&cpu, 0x7000 | index, MEMTXATTRS_UNSPECIFIED), dev);
    EXPECT_EQ(iotlb_to_region(&cpu, PHYS_SECTION_NOTDIRTY, MEMTXATTRS_UNSPECIFIED),
              &io_mem_notdirty);
    s = cpu_translate_for_iotlb(&cpu, 0, 0x40800, &xlat, &len);
    EXPECT_EQ(s->mr, ram);
    // The length is cut to what is left of the region: 0x1000 - 0x800.
    EXPECT_EQ(len, 0x800u);
    rcu_read_unlock();

    // The listener is part of a local variable, so it is removed before the function returns and
    // before TearDown() destroys the address space.
    memory_listener_unregister(&cpuas.tcg_as_listener);
}

} // namespace
