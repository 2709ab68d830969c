// RAM blocks: placement in the RAM address space, list order, resizing,
// freeing under RCU and the lookups by RAM address, host pointer and name.
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ram-fixture.h"
#include "sysemu/numa.h"
#include "util/cutils.h"
#include "util/oslib.h"

namespace {

// One container region per block, as owner and name.
struct OwnedBlock {
    // The region is a plain member, so TearDown must unparent it before the OwnedBlock that holds
    // it is deleted.
    MemoryRegion mr{};
    // Becomes null again once free_block has freed the block, while the entry itself stays for the
    // sake of its region.
    RAMBlock *block = nullptr;
};

// Fixture that holds the big lock for the length of a test and owns the blocks made through add().
// Tests that build a block by hand push it into blocks_ to get the same cleanup.
class RamBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ram_test_init();
        // Regions are made and finalised under the big lock.
        zyva_mutex_lock_iothread();
        // Every test starts with no block, so that placement is predictable.
        ASSERT_EQ(ram_list.blocks.load(), nullptr);
    }

    // The order matters: a block goes before the region it was created for, and the region before
    // the memory that holds it. The lock is dropped last because regions are finalised under it.
    void TearDown() override
    {
        for (OwnedBlock *b : blocks_) {
            ram_block_free(b->block);
            object_unparent(OBJECT(&b->mr));
            delete b;
        }
        blocks_.clear();
        // Some tests install failing_allocator. Putting the anonymous allocator back here keeps
        // that choice from leaking into the next test, even when an assertion ended the test
        // early.
        ram_set_host_allocator(ram_anon_alloc_aligned);
        zyva_mutex_unlock_iothread();
    }

    // Creates a block with a region of its own and records both for TearDown. A max_size of 0
    // means the same as size, giving a block with no room to grow. Failure goes to error_abort, so
    // callers do not check the result for null.
    RAMBlock *add(ram_addr_t size, ram_addr_t max_size = 0, bool resizeable = false,
                  RAMBlockResized *resized = nullptr)
    {
        auto *b = new OwnedBlock;
        std::string name = "blk" + std::to_string(counter_++);
        // The region starts at the maximum size, not the used one. The resize test relies on the
        // difference when it expects the region to report the new used length.
        memory_region_init(&b->mr, nullptr, name.c_str(), max_size ? max_size : size);
        b->block = ram_block_alloc(size, max_size ? max_size : size, resized, nullptr, resizeable,
                                   false, &b->mr, &error_abort);
        blocks_.push_back(b);
        return b->block;
    }

    // Frees a block in the middle of a test. The entry stays in blocks_ with a null block, so that
    // TearDown still disposes of the region but does not free the block twice.
    void free_block(RAMBlock *block)
    {
        for (OwnedBlock *b : blocks_) {
            if (b->block == block) {
                ram_block_free(block);
                b->block = nullptr;
                return;
            }
        }
        FAIL() << "not a block of this test";
    }

    // Takes a snapshot of the block list inside an RCU read section. The pointers outlive that
    // section, so callers should compare them and not follow them unless they know the block is
    // still there.
    std::vector<RAMBlock *> list_order()
    {
        std::vector<RAMBlock *> order;
        RAMBlock *block;
        rcu_read_lock();
        RAMBLOCK_FOREACH(block) {
            order.push_back(block);
        }
        rcu_read_unlock();
        return order;
    }

    std::vector<OwnedBlock *> blocks_;
    int counter_ = 0;
};

// Stands in for the host allocator when memory must run out. It sets errno because the reported
// error ends in the text for that code.
void *failing_allocator(size_t size, uint64_t *align, bool shared)
{
    errno = ENOMEM;
    return nullptr;
}

} // namespace

