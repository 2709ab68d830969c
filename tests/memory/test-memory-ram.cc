// RAM, ROM, ROM-device and RAM-device regions: their initialisers, the way
// from a region to its RAM, the region side of dirty logging with the GPU's
// per-client operations, and direct pointers into I/O regions.
#include "util/osdep.h"

#include <ios>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/cpu-common.h"
#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "hw/misc/mmio_interface.h"
#include "ram-fixture.h"
#include "soft-tlb-env.h"
#include "tb-probe.h"
#include "sysemu/tcg.h"

namespace {

constexpr hwaddr PAGE = 4096;

// Storage that outlives the flat views, which are freed after a grace
// period.
MemoryRegion *new_region()
{
    // The zeroed g_new0() storage is paired with g_free() in TearDown(), not with delete.
    return g_new0(MemoryRegion, 1);
}

std::string unique_name(const char *base)
{
    // The counter is shared by all bases and lives as long as the program: "ram" then "box" gives
    // ram0 and box1. RAM blocks are looked up by name, so a name must not return in a later test.
    static int n;
    return std::string(base) + std::to_string(n++);
}

// The helpers make regions and address spaces and note them in two lists, from which TearDown()
// takes everything apart. Regions that a test initialises by hand have to be pushed onto regions_
// too, or they stay attached and registered after the test.
class MemoryRamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ram_test_init();
        // The big lock is held for the whole test body and released as the last step of
        // TearDown(), since changes to the memory map are made under it.
        zyva_mutex_lock_iothread();
    }

    void TearDown() override
    {
        // The address spaces go first, while their root regions are still intact.
        for (AddressSpace *as : spaces_) {
            address_space_destroy(as);
        }
        // Detaching is a pass of its own, because the list is in creation order and a container
        // may stand before its children. Once it ends, no listed region sits inside another when
        // the next pass unparents them.
        for (MemoryRegion *mr : regions_) {
            if (mr->container) {
                memory_region_del_subregion(mr->container, mr);
            }
        }
        for (MemoryRegion *mr : regions_) {
            object_unparent(OBJECT(mr));
        }
        // Runs for every test, including those that never called use_translator().
        cpu_list_remove(&cpu_);
        // Both flags are global to the program; left set, they would change the log masks that
        // later tests expect.
        tcg_allowed.store(false);
        global_dirty_log.store(false);
        // Runs the deferred frees of the dropped flat views. It has to come before the loops
        // below, as those views may still refer to regions until then.
        drain_call_rcu();
        // No view shows them any more.
        for (MemoryRegion *mr : regions_) {
            g_free(mr);
        }
        for (AddressSpace *as : spaces_) {
            g_free(as);
        }
        zyva_mutex_unlock_iothread();
    }

    MemoryRegion *ram(uint64_t size)
    {
        MemoryRegion *mr = new_region();
        // With error_abort a failure ends the program here, so callers get a usable region without
        // checking.
        memory_region_init_ram_nomigrate(mr, nullptr, unique_name("ram").c_str(), size,
                                         &error_abort);
        regions_.push_back(mr);
        return mr;
    }

    MemoryRegion *container(uint64_t size)
    {
        MemoryRegion *mr = new_region();
        memory_region_init(mr, nullptr, unique_name("box").c_str(), size);
        regions_.push_back(mr);
        return mr;
    }

    MemoryRegion *alias(MemoryRegion *orig, hwaddr offset, uint64_t size)
    {
        MemoryRegion *mr = new_region();
        memory_region_init_alias(mr, nullptr, unique_name("alias").c_str(), orig, offset, size);
        regions_.push_back(mr);
        return mr;
    }

    MemoryRegion *io(uint64_t size, const MemoryRegionOps *ops, void *opaque)
    {
        MemoryRegion *mr = new_region();
        memory_region_init_io(mr, nullptr, ops, opaque, unique_name("io").c_str(), size);
        regions_.push_back(mr);
        return mr;
    }

    AddressSpace *space(MemoryRegion *root)
    {
        auto *as = g_new0(AddressSpace, 1);
        // The root may be filled before or after this call: later changes to it rebuild the view.
        address_space_init(as, root, "ram-test");
        spaces_.push_back(as);
        return as;
    }

    // The order matters for regions made later: RAM gets the code client's log bit at
    // initialisation, and only if the translator is already allowed. Regions made before this call
    // keep a mask without it.
    void use_translator()
    {
        tcg_allowed.store(true);
        cpu_list_add(&cpu_);
    }

    // Kept in creation order, which the test of the initialisers relies on when it picks an entry
    // by index.
    std::vector<MemoryRegion *> regions_;
    std::vector<AddressSpace *> spaces_;
    // Joins the global CPU list only through use_translator().
    CPUState cpu_;
};

// ---- Initialisers ----

uint64_t dummy_read(void *, hwaddr, unsigned)
{
    return 0;
}

