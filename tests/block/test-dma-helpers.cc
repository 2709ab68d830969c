// The DMA scatter-gather helpers on an address space of RAM and a device
// region, against a recording node: list growth, buffer copies and fills,
// whole-list requests, rounds through the bounce buffer with map waits,
// units of small device pieces, errors, cancels and empty lists.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/dma-helpers.h"
#include "exec/memory.h"
#include "hw/zdev-core.h"
#include "memory/physmem-fixture.h"
#include "util/iov.h"

namespace {

// Moves data between a recording block node and guest memory through scatter-gather lists, then
// compares both sides byte by byte. The address space is built once for the suite and shared
// through static members, while SetUp gives each test a new disk pattern and backend and refills
// RAM with 0xee and the device with 0xdd, so an untouched byte can be told from a copied one.
// Transfers are asynchronous: a test starts one, polls with run_until until done_cb has counted a
// completion, then looks at guest and disk. The iothread lock stays held from SetUp to TearDown.
constexpr hwaddr RAM = 0;
constexpr uint64_t RAM_SIZE = 1 << 20;
// RAM ends at 0x100000 and the device covers 0x200000 to 0x20ffff, so the two ranges and HOLE lie
// well apart.
constexpr hwaddr DEV = 0x200000;
constexpr uint64_t DEV_SIZE = 0x10000;
// Nothing answers here.
constexpr hwaddr HOLE = 0x300000;

#define TYPE_DMA_TEST_DEV "dma-test-dev"

const TypeRegistration dma_test_dev_info = {
    .name = TYPE_DMA_TEST_DEV,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(Device),
};

class DmaTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        physmem_test_init();
        // The initializer of a function-local static runs once per process, so entering the suite
        // setup again neither registers the type twice nor replaces the regions.
        static bool once = [] {
            type_register_static(&dma_test_dev_info);
            zyva_mutex_lock_iothread();
            MemoryRegion *root = make_container("dma-root", UINT64_MAX);
            ram_ = make_ram("dma-ram", RAM_SIZE);
            memory_region_add_subregion(root, RAM, ram_);
            dev_ = make_device("dma-dev", DEV_SIZE);
            memory_region_add_subregion(root, DEV, &dev_->mr);
            as_ = make_address_space(root, "dma-as");
            // SetUp takes this lock for itself before each test, so it is not left held here.
            zyva_mutex_unlock_iothread();
            return true;
        }();
        (void)once;
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        zyva_mutex_lock_iothread();
        device_ = DEVICE(object_new(TYPE_DMA_TEST_DEV));
        // The node's length is set before recording_open so that the node opens as a 1 MiB disk.
        recording_next().length = 1 << 20;
        recording_next().stored = 1 << 20;
        bs_ = recording_open();
        blk_ = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        blk_insert_bs(blk_, bs_, &error_abort);
        // The backend holds the node from here on, so bs_ stays usable without a reference of its
        // own until TearDown drops blk_.
        bdrv_unref(bs_);
        std::vector<uint8_t> &disk = recording_state(bs_)->data;
        for (size_t i = 0; i < disk.size(); i++) {
            // i * 7 alone repeats every 256 bytes and would make all sectors alike. Adding the
            // sector number tells neighbours apart: byte 0 of sector 0 is 0, byte 0 of sector 1 is
            // 3585 mod 256 = 1.
            disk[i] = uint8_t(i * 7 + (i >> 9));
        }
        memset(ram_bytes(ram_), 0xee, RAM_SIZE);
        for (uint64_t i = 0; i < DEV_SIZE; i++) {
            dev_->mem[i] = 0xdd;
        }
    }
    // The lock is released last because the backend and the device are dropped under it.
    void TearDown() override
    {
        blk_unref(blk_);
        object_unref(OBJECT(device_));
        zyva_mutex_unlock_iothread();
    }

    // The guest bytes at addr, through the address space.
    std::vector<uint8_t> guest(hwaddr addr, int len)
    {
        std::vector<uint8_t> v(len);
        address_space_rw(as_, addr, MEMTXATTRS_UNSPECIFIED, v.data(), len, false);
        return v;
    }
    // Copies straight from the recording node's storage, without a block request, so comparing
    // data does not change the request counts the tests check.
    std::vector<uint8_t> disk(uint64_t offset, size_t len)
    {
        std::vector<uint8_t> &d = recording_state(bs_)->data;
        return {d.begin() + offset, d.begin() + offset + len};
    }

    // ret starts at 1, which is neither success (0) nor a negative errno, so a callback that has
    // not run cannot pass for a result. calls is a counter rather than a flag so that a second
    // completion shows.
    struct Done {
        int calls = 0;
        int ret = 1;
    };
    static void done_cb(void *opaque, int ret)
    {
        auto *d = static_cast<Done *>(opaque);
        d->calls++;
        d->ret = ret;
    }
    // Polls without blocking and gives up after 1000 rounds, so a transfer that is stuck waiting
    // returns with calls still 0 instead of hanging the test. It returns at once for a Done that
    // has already completed, which is why each transfer needs its own.
    void run_until(const Done &d)
    {
        for (int i = 0; i < 1000 && d.calls == 0; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
    }

    static MemoryRegion *ram_;
    static ByteDevice *dev_;
    static AddressSpace *as_;
    Device *device_ = nullptr;
    BlockNode *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

MemoryRegion *DmaTest::ram_;
ByteDevice *DmaTest::dev_;
AddressSpace *DmaTest::as_;

TEST_F(DmaTest, ListsGrowToTwiceTheirCapacityPlusOne)
{
    DmaSgList sg;
    dma_sglist_init(&sg, device_, 0, as_);
    std::vector<int> capacities;
    // From capacity 0 the list grows when an entry no longer fits: entry 1 makes it 1, entry 2
    // makes it 3, entry 4 makes it 7 and entry 8 makes it 15, which also holds the ninth. A
    // capacity is recorded only when it changes.
    for (int i = 0; i < 9; i++) {
        dma_sglist_add(&sg, 0x1000 * i, 100);
        if (capacities.empty() || capacities.back() != sg.nalloc) {
            capacities.push_back(sg.nalloc);
        }
    }
    EXPECT_EQ(capacities, (std::vector<int>{1, 3, 7, 15}));
    EXPECT_EQ(sg.size, 900u);
    EXPECT_EQ(sg.nsg, 9);
    dma_sglist_destroy(&sg);
    EXPECT_EQ(sg.sg, nullptr);
    EXPECT_EQ(sg.size, 0u);
}

TEST_F(DmaTest, BufferCopiesCoverAtMostTheList)
{
    DmaSgList sg;
    dma_sglist_init(&sg, device_, 2, as_);
    dma_sglist_add(&sg, 0x100, 16);
    dma_sglist_add(&sg, DEV + 0x40, 16);
    uint8_t buf[64];
    for (int i = 0; i < 64; i++) {
        buf[i] = uint8_t(i);
    }
    // dma_buf_read copies from buf into the list and returns the part of the list left unfilled.
    // The list holds 32 bytes, so asking for 64 leaves 0, and asking for 20 further down leaves 32
    // - 20 = 12.
    EXPECT_EQ(dma_buf_read(buf, 64, &sg), 0u);
    EXPECT_EQ(guest(0x100, 16), std::vector<uint8_t>(buf, buf + 16));
    // The byte just behind the first piece keeps its fill, so the copy moved on to the device
    // piece at the right place.
    EXPECT_EQ(guest(0x110, 1)[0], 0xee);
    EXPECT_EQ(guest(DEV + 0x40, 16), std::vector<uint8_t>(buf + 16, buf + 32));
    EXPECT_EQ(dma_buf_read(buf, 20, &sg), 12u);

    uint8_t back[32] = {};
    // The opposite direction gathers the list into back. The 20-byte copy before it rewrote the
    // same values, so the list still holds the first 32 bytes of buf.
    EXPECT_EQ(dma_buf_write(back, 32, &sg), 0u);
    EXPECT_EQ(memcmp(back, buf, 32), 0);
    dma_sglist_destroy(&sg);

    EXPECT_FALSE(dma_memory_set(as_, 0x1000, 0x5a, 1000));
    EXPECT_EQ(guest(0x1000, 1000), std::vector<uint8_t>(1000, 0x5a));
    EXPECT_EQ(guest(0x1000 + 1000, 1)[0], 0xee);
}

TEST_F(DmaTest, RamPiecesBecomeOneRequestOfTheWholeList)
{
    DmaSgList sg;
    // The size given here is a starting capacity, not a limit: eight pieces are added to a list
    // begun with one.
    dma_sglist_init(&sg, device_, 1, as_);
    for (int i = 0; i < 8; i++) {
        dma_sglist_add(&sg, 0x10000 + 0x1000 * i, 512);
    }
    Done d;
    dma_blk_read(blk_, &sg, 4096, 512, done_cb, &d);
    // The completion must not arrive from inside the start call; a caller may not have stored the
    // returned request yet.
    EXPECT_EQ(d.calls, 0);
    run_until(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(recording_count(bs_, REC_READ), 1);
    // Eight pieces of 512 bytes make 4096 bytes, and the disk offset is 4096 too, hence the same
    // number twice.
    EXPECT_EQ(recording_state(bs_)->log.back(), (RecordingEntry{REC_READ, 4096, 4096, 0}));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(guest(0x10000 + 0x1000 * i, 512), disk(4096 + 512 * i, 512)) << i;
    }
    dma_sglist_destroy(&sg);
}

TEST_F(DmaTest, DevicePiecesGoThroughTheBounceBufferAndWaitWhileItIsBusy)
{
    // Another user holds the bounce buffer.
    hwaddr len = 512;
    // Mapping device memory is what occupies the buffer. The address is clear of the pieces used
    // below.
    void *held = address_space_map(as_, DEV + 0x8000, &len, false);
    ASSERT_NE(held, nullptr);

    DmaSgList sg;
    dma_sglist_init(&sg, device_, 3, as_);
    dma_sglist_add(&sg, 0x2000, 1024);
    dma_sglist_add(&sg, DEV, 2048);
    dma_sglist_add(&sg, 0x3000, 512);
    Done d;
    dma_blk_read(blk_, &sg, 0, 512, done_cb, &d);
    // The transfer cannot finish yet, so this runs through all 1000 polls and returns with d.calls
    // at 0.
    run_until(d);
    // The RAM piece went; the device piece waits for the bounce buffer.
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(recording_count(bs_, REC_READ), 1);
    EXPECT_EQ(guest(0x2000, 1024), disk(0, 1024));

    // Giving the buffer back lets the waiting transfer go on. The accessed length is 0 because
    // this user touched nothing.
    address_space_unmap(as_, held, len, false, 0);
    run_until(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, 0);
    // The disk offsets follow the list: 1024 bytes went to the first RAM piece, so the device
    // piece starts at 1024 and the last one at 1024 + 2048 = 3072.
    EXPECT_EQ(guest(DEV, 2048), disk(1024, 2048));
    EXPECT_EQ(guest(0x3000, 512), disk(3072, 512));
    dma_sglist_destroy(&sg);
}

TEST_F(DmaTest, SmallDevicePiecesMoveUnitByUnitThroughTheTransfersBuffer)
{
    DmaSgList sg;
    dma_sglist_init(&sg, device_, 16, as_);
    // Ten pieces of 100 bytes in device memory, 1000 bytes and a RAM piece
    // make three whole sectors.
    for (int i = 0; i < 10; i++) {
        // No sector boundary falls between two pieces. Sector 0 takes five pieces and 12 bytes of
        // the sixth; sector 1 takes its other 88 bytes, four more pieces and 24 bytes of RAM;
        // sector 2 is the remaining 512 bytes of RAM.
        dma_sglist_add(&sg, DEV + 0x1000 * i, 100);
    }
    dma_sglist_add(&sg, 0x4000, 536);
    for (bool write : {false, true}) {
        if (write) {
            // After the read pass guest and disk already agree, so the guest gets new bytes;
            // otherwise a write that moved nothing would pass.
            for (uint64_t i = 0; i < DEV_SIZE; i++) {
                dev_->mem[i] = uint8_t(i ^ 0x33);
            }
            memset(ram_bytes(ram_) + 0x4000, 0x44, 536);
        }
        Done d;
        if (write) {
            dma_blk_write(blk_, &sg, 8192, 512, done_cb, &d);
        } else {
            dma_blk_read(blk_, &sg, 8192, 512, done_cb, &d);
        }
        run_until(d);
        ASSERT_EQ(d.calls, 1) << write;
        EXPECT_EQ(d.ret, 0) << write;
        // Joins the guest pieces in list order, so one comparison with the disk serves both
        // directions.
        std::vector<uint8_t> got;
        for (int i = 0; i < 10; i++) {
            std::vector<uint8_t> piece = guest(DEV + 0x1000 * i, 100);
            got.insert(got.end(), piece.begin(), piece.end());
        }
        std::vector<uint8_t> ram = guest(0x4000, 536);
        got.insert(got.end(), ram.begin(), ram.end());
        EXPECT_EQ(got, disk(8192, 1536)) << write;
    }
    dma_sglist_destroy(&sg);
}

// An I/O function for dma_blk_io that passes requests on to the backend given as opaque, except
// the second one of a transfer, which fails. The count is static and restarts at offset 0, so it
// works only for transfers that begin there.
BlockAcb *failing_second(int64_t offset, IOVector *iov, BlockCompletionFunc *cb, void *cb_opaque,
                         void *opaque)
{
    auto *blk = static_cast<BlockBackend *>(opaque);
    static int calls;
    if (offset == 0) {
        calls = 0;
    }
    if (++calls == 2) {
        // The error is delivered through cb, as for a request that failed in flight, so the
        // transfer's own completion path handles it.
        return blk_abort_aio_request(blk, cb, cb_opaque, -EIO);
    }
    return blk_aio_preadv(blk, offset, iov, 0, cb, cb_opaque);
}

TEST_F(DmaTest, AnErrorInALaterRoundCompletesOnceWithIt)
{
    DmaSgList sg;
    dma_sglist_init(&sg, device_, 4, as_);
    dma_sglist_add(&sg, 0x5000, 512);
    dma_sglist_add(&sg, DEV, 512);
    // The bounce buffer takes one device piece a round: the second round
    // starts here.
    dma_sglist_add(&sg, DEV + 0x1000, 512);
    dma_sglist_add(&sg, 0x6000, 512);
    Done d;
    // The first round moves 0x5000 and DEV, 1024 bytes in all. The second starts at offset 1024
    // with DEV + 0x1000 and 0x6000 and gets -EIO, so 0x6000 keeps its fill while the first round's
    // data stays.
    dma_blk_io(blk_get_aio_context(blk_), &sg, 0, 512, failing_second, blk_, done_cb, &d,
               DMA_FROM_DEVICE);
    run_until(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, -EIO);
    EXPECT_EQ(guest(0x5000, 512), disk(0, 512));
    EXPECT_EQ(guest(0x6000, 1)[0], 0xee);
    dma_sglist_destroy(&sg);
}

TEST_F(DmaTest, CancellingAMapWaitCompletesWithCanceled)
{
    hwaddr len = 512;
    void *held = address_space_map(as_, DEV + 0x8000, &len, false);
    ASSERT_NE(held, nullptr);
    DmaSgList sg;
    dma_sglist_init(&sg, device_, 1, as_);
    dma_sglist_add(&sg, DEV, 512);
    Done d;
    BlockAcb *acb = dma_blk_read(blk_, &sg, 0, 512, done_cb, &d);
    bdrv_acb_cancel(acb);
    // The cancel completes the request before it returns; no polling comes between.
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, -ECANCELED);
    // This is the event the transfer was waiting for. After the cancel it must bring neither a
    // second completion nor a request.
    address_space_unmap(as_, held, len, false, 0);
    run_until(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(recording_count(bs_, REC_READ), 0);
    dma_sglist_destroy(&sg);
}

TEST_F(DmaTest, EmptyListsAndShortRestsCompleteAfterTheStartReturns)
{
    DmaSgList sg;
    dma_sglist_init(&sg, device_, 0, as_);
    Done d;
    // An empty list is a success that moves nothing, yet it still reports through the callback
    // after the start has returned.
    dma_blk_read(blk_, &sg, 0, 512, done_cb, &d);
    EXPECT_EQ(d.calls, 0);
    run_until(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, 0);

    // 1000 bytes: one sector, then a rest too short for another.
    dma_sglist_add(&sg, 0x7000, 1000);
    Done e;
    dma_blk_read(blk_, &sg, 0, 512, done_cb, &e);
    run_until(e);
    EXPECT_EQ(e.calls, 1);
    // 1000 bytes are 512 + 488. The first sector is transferred and stays in guest memory, and the
    // 488 left over turn the result into -EINVAL.
    EXPECT_EQ(e.ret, -EINVAL);
    EXPECT_EQ(guest(0x7000, 512), disk(0, 512));
    EXPECT_EQ(guest(0x7000 + 512, 1)[0], 0xee);

    DmaSgList small;
    dma_sglist_init(&small, device_, 1, as_);
    // Less than one sector from the outset, so the error arises in the first round and must still
    // wait until the start has returned.
    dma_sglist_add(&small, 0x7000, 100);
    Done f;
    dma_blk_read(blk_, &small, 0, 512, done_cb, &f);
    EXPECT_EQ(f.calls, 0);
    run_until(f);
    EXPECT_EQ(f.ret, -EINVAL);
    dma_sglist_destroy(&small);
    dma_sglist_destroy(&sg);
}

TEST_F(DmaTest, CopiesAndMapsIntoAHoleFail)
{
    hwaddr len = 512;
    EXPECT_EQ(dma_memory_map(as_, HOLE, &len, DMA_FROM_DEVICE), nullptr);
    // The length is passed by address and may come back changed, so it is set again before the
    // next map.
    len = 512;
    void *mapped = dma_memory_map(as_, 0x1000, &len, DMA_FROM_DEVICE);
    // RAM is mapped in place, without the bounce buffer, so the pointer is the RAM's own host
    // address.
    EXPECT_EQ(mapped, ram_bytes(ram_) + 0x1000);
    dma_memory_unmap(as_, mapped, len, DMA_FROM_DEVICE, 0);

    DmaSgList sg;
    dma_sglist_init(&sg, device_, 2, as_);
    dma_sglist_add(&sg, 0x100, 16);
    dma_sglist_add(&sg, HOLE, 16);
    uint8_t buf[32] = {};
    for (bool to_guest : {true, false}) {
        bool fault = false;
        uint64_t resid = to_guest ? dma_buf_read(buf, 32, &sg, &fault)
                                  : dma_buf_write(buf, 32, &sg, &fault);
        // The rest counts the bytes the copy walked over, not those that were answered, so it is 0
        // even here. Only the fault flag tells that the hole took part.
        EXPECT_EQ(resid, 0u) << to_guest;
        EXPECT_TRUE(fault) << to_guest;
        // Starting from true shows that the call clears the flag itself. Sixteen bytes end with
        // the RAM piece, before the hole is reached.
        fault = true;
        dma_buf_read(buf, 16, &sg, &fault);
        EXPECT_FALSE(fault) << "the piece in RAM alone";
    }
    dma_sglist_destroy(&sg);
}

// A piece nothing answers ends the transfer with -EFAULT: rounds before it
// have moved; its own round is not issued and leaves guest memory (RAM at
// 0x8000, the device at DEV + 0x2000) as it was.  A unit that moves
// through the transfer's own buffer is read from the disk before it is
// copied out, so the fault shows after its request.
TEST_F(DmaTest, APieceInAHoleEndsTheTransferWithFault)
{
    struct Case {
        const char *what;
        std::vector<std::pair<hwaddr, uint64_t>> pieces;
        int reads, writes; // requests issued
    };
    // In the second case the bounce buffer takes one device piece a round, so the first piece
    // forms a round of its own and the hole spoils the next: one request either way. In the third,
    // 100 + 100 + 312 bytes make one unit; a read is issued before the copy out, but a write must
    // gather the guest bytes first and meets the hole before any request.
    const Case cases[] = {
        {"RAM then the hole", {{0x8000, 512}, {HOLE, 512}}, 0, 0},
        {"a device round, then device, RAM and the hole",
         {{DEV, 512}, {DEV + 0x2000, 512}, {0x8000, 512}, {HOLE, 512}},
         1,
         1},
        {"a unit of device pieces and the hole", {{DEV, 100}, {DEV + 0x1000, 100}, {HOLE, 312}},
         1,
         0},
    };
    for (const Case &c : cases) {
        for (bool write : {false, true}) {
            // An earlier pass may have moved its first round into guest memory, so the fills are
            // restored before each one.
            memset(ram_bytes(ram_), 0xee, RAM_SIZE);
            for (uint64_t i = 0; i < DEV_SIZE; i++) {
                dev_->mem[i] = 0xdd;
            }
            // The node and its log live through all passes, so requests are counted as a
            // difference.
            const int reads = recording_count(bs_, REC_READ);
            const int writes = recording_count(bs_, REC_WRITE);
            DmaSgList sg;
            dma_sglist_init(&sg, device_, 4, as_);
            for (auto [base, len] : c.pieces) {
                dma_sglist_add(&sg, base, len);
            }
            Done d;
            if (write) {
                dma_blk_write(blk_, &sg, 0, 512, done_cb, &d);
            } else {
                dma_blk_read(blk_, &sg, 0, 512, done_cb, &d);
            }
            run_until(d);
            EXPECT_EQ(d.calls, 1) << c.what << write;
            EXPECT_EQ(d.ret, -EFAULT) << c.what << write;
            EXPECT_EQ(recording_count(bs_, REC_READ) - reads, write ? 0 : c.reads)
                << c.what << write;
            EXPECT_EQ(recording_count(bs_, REC_WRITE) - writes, write ? c.writes : 0)
                << c.what << write;
            EXPECT_EQ(guest(0x8000, 512), std::vector<uint8_t>(512, 0xee)) << c.what << write;
            EXPECT_EQ(guest(DEV + 0x2000, 512), std::vector<uint8_t>(512, 0xdd))
                << c.what << write;
            dma_sglist_destroy(&sg);
        }
    }
}

} // namespace