TEST_F(RamBlockTest, HostMemoryIsZeroedWritableAnd2MiBAligned)
{
    RAMBlock *b = add(0x5000);
    ASSERT_NE(b->host, nullptr);
    EXPECT_TRUE(ZYVA_PTR_IS_ALIGNED(b->host, 2 * 1024 * 1024));
    // Steps of 0x800 sample the block twice in every 0x1000 bytes.
    for (size_t i = 0; i < 0x5000; i += 0x800) {
        EXPECT_EQ(b->host[i], 0);
    }
    b->host[0x4fff] = 0x5a;
    EXPECT_EQ(b->host[0x4fff], 0x5a);
    EXPECT_EQ(b->fd, -1);
    EXPECT_EQ(b->page_size, (size_t)zyva_getpagesize());
}

TEST_F(RamBlockTest, FirstBlockAtZeroLaterOnesAfterTheLastEndRoundedToAWord)
{
    // The first block ends at 0x3000, which is page 3. Rounded up to 32 pages of 0x1000 bytes, the
    // next start is 0x20000. The second ends at 0x21000, so the third starts at 0x40000.
    RAMBlock *a = add(0x3000);
    RAMBlock *b = add(0x1000);
    RAMBlock *c = add(0x21000);
    EXPECT_EQ(a->offset, 0u);
    // One bitmap word per client covers 32 pages.
    EXPECT_EQ(b->offset, 0x20000u);
    EXPECT_EQ(c->offset, 0x40000u);
    // The end page is not rounded to a word: 0x61000 >> 12 is 0x61.
    EXPECT_EQ(ram_end_page(), (0x40000u + 0x21000u) >> 12);
}

TEST_F(RamBlockTest, ListIsSortedByMaxLengthKeepingCreationOrderOfEquals)
{
    RAMBlock *first_1m = add(1 << 20);
    RAMBlock *big = add(4 << 20);
    RAMBlock *second_1m = add(1 << 20);
    // The longest block comes first, although it was created second. Of the two equal ones, the
    // newer goes behind the older.
    EXPECT_EQ(list_order(), (std::vector<RAMBlock *>{big, first_1m, second_1m}));
}

TEST_F(RamBlockTest, NewBlockTakesTheSmallestFittingGapAfterABlock)
{
    RAMBlock *a = add(0x20000);
    RAMBlock *b = add(0x20000);
    RAMBlock *c = add(0x20000);
    RAMBlock *d = add(0x20000);
    // A fifth block at 0x80000 closes the space above the fourth. Without it, freeing that one
    // would leave an open end instead of a hole of 0x20000 bytes.
    add(0x20000);
    ASSERT_EQ(d->offset, 0x60000u);
    free_block(b);
    free_block(d);
    // Two equal holes at 0x20000 and 0x60000: the one found first in list
    // order wins.
    RAMBlock *e = add(0x10000);
    EXPECT_EQ(e->offset, 0x20000u);
    (void)a;
    (void)c;
}

// Candidate places start at the end of an existing block. With the first block gone, nothing ends
// at 0, so the hole of exactly 0x20000 bytes there is passed over and the new block goes after the
// remaining one, at 0x40000.
TEST_F(RamBlockTest, SpaceBelowTheLowestBlockIsNeverUsed)
{
    RAMBlock *a = add(0x20000);
    RAMBlock *b = add(0x20000);
    free_block(a);
    RAMBlock *c = add(0x20000);
    EXPECT_EQ(b->offset, 0x20000u);
    EXPECT_EQ(c->offset, 0x40000u);
}

TEST_F(RamBlockTest, NewRamIsDirtyForEveryClient)
{
    RAMBlock *b = add(0x4000);
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        EXPECT_TRUE(cpu_physical_memory_all_dirty(b->offset, 0x4000, c)) << c;
    }
}