void dummy_write(void *, hwaddr, uint64_t, unsigned) {}

const MemoryRegionOps dummy_ops = {
    .read = dummy_read,
    .write = dummy_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

TEST_F(MemoryRamTest, InitialisersSetTheKindTheirBlockAndTheirLogMask)
{
    // Static because the regions wrapped around it live until TearDown(), after the test body has
    // returned. Its two pages match the 0x2000 bytes that each region claims.
    static uint8_t host_buf[2 * 4096];
    struct Case {
        const char *kind;
        // A plain function pointer suffices, since the lambdas in the table capture nothing.
        void (*init)(MemoryRegion *mr, const char *name);
        // The rows give the flags in this order. ROM counts as RAM that is read-only, while a ROM
        // device has a block but isn't flagged as RAM, which also keeps the code client out of its
        // mask.
        bool ram, readonly, rom_device, ram_device;
        // Whether the code client is logged while the translator is used.
        bool code_logged;
    };
    const Case cases[] = {
        {"ram",
         [](MemoryRegion *mr, const char *name) {
             memory_region_init_ram_nomigrate(mr, nullptr, name, 0x2000, &error_abort);
         },
         true, false, false, false, true},
        {"resizeable",
         [](MemoryRegion *mr, const char *name) {
             memory_region_init_resizeable_ram(mr, nullptr, name, 0x2000, 0x8000, nullptr,
                                               &error_abort);
         },
         true, false, false, false, true},
        {"ram-ptr",
         [](MemoryRegion *mr, const char *name) {
             memory_region_init_ram_ptr(mr, nullptr, name, 0x2000, host_buf);
         },
         true, false, false, false, true},
        {"ram-device",
         [](MemoryRegion *mr, const char *name) {
             memory_region_init_ram_device_ptr(mr, nullptr, name, 0x2000, host_buf);
         },
         true, false, false, true, true},
        {"rom",
         [](MemoryRegion *mr, const char *name) {
             memory_region_init_rom_nomigrate(mr, nullptr, name, 0x2000, &error_abort);
         },
         true, true, false, false, true},
        {"rom-device",
         [](MemoryRegion *mr, const char *name) {
             memory_region_init_rom_device_nomigrate(mr, nullptr, &dummy_ops, nullptr, name, 0x2000,
                                                     &error_abort);
         },
         false, false, true, false, false},
    };
    // Each initialiser runs once with the translator off and once with it on, as the log mask is
    // fixed at that moment.
    for (bool translator : {false, true}) {
        tcg_allowed.store(translator);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.kind) + (translator ? " with the translator" : ""));
            MemoryRegion *mr = new_region();
            c.init(mr, unique_name(c.kind).c_str());
            regions_.push_back(mr);
            EXPECT_EQ(mr->ram, c.ram);
            EXPECT_EQ(mr->readonly, c.readonly);
            EXPECT_EQ(mr->rom_device, c.rom_device);
            EXPECT_EQ(mr->ram_device, c.ram_device);
            EXPECT_TRUE(mr->terminates);
            ASSERT_NE(mr->ram_block, nullptr);
            EXPECT_EQ(mr->ram_block->mr, mr);
            // The condition is the whole of translator && code_logged, as && binds tighter than
            // the question mark. A ROM device therefore expects 0 in both rounds.
            EXPECT_EQ(mr->dirty_log_mask, translator && c.code_logged ? 1 << DIRTY_MEMORY_CODE : 0);
            EXPECT_EQ(memory_region_get_ram_addr(mr), mr->ram_block->offset);
        }
    }
    // The RAM device's callbacks reach its own RAM.
    MemoryRegion *dev = regions_[3];
    // Entry 3 is the fourth row of the table, from the round without the translator. Its opaque is
    // the region itself, which is how the shared callbacks find the right RAM.
    EXPECT_EQ(dev->ops, &ram_device_mem_ops);
    EXPECT_EQ(dev->opaque, dev);
    EXPECT_EQ(memory_region_get_ram_ptr(dev), host_buf);
    EXPECT_TRUE(dev->ram_block->flags & RAM_HOST_SUPPLIED);
}

TEST_F(MemoryRamTest, RomDeviceStartsInRomModeWithNoLog)
{
    // Allowed before the region is made, so the zero mask below comes from the kind of region and
    // not from a translator that is off.
    use_translator();
    MemoryRegion *mr = new_region();
    std::string name = unique_name("flash");
    memory_region_init_rom_device(mr, nullptr, &dummy_ops, nullptr, name.c_str(), 0x1000,
                                  &error_abort);
    regions_.push_back(mr);
    EXPECT_TRUE(memory_region_is_romd(mr));
    EXPECT_EQ(memory_region_get_dirty_log_mask(mr), 0);
    EXPECT_FALSE(region_is_unbacked(mr));
    // Registered for migration under its name.
    rcu_read_lock();
    // The lookup walks the RAM block list, which has to be read inside an RCU read section.
    EXPECT_EQ(ram_block_by_name(name.c_str()), mr->ram_block);
    rcu_read_unlock();
}

