// The "mtree" dump: golden texts of small trees in both modes, with and
// without the page map, and the edge cases of ranges, aliases and shared
// views.
#include "util/osdep.h"

#include "capture-monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec/phys-dispatch.h"
#include "monitor/monitor.h"
#include "region-fixture.h"
#include "util/error.h"

namespace {

// Tests build regions, put them under an address space with space() and compare dump() with a
// golden text. spaces_ remembers what has to be destroyed at the end.
class MtreeTest : public RegionTest {
protected:
    void SetUp() override
    {
        RegionTest::SetUp();
        io_mem_init();
    }

    // The dump only shows what the test made: its address spaces go again.
    void TearDown() override
    {
        for (AddressSpace *as : spaces_) {
            address_space_destroy(as);
        }
        RegionTest::TearDown();
    }

    // The fixture owns the new address space: TearDown destroys it, so a test must not destroy it
    // itself.
    AddressSpace *space(MemoryRegion *root, const char *name)
    {
        spaces_.push_back(make_address_space(root, name));
        return spaces_.back();
    }

    // The two flags select the mode: flatview prints the rendered ranges instead of the region
    // tree, and dispatch_tree adds the page map, which shows up only together with flatview.
    static std::string dump(bool flatview, bool dispatch_tree)
    {
        CaptureMonitor mon;
        mtree_info(monitor_fprintf, mon.get(), flatview, dispatch_tree);
        return mon.lines();
    }

    static MemoryRegion *ram(const char *name, uint64_t size)
    {
        MemoryRegion *mr = new_region_storage();
        memory_region_init_ram_nomigrate(mr, nullptr, name, size, &error_abort);
        return mr;
    }

    std::vector<AddressSpace *> spaces_;
};

// Every kind of region under one container.
class MtreeKindsTest : public MtreeTest {
protected:
    void SetUp() override
    {
        MtreeTest::SetUp();
        MemoryRegion *root = make_container("mt-root", UINT64_MAX);
        MemoryRegion *mt_ram = ram("mt-ram", 0x2000);
        memory_region_add_subregion(root, 0x1000, mt_ram);
        // Priority 1 puts mt-io over the first 0x100 bytes of mt-rom, although the ROM is added
        // later at the same address. The tree shows both whole; the flat view starts the ROM at
        // 0x8100.
        memory_region_add_subregion_overlap(root, 0x8000, make_io("mt-io", 0x100), 1);
        MemoryRegion *rom = new_region_storage();
        memory_region_init_rom_nomigrate(rom, nullptr, "mt-rom", 0x1000, &error_abort);
        memory_region_add_subregion(root, 0x8000, rom);
        // Only the alias is read-only, not mt-ram: the same memory appears as "rom" through this
        // window and as "ram" through mt-alias2. Both aliases name one target, so the tree mode
        // must list mt-ram after the tree just once.
        MemoryRegion *alias = make_alias("mt-alias", mt_ram, 0x800, 0x800);
        memory_region_set_readonly(alias, true);
        memory_region_add_subregion(root, 0x10000, alias);
        memory_region_add_subregion(root, 0x11000, make_alias("mt-alias2", mt_ram, 0, 0x1000));
        memory_region_add_subregion(root, 0x20000, make_container("mt-zero", 0));
        MemoryRegion *off = make_container("mt-off", 0x10);
        memory_region_add_subregion(off, 4, make_io("mt-off-child", 4));
        // Disabling the container hides its child from the flat view as well. The tree mode prints
        // both, with the mark on the container alone.
        memory_region_set_enabled(off, false);
        memory_region_add_subregion(root, 0x30000, off);
        memory_region_add_subregion(root, 0x40000, make_io("mt-first", 0x10));
        memory_region_add_subregion(root, 0x40000, make_io("mt-second", 0x10));
        MemoryRegion *ramd = new_region_storage();
        memory_region_init_ram_device_ptr(ramd, nullptr, "mt-ramd", 0x1000, ramd_host_);
        memory_region_add_subregion(root, 0x50000, ramd);
        MemoryRegion *romd = new_region_storage();
        memory_region_init_rom_device_nomigrate(romd, nullptr, &romd_ops_, nullptr, "mt-romd",
                                                0x1000, &error_abort);
        memory_region_add_subregion(root, 0x60000, romd);
        space(root, "mt-space");
    }