TEST_F(RamBlockTest, AddAndFreeBumpVersionAndTellTheNotifiers)
{
    struct Counter {
        // Must stay the first member: the callbacks get a pointer to the notifier and cast it
        // straight to Counter.
        RAMBlockNotifier n{};
        int adds = 0;
        int removes = 0;
    } counter;
    counter.n.ram_block_added = [](RAMBlockNotifier *n, void *, size_t) {
        reinterpret_cast<Counter *>(n)->adds++;
    };
    counter.n.ram_block_removed = [](RAMBlockNotifier *n, void *, size_t) {
        reinterpret_cast<Counter *>(n)->removes++;
    };
    ram_block_notifier_add(&counter.n);
    // Read before the add, so that the checks hold whatever value earlier tests left in the
    // version.
    uint32_t version = ram_list.version.load();
    RAMBlock *b = add(0x1000);
    EXPECT_EQ(ram_list.version.load(), version + 1);
    EXPECT_EQ(counter.adds, 1);
    free_block(b);
    EXPECT_EQ(ram_list.version.load(), version + 2);
    EXPECT_EQ(counter.removes, 1);
    EXPECT_TRUE(list_order().empty());
    // The counter lives on this stack frame, so it has to leave the notifier list before the test
    // returns.
    ram_block_notifier_remove(&counter.n);
}

TEST_F(RamBlockTest, HostAllocationFailureLeavesNothingBehind)
{
    uint32_t version = ram_list.version.load();
    MemoryRegion mr{};
    // This region belongs to no OwnedBlock, so the test unparents it itself at the end.
    memory_region_init(&mr, nullptr, "doomed", 0x1000);

    ram_set_host_allocator(failing_allocator);
    Error *err = nullptr;
    RAMBlock *b = ram_block_alloc_fixed(0x1000, false, &mr, &err);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(take_error(err),
              std::string("cannot set up guest memory 'doomed': ") + g_strerror(ENOMEM));
    // An unchanged version together with an empty list shows that the failed block was not
    // published, not even briefly, since both adding and removing bump the version.
    EXPECT_EQ(ram_list.version.load(), version);
    EXPECT_TRUE(list_order().empty());
    object_unparent(OBJECT(&mr));
}