TEST_F(MemoryRamTest, MigratingInitialisersNeedADeviceOwner)
{
    // A memory region is an object but no device, so it passes as an owner up to the point where
    // the initialiser casts it to a device.
    MemoryRegion *owner = container(0x1000);
    // Only the dying child initialises it.
    MemoryRegion mr{};
    EXPECT_DEATH(memory_region_init_ram(&mr, OBJECT(owner), "ram", 0x1000, &error_abort),
                 "is not an instance of type device");
}

TEST_F(MemoryRamTest, RequiredArgumentsAreAsserted)
{
    // Stack storage is enough here: both statements run in child processes, and the parent's copy
    // stays untouched.
    MemoryRegion mr{};
    EXPECT_DEATH(memory_region_init_ram_ptr(&mr, nullptr, "p", 0x1000, nullptr), "ptr != NULL");
    EXPECT_DEATH(memory_region_init_rom_device_nomigrate(&mr, nullptr, nullptr, nullptr, "d",
                                                         0x1000, nullptr),
                 "assertion failed: \\(ops\\)");
}

void *failing_allocator(size_t, uint64_t *, bool)
{
    // The error text is built from errno, so the allocator has to set it as a real one would. The
    // test looks for this code's message.
    errno = ENOMEM;
    return nullptr;
}

TEST_F(MemoryRamTest, AllocationFailureLeavesARegionWithoutRamAndNothingRegistered)
{
    // The allocator is a global hook. It is put back straight after the one call under test,
    // before a check can fail or another block be allocated.
    ram_set_host_allocator(failing_allocator);
    MemoryRegion *mr = new_region();
    std::string name = unique_name("big");
    Error *err = nullptr;
    memory_region_init_ram(mr, nullptr, name.c_str(), 0x1000, &err);
    ram_set_host_allocator(ram_anon_alloc_aligned);
    // The region is listed despite the failure: it was set up as an object and still needs to be
    // unparented and freed.
    regions_.push_back(mr);

    EXPECT_EQ(take_error(err), "cannot set up guest memory '" + name + "': " + g_strerror(ENOMEM));
    EXPECT_EQ(mr->ram_block, nullptr);
    // Without a block there is no RAM address, and callers get the invalid marker instead of a
    // plausible 0.
    EXPECT_EQ(memory_region_get_ram_addr(mr), RAM_ADDR_INVALID);
    rcu_read_lock();
    // The failed call must not leave the name behind, or a later region using it would collide.
    EXPECT_EQ(ram_block_by_name(name.c_str()), nullptr);
    rcu_read_unlock();
}

// ---- From a region to its RAM ----

TEST_F(MemoryRamTest, HostPointersFollowAliasOffsets)
{
    MemoryRegion *r = ram(0x20000);
    MemoryRegion *a = alias(r, 0x10000, 0x8000);
    // The offsets add up along the chain: 0x1000 into a, which itself starts at 0x10000 in r,
    // gives 0x11000 in r.
    MemoryRegion *aa = alias(a, 0x1000, 0x1000);
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(r));
    EXPECT_EQ(memory_region_get_ram_ptr(a), host + 0x10000);
    EXPECT_EQ(memory_region_get_ram_ptr(aa), host + 0x11000);
    // The RAM address does not follow aliases.
    EXPECT_EQ(memory_region_get_ram_addr(a), RAM_ADDR_INVALID);
    // The lookup goes through both aliases and ends at anonymous RAM, which has no file behind it.
    EXPECT_EQ(memory_region_get_fd(aa), -1);

    ram_addr_t offset = 0;
    // The way back from a host pointer yields the region that owns the RAM, not one of the aliases
    // covering the byte, and the offset is counted from that region's start.
    EXPECT_EQ(memory_region_from_host(host + 0x10010, &offset), r);
    EXPECT_EQ(offset, 0x10010u);
    int local;
    // A stack address lies in no RAM block, so the answer is null.
    EXPECT_EQ(memory_region_from_host(&local, &offset), nullptr);
}

namespace {
int resized_calls;
void count_resize(const char *, uint64_t, void *)
{
    resized_calls++;
}
} // namespace