    // Static, so it outlives each fixture object that hands its address to a region. Its 0x1000
    // bytes match the size of mt-ramd, and the alignment puts it at the start of a 4096-byte page.
    alignas(4096) static inline uint8_t ramd_host_[0x1000];
    // No callbacks are set: these tests print the region and never read or write it.
    static inline const MemoryRegionOps romd_ops_ = {};
};

TEST_F(MtreeKindsTest, TreeModePrintsEveryRegionSortedWithAliasTargetsAfter)
{
    // An alias line gives its place in the container, then the window in the target: offset 0x800
    // plus size 0x800 ends at 0xfff. The type shown is the alias's own, so a window on RAM still
    // says i/o. A zero-sized region prints its start as its end, since start + size - 1 would fall
    // below the start.
    EXPECT_EQ(dump(false, false),
              "address-space: mt-space\n"
              "  0000000000000000-ffffffffffffffff (prio 0, i/o): mt-root\n"
              "    0000000000001000-0000000000002fff (prio 0, ram): mt-ram\n"
              "    0000000000008000-00000000000080ff (prio 1, i/o): mt-io\n"
              "    0000000000008000-0000000000008fff (prio 0, rom): mt-rom\n"
              "    0000000000010000-00000000000107ff (prio 0, i/o): alias mt-alias @mt-ram "
              "0000000000000800-0000000000000fff\n"
              "    0000000000011000-0000000000011fff (prio 0, i/o): alias mt-alias2 @mt-ram "
              "0000000000000000-0000000000000fff\n"
              "    0000000000020000-0000000000020000 (prio 0, i/o): mt-zero\n"
              "    0000000000030000-000000000003000f (prio 0, i/o): mt-off [disabled]\n"
              "      0000000000030004-0000000000030007 (prio 0, i/o): mt-off-child\n"
              // Equal address and priority: list order, newest first.
              "    0000000000040000-000000000004000f (prio 0, i/o): mt-second\n"
              "    0000000000040000-000000000004000f (prio 0, i/o): mt-first\n"
              "    0000000000050000-0000000000050fff (prio 0, ramd): mt-ramd\n"
              "    0000000000060000-0000000000060fff (prio 0, romd): mt-romd\n"
              "\n"
              // Base 0 plus the region's own offset in its container.
              "memory-region: mt-ram\n"
              "  0000000000001000-0000000000002fff (prio 0, ram): mt-ram\n"
              "\n");
}

TEST_F(MtreeKindsTest, FlatViewModePrintsTheRenderedRanges)
{
    // Aliases are resolved here, so the ranges carry the name of the region behind them. A
    // trailing @ gives the offset inside that region and is left out when it is zero: mt-rom
    // begins at 0x8100 - 0x8000 = 0x100. The empty mt-zero, the disabled mt-off and mt-first,
    // wholly covered by mt-second, have no line.
    EXPECT_EQ(dump(true, false),
              "FlatView #0\n"
              " AS \"mt-space\", root: mt-root\n"
              " Root memory region: mt-root\n"
              "  0000000000001000-0000000000002fff (prio 0, ram): mt-ram\n"
              "  0000000000008000-00000000000080ff (prio 1, i/o): mt-io\n"
              "  0000000000008100-0000000000008fff (prio 0, rom): mt-rom @0000000000000100\n"
              // Read-only through the alias, so "rom" though the region is RAM.
              "  0000000000010000-00000000000107ff (prio 0, rom): mt-ram @0000000000000800\n"
              "  0000000000011000-0000000000011fff (prio 0, ram): mt-ram\n"
              "  0000000000040000-000000000004000f (prio 0, i/o): mt-second\n"
              "  0000000000050000-0000000000050fff (prio 0, ramd): mt-ramd\n"
              "  0000000000060000-0000000000060fff (prio 0, romd): mt-romd\n"
              "\n");
}

TEST_F(MtreeTest, ARangeThatWrapsIsFlagged)
{
    MemoryRegion *root = make_container("ov-root", UINT64_MAX);
    // The last byte would be 0xffffffffffff0000 + 0x20000 - 1, which passes 2^64 and comes out as
    // 0xffff in 64 bits. The end is then below the start, and the line gets its flag.
    memory_region_add_subregion(root, 0xffffffffffff0000, make_io("ov-wrap", 0x20000));
    space(root, "ov-space");

    EXPECT_EQ(dump(false, false),
              "address-space: ov-space\n"
              "  0000000000000000-ffffffffffffffff (prio 0, i/o): ov-root\n"
              "    [DETECTED OVERFLOW!] ffffffffffff0000-000000000000ffff (prio 0, i/o): ov-wrap\n"
              "\n");
}

TEST_F(MtreeTest, AliasedRegionsPrintOnceEvenWhenFoundLate)
{
    MemoryRegion *root = make_container("aq-root", UINT64_MAX);
    MemoryRegion *target = make_io("aq-target", 0x100);
    MemoryRegion *inner = make_alias("aq-inner", target, 0, 0x100);
    MemoryRegion *other = make_io("aq-other", 0x100);
    // An alias of an alias. The tree line names only the next region, aq-inner; that one is
    // queued, and printing it brings up aq-target, which therefore comes last, after aq-other. The
    // queue has to be read until it is empty, as it can grow while it is being printed.
    memory_region_add_subregion(root, 0, make_alias("aq-outer", inner, 0, 0x100));
    memory_region_add_subregion(root, 0x1000, make_alias("aq-b1", other, 0, 0x100));
    // A second window on aq-other, which aq-b1 has already queued, so it adds no block. In the
    // target it ends at 0x10 + 0x80 - 1 = 0x8f.
    memory_region_add_subregion(root, 0x2000, make_alias("aq-b2", other, 0x10, 0x80));
    space(root, "aq-space");

    EXPECT_EQ(dump(false, false),
              "address-space: aq-space\n"
              "  0000000000000000-ffffffffffffffff (prio 0, i/o): aq-root\n"
              "    0000000000000000-00000000000000ff (prio 0, i/o): alias aq-outer @aq-inner "
              "0000000000000000-00000000000000ff\n"
              "    0000000000001000-00000000000010ff (prio 0, i/o): alias aq-b1 @aq-other "
              "0000000000000000-00000000000000ff\n"
              "    0000000000002000-000000000000207f (prio 0, i/o): alias aq-b2 @aq-other "
              "0000000000000010-000000000000008f\n"
              "\n"
              "memory-region: aq-inner\n"
              "  0000000000000000-00000000000000ff (prio 0, i/o): alias aq-inner @aq-target "
              "0000000000000000-00000000000000ff\n"
              "\n"
              "memory-region: aq-other\n"
              "  0000000000000000-00000000000000ff (prio 0, i/o): aq-other\n"
              "\n"
              // Found only while the queue was printed.
              "memory-region: aq-target\n"
              "  0000000000000000-00000000000000ff (prio 0, i/o): aq-target\n"
              "\n");
}

// The blocks of a flat-view dump with their "FlatView #n" lines cut off,
// sorted (views print in no particular order), and the numbers seen.
struct ViewBlocks {
    // Sorted apart from the numbers, so the same index in the two vectors need not mean the same
    // view.
    std::vector<std::string> blocks;
    std::vector<int> numbers;
};

// Cuts the text at each "FlatView #". The text must start with that marker, as the number is read
// right after it at the front of the block; an empty text gives no blocks.
ViewBlocks split_views(const std::string &text)
{
    ViewBlocks out;
    size_t pos = 0;
    while (pos < text.size()) {
        // Searching from pos + 1 skips the marker this block starts with; from pos it would be
        // found again and the loop would not advance.
        size_t next = text.find("FlatView #", pos + 1);
        std::string block = text.substr(pos, next == std::string::npos ? next : next - pos);
        size_t eol = block.find('\n');
        out.numbers.push_back(atoi(block.c_str() + strlen("FlatView #")));
        out.blocks.push_back(block.substr(eol + 1));
        pos = next == std::string::npos ? text.size() : next;
    }
    std::sort(out.blocks.begin(), out.blocks.end());
    std::sort(out.numbers.begin(), out.numbers.end());
    return out;
}

TEST_F(MtreeTest, ASharedViewPrintsOnceWithEachAddressSpaceAndKeepsItsCount)
{
    MemoryRegion *root = make_container("sh-root", UINT64_MAX);
    memory_region_add_subregion(root, 0x1000, make_io("sh-dev", 0x1000));
    memory_region_add_subregion(root, 0x3000, make_io("sh-dev2", 0x1000));
    AddressSpace *a = space(root, "sh-a");
    space(root, "sh-b");
    space(root, "sh-c");
    // An alias over the whole of sh-root from offset 0 renders the same as sh-root, so sh-d shares
    // the view of the first three. Only sh-e, whose container is empty, needs a second one.
    space(make_alias("sh-root-alias", root, 0, UINT64_MAX), "sh-d");
    AddressSpace *e = space(make_container("sh-void", 0x1000), "sh-e");
    // These pointers come without a reference of their own, unlike the result of
    // address_space_get_flatview, so nothing is released below. They hold as long as the spaces
    // live and no rebuild replaces the views.
    FlatView *shared = address_space_to_flatview(a);
    FlatView *empty = address_space_to_flatview(e);
    // Taken before the dump. The same counts afterwards show that it drops each reference it takes
    // while printing.
    uint32_t shared_refs = shared->ref.load();
    uint32_t empty_refs = empty->ref.load();

    ViewBlocks views = split_views(dump(true, false));
    EXPECT_EQ(views.numbers, (std::vector<int>{0, 1}));
    std::vector<std::string> expect = {
        " AS \"sh-a\", root: sh-root\n"
        " AS \"sh-b\", root: sh-root\n"
        " AS \"sh-c\", root: sh-root\n"
        " AS \"sh-d\", root: sh-root-alias, alias sh-root\n"
        " Root memory region: sh-root\n"
        "  0000000000001000-0000000000001fff (prio 0, i/o): sh-dev\n"
        "  0000000000003000-0000000000003fff (prio 0, i/o): sh-dev2\n"
        "\n",
        " AS \"sh-e\", root: sh-void\n"
        " Root memory region: (none)\n"
        "  No rendered FlatView\n"
        "\n",
    };
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(views.blocks, expect);
    EXPECT_EQ(shared->ref.load(), shared_refs);
    EXPECT_EQ(empty->ref.load(), empty_refs);
}

// The map uses 9 bits of the page number per level, so 6 levels cover the 52 bits above a
// 4096-byte page. Entry 0 of nodes 0 to 4 points straight at leaf [5], with skip giving the levels
// crossed: 5 from node 0, 1 from node 4. A skip of 0 marks a leaf entry, whose pointer is a
// section number: #4 for the device's page, #0 (unassigned) for the other 511.
TEST_F(MtreeTest, TheDispatchTreeFollowsEachRenderedView)
{
    MemoryRegion *dev = make_io("dd-dev", 0x1000);
    AddressSpace *as = space(dev, "dd-space");
    // A lookup makes the device's section the most recent one.
    uint8_t byte;
    address_space_read_full(as, 0x10, MEMTXATTRS_UNSPECIFIED, &byte, 1);

    // One page at 0: a chain of interior nodes down to the leaf node, which
    // the compaction lets the root skip over in one step.
    EXPECT_EQ(dump(true, true),
              "FlatView #0\n"
              " AS \"dd-space\", root: dd-dev\n"
              " Root memory region: dd-dev\n"
              "  0000000000000000-0000000000000fff (prio 0, i/o): dd-dev\n"
              "  Dispatch\n"
              "    Physical sections\n"
              "      #0 @0000000000000000..ffffffffffffffff (noname) [unassigned]\n"
              "      #1 @0000000000000000..ffffffffffffffff (noname) [not dirty]\n"
              "      #2 @0000000000000000..ffffffffffffffff (noname) [ROM]\n"
              "      #3 @0000000000000000..ffffffffffffffff (noname) [watch]\n"
              "      #4 @0000000000000000..0000000000000fff dd-dev [ROOT] [MRU]\n"
              "    Nodes (9 bits per level, 6 levels) ptr=[5] skip=6\n"
              "      [0]\n"
              "\t  0       skip=5  ptr=[5]\n"
              "\t  1..511  skip=1  ptr=NIL\n"
              "      [1]\n"
              "\t  0       skip=4  ptr=[5]\n"
              "\t  1..511  skip=1  ptr=NIL\n"
              "      [2]\n"
              "\t  0       skip=3  ptr=[5]\n"
              "\t  1..511  skip=1  ptr=NIL\n"
              "      [3]\n"
              "\t  0       skip=2  ptr=[5]\n"
              "\t  1..511  skip=1  ptr=NIL\n"
              "      [4]\n"
              "\t  0       skip=1  ptr=[5]\n"
              "\t  1..511  skip=1  ptr=NIL\n"
              "      [5]\n"
              "\t  0       skip=0  ptr=#4\n"
              "\t  1..511  skip=0  ptr=#0\n"
              "\n");

    // The dispatch part needs the flat-view mode.
    EXPECT_EQ(dump(false, true).find("Dispatch"), std::string::npos);
}

TEST_F(MtreeTest, ADispatchOfOnlyTheFixedSectionsHasNoNodes)
{
    // Two empty children keep the container itself as the view's root.
    MemoryRegion *root = make_container("fx-root", 0x10000);
    memory_region_add_subregion(root, 0, make_container("fx-a", 0));
    memory_region_add_subregion(root, 0x100, make_container("fx-b", 0));
    AddressSpace *as = space(root, "fx-space");
    FlatView *fv = address_space_get_flatview(as);
    ASSERT_EQ(fv->root, root);

    CaptureMonitor mon;
    // Called directly, because mtree_info prints no dispatch for a view without ranges. With no
    // node to point to, the root entry shows its raw pointer, 67108863 or 2^26 - 1, where an entry
    // inside a node would read NIL.
    dispatch_print(monitor_fprintf, mon.get(), fv->dispatch, fv->root);
    EXPECT_EQ(mon.lines(), "  Dispatch\n"
                       "    Physical sections\n"
                       "      #0 @0000000000000000..ffffffffffffffff (noname) [unassigned]\n"
                       "      #1 @0000000000000000..ffffffffffffffff (noname) [not dirty]\n"
                       "      #2 @0000000000000000..ffffffffffffffff (noname) [ROM]\n"
                       "      #3 @0000000000000000..ffffffffffffffff (noname) [watch]\n"
                       "    Nodes (9 bits per level, 6 levels) ptr=[67108863] skip=1\n");
    flatview_unref(fv);

    // Such a view has no range, so the dump says so instead.
    EXPECT_NE(dump(true, true).find(" Root memory region: fx-root\n  No rendered FlatView\n\n"),
              std::string::npos);
}

// A dispatch built by hand, to show what a rendered view never holds: named
// fixed sections, IOMMU and alias regions, empty sections and entries of
// every kind in one node.
TEST(DispatchPrintTest, SectionTagsAndFoldedRunsOfANode)
{
    // Plain zeroed structs, never initialised as objects: only the fields this test needs in the
    // output are filled in. A null name prints as "(noname)", or as "noname" after "alias=".
    MemoryRegion anon{};
    MemoryRegion special{};
    MemoryRegion root{};
    MemoryRegion iommu{};
    MemoryRegion alias{};
    MemoryRegion anon_alias{};
    char special_name[] = "dp-special";
    char root_name[] = "dp-root";
    char iommu_name[] = "dp-iommu";
    char alias_name[] = "dp-alias";
    special.name = special_name;
    root.name = root_name;
    iommu.name = iommu_name;
    iommu.is_iommu = true;
    alias.name = alias_name;
    alias.alias = &root;
    anon_alias.alias = &anon;

    struct SectionCase {
        MemoryRegion *mr;
        hwaddr start;
        Int128 size;
    };
    // The position decides the first four tags, so #1 keeps [not dirty] even with a named region.
    // The others depend on the region: #4 is [ROOT] because its region is the one passed to
    // dispatch_print, and its size of zero makes the end equal the start.
    const SectionCase cases[] = {
        {&anon, 0, int128_2_64()},
        {&special, 0, int128_2_64()},
        {&anon, 0, int128_2_64()},
        {&anon, 0, int128_2_64()},
        {&root, 0x5000, int128_zero()},
        {&iommu, 0x6000, int128_make64(0x1000)},
        {&alias, 0x7000, int128_make64(0x1000)},
        {&anon_alias, 0x8000, int128_make64(0x1000)},
    };
    MemoryRegionSection sections[ARRAY_SIZE(cases)] = {};
    for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
        sections[i].mr = cases[i].mr;
        sections[i].offset_within_address_space = cases[i].start;
        sections[i].size = cases[i].size;
    }