// Page numbers are 32 bits: a size past 2^32 - 1 pages, or one that wraps
// when rounded to pages, is refused before any host memory is asked for,
// as is one that does not fit after the blocks already placed.
TEST_F(RamBlockTest, SizesPastTheRamAddressSpaceAreRefused)
{
    // This is 0xffffffff000, the byte count that the error message quotes as the size of the
    // address space.
    constexpr ram_addr_t space = ram_addr_t(UINT32_MAX) << 12;
    // Takes page 0, which pushes the next possible start to 0x20000. The last case depends on it:
    // 0xfffffffe pages would fit from 0 but not from there.
    add(0x1000);
    uint32_t version = ram_list.version.load();
    // Proves that the size check comes first. If host memory were asked for, the error would be
    // the ENOMEM text and not the one about room.
    ram_set_host_allocator(failing_allocator);
    struct Case {
        ram_addr_t size;
        // The size as the message prints it, which is the size passed in and not one rounded to
        // pages: space + 1 appears as 0xffffffff001.
        const char *room_for;
    } cases[] = {
        {UINT64_MAX, "0xffffffffffffffff"},
        {UINT64_MAX - 0xfffff, "0xfffffffffff00000"},
        {space + 1, "0xffffffff001"},
        // Room from 0, but not after the first block's word-aligned end.
        {space - 0x1000, "0xfffffffe000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room_for);
        MemoryRegion mr{};
        memory_region_init(&mr, nullptr, "big", 0x1000);
        Error *err = nullptr;
        EXPECT_EQ(ram_block_alloc_fixed(c.size, false, &mr, &err), nullptr);
        EXPECT_EQ(take_error(err), std::string("cannot set up guest memory 'big': the RAM "
                                               "address space (0xffffffff000 bytes) has no "
                                               "room for ") +
                                       c.room_for + " bytes");
        EXPECT_EQ(ram_list.version.load(), version);
        // The one block left is the one added at the top of the test.
        EXPECT_EQ(list_order().size(), 1u);
        object_unparent(OBJECT(&mr));
    }
}

namespace {

// Holds what the last resize hook call received. It is a global because the hook has no argument
// for caller data, so a test that uses it must reset it first.
struct ResizeRecord {
    int calls = 0;
    std::string id;
    uint64_t length = 0;
    void *host = nullptr;
} resize_record;

void record_resize(const char *id, uint64_t length, void *host)
{
    resize_record.calls++;
    resize_record.id = id;
    resize_record.length = length;
    resize_record.host = host;
}

} // namespace

TEST_F(RamBlockTest, ResizeToTheSameRoundedLengthChangesNothing)
{
    resize_record = {};
    RAMBlock *b = add(0x2000, 0x10000, true, record_resize);
    // New RAM starts dirty, so the bits are cleared here. If the resize took the full path and
    // dirtied the range again, the last check would see it.
    cpu_physical_memory_test_and_clear_dirty(b->offset, 0x2000, DIRTY_MEMORY_VGA);

    Error *err = nullptr;
    // 0x1801 rounds up to 0x2000, the current length, so the call succeeds without running the
    // hook.
    EXPECT_EQ(zyva_ram_resize(b, 0x1801, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(resize_record.calls, 0);
    EXPECT_FALSE(cpu_physical_memory_get_dirty(b->offset, 0x2000, DIRTY_MEMORY_VGA));
}

TEST_F(RamBlockTest, ResizeUpdatesLengthRegionDirtyBitsAndCallsTheHook)
{
    resize_record = {};
    RAMBlock *b = add(0x2000, 0x10000, true, record_resize);
    // The hook receives this name as its id, so it has to be set before the resize.
    ram_block_set_idstr(b, "resizable", nullptr);
    // Clears the range up to the maximum length, not just the used part. That way the checks can
    // tell that the resize dirtied 0 to 0x8000 and left the page after it alone.
    cpu_physical_memory_test_and_clear_dirty(b->offset, 0x10000, DIRTY_MEMORY_VGA);

    EXPECT_EQ(zyva_ram_resize(b, 0x8000, &error_abort), 0);
    EXPECT_EQ(b->used_length.load(), 0x8000u);
    // The region was created with 0x10000 bytes and now follows the used length.
    EXPECT_EQ(memory_region_size(b->mr), 0x8000u);
    EXPECT_TRUE(cpu_physical_memory_all_dirty(b->offset, 0x8000, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(cpu_physical_memory_get_dirty(b->offset + 0x8000, 0x1000, DIRTY_MEMORY_VGA));
    EXPECT_EQ(resize_record.calls, 1);
    EXPECT_EQ(resize_record.id, "resizable");
    EXPECT_EQ(resize_record.length, 0x8000u);
    EXPECT_EQ(resize_record.host, b->host);
}

TEST_F(RamBlockTest, ResizeErrorsLeaveTheBlockUnchanged)
{
    struct Case {
        bool resizeable;
        ram_addr_t newsize;
        // The message without its ending; the check adds the text for EINVAL.
        std::string message;
    };
    const Case cases[] = {
        // A fixed block refuses even a smaller size.
        {false, 0x1000, "Length mismatch: fixed: 0x1000 in != 0x2000"},
        {true, 0x11000, "Length too large: fixed: 0x11000 > 0x10000"},
    };
    for (const Case &c : cases) {
        RAMBlock *b = add(0x2000, c.resizeable ? 0x10000 : 0x2000, c.resizeable);
        ram_block_set_idstr(b, "fixed", nullptr);
        Error *err = nullptr;
        EXPECT_EQ(zyva_ram_resize(b, c.newsize, &err), -EINVAL);
        EXPECT_EQ(take_error(err), c.message + ": " + g_strerror(EINVAL));
        EXPECT_EQ(b->used_length.load(), 0x2000u);
        // The block lives on until TearDown, and ids must be unique, so the name is released for
        // the next round.
        ram_block_unset_idstr(b);
    }
}

TEST_F(RamBlockTest, LookupsBetweenRamAddressesHostPointersAndNames)
{
    // Moves the block under test away from offset 0. Otherwise a RAM address and an offset within
    // the block would be the same number, and mixing them up would go unnoticed.
    add(0x1000);
    RAMBlock *b = add(0x3000);
    ram_block_set_idstr(b, "lookup", nullptr);

    rcu_read_lock();
    EXPECT_EQ(zyva_get_ram_block(b->offset + 0x2fff), b);
    // A successful lookup by address leaves its block behind as the hint for the next one.
    EXPECT_EQ(ram_list.mru_block.load(), b);

    ram_addr_t off = 0;
    EXPECT_EQ(ram_block_from_host(b->host + 0x1234, false, &off), b);
    EXPECT_EQ(off, 0x1234u);
    // With the flag set, the offset is rounded down to its page, so 0x1234 comes back as 0x1000.
    EXPECT_EQ(ram_block_from_host(b->host + 0x1234, true, &off), b);
    EXPECT_EQ(off, 0x1000u);
    // One byte past the end belongs to no block.
    EXPECT_EQ(ram_block_from_host(b->host + 0x3000, false, &off), nullptr);
    int local;
    // A stack variable lies in no block, which yields the invalid address and not an abort.
    EXPECT_EQ(ram_addr_from_host(&local), RAM_ADDR_INVALID);
    EXPECT_EQ(ram_addr_from_host(b->host + 5), b->offset + 5);
    EXPECT_EQ(ram_block_host_offset(b, b->host + 0x10), 0x10u);

    // With a null block the number is a RAM address; with a block, as in the next check, it is an
    // offset within that block.
    EXPECT_EQ(ram_block_host_ptr(nullptr, b->offset + 0x10), b->host + 0x10);
    EXPECT_EQ(ram_block_host_ptr(b, 0x10), b->host + 0x10);
    // The length goes in as a wish and comes back cut to the block's end: from 0x1000 in a block
    // of 0x3000 bytes, 0x2000 remain.
    hwaddr len = 0x10000;
    EXPECT_EQ(ram_block_host_range(b, 0x1000, &len), b->host + 0x1000);
    EXPECT_EQ(len, 0x2000u);
    // A request for zero bytes gives null, even though the offset is valid.
    len = 0;
    EXPECT_EQ(ram_block_host_range(b, 0x1000, &len), nullptr);

    EXPECT_EQ(ram_block_by_name("lookup"), b);
    EXPECT_EQ(ram_block_by_name("nothing"), nullptr);
    EXPECT_STREQ(ram_block_idstr(b), "lookup");
    rcu_read_unlock();

    // The end is exclusive: 0x2fff is the last offset inside a block of 0x3000 bytes.
    EXPECT_TRUE(offset_in_ramblock(b, 0x2fff));
    EXPECT_FALSE(offset_in_ramblock(b, 0x3000));
    EXPECT_FALSE(offset_in_ramblock(nullptr, 0));
}

TEST_F(RamBlockTest, BlockIdsMustBeUnique)
{
    RAMBlock *a = add(0x1000);
    RAMBlock *b = add(0x1000);
    ram_block_set_idstr(a, "twin", nullptr);
    // The death test's statement runs in a child process, so in this process the second block
    // still has no id and can take the name below.
    EXPECT_DEATH(ram_block_set_idstr(b, "twin", nullptr), "RAMBlock \"twin\" already registered");
    ram_block_unset_idstr(a);
    ram_block_set_idstr(b, "twin", nullptr);
    EXPECT_EQ(ram_block_by_name("twin"), b);
}

TEST_F(RamBlockTest, UnknownRamAddressAborts)
{
    add(0x1000);
    // The read lock is taken inside the statement, so it ends with the child process and is not
    // left held here.
    EXPECT_DEATH(
        {
            rcu_read_lock();
            zyva_get_ram_block(0x7000000000);
        },
        "Bad ram offset 7000000000");
}

TEST_F(RamBlockTest, NoGapForTheSizeAborts)
{
    add(0x1000);
    // Called directly, the search aborts when nothing fits, whereas ram_block_alloc_fixed reports
    // a size without room through its Error.
    EXPECT_DEATH(find_ram_offset(UINT64_MAX - 0x10000), "Failed to find gap of requested size");
}

TEST_F(RamBlockTest, DiscardChecksAlignmentAndRange)
{
    RAMBlock *b = add(0x4000);
    ram_block_set_idstr(b, "disc", nullptr);
    struct Case {
        uint64_t start;
        size_t length;
        int ret;
        // A part of the expected stderr output. In the overrun text, 4096 is decimal for 0x1000
        // while both 4000s are hexadecimal.
        const char *message;
    };
    // The last two cases mark the boundary for empty ranges: a start of 0x4000, exactly at the
    // end, is accepted, while 0x5000 lies past it and is refused even with length 0.
    const Case cases[] = {
        {0x1000, 0x2000, 0, ""},
        {0x800, 0x1000, -1, "Unaligned start address"},
        {0x1000, 0x4000, -1, "Overrun block 'disc' (4096/4000/4000)"},
        {0x1000, 0x800, -1, "Unaligned end address"},
        // start + length wraps to 0, which is below the used length.
        {0x1000, SIZE_MAX - 0xfff, -1, "Overrun block 'disc'"},
        {0x5000, 0, -1, "Overrun block 'disc'"},
        {0x4000, 0, 0, ""},
    };
    for (const Case &c : cases) {
        // The reason for a refusal goes to stderr and not into an Error, so the output is captured
        // around each call.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ram_block_discard_range(b, c.start, c.length), c.ret) << c.start;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // An empty string is found in any text, so the check above proves nothing for the
        // successful cases. They must print nothing at all.
        if (!*c.message) {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(RamBlockTest, DiscardedAnonymousRangeReadsZeroes)
{
    RAMBlock *b = add(0x4000);
    ram_block_set_idstr(b, "anon", nullptr);
    memset(b->host, 0xa5, 0x4000);
    ASSERT_EQ(ram_block_discard_range(b, 0x1000, 0x2000), 0);
    // The samples cover both sides of the discarded range: 0xe00 and 0x3000 must keep the fill,
    // 0x1000 and 0x2e00 must read zero.
    for (size_t i = 0; i < 0x4000; i += 0x200) {
        EXPECT_EQ(b->host[i], i >= 0x1000 && i < 0x3000 ? 0 : 0xa5) << i;
    }
}

// A shared block (memory-backend-ram,share=on) is one set of pages that a
// child after fork writes too; a discard frees them, reading zeroes again.
TEST_F(RamBlockTest, SharedAnonymousBlockIsSharedAndDiscardsToZeroes)
{
    // Built by hand because add() does not ask for shared memory. Pushing it into blocks_ leaves
    // the cleanup to TearDown.
    auto *owned = new OwnedBlock;
    memory_region_init(&owned->mr, nullptr, "shared", 0x4000);
    owned->block =
        ram_block_alloc(0x4000, 0x4000, nullptr, nullptr, false, true, &owned->mr, &error_abort);
    blocks_.push_back(owned);
    RAMBlock *b = owned->block;
    ram_block_set_idstr(b, "shared", nullptr);
    EXPECT_TRUE(ZYVA_PTR_IS_ALIGNED(b->host, 2 * 1024 * 1024));
    // Volatile, so that the reads really go to memory: the bytes are changed by another process,
    // which the compiler cannot see.
    volatile uint8_t *host = b->host;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (size_t i = 0; i < 0x4000; i++) {
            host[i] = 0xa5;
        }
        // Leaves the child at once, without running exit handlers or returning into the test
        // framework, where the rest of the tests would run a second time.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child guarantees that its writes are finished before the parent looks at the
    // pages.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(host[0], 0xa5);
    EXPECT_EQ(host[0x3fff], 0xa5);

    ASSERT_EQ(ram_block_discard_range(b, 0x1000, 0x2000), 0);
    for (size_t i = 0; i < 0x4000; i += 0x200) {
        EXPECT_EQ(host[i], i >= 0x1000 && i < 0x3000 ? 0 : 0xa5) << i;
    }
}

// A block over a file of written (allocated) blocks, mapped shared or
// private: a discard punches a hole in the file, and the mapping reads the
// hole's zeroes.
TEST_F(RamBlockTest, DiscardPunchesAHoleInAFileBlock)
{
    constexpr size_t SIZE = 0x40000;
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "private");
        char path[] = "/tmp/zyva-ramblock-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The file has no name from here on and lives through its descriptor and mapping, so an
        // aborted test leaves nothing in /tmp.
        unlink(path);
        std::vector<uint8_t> data(SIZE, 0x3c);
        ASSERT_EQ(pwrite(fd, data.data(), SIZE, 0), ssize_t(SIZE));
        // Forces the written data out, so that the file has disk blocks allocated before st_blocks
        // is compared.
        ASSERT_EQ(fsync(fd), 0);
        // The test makes the mapping itself and passes it to ram_block_alloc as ready host memory.
        void *host = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, shared ? MAP_SHARED : MAP_PRIVATE,
                          fd, 0);
        ASSERT_NE(host, MAP_FAILED);

        auto *owned = new OwnedBlock;
        memory_region_init(&owned->mr, nullptr, "file", SIZE);
        owned->block = ram_block_alloc(SIZE, SIZE, nullptr, host, false, shared, &owned->mr,
                                       &error_abort);
        blocks_.push_back(owned);
        RAMBlock *b = owned->block;
        // Ties the block to its file, which the discard needs in order to punch the hole there.
        b->fd = fd;
        // The private mapping's own copy of a page must go too.
        b->host[0x10000] = 0x77;

        struct stat before, after;
        ASSERT_EQ(fstat(fd, &before), 0);
        EXPECT_EQ(ram_block_discard_range(b, 0x10000, 0x20000), 0);
        ASSERT_EQ(fstat(fd, &after), 0);
        // Fewer allocated blocks at the same file size is what tells a hole from both a truncation
        // and zeroes written over the data.
        EXPECT_LT(after.st_blocks, before.st_blocks);
        EXPECT_EQ(after.st_size, off_t(SIZE));
        EXPECT_EQ(b->host[0x10000], 0);
        EXPECT_EQ(b->host[0x2ffff], 0);
        // The range ends at 0x30000, so 0xffff and 0x30000 are the nearest bytes outside it and
        // must keep the file's fill.
        EXPECT_EQ(b->host[0xffff], 0x3c);
        EXPECT_EQ(b->host[0x30000], 0x3c);
        uint8_t byte = 0xff;
        // Reads through the descriptor to check the file itself. For the private mapping, zeroes
        // seen through the mapping alone would not show that the file changed.
        ASSERT_EQ(pread(fd, &byte, 1, 0x18000), 1);
        EXPECT_EQ(byte, 0);

        free_block(b);
        munmap(host, SIZE);
        close(fd);
    }
}

// Gives vfprintf the shape of the table's print callback, with the stream passed as an untyped
// pointer. It returns 0, not the number of characters.
ZYVA_PRINTF(2, 3) int print_to_file(void *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(static_cast<FILE *>(f), fmt, ap);
    va_end(ap);
    return 0;
}

TEST_F(RamBlockTest, PrintTableListsEveryBlockInListOrder)
{
    // The shorter block is created first, so the table shows list order, longest first, and not
    // creation order.
    RAMBlock *small = add(0x1000);
    RAMBlock *big = add(0x3000);
    ram_block_set_idstr(small, "small", nullptr);
    ram_block_set_idstr(big, "big", nullptr);

    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ram_block_print_table(print_to_file, out);
    // Closing the stream flushes it and settles text and size; the buffer must not be read before
    // that.
    fclose(out);

    char *psize = size_to_str(zyva_getpagesize());
    auto line = [](const char *fmt, auto... args) {
        char *l = g_strdup_printf(fmt, args...);
        std::string s = l;
        g_free(l);
        return s;
    };
    std::string expected =
        line("%24s %8s  %18s %18s %18s\n", "Block Name", "PSize", "Offset", "Used", "Total");
    expected += line("%24s %8s  0x%016llx 0x%016llx 0x%016llx\n", "big", psize,
                     (unsigned long long)big->offset, 0x3000ull, 0x3000ull);
    expected += line("%24s %8s  0x%016llx 0x%016llx 0x%016llx\n", "small", psize,
                     (unsigned long long)small->offset, 0x1000ull, 0x1000ull);
    EXPECT_EQ(std::string(text), expected);
    g_free(psize);
    // The buffer of open_memstream comes from malloc and is released with free, unlike the GLib
    // string above.
    free(text);
}

TEST_F(RamBlockTest, ForeachStopsAtTheFirstNonZeroResult)
{
    // The longer block is first in the list, so the callback returns 7 on its first call. The
    // second block must not be visited, which leaves the count at 1.
    add(0x2000);
    add(0x1000);
    int seen = 0;
    auto count = [](const char *, void *, ram_addr_t, ram_addr_t length, void *opaque) {
        int *n = static_cast<int *>(opaque);
        ++*n;
        return length == 0x2000 ? 7 : 0;
    };
    EXPECT_EQ(ram_block_foreach(count, &seen), 7);
    EXPECT_EQ(seen, 1);
}

// A reader that stored a block into the hint after the writer cleared it
// must not leave the hint naming freed memory.
TEST_F(RamBlockTest, FreedBlockNeverStaysInTheLookupHint)
{
    RAMBlock *stay = add(0x1000);
    RAMBlock *gone = add(0x2000);
    ram_addr_t stay_addr = stay->offset;
    free_block(gone);
    // The late store of a reader whose section began before the unlink.
    ram_list.mru_block.store(gone);
    // Waits for the deferred freeing of the block. The hint has to be cleared again at that stage,
    // because the clearing done at the unlink came before the late store.
    drain_call_rcu();
    // Compares the pointer value without following it, as the block's memory is gone.
    EXPECT_NE(ram_list.mru_block.load(), gone);
    rcu_read_lock();
    EXPECT_EQ(zyva_get_ram_block(stay_addr), stay);
    rcu_read_unlock();
}

// Readers look blocks up without a lock while a writer adds and frees
// others; under the address sanitizer any read of a freed block fails.
TEST_F(RamBlockTest, ConcurrentLookupsWhileBlocksComeAndGo)
{
    RAMBlock *stable = add(0x4000);
    RAMBlock *other = add(0x3000);
    ram_addr_t stable_addr = stable->offset;
    ram_addr_t other_addr = other->offset;
    uint8_t *stable_host = stable->host;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    auto reader = [&] {
        // A thread must be registered with RCU before its first read section and unregistered
        // before it ends.
        rcu_register_thread();
        while (!stop.load()) {
            rcu_read_lock();
            RAMBlock *block;
            ram_addr_t total = 0;
            RAMBLOCK_FOREACH(block) {
                // The sum matters less than the reads: they touch each listed block's memory, so a
                // block freed too early would be noticed. It cannot be 0 while the two lasting
                // blocks are in the list.
                total += block->max_length + block->used_length.load() + block->idstr[0];
            }
            ram_addr_t off;
            // The two lookups move the hint back and forth.
            if (zyva_get_ram_block(stable_addr + 0x10) != stable ||
                zyva_get_ram_block(other_addr + 0x10) != other ||
                ram_block_from_host(stable_host + 0x20, false, &off) != stable || off != 0x20 ||
                total == 0) {
                // Readers just count failures in an atomic, and the test thread checks the total
                // after the join.
                failures++;
            }
            rcu_read_unlock();
        }
        rcu_unregister_thread();
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) {
        readers.emplace_back(reader);
    }
    for (int i = 0; i < 300; i++) {
        // The sizes cycle through 0x1000 to 0x4000, so new blocks enter the list at different
        // places: between the two lasting ones at 0x4000, behind both at the smaller sizes.
        RAMBlock *b = add(0x1000 * (1 + i % 4));
        free_block(b);
    }
    // The readers loop until they see this, so it must come before the joins.
    stop.store(true);
    for (std::thread &t : readers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Lets the freeing still pending from the loop finish within this test, not during a later
    // one.
    drain_call_rcu();
}