TEST_F(MemoryRamTest, ResizeableRamChangesTheRegionSize)
{
    MemoryRegion *mr = new_region();
    memory_region_init_resizeable_ram(mr, nullptr, unique_name("grow").c_str(), 0x2000, 0x10000,
                                      count_resize, &error_abort);
    regions_.push_back(mr);
    // The counter outlives the test, so it is cleared right before the resize whose call it
    // counts.
    resized_calls = 0;
    memory_region_ram_resize(mr, 0x6000, &error_abort);
    EXPECT_EQ(memory_region_size(mr), 0x6000u);
    EXPECT_EQ(resized_calls, 1);
    Error *err = nullptr;
    // 0x20000 exceeds the maximum of 0x10000 given at initialisation. The resize is refused
    // through err, and the region keeps the 0x6000 of the previous one.
    memory_region_ram_resize(mr, 0x20000, &err);
    EXPECT_NE(take_error(err), "");
    EXPECT_EQ(memory_region_size(mr), 0x6000u);
}

// ---- Dirty logging ----

TEST_F(MemoryRamTest, GlobalDirtyLogAddsMigrationToRamOnly)
{
    MemoryRegion *r = ram(0x1000);
    MemoryRegion *i = io(0x1000, &dummy_ops, nullptr);
    EXPECT_EQ(memory_region_get_dirty_log_mask(r), 0);
    // Setting the flag alone, without the start function, is enough: the migration bit is worked
    // out when the mask is asked for and isn't stored in the region.
    global_dirty_log.store(true);
    EXPECT_EQ(memory_region_get_dirty_log_mask(r), 1 << DIRTY_MEMORY_MIGRATION);
    EXPECT_TRUE(memory_region_is_logging(r, DIRTY_MEMORY_MIGRATION));
    // The I/O region has no RAM whose pages could be migrated, so its mask stays 0.
    EXPECT_EQ(memory_region_get_dirty_log_mask(i), 0);
}