    PhysMapNode node;
    node[0] = {.skip = 0, .ptr = 4};
    // Equal neighbours are folded into one line, here 1..2. The pointer names node 1 although the
    // map holds only node 0; the printer shows the number without following it.
    node[1] = node[2] = {.skip = 2, .ptr = 1};
    for (int i = 3; i < P_L2_SIZE - 1; i++) {
        node[i] = {.skip = 1, .ptr = PHYS_MAP_NODE_NIL};
    }
    // The last entry differs from the long run before it, so both 3..510 and the single 511 must
    // still be printed at the end of the node.
    node[P_L2_SIZE - 1] = {.skip = 0, .ptr = 7};

    PhysDispatch d{};
    d.sections = sections;
    d.sections_nb = ARRAY_SIZE(sections);
    d.nodes = &node;
    d.nodes_nb = 1;
    d.phys_map = {.skip = 1, .ptr = 0};
    d.mru_section.store(&sections[4]);

    CaptureMonitor mon;
    dispatch_print(monitor_fprintf, mon.get(), &d, &root);
    EXPECT_EQ(mon.lines(), "  Dispatch\n"
                       "    Physical sections\n"
                       "      #0 @0000000000000000..ffffffffffffffff (noname) [unassigned]\n"
                       "      #1 @0000000000000000..ffffffffffffffff dp-special [not dirty]\n"
                       "      #2 @0000000000000000..ffffffffffffffff (noname) [ROM]\n"
                       "      #3 @0000000000000000..ffffffffffffffff (noname) [watch]\n"
                       "      #4 @0000000000005000..0000000000005000 dp-root [ROOT] [MRU]\n"
                       "      #5 @0000000000006000..0000000000006fff dp-iommu [iommu]\n"
                       "      #6 @0000000000007000..0000000000007fff dp-alias alias=dp-root\n"
                       "      #7 @0000000000008000..0000000000008fff (noname) alias=noname\n"
                       "    Nodes (9 bits per level, 6 levels) ptr=[0] skip=1\n"
                       "      [0]\n"
                       "\t  0       skip=0  ptr=#4\n"
                       "\t  1..2    skip=2  ptr=[1]\n"
                       "\t  3..510  skip=1  ptr=NIL\n"
                       "\t511       skip=0  ptr=#7\n");
}

} // namespace
