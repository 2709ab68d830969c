// The guest memory dump's lists: the mapping list's sorted, merging
// insertion and its clipping, as one table each, and the RAM block list
// collected from the system address space.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "sysemu/memory-mapping.h"
#include "target/i386/x86-fixture.h"
#include "util/main-loop.h"

#include <utility>
#include <vector>

// Drives the mapping list through tables of inputs and compares the whole resulting list each
// time, then maps RAM regions into a small x86 machine, collects them as blocks and turns the
// blocks into mappings. Each table row starts from a freshly initialised list and frees it at the
// end. This equality is what lets EXPECT_EQ compare vectors of mappings; it stands outside the
// unnamed namespace so that std::vector's own comparison can find it through the element type.
bool operator==(const MemoryMapping &a, const MemoryMapping &b)
{
    return a.phys_addr == b.phys_addr && a.virt_addr == b.virt_addr && a.length == b.length;
}

namespace {

using Mappings = std::vector<MemoryMapping>;

// Mappings are written as physical address, virtual address, length.
struct InsertCase {
    const char *what;
    Mappings adds; // in order
    Mappings want;
};

TEST(MemoryMappingList, InsertionExtendsMergesOrCreates)
{
    // What decides a merge is the offset between virtual and physical address. In the first row
    // both ranges have 0x9000 - 0x2000 = 0x8000 - 0x1000 = 0x7000, so they join; in the third,
    // 0x5000 - 0x1000 = 0x4000 differs and both stay. In the walking row the new range overlaps
    // the first mapping at another offset, then joins the one at 0x3000, whose offset is also
    // 0x4000, and pulls its start down to 0x2000.
    const InsertCase cases[] = {
        {"the hint extends the mapping it continues",
         {{0x1000, 0x8000, 0x1000}, {0x2000, 0x9000, 0x1000}},
         {{0x1000, 0x8000, 0x2000}}},
        {"a range meeting a mapping's start at the same offset merges into it",
         {{0x2000, 0x9000, 0x1000}, {0x1000, 0x8000, 0x1000}},
         {{0x1000, 0x8000, 0x2000}}},
        {"a range meeting a mapping at another offset conflicts and stands before it",
         {{0x2000, 0x9000, 0x1000}, {0x1000, 0x5000, 0x1000}},
         {{0x1000, 0x5000, 0x1000}, {0x2000, 0x9000, 0x1000}}},
        {"an overlapping range of the same offset grows the mapping at its end",
         {{0x1000, 0x8000, 0x2000}, {0x2000, 0x9000, 0x3000}},
         {{0x1000, 0x8000, 0x4000}}},
        {"a range inside a mapping changes nothing",
         {{0x1000, 0x8000, 0x4000}, {0x2000, 0x9000, 0x1000}},
         {{0x1000, 0x8000, 0x4000}}},
        {"a range before every mapping goes first",
         {{0x5000, 0x5000, 0x1000}, {0x1000, 0x1000, 0x1000}},
         {{0x1000, 0x1000, 0x1000}, {0x5000, 0x5000, 0x1000}}},
        {"a conflict walks on to the next mapping",
         {{0x1000, 0x1000, 0x2000}, {0x3000, 0x7000, 0x1000}, {0x2000, 0x6000, 0x1000}},
         {
             {0x1000, 0x1000, 0x2000},
             {0x2000, 0x6000, 0x2000},
         }},
        {"a merge does not look at later mappings",
         {{0x1000, 0x1000, 0x1000}, {0x3000, 0x3000, 0x1000}, {0x2000, 0x2000, 0x1000}},
         {{0x1000, 0x1000, 0x2000}, {0x3000, 0x3000, 0x1000}}},
        {"a new mapping goes before existing ones of the same start",
         {{0x1000, 0x1000, 0x1000}, {0x1000, 0x9000, 0x1000}},
         {{0x1000, 0x9000, 0x1000}, {0x1000, 0x1000, 0x1000}}},
    };
    for (const InsertCase &c : cases) {
        MemoryMappingList list;
        memory_mapping_list_init(&list);
        // The order of the adds is part of the case: the same ranges can take another path through
        // the insertion when they come in another order.
        for (const MemoryMapping &m : c.adds) {
            memory_mapping_list_add_sorted(&list, m.phys_addr, m.virt_addr, m.length);
        }
        EXPECT_EQ(list.list, c.want) << c.what;
        memory_mapping_list_free(&list);
        EXPECT_TRUE(list.list.empty());
    }
}

struct ClipCase {
    const char *what;
    Mappings before;
    // The range kept is half open: begin 0x4000 with length 0x2000 keeps 0x4000 up to, but not
    // including, 0x6000.
    int64_t begin, length;
    Mappings want;
};

TEST(MemoryMappingList, ClippingKeepsWhatLiesInTheRange)
{
    // Cutting 0x4000 off the front moves a paging mapping's virtual address along, from 0x8000 to
    // 0xc000. A simple mapping has virtual address 0 and must keep it.
    const ClipCase cases[] = {
        {"both ends of a paging mapping",
         {{0x0, 0x8000, 0x10000}},
         0x4000,
         0x2000,
         {{0x4000, 0xc000, 0x2000}}},
        {"both ends of a simple mapping",
         {{0x0, 0, 0x10000}},
         0x4000,
         0x2000,
         {{0x4000, 0, 0x2000}}},
        {"mappings outside go",
         {{0x0, 0, 0x1000}, {0x4000, 0, 0x1000}, {0x8000, 0, 0x1000}},
         0x4000,
         0x1000,
         {{0x4000, 0, 0x1000}}},
        {"a mapping ending at the range's start goes", {{0x0, 0, 0x4000}}, 0x4000, 0x1000, {}},
    };
    for (const ClipCase &c : cases) {
        MemoryMappingList list;
        memory_mapping_list_init(&list);
        // Filled directly, so that a clipping row does not depend on how insertion merges or
        // orders.
        list.list = c.before;
        memory_mapping_list_clip(&list, c.begin, c.length);
        EXPECT_EQ(list.list, c.want) << c.what;
        memory_mapping_list_free(&list);
    }
}

TEST(GuestPhysBlocks, RamContinuousInBothSpacesIsOneBlockAndDeviceRamNone)
{
    X86Machine m(1 << 20);
    static uint8_t host[0x4000];
    static uint8_t other[0x1000];
    static MemoryRegion a, b, c, d, dev;
    zyva_mutex_lock_iothread();
    MemoryRegion *sys = get_system_memory();
    // Back to back in both spaces: one block.
    memory_region_init_ram_ptr(&a, nullptr, "test-a", 0x1000, host);
    // Continues a's host memory, as 0x201000 below continues its guest range.
    memory_region_init_ram_ptr(&b, nullptr, "test-b", 0x1000, host + 0x1000);
    memory_region_add_subregion(sys, 0x200000, &a);
    memory_region_add_subregion(sys, 0x201000, &b);
    // Back to back in guest-physical space only: two blocks.
    memory_region_init_ram_ptr(&c, nullptr, "test-c", 0x1000, host + 0x3000);
    // Backed by a separate array, so the guest ranges of c and d touch at 0x301000 while their
    // host memory does not.
    memory_region_init_ram_ptr(&d, nullptr, "test-d", 0x1000, other);
    memory_region_add_subregion(sys, 0x300000, &c);
    memory_region_add_subregion(sys, 0x301000, &d);
    // Device RAM mapped for direct access: none.
    memory_region_init_ram_device_ptr(&dev, nullptr, "test-dev", 0x1000, host + 0x2000);
    memory_region_add_subregion(sys, 0x400000, &dev);

    GuestPhysBlockList blocks;
    guest_phys_blocks_init(&blocks);
    guest_phys_blocks_append(&blocks);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const GuestPhysBlock &blk : blocks.head) {
        got.emplace_back(blk.target_start, blk.target_end);
    }
    // Block ends are exclusive: a and b give 0x200000 + 0x1000 + 0x1000 = 0x202000. The first
    // block is the machine's own 1 MiB of RAM.
    EXPECT_EQ(got,
              (std::vector<std::pair<uint64_t, uint64_t>>{
                  {0, 1 << 20}, {0x200000, 0x202000}, {0x300000, 0x301000}, {0x301000, 0x302000}}));
    // Stops here on a wrong count, since the next checks index up to block 3.
    ASSERT_EQ(blocks.head.size(), 4u);
    EXPECT_EQ(blocks.head[1].host_addr, host);
    EXPECT_EQ(blocks.head[3].host_addr, other);

    // The simple mapping list: one mapping per block at virtual 0.
    MemoryMappingList list;
    memory_mapping_list_init(&list);
    guest_memory_mapping_simple(&list, &blocks);
    EXPECT_EQ(
        list.list,
        (Mappings{
            {0, 0, 1 << 20}, {0x200000, 0, 0x2000}, {0x300000, 0, 0x1000}, {0x301000, 0, 0x1000}}));
    memory_mapping_list_free(&list);
    guest_phys_blocks_free(&blocks);
    EXPECT_TRUE(blocks.head.empty());

    // The regions are taken out of the system address space by hand because their static storage
    // outlives this test.
    for (MemoryRegion *r : {&a, &b, &c, &d, &dev}) {
        memory_region_del_subregion(sys, r);
    }
    zyva_mutex_unlock_iothread();
}

} // namespace