TEST_F(MemoryRamTest, SetDirtyMarksTheLoggedClientsOfTheRoundedPages)
{
    MemoryRegion *r = ram(0x4000);
    ram_addr_t base = memory_region_get_ram_addr(r);
    // Starts from a known clean state, so the marks found below can only come from this test.
    clean_all_clients(base, 0x4000);

    // Nothing is logged: nothing is marked.
    memory_region_set_dirty(r, 0, 0x4000);
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        EXPECT_FALSE(memory_region_get_dirty(r, 0, 0x4000, c)) << c;
    }

    memory_region_set_log(r, true, DIRTY_MEMORY_VGA);
    // The two bytes at 0xfff and 0x1000 lie on different pages, so both pages are marked as a
    // whole, and the third stays clean.
    memory_region_set_dirty(r, 0xfff, 2);
    EXPECT_TRUE(memory_region_get_dirty(r, 0, 1, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(memory_region_get_dirty(r, 0x1000, 1, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(memory_region_get_dirty(r, 0x2000, 0x2000, DIRTY_MEMORY_VGA));
    // The page marks go only to clients in the region's log mask, and this client was never
    // switched on.
    EXPECT_FALSE(memory_region_get_dirty(r, 0, 0x4000, DIRTY_MEMORY_NV2A));

    memory_region_reset_dirty(r, 0, 0x1000, DIRTY_MEMORY_VGA);
    EXPECT_FALSE(memory_region_get_dirty(r, 0, 1, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(memory_region_get_dirty(r, 0x1000, 1, DIRTY_MEMORY_VGA));
}

TEST_F(MemoryRamTest, SetLogIsAFlagNotACountAndReachesTheFlatView)
{
    MemoryRegion *root = container(0x100000);
    MemoryRegion *r = ram(0x2000);
    MemoryRegion *a = alias(r, 0, 0x2000);
    memory_region_add_subregion(root, 0x10000, r);
    AddressSpace *as = space(root);

    memory_region_set_log(a, true, DIRTY_MEMORY_VGA);
    // A count would now stand at two. The single switch-off through r further down must still
    // clear the bit.
    memory_region_set_log(a, true, DIRTY_MEMORY_VGA);
    // The call went to the alias, but the bit lands in the region that owns the RAM. The alias's
    // own mask stays empty.
    EXPECT_EQ(r->dirty_log_mask, 1 << DIRTY_MEMORY_VGA);
    EXPECT_EQ(a->dirty_log_mask, 0);
    // The view comes with a reference that has to be dropped. It is fetched again after the next
    // change, because a change of mask installs a new view and this one would still show the old
    // bit.
    FlatView *fv = address_space_get_flatview(as);
    ASSERT_EQ(fv->nr, 1u);
    EXPECT_EQ(fv->ranges[0].dirty_log_mask, 1 << DIRTY_MEMORY_VGA);
    flatview_unref(fv);

    memory_region_set_log(r, false, DIRTY_MEMORY_VGA);
    EXPECT_EQ(r->dirty_log_mask, 0);
    fv = address_space_get_flatview(as);
    EXPECT_EQ(fv->ranges[0].dirty_log_mask, 0);
    flatview_unref(fv);
}

TEST_F(MemoryRamTest, ClientOperationsThroughAnAliasReachTheAliasedBytes)
{
    MemoryRegion *r = ram(0x20000);
    MemoryRegion *a = alias(r, 0x10000, 0x4000);
    clean_all_clients(memory_region_get_ram_addr(r), 0x20000);

    // Unlike memory_region_set_dirty(), this marks the named client without looking at the log
    // mask, which is empty here.
    memory_region_set_client_dirty(a, 0, 1, DIRTY_MEMORY_NV2A);
    EXPECT_TRUE(memory_region_get_dirty(r, 0x10000, 1, DIRTY_MEMORY_NV2A));
    // Everything before the alias's start at 0x10000 stays clean, which would fail if the offset
    // were taken as one into r.
    EXPECT_FALSE(memory_region_get_dirty(r, 0, 0x10000, DIRTY_MEMORY_NV2A));
    // The byte that the alias's host pointer shows.
    rcu_read_lock();
    EXPECT_EQ(ram_addr_from_host(memory_region_get_ram_ptr(a)),
              memory_region_get_ram_addr(r) + 0x10000);
    rcu_read_unlock();

    // The call reports the old state and clears it in one step, so the same question asked again
    // gets false.
    EXPECT_TRUE(memory_region_test_and_clear_client_dirty(a, 0, 0x1000, DIRTY_MEMORY_NV2A));
    EXPECT_FALSE(memory_region_test_and_clear_client_dirty(a, 0, 0x1000, DIRTY_MEMORY_NV2A));
}

// The GPU derives its ranges from guest values: whatever they are, only the
// region's own pages are touched, and nothing aborts.
TEST_F(MemoryRamTest, ClientRangesFromGuestValuesAreClampedToTheRegion)
{
    MemoryRegion *r = ram(0x4000);
    // A second RAM region that no case names. It serves as a witness: an access that ran over
    // would change its bits.
    MemoryRegion *next = ram(0x4000);
    ram_addr_t base = memory_region_get_ram_addr(r);
    ram_addr_t next_base = memory_region_get_ram_addr(next);
    clean_all_clients(base, 0x4000);
    clean_all_clients(next_base, 0x4000);
    // Both regions start fully dirty for this client, so a clear that reaches too far leaves a
    // visible hole.
    cpu_physical_memory_set_dirty_range(base, 0x4000, 1 << DIRTY_MEMORY_NV2A);
    cpu_physical_memory_set_dirty_range(next_base, 0x4000, 1 << DIRTY_MEMORY_NV2A);
    use_translator();

    struct Case {
        hwaddr addr;
        hwaddr size;
        // What the test-and-clear is expected to return for the case.
        bool dirty;
    };
    const Case cases[] = {
        {0x3000, UINT64_MAX, true},        // runs far past the end
        {0x3000, 0x100000000000, false},   // again, now clean
        {0x4000, 0x1000, false},           // starts at the end
        {UINT64_MAX - 0x10, 0x100, false}, // wraps around
        {1ull << 63, 1, false},
    };
    // The cases depend on their order: the first clears the page at 0x3000, which is why the
    // second finds it clean.
    for (const Case &c : cases) {
        EXPECT_EQ(memory_region_test_and_clear_client_dirty(r, c.addr, c.size, DIRTY_MEMORY_NV2A),
                  c.dirty)
            << std::hex << c.addr << "+" << c.size;
        // The sum may wrap as unsigned arithmetic does: UINT64_MAX - 0x10 plus 0x1000 is 0xfef, so
        // that case marks inside the first page after all. The first case starts at 0x4000,
        // exactly the end, and marks nothing.
        memory_region_set_client_dirty(r, c.addr + 0x1000, c.size, DIRTY_MEMORY_VGA);
    }
    // Of the four pages only the last was in reach of the cases, so the first three must still be
    // dirty.
    EXPECT_TRUE(cpu_physical_memory_all_dirty(base, 0x3000, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(cpu_physical_memory_all_dirty(next_base, 0x4000, DIRTY_MEMORY_NV2A));
    EXPECT_FALSE(cpu_physical_memory_get_dirty(next_base, 0x4000, DIRTY_MEMORY_VGA));

    // An alias window clamps too: only its one page of the aliased region.
    MemoryRegion *a = alias(r, 0x1000, 0x1000);
    // The size of 0x10000 is cut to the window's 0x1000, which is page 0x1000 of r. The pages on
    // either side of it stay dirty, as the next checks show.
    EXPECT_TRUE(memory_region_test_and_clear_client_dirty(a, 0, 0x10000, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(memory_region_get_dirty(r, 0, 1, DIRTY_MEMORY_NV2A));
    EXPECT_FALSE(memory_region_get_dirty(r, 0x1000, 1, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(memory_region_get_dirty(r, 0x2000, 1, DIRTY_MEMORY_NV2A));
}

TEST_F(MemoryRamTest, ClientOperationsOnARegionWithoutRamAreRefused)
{
    MemoryRegion *i = io(0x1000, &dummy_ops, nullptr);
    memory_region_set_client_dirty(i, 0, 0x1000, DIRTY_MEMORY_NV2A);
    EXPECT_FALSE(memory_region_test_and_clear_client_dirty(i, 0, 0x1000, DIRTY_MEMORY_NV2A));
    // The page that the invalid RAM address would round down to. It would hold a mark if the
    // missing RAM were not noticed before the arithmetic.
    EXPECT_FALSE(
        cpu_physical_memory_get_dirty(RAM_ADDR_INVALID & ~(PAGE - 1), 1, DIRTY_MEMORY_NV2A));
    // A region that answers nothing itself is a caller bug.
    MemoryRegion *box = container(0x1000);
    EXPECT_DEATH(memory_region_set_client_dirty(box, 0, 1, DIRTY_MEMORY_NV2A),
                 "assertion failed: \\(mr->terminates\\)");
}

TEST_F(MemoryRamTest, SnapshotOfARegionThroughAnAlias)
{
    MemoryRegion *r = ram(0x40000);
    MemoryRegion *a = alias(r, 0x20000, 0x20000);
    clean_all_clients(memory_region_get_ram_addr(r), 0x40000);
    // In the alias this byte lies at 0x21000 - 0x20000 = 0x1000, the offset used in the queries
    // below.
    memory_region_set_client_dirty(r, 0x21000, 1, DIRTY_MEMORY_VGA);

    // The snapshot holds the bits of 0x20000 to 0x23fff of r and clears them in the live bitmap in
    // the same call. It can be queried through either region, because both lead to the same RAM
    // addresses. The caller frees it with g_free().
    DirtyBitmapSnapshot *snap =
        memory_region_snapshot_and_clear_dirty(a, 0, 0x4000, DIRTY_MEMORY_VGA);
    EXPECT_TRUE(memory_region_snapshot_get_dirty(a, snap, 0x1000, 1));
    EXPECT_FALSE(memory_region_snapshot_get_dirty(a, snap, 0, 0x1000));
    EXPECT_TRUE(memory_region_snapshot_get_dirty(r, snap, 0x21000, 0x1000));
    EXPECT_FALSE(memory_region_get_dirty(r, 0x21000, 1, DIRTY_MEMORY_VGA));
    g_free(snap);
}

TEST_F(MemoryRamTest, DirectWritesDropCodeAndMarkTheLoggedClients)
{
    // Has to precede ram(), so that the region starts with the code client in its log mask.
    use_translator();
    MemoryRegion *r = ram(0x4000);
    ram_addr_t base = memory_region_get_ram_addr(r);
    // Translated code inside the written range and right after it.
    TbProbePtr inside = tb_probe(base + 0x102c, 4);
    // The write covers 0x1010 to 0x102f. The first probe holds its last four bytes and this one
    // begins at the first byte after it, so the pair pins down the exact end.
    TbProbePtr after = tb_probe(base + 0x1030, 4);
    TbProbePtr elsewhere = tb_probe(base + 0x2000, 4);
    // The pages must be clean for the write to do anything, as the last part of the test shows.
    clean_all_clients(base, 0x4000);
    memory_region_set_log(r, true, DIRTY_MEMORY_VGA);

    invalidate_and_set_dirty(r, 0x1010, 0x20);
    EXPECT_TRUE(inside->invalid());
    EXPECT_FALSE(after->invalid());
    // The invalidation takes the translator's lock on its own and must have given it back.
    EXPECT_FALSE(tb_lock_held());
    EXPECT_TRUE(memory_region_get_dirty(r, 0x1000, 1, DIRTY_MEMORY_VGA));
    // The translator marks code pages itself.
    EXPECT_FALSE(memory_region_get_dirty(r, 0x1000, 1, DIRTY_MEMORY_CODE));
    // The migration client isn't in the mask while the global dirty log is off.
    EXPECT_FALSE(memory_region_get_dirty(r, 0x1000, 1, DIRTY_MEMORY_MIGRATION));

    // Pages already dirty for every logged client cost nothing.
    cpu_physical_memory_set_dirty_range(base, 0x4000, DIRTY_CLIENTS_ALL);
    // The range spans both remaining probes, yet they survive: a page whose code bit is already
    // dirty is taken to hold no translated code, so the invalidation is skipped.
    invalidate_and_set_dirty(r, 0, 0x4000);
    EXPECT_FALSE(after->invalid());
    EXPECT_FALSE(elsewhere->invalid());
}

// ---- ROM and ROM devices ----

struct RomDeviceState {
    int reads = 0;
    int writes = 0;
    uint64_t last_write = 0;
};

uint64_t romd_read(void *opaque, hwaddr addr, unsigned size)
{
    static_cast<RomDeviceState *>(opaque)->reads++;
    // Differs from the 0x5a bytes that the test puts in the RAM, so the value read tells which way
    // the access went.
    return 0xabababab;
}

void romd_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    auto *s = static_cast<RomDeviceState *>(opaque);
    s->writes++;
    s->last_write = data;
}

const MemoryRegionOps romd_ops = {
    .read = romd_read,
    .write = romd_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

TEST_F(MemoryRamTest, GuestWritesToRomAreIgnoredButLoadersPatchIt)
{
    MemoryRegion *root = container(0x100000);
    MemoryRegion *rom = new_region();
    memory_region_init_rom_nomigrate(rom, nullptr, unique_name("bios").c_str(), 0x1000,
                                     &error_abort);
    regions_.push_back(rom);
    // The host pointer bypasses the read-only flag, which applies to accesses through the address
    // space.
    memcpy(memory_region_get_ram_ptr(rom), "ROM!", 4);
    memory_region_add_subregion(root, 0x8000, rom);
    AddressSpace *as = space(root);

    const uint8_t junk[4] = {1, 2, 3, 4};
    // The outcome of the write is left unchecked; what counts is that the read below still finds
    // the old bytes.
    address_space_write(as, 0x8000, MEMTXATTRS_UNSPECIFIED, junk, 4);
    uint8_t back[4];
    EXPECT_EQ(address_space_read_full(as, 0x8000, MEMTXATTRS_UNSPECIFIED, back, 4), MEMTX_OK);
    EXPECT_EQ(memcmp(back, "ROM!", 4), 0);

    // The soft TLB routes guest stores to ROM into io_mem_rom.
    EXPECT_EQ(
        memory_region_dispatch_write(&io_mem_rom, 0x8000, 0x11223344, 4, MEMTXATTRS_UNSPECIFIED),
        MEMTX_OK);
    EXPECT_EQ(memcmp(memory_region_get_ram_ptr(rom), "ROM!", 4), 0);

    // Takes a guest address like the ordinary write, but stores into the RAM behind it even where
    // the region is read-only.
    cpu_physical_memory_write_rom(as, 0x8000, junk, 4);
    EXPECT_EQ(memcmp(memory_region_get_ram_ptr(rom), junk, 4), 0);
}

TEST_F(MemoryRamTest, RomDeviceReadsItsRamInRomModeAndCallsBackOtherwise)
{
    RomDeviceState state;
    MemoryRegion *root = container(0x100000);
    MemoryRegion *flash = new_region();
    memory_region_init_rom_device_nomigrate(flash, nullptr, &romd_ops, &state,
                                            unique_name("flash").c_str(), 0x1000, &error_abort);
    regions_.push_back(flash);
    memcpy(memory_region_get_ram_ptr(flash), "\x5a\x5a\x5a\x5a", 4);
    memory_region_add_subregion(root, 0, flash);
    AddressSpace *as = space(root);

    uint32_t v = 0;
    address_space_read_full(as, 0, MEMTXATTRS_UNSPECIFIED, reinterpret_cast<uint8_t *>(&v), 4);
    EXPECT_EQ(v, 0x5a5a5a5au);
    // The region starts in ROM mode, where reads come straight from RAM and the device hears
    // nothing.
    EXPECT_EQ(state.reads, 0);
    uint32_t w = 0x12345678;
    address_space_write(as, 0, MEMTXATTRS_UNSPECIFIED, reinterpret_cast<uint8_t *>(&w), 4);
    // Writes reach the callback even in ROM mode, so a device can watch for commands while its
    // contents are read directly.
    EXPECT_EQ(state.writes, 1);
    EXPECT_EQ(state.last_write, 0x12345678u);

    // Leaving ROM mode changes how the address space treats the range, so the next read goes to
    // the callback though the RAM still holds 0x5a.
    memory_region_rom_device_set_romd(flash, false);
    address_space_read_full(as, 0, MEMTXATTRS_UNSPECIFIED, reinterpret_cast<uint8_t *>(&v), 4);
    EXPECT_EQ(v, 0xababababu);
    EXPECT_EQ(state.reads, 1);
}

// ---- Direct pointers into I/O regions ----

struct PtrDevice {
    // Aligned to a page because the buffer is mapped into the guest as a page of RAM.
    alignas(4096) uint8_t window[4096];
    // The piece on offer, as ptr_device_request() reports it. A size of 0 means there is none.
    unsigned size;
    unsigned offset;
};

// Kept to the end of the program: the regions' views may still name them.
std::vector<std::unique_ptr<PtrDevice>> ptr_devices;

// Hands out host memory and, through the two pointers, how much of it there is and where in the
// region it belongs. The requested address is ignored, so a test decides the outcome through the
// device's fields.
void *ptr_device_request(void *opaque, hwaddr addr, unsigned *size, unsigned *offset)
{
    auto *d = static_cast<PtrDevice *>(opaque);
    *size = d->size;
    *offset = d->offset;
    return d->window;
}

uint64_t ptr_device_read(void *, hwaddr, unsigned)
{
    // Marks a read that went through the callback, as opposed to the 0x77 that fills the window.
    return 0xee;
}

const MemoryRegionOps ptr_device_ops = {
    .read = ptr_device_read,
    .write = dummy_write,
    .request_ptr = ptr_device_request,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

TEST_F(MemoryRamTest, RequestingADirectPointerNeedsTheOperationAndAPiece)
{
    EXPECT_FALSE(memory_region_request_mmio_ptr(nullptr, 0));
    MemoryRegion *plain = io(0x2000, &dummy_ops, nullptr);
    EXPECT_FALSE(memory_region_request_mmio_ptr(plain, 0));

    // Each device is allocated on its own, so its address holds even when the vector grows.
    PtrDevice *dev = ptr_devices.emplace_back(new PtrDevice{}).get();
    dev->size = 0;
    MemoryRegion *mr = io(0x2000, &ptr_device_ops, dev);
    // The callback does return a pointer here, but a size of 0 still has to count as a refusal.
    EXPECT_FALSE(memory_region_request_mmio_ptr(mr, 0));
    // No window was mapped.
    EXPECT_EQ(mr->subregions.first, nullptr);
}

TEST_F(MemoryRamTest, DirectPointerMapsReadOnlyRamUntilInvalidated)
{
    use_translator();
    PtrDevice *dev = ptr_devices.emplace_back(new PtrDevice{}).get();
    // Size and offset offer only the second page of the 0x2000 byte region, so the first page
    // keeps using the callback.
    dev->size = 0x1000;
    dev->offset = 0x1000;
    memset(dev->window, 0x77, sizeof(dev->window));
    MemoryRegion *root = container(0x100000);
    MemoryRegion *mr = io(0x2000, &ptr_device_ops, dev);
    memory_region_add_subregion(root, 0x40000, mr);
    AddressSpace *as = space(root);

    ASSERT_TRUE(memory_region_request_mmio_ptr(mr, 0x40000));
    uint8_t b = 0;
    // The piece at offset 0x1000 of a region at 0x40000 shows up at 0x41000. The read at 0x40000
    // below still gets the callback's 0xee.
    address_space_read_full(as, 0x41000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    EXPECT_EQ(b, 0x77);
    address_space_read_full(as, 0x40000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    EXPECT_EQ(b, 0xee);
    b = 0x11;
    address_space_write(as, 0x41000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    // The window is mapped read-only, so the 0x11 never reaches the device's buffer.
    EXPECT_EQ(dev->window[0], 0x77);

    // The address is relative to mr. The section found holds a reference on its region, which is
    // dropped once the RAM address has been read from it.
    MemoryRegionSection s = memory_region_find(mr, 0x1000, 1);
    ASSERT_NE(s.mr, nullptr);
    ASSERT_TRUE(object_dynamic_cast(s.mr->owner, TYPE_MMIO_INTERFACE));
    ram_addr_t window_ram = memory_region_get_ram_addr(s.mr);
    memory_region_unref(s.mr);
    // Gives the invalidation a code bit to clear; the state of the TLB entry below depends on it.
    cpu_physical_memory_set_dirty_range(window_ram, 0x1000, 1 << DIRTY_MEMORY_CODE);

    // The invalidation is exclusive work queued to the first vCPU, which
    // this thread plays (it runs the vCPU's queue with the big lock held).
    auto env = soft_tlb_env_attach(&cpu_);
    CPUTLBEntry *window_entry = soft_tlb_put_ram(env.get(), 0x41000, dev->window);
    // Points at the first host address past the window. It is only compared as an address, and
    // shows that the reset stops at the window's end.
    CPUTLBEntry *other_entry = soft_tlb_put_ram(env.get(), 0x42000, dev->window + 0x1000);
    memory_region_invalidate_mmio_ptr(mr, 0x1000, 0x1000);
    // The call above merely queued the work. The window is gone only after this has run, so the
    // checks have to follow it.
    process_queued_cpu_work(&cpu_);

    // The code bits of the window's own RAM were consumed: stores to it
    // take the not-dirty path again.
    EXPECT_EQ(window_entry->addr_write, 0x41000u | TLB_NOTDIRTY);
    EXPECT_EQ(other_entry->addr_write, 0x42000u);
    // The environment is local to the test, while cpu_ lives on into TearDown(), so the pointer is
    // cleared before it dangles.
    cpu_.env_ptr = nullptr;
    address_space_read_full(as, 0x41000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    EXPECT_EQ(b, 0xee);
    s = memory_region_find(mr, 0x1000, 1);
    // With the window gone, the lookup finds the I/O region itself again, and reads are back to
    // 0xee.
    EXPECT_EQ(s.mr, mr);
    memory_region_unref(s.mr);
}

} // namespace
