// The SCSI disk and CD models through the test host adapter over recording
// nodes: identification decoded by sg_inq and sg_vpd, the data path
// (chunks, range checks, FUA flush order, the stop policy and its repeat),
// mode pages, capacity of a huge sparse disk, UNMAP and WRITE SAME over
// 2^32 - 1 blocks, unit attention, the target commands, and the saved
// state of devices and queued requests.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "block/block-backend.h"
#include "block/block-fixture.h"
#include "block/blockdev.h"
#include "block/event-log.h"
#include "command-output.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/core/zdev-test.h"
#include "hw/scsi/scsi-disk.h"
#include "hw/zdev-properties-system.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "scsi-test-hba.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "temp-file.h"
#include "util/main-loop.h"

namespace {

// Sixteen bytes to a line, the text form that sg_inq and sg_vpd read through --inhex. The buffer
// holds exactly two digits, one separator and the terminator.
std::string hex_text(const std::vector<uint8_t> &v)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < v.size(); i++) {
        snprintf(t, sizeof(t), "%02x%c", v[i], (i % 16 == 15) ? '\n' : ' ');
        s += t;
    }
    return s + "\n";
}

// 8 MiB is 16384 blocks of 512 bytes. 3 TiB is 6442450944 blocks, more than 32 bits can count, yet
// with room for one request of 2^32 - 1 blocks near its start.
constexpr uint64_t DISK_BYTES = 8 << 20;
constexpr uint64_t BIG_BYTES = 3ull << 40;

// The fields are big-endian: the LBA in bytes 2 to 5 and the count in bytes 7 and 8. A count of
// 600 is 0x0258 and becomes 02 58. b1 carries the flag bits, such as FUA (0x08).
std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t count, uint8_t b1 = 0)
{
    return {op,           b1, uint8_t(lba >> 24),  uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0,  uint8_t(count >> 8), uint8_t(count),     0};
}

// Here the LBA fills bytes 2 to 9 and the count bytes 10 to 13, both big-endian, so a count of
// 2^32 - 1 fits. Bytes 14 and 15 stay zero.
std::vector<uint8_t> cdb16(uint8_t op, uint64_t lba, uint32_t count, uint8_t b1 = 0)
{
    std::vector<uint8_t> c(16);
    c[0] = op;
    c[1] = b1;
    for (int i = 0; i < 8; i++) {
        c[2 + i] = uint8_t(lba >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; i++) {
        c[10 + i] = uint8_t(count >> (24 - 8 * i));
    }
    return c;
}

// Fixed-format sense keeps its additional code and qualifier in bytes 12 and 13, so anything
// shorter than 14 bytes counts as no sense. A test that expects an error then fails on the
// comparison instead of reading past the vector.
SCSISense sense_of(const TestReq &t)
{
    if (t.sense.size() < 14) {
        return sense_code_NO_SENSE;
    }
    return scsi_parse_sense_buf(t.sense.data(), int(t.sense.size()));
}

// The adapter, the three nodes and their devices are shared by all tests of the process. SetUp
// puts back the policies, logs, injected errors and disk contents that tests change, and a test
// that adds a device of its own unparents it at the end. The iothread lock is held from SetUp to
// TearDown.
class ScsiDiskTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        // The suite can be set up more than once in a process, for instance with --gtest_repeat,
        // while the types, memory and backend names below may be registered only once. Tests that
        // create further backends check blk_by_name for the same reason.
        static std::once_flag once;
        std::call_once(once, [] {
            zyva_mutex_lock_iothread();
            zdev_test_init();
            exec_memory_init();
            hba_ = scsi_test_hba_new(true);

            // recording_next() describes the node that the following open creates, so the settings
            // come before each open and are reset after it. Without the reset the 3 TiB node would
            // inherit the disk's settings.
            recording_next().length = DISK_BYTES;
            recording_next().stored = DISK_BYTES;
            recording_next().has_flush_to_os = true;
            disk_ = recording_open("sdisk");
            recording_reset_config();
            recording_next().length = BIG_BYTES;
            recording_next().stored = 1 << 20;
            recording_next().has_discard = true;
            recording_next().has_zeroes = true;
            recording_next().zeroes_beyond_stored = true;
            recording_next().supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
            // This node is opened with its own option dictionary because it needs discard=unmap,
            // which lets guest discards through to the driver. The UNMAP test looks for them in
            // the log.
            ZDict *o = zdict_new();
            zdict_put_str(o, "driver", "recording");
            zdict_put_str(o, "node-name", "sbig");
            zdict_put_str(o, "discard", "unmap");
            big_ = bdrv_open(nullptr, nullptr, o, BDRV_O_RDWR, &error_abort);
            recording_reset_config();
            // 200 CD sectors of 2048 bytes, which is 409600 bytes and far too small to count as a
            // DVD.
            recording_next().length = 200 * 2048;
            recording_next().stored = 200 * 2048;
            cd_ = recording_open("scd");
            recording_reset_config();
            for (auto [name, bs] :
                 {std::pair{"sd0", disk_}, std::pair{"sd1", big_}, std::pair{"sd2", cd_}}) {
                BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
                blk_insert_bs(blk, bs, &error_abort);
                monitor_add_blk(blk, name, &error_abort);
            }
            // IDs 0 to 2 stay occupied for the whole process. Tests that add devices take IDs 3 to
            // 7, or another LUN of ID 0.
            hd_ = add(TYPE_SCSI_HD, 0, 0, "sd0", "SER123");
            bigdev_ = add(TYPE_SCSI_HD, 1, 0, "sd1", nullptr);
            cddev_ = add(TYPE_SCSI_CD, 2, 0, "sd2", nullptr);
            zyva_mutex_unlock_iothread();
        });
    }

    // Sets the properties before realize, which checks them, and returns null with errp filled
    // when realize fails. With the default errp a failure aborts instead. On success the device
    // has been reset, so a unit attention is pending and the caller has to spend one command on it
    // before testing anything else.
    static SCSIDevice *add(const char *type, int id, int lun, const char *drive, const char *serial,
                           Error **errp = &error_abort)
    {
        Device *d = zdev_create(&hba_->bus.parent_obj, type);
        zdev_prop_set_uint32(d, "scsi-id", uint32_t(id));
        zdev_prop_set_uint32(d, "lun", uint32_t(lun));
        if (drive) {
            zdev_prop_set_drive(d, "drive", blk_by_name(drive), &error_abort);
        }
        if (serial) {
            zdev_prop_set_string(d, "serial", serial);
        }
        // A local error shows the failure whatever errp is, and propagating it afterwards still
        // aborts when errp is error_abort.
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        if (err) {
            // A failed realize has already dropped the adopted device.
            error_propagate(errp, err);
            return nullptr;
        }
        device_reset(d);
        return SCSI_DEVICE(d);
    }

    void SetUp() override
    {
        BlockTest::SetUp();
        zyva_mutex_lock_iothread();
        test_machine_set_running();
        for (SCSIDevice *d : {hd_, bigdev_, cddev_}) {
            device_reset(DEVICE(d));
            // Reset leaves a unit attention: take it.
            scsi_test_cmd(d, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
            // The command above ended in CHECK CONDITION and left its sense stored in the device,
            // so this one fetches it and the test starts without old sense.
            scsi_test_cmd(d, {REQUEST_SENSE, 0, 0, 0, 18, 0});
            // Tests change the error policy and the write cache, and both belong to the shared
            // backend. The stop policy left in place would halt the next test that injects a read
            // error.
            blk_set_on_error(d->conf.blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC);
            blk_set_enable_write_cache(d->conf.blk, true);
        }
        // The logs are cleared only after the resets and commands above, so that nothing SetUp
        // caused shows up in a test's log. Injected errors go too, since an entry stays active
        // until it is set back to 0.
        for (BlockNode *bs : {disk_, big_, cd_}) {
            RecordingState *s = recording_state(bs);
            s->log.clear();
            for (int &i : s->inject) {
                i = 0;
            }
        }
        std::vector<uint8_t> &d = recording_state(disk_)->data;
        // i * 7 alone repeats every 256 bytes and would make all sectors equal, so the sector
        // number is added. The first byte of sector 3 is 1536 * 7 + 3, which is 3 modulo 256.
        // Sectors differ unless their numbers are a multiple of 256 apart.
        for (size_t i = 0; i < d.size(); i++) {
            d[i] = uint8_t(i * 7 + (i >> 9));
        }
        event_log_start();
    }
    void TearDown() override
    {
        event_log_stop();
        // Takes a stop request that a failed read may have left, so that it does not reach the
        // next test.
        RunState st;
        zyva_vmstop_requested(&st);
        zyva_mutex_unlock_iothread();
    }

    // Returns a copy, so the expected bytes do not change when the disk is written later. The
    // range must lie inside the node's stored data.
    static std::vector<uint8_t> disk_bytes(size_t offset, size_t len)
    {
        std::vector<uint8_t> &d = recording_state(disk_)->data;
        return {d.begin() + long(offset), d.begin() + long(offset + len)};
    }
    // Gives the live log, not a copy: clearing it through this reference starts a new recording.
    static std::vector<RecordingEntry> &log(BlockNode *bs) { return recording_state(bs)->log; }

    static ScsiTestHba *hba_;
    static BlockNode *disk_, *big_, *cd_;
    static SCSIDevice *hd_, *bigdev_, *cddev_;
};

ScsiTestHba *ScsiDiskTest::hba_;
BlockNode *ScsiDiskTest::disk_;
BlockNode *ScsiDiskTest::big_;
BlockNode *ScsiDiskTest::cd_;
SCSIDevice *ScsiDiskTest::hd_;
SCSIDevice *ScsiDiskTest::bigdev_;
SCSIDevice *ScsiDiskTest::cddev_;

// ---- Identification ----

TEST_F(ScsiDiskTest, InquiryDecodesWithSgInq)
{
    auto t = scsi_test_cmd(hd_, {INQUIRY, 0, 0, 0, 96, 0});
    ASSERT_EQ(t->status, uint32_t(GOOD));
    ASSERT_EQ(t->in.size(), 96u);
    // The additional length counts the bytes after byte 4, so a reply of 96 bytes says 96 - 5 =
    // 91. The shorter request below gets 36 - 5 = 31.
    EXPECT_EQ(t->in[4], 91);
    // Bit 0x02 announces command queuing and is there because the fixture creates its adapter with
    // tcq true.
    EXPECT_EQ(t->in[7], 0x12);
    // Vendor (8 bytes), product (16) and revision (4) lie side by side from byte 8 to 35. Short
    // names are padded with spaces, not zeros.
    EXPECT_EQ(std::string(t->in.begin() + 8, t->in.begin() + 36), "ZYVA    ZYVA HARDDISK   2.5+");
    zyva_test::TempFile f("inq", hex_text(t->in));
    // Needs sg_inq on the path. The tool's error output is merged in, so a missing or failing tool
    // shows in the message of the failed check.
    std::string out = command_output("sg_inq --inhex='" + f.path() + "' 2>&1");
    EXPECT_NE(out.find("Vendor identification: ZYVA"), std::string::npos) << out;
    EXPECT_NE(out.find("Product identification: ZYVA HARDDISK"), std::string::npos) << out;
    EXPECT_NE(out.find("Product revision level: 2.5+"), std::string::npos) << out;
    EXPECT_NE(out.find("version=0x05"), std::string::npos) << out;

    t = scsi_test_cmd(hd_, {INQUIRY, 0, 0, 0, 36, 0});
    EXPECT_EQ(t->in[4], 31);
    // A CD is removable.
    t = scsi_test_cmd(cddev_, {INQUIRY, 0, 0, 0, 36, 0});
    EXPECT_EQ(t->in[0], TYPE_ROM);
    EXPECT_EQ(t->in[1], 0x80);
    EXPECT_EQ(std::string(t->in.begin() + 16, t->in.begin() + 32), "ZYVA CD-ROM     ");
    // A page code without EVPD.
    t = scsi_test_cmd(hd_, {INQUIRY, 0, 0x80, 0, 36, 0});
    EXPECT_EQ(t->status, uint32_t(CHECK_CONDITION));
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
}

TEST_F(ScsiDiskTest, VpdPagesDecodeWithSgVpd)
{
    struct {
        uint8_t page;
        const char *text;
    } pages[] = {
        {0x00, "Supported VPD pages"},
        {0x80, "SER123"},
        {0x83, "SER123"},
        {0xb0, "Maximum unmap LBA count"},
        {0xb1, "Block device characteristics"},
        {0xb2, "Logical block provisioning"},
    };
    for (auto p : pages) {
        auto t = scsi_test_cmd(hd_, {INQUIRY, 1, p.page, 0, 255, 0});
        ASSERT_EQ(t->status, uint32_t(GOOD)) << int(p.page);
        ASSERT_GE(t->in.size(), 4u);
        EXPECT_EQ(t->in[1], p.page);
        // Cuts the reply to the page itself, the 4-byte header plus the length in byte 3, so that
        // the decoder sees no bytes beyond the page.
        std::vector<uint8_t> page(t->in.begin(), t->in.begin() + 4 + t->in[3]);
        zyva_test::TempFile f("vpd", hex_text(page));
        std::string out = command_output("sg_vpd --inhex='" + f.path() + "' 2>&1");
        EXPECT_NE(out.find(p.text), std::string::npos) << int(p.page) << "\n" << out;
        if (p.page == 0x00) {
            EXPECT_EQ(page, (std::vector<uint8_t>{0, 0, 0, 6, 0x00, 0x80, 0x83, 0xb0, 0xb1, 0xb2}));
        }
        if (p.page == 0xb0) {
            // 1 GiB of unmap in 512-byte blocks, 255 descriptors.
            EXPECT_NE(out.find("Maximum unmap LBA count: 2097152"), std::string::npos) << out;
            EXPECT_NE(out.find("Maximum unmap block descriptor count: 255"), std::string::npos)
                << out;
            // 8 blocks of 512 bytes, a granularity of 4096 bytes.
            EXPECT_NE(out.find("Optimal unmap granularity: 8"), std::string::npos) << out;
        }
        if (p.page == 0xb2) {
            EXPECT_NE(out.find("(LBPU): 1"), std::string::npos) << out;
        }
    }
    // The CD has neither serial nor block limits.
    auto t = scsi_test_cmd(cddev_, {INQUIRY, 1, 0x00, 0, 255, 0});
    // The length byte is 2 because only pages 0x00 and 0x83 are listed. The disk's list above has
    // six entries.
    EXPECT_EQ(std::vector<uint8_t>(t->in.begin(), t->in.begin() + 6),
              (std::vector<uint8_t>{TYPE_ROM, 0, 0, 2, 0x00, 0x83}));
    t = scsi_test_cmd(cddev_, {INQUIRY, 1, 0xb0, 0, 255, 0});
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
    t = scsi_test_cmd(cddev_, {INQUIRY, 1, 0xb1, 0, 255, 0});
    EXPECT_EQ(t->status, uint32_t(GOOD));
    t = scsi_test_cmd(cddev_, {INQUIRY, 1, 0x80, 0, 255, 0});
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
    // Without a serial, the backend's name identifies the device.
    t = scsi_test_cmd(bigdev_, {INQUIRY, 1, 0x83, 0, 255, 0});
    // The text starts at byte 8, after the 4-byte page header and the 4-byte header of the first
    // designator.
    EXPECT_EQ(std::string(t->in.begin() + 8, t->in.begin() + 11), "sd1");
}

// ---- Data path ----

TEST_F(ScsiDiskTest, ReadOfTheLastBlockAndTheNext)
{
    // 8 MiB / 512 - 1 = 16383. Three reads probe the limit: the last block, the block after it,
    // and two blocks starting at the last one. The third catches a check that looks only at the
    // start and not at start plus count.
    uint32_t last = uint32_t(DISK_BYTES / 512 - 1);
    auto t = scsi_test_cmd(hd_, cdb10(READ_10, last, 1));
    ASSERT_EQ(t->status, uint32_t(GOOD));
    EXPECT_EQ(t->in, disk_bytes(last * 512ull, 512));
    t = scsi_test_cmd(hd_, cdb10(READ_10, last + 1, 1));
    EXPECT_EQ(t->status, uint32_t(CHECK_CONDITION));
    EXPECT_EQ(sense_of(*t), sense_code_LBA_OUT_OF_RANGE);
    t = scsi_test_cmd(hd_, cdb10(READ_10, last, 2));
    EXPECT_EQ(sense_of(*t), sense_code_LBA_OUT_OF_RANGE);
    // The protection field of a version-5 device.
    t = scsi_test_cmd(hd_, cdb10(READ_10, 0, 1, 0x20));
    // 0x20 in byte 1 falls in the three-bit protection field, and any value there but zero is
    // refused.
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
}

TEST_F(ScsiDiskTest, ALargeReadWithoutAListComesInChunks)
{
    auto t = scsi_test_cmd(hd_, cdb10(READ_10, 10, 600));
    ASSERT_EQ(t->status, uint32_t(GOOD));
    // 600 blocks are 307200 bytes: two full buffers of 131072 and a rest of 45056. Each entry is
    // one call of the adapter's transfer callback.
    EXPECT_EQ(t->chunks, (std::vector<uint32_t>{131072, 131072, 45056}));
    EXPECT_EQ(t->in, disk_bytes(10 * 512, 600 * 512));
    EXPECT_EQ(t->resid, 0u);
}

TEST_F(ScsiDiskTest, WriteInChunksReachesTheDisk)
{
    std::vector<uint8_t> data(300 * 512);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 13 + 5);
    }
    // For a write the chunks are the device's requests for data: 153600 bytes are asked for as
    // 131072 and then 22528. The adapter fills each from out at its running position, so a wrong
    // offset between chunks would show in the comparison with the disk.
    auto t = scsi_test_cmd(hd_, cdb10(WRITE_10, 100, 300), data);
    ASSERT_EQ(t->status, uint32_t(GOOD));
    EXPECT_EQ(t->chunks, (std::vector<uint32_t>{131072, 22528}));
    EXPECT_EQ(disk_bytes(100 * 512, data.size()), data);
}

TEST_F(ScsiDiskTest, ScatterGatherReadsIntoGuestMemoryInOneTransfer)
{
    // Guest RAM for the list.
    static MemoryRegion ram;
    // The region is static and mapped once, because it stays in the system memory map after the
    // test and a second mapping would overlap it.
    static bool once = [] {
        memory_region_init_ram(&ram, nullptr, "scsi-test.ram", 1 << 20, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0x100000, &ram);
        return true;
    }();
    (void)once;
    // The list and the TestReq live on the stack while the request points to both, so the test
    // must not go on before the wait has succeeded.
    DmaSgList sg;
    dma_sglist_init(&sg, DEVICE(hd_), 2, &address_space_memory);
    dma_sglist_add(&sg, 0x100000, 4096);
    dma_sglist_add(&sg, 0x140000, 4096);
    TestReq t;
    t.sg = &sg;
    scsi_test_start(hd_, &t, cdb10(READ_10, 20, 16));
    ASSERT_TRUE(scsi_test_wait(&t));
    EXPECT_EQ(t.status, uint32_t(GOOD));
    // With a list the device moves the data into guest memory itself and never calls the transfer
    // callback, so no chunk is recorded. The 8192 bytes fill both 4096-byte entries.
    EXPECT_TRUE(t.chunks.empty());
    std::vector<uint8_t> got(8192);
    // The direction is seen from the device: DMA_TO_DEVICE copies from guest memory into got.
    dma_memory_copy(&address_space_memory, 0x100000, got.data(), 4096, DMA_TO_DEVICE);
    dma_memory_copy(&address_space_memory, 0x140000, got.data() + 4096, 4096, DMA_TO_DEVICE);
    EXPECT_EQ(got, disk_bytes(20 * 512, 8192));
    dma_sglist_destroy(&sg);
}

// The node's log gives the order. A FUA read flushes first, so that it returns data that is
// already on the medium, while a FUA write flushes once its data has been written.
TEST_F(ScsiDiskTest, FuaFlushesBeforeAReadAndAfterAWrite)
{
    scsi_test_cmd(hd_, cdb10(READ_10, 0, 1, 0x08));
    auto &l = log(disk_);
    ASSERT_GE(l.size(), 2u);
    for (size_t i = 0; i + 1 < l.size(); i++) {
        EXPECT_TRUE(l[i].op == REC_FLUSH_OS || l[i].op == REC_FLUSH_DISK);
    }
    EXPECT_EQ(l.back().op, REC_READ);
    l.clear();
    // 300 blocks need two chunks, so the log must show two writes and only then flushes. A flush
    // between the chunks would leave the second one uncovered.
    scsi_test_cmd(hd_, cdb10(WRITE_10, 0, 300, 0x08), std::vector<uint8_t>(300 * 512, 1));
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0].op, REC_WRITE);
    EXPECT_EQ(l[1].op, REC_WRITE);
    for (size_t i = 2; i < l.size(); i++) {
        EXPECT_TRUE(l[i].op == REC_FLUSH_OS || l[i].op == REC_FLUSH_DISK);
    }
    l.clear();
    // READ(6) has no FUA bit, so exactly one read and no flush is logged.
    scsi_test_cmd(hd_, {READ_6, 0, 0, 1, 1, 0});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].op, REC_READ);
}

// 512 blocks make two chunks. The first is delivered, the second fails and stops the machine, and
// resuming repeats only the second. The request stays queued with retry set in between, and the
// guest sees no error.
TEST_F(ScsiDiskTest, AStoppedReadRepeatsItsChunkAfterResume)
{
    blk_set_on_error(hd_->conf.blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    TestReq t;
    // The first chunk is read, then the second fails.
    t.auto_continue = false;
    scsi_test_start(hd_, &t, cdb10(READ_10, 0, 512));
    for (int i = 0; i < 1000 && t.chunks.empty(); i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    ASSERT_EQ(t.chunks.size(), 1u);
    recording_state(disk_)->inject[REC_READ] = -EIO;
    // Without auto_continue the request waits between its chunks, so the error injected above can
    // only hit the second read. It is the sole request of the device, hence first in the queue.
    SCSIRequest *req = hd_->requests.first;
    ASSERT_NE(req, nullptr);
    scsi_req_continue(req);
    // The failure arrives through the main loop. The retry flag shows that the stop policy has
    // kept the request for a repeat instead of completing it.
    for (int i = 0; i < 1000 && !req->retry; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    RunState st;
    ASSERT_TRUE(zyva_vmstop_requested(&st));
    EXPECT_EQ(st, RUN_STATE_IO_ERROR);
    EXPECT_TRUE(req->retry);
    EXPECT_FALSE(t.done);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_NE(event_log()[0].find("action=\"stop\""), std::string::npos) << event_log()[0];
    test_machine_change(false, RUN_STATE_IO_ERROR);
    recording_state(disk_)->inject[REC_READ] = 0;
    // The error is removed and continuing is switched on before the machine runs again, because
    // the change to running starts the repeat. The log is cleared too, so its first entry is the
    // repeated read.
    t.auto_continue = true;
    log(disk_).clear();
    test_machine_change(true, RUN_STATE_RUNNING);
    ASSERT_TRUE(scsi_test_wait(&t));
    EXPECT_EQ(t.status, uint32_t(GOOD));
    // The second chunk appears once: the failed attempt delivered nothing to the adapter.
    EXPECT_EQ(t.chunks, (std::vector<uint32_t>{131072, 131072}));
    EXPECT_EQ(t.in, disk_bytes(0, 512 * 512));
    // The repeat starts at the failed chunk.
    ASSERT_FALSE(log(disk_).empty());
    EXPECT_EQ(log(disk_)[0].op, REC_READ);
    // 256 blocks of 512 bytes were done, so the repeat begins at byte 131072 and not at 0.
    EXPECT_EQ(log(disk_)[0].offset, 131072);
}

TEST_F(ScsiDiskTest, ReportedReadErrorsGiveAbortedCommand)
{
    // SetUp selected the report policy for reads, so this error goes to the guest and the machine
    // keeps running.
    recording_state(disk_)->inject[REC_READ] = -EIO;
    auto t = scsi_test_cmd(hd_, cdb10(READ_10, 0, 1));
    EXPECT_EQ(t->status, uint32_t(CHECK_CONDITION));
    EXPECT_EQ(sense_of(*t), sense_code_IO_ERROR);
    recording_state(disk_)->inject[REC_READ] = 0;
    // The stored sense answers REQUEST SENSE.
    t = scsi_test_cmd(hd_, {REQUEST_SENSE, 0, 0, 0, 18, 0});
    ASSERT_EQ(t->in.size(), 18u);
    EXPECT_EQ(scsi_parse_sense_buf(t->in.data(), 18), sense_code_IO_ERROR);
}

// ---- Mode pages and capacity ----

TEST_F(ScsiDiskTest, ModeSenseAllPagesOfADisk)
{
    // Page code 0x3f asks for all pages. The reply is a 4-byte header, an 8-byte block descriptor
    // and then the pages, which therefore start at byte 12.
    auto t = scsi_test_cmd(hd_, {MODE_SENSE, 0, 0x3f, 0, 255, 0});
    ASSERT_EQ(t->status, uint32_t(GOOD));
    const std::vector<uint8_t> &b = t->in;
    EXPECT_EQ(b[3], 8);
    // The descriptor holds the block count in 24 bits, here 16384. Byte 10 is the middle byte of
    // the block length: 0x000200 is 512.
    uint32_t blocks = uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    EXPECT_EQ(blocks, DISK_BYTES / 512);
    EXPECT_EQ(b[10], 2);
    size_t p = 12;
    std::vector<uint8_t> pages;
    // b[0] does not count itself, so the reply ends at b[0] + 1. Each page has a 2-byte header
    // whose second byte gives the length of the rest. The check after the loop makes sure the
    // lengths add up exactly.
    while (p < size_t(b[0]) + 1) {
        pages.push_back(b[p]);
        p += 2 + b[p + 1];
    }
    EXPECT_EQ(pages, (std::vector<uint8_t>{0x01, 0x04, 0x05, 0x08}));
    EXPECT_EQ(p, size_t(b[0]) + 1);
    // 0xc8 is page 8 with the two top bits set, which asks for saved values. The disk has none to
    // offer and says so with its own sense code.
    t = scsi_test_cmd(hd_, {MODE_SENSE, 0, 0xc8, 0, 255, 0});
    EXPECT_EQ(sense_of(*t), sense_code_SAVING_PARAMS_NOT_SUPPORTED);
    t = scsi_test_cmd(hd_, {MODE_SENSE, 0, 0x2a, 0, 255, 0});
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
}

TEST_F(ScsiDiskTest, ModeSelectChangesOnlyWriteCache)
{
    // Header of MODE SELECT(10), then the caching page with WCE clear.
    auto page = [](uint8_t b2, uint8_t b3) {
        // Eight header bytes and one caching page of 2 + 18 bytes. b2 is the byte with the write
        // cache bit (0x04), and b3 is the byte after it, which the device does not let a guest
        // change.
        std::vector<uint8_t> v(8 + 20, 0);
        v[8] = 0x08;
        v[9] = 18;
        v[10] = b2;
        v[11] = b3;
        return v;
    };
    auto sel = [](size_t n) {
        // 0x10 in byte 1 is the PF bit, and byte 8 is the low byte of the parameter list length.
        return std::vector<uint8_t>{MODE_SELECT_10, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(n), 0};
    };
    // A bad byte in a second page: nothing changes, not even WCE.
    std::vector<uint8_t> two = page(0, 0);
    // The first page alone would switch the cache off, and only the 0x01 in the second is refused.
    // The cache staying on shows that every page is checked before one is applied.
    std::vector<uint8_t> bad = {0x08, 18, 0x04, 0x01};
    bad.resize(20);
    two.insert(two.end(), bad.begin(), bad.end());
    auto t = scsi_test_cmd(hd_, sel(two.size()), two);
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_PARAM);
    EXPECT_TRUE(blk_enable_write_cache(hd_->conf.blk));
    log(disk_).clear();
    std::vector<uint8_t> off = page(0, 0);
    t = scsi_test_cmd(hd_, sel(off.size()), off);
    EXPECT_EQ(t->status, uint32_t(GOOD));
    EXPECT_FALSE(blk_enable_write_cache(hd_->conf.blk));
    ASSERT_FALSE(log(disk_).empty());
    // Switching the cache off has to flush first, since data written earlier may still sit in the
    // cache.
    EXPECT_TRUE(log(disk_)[0].op == REC_FLUSH_OS || log(disk_)[0].op == REC_FLUSH_DISK);
    // The page now reads with WCE clear; turning it back on needs no flush.
    t = scsi_test_cmd(hd_, {MODE_SENSE_10, 8, 0x08, 0, 0, 0, 0, 0, 255, 0});
    // The 0x08 in byte 1 of the command suppresses the block descriptor, so the page follows the
    // 8-byte header directly and byte 10 is its cache byte.
    EXPECT_EQ(t->in[10] & 4, 0);
    log(disk_).clear();
    std::vector<uint8_t> on = page(4, 0);
    t = scsi_test_cmd(hd_, sel(on.size()), on);
    EXPECT_EQ(t->status, uint32_t(GOOD));
    EXPECT_TRUE(blk_enable_write_cache(hd_->conf.blk));
    EXPECT_TRUE(log(disk_).empty());
    // PF must be set.
    t = scsi_test_cmd(hd_, {MODE_SELECT_10, 0, 0, 0, 0, 0, 0, 0, uint8_t(on.size()), 0}, on);
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
}

TEST_F(ScsiDiskTest, ReadCapacityOfAHugeSparseDisk)
{
    auto t = scsi_test_cmd(bigdev_, {READ_CAPACITY_10, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(t->status, uint32_t(GOOD));
    // The last LBA does not fit in 32 bits, so the short command answers 0xffffffff, which tells
    // the guest to use READ CAPACITY(16). The other four bytes are the block size, 0x200.
    EXPECT_EQ(t->in, (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0}));
    EXPECT_EQ(bigdev_->max_lba, BIG_BYTES / 512 - 1);
    std::vector<uint8_t> rc16(16);
    rc16[0] = SERVICE_ACTION_IN_16;
    rc16[1] = SAI_READ_CAPACITY_16;
    // The allocation length takes bytes 10 to 13, so 32 goes into the last of them.
    rc16[13] = 32;
    t = scsi_test_cmd(bigdev_, rc16);
    ASSERT_EQ(t->in.size(), 32u);
    uint64_t last = 0;
    for (int i = 0; i < 8; i++) {
        last = last << 8 | t->in[size_t(i)];
    }
    EXPECT_EQ(last, BIG_BYTES / 512 - 1);
    // Bit 0x80 of byte 14 tells the guest that the disk supports provisioning, which is what makes
    // it try UNMAP.
    EXPECT_EQ(t->in[14], 0x80);
    // PMI clear with an LBA.
    t = scsi_test_cmd(bigdev_, {READ_CAPACITY_10, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
}

// Discards or zero writes cover [start, end) in pieces no request refuses.
void expect_pieces(const std::vector<RecordingEntry> &l, RecordingOp op, uint64_t start,
                   uint64_t end)
{
    // Entries of other operations are skipped. The rest must join without gap or overlap, so each
    // starts where the one before ended, and at must arrive at end. More than one piece is
    // required, as a single one would mean the range was not split.
    uint64_t at = start;
    size_t n = 0;
    for (const RecordingEntry &e : l) {
        if (e.op != op) {
            continue;
        }
        EXPECT_EQ(uint64_t(e.offset), at);
        EXPECT_LE(e.bytes, BDRV_REQUEST_MAX_BYTES);
        at += uint64_t(e.bytes);
        n++;
    }
    EXPECT_EQ(at, end);
    EXPECT_GT(n, 1u);
}

TEST_F(ScsiDiskTest, UnmapOfFourGigablocksArrivesInPieces)
{
    // The list is an 8-byte header and one 16-byte descriptor. Bytes 0 and 1 count what follows
    // them (24 - 2 = 22), and bytes 2 and 3 hold the descriptor length. The LBA is in bytes 8 to
    // 15 and the block count in bytes 16 to 19.
    std::vector<uint8_t> list(24, 0);
    list[1] = 22;
    list[3] = 16;
    // LBA 7, 2^32 - 1 blocks.
    list[15] = 7;
    list[16] = list[17] = list[18] = list[19] = 0xff;
    auto t = scsi_test_cmd(bigdev_, {UNMAP, 0, 0, 0, 0, 0, 0, 0, 24, 0}, list);
    ASSERT_EQ(t->status, uint32_t(GOOD));
    expect_pieces(log(big_), REC_DISCARD, 7 * 512, (7 + 0xffffffffull) * 512);
    // A descriptor length that is no multiple of 16.
    std::vector<uint8_t> odd(32, 0);
    odd[1] = 30;
    odd[3] = 24;
    t = scsi_test_cmd(bigdev_, {UNMAP, 0, 0, 0, 0, 0, 0, 0, 32, 0}, odd);
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_PARAM_LEN);
    // Beyond the end.
    list[8] = 0x7f;
    // Byte 8 is the top byte of the LBA, so the start is now 0x7f00000000000007, far past the 3
    // TiB.
    t = scsi_test_cmd(bigdev_, {UNMAP, 0, 0, 0, 0, 0, 0, 0, 24, 0}, list);
    EXPECT_EQ(sense_of(*t), sense_code_LBA_OUT_OF_RANGE);
}

TEST_F(ScsiDiskTest, WriteSameOfFourGigablocksZeroesInPieces)
{
    // NDOB and UNMAP: no data phase.
    auto t = scsi_test_cmd(bigdev_, cdb16(WRITE_SAME_16, 3, 0xffffffffu, 0x09));
    ASSERT_EQ(t->status, uint32_t(GOOD));
    EXPECT_TRUE(t->chunks.empty());
    // The range is just under 2 TiB, from byte 1536 to (3 + 4294967295) * 512.
    expect_pieces(log(big_), REC_ZEROES, 3 * 512, (3 + 0xffffffffull) * 512);
    for (const RecordingEntry &e : log(big_)) {
        if (e.op == REC_ZEROES) {
            // The UNMAP bit (0x08) of the command must reach the node on each piece, or part of
            // the range would be written as allocated zeros.
            EXPECT_TRUE(e.flags & BDRV_REQ_ALLOW_UNMAP) << e.flags;
        }
    }
    // A count of 0 fails.
    t = scsi_test_cmd(bigdev_, cdb16(WRITE_SAME_16, 3, 0, 0x01));
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
}

TEST_F(ScsiDiskTest, WriteSameOfNonZeroDataRepeatsTheBlock)
{
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); i++) {
        // The block must hold nonzero bytes, since a block of zeros could be turned into a zero
        // write and the repeated data would not be tested.
        block[i] = uint8_t(i ^ 0x5a);
    }
    auto t = scsi_test_cmd(hd_, cdb16(WRITE_SAME_16, 40, 1030), block);
    ASSERT_EQ(t->status, uint32_t(GOOD));
    for (uint32_t i = 0; i < 1030; i++) {
        ASSERT_EQ(disk_bytes((40 + i) * 512ull, 512), block) << i;
    }
    // 1024 blocks per write, then the tail.
    std::vector<int64_t> sizes;
    for (const RecordingEntry &e : log(disk_)) {
        if (e.op == REC_WRITE) {
            sizes.push_back(e.bytes);
        }
    }
    // 1024 * 512 = 524288 bytes, then the remaining 6 blocks, 3072 bytes.
    EXPECT_EQ(sizes, (std::vector<int64_t>{524288, 3072}));
}

TEST_F(ScsiDiskTest, WriteSameOfMoreThanTwoGigablocksDoesNotWrap)
{
    // 4096-byte blocks: 2^31 + 1 of them are 2^34 + 8 sectors.  The third
    // piece fails, which ends the command before 8 TiB are written.
    if (!blk_by_name("s4k")) {
        // The count of 2^31 + 1 blocks fits within 2^31 + 64, so the range check passes and the
        // command gets as far as writing. 2 MiB of stored data cover the three pieces it attempts.
        recording_next().length = ((1ull << 31) + 64) * 4096;
        recording_next().stored = 2 << 20;
        recording_next().has_blocksizes = true;
        recording_next().blocksizes = {4096, 4096};
        BlockNode *bs = recording_open("s4knode");
        recording_reset_config();
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        monitor_add_blk(blk, "s4k", &error_abort);
    }
    SCSIDevice *d = add(TYPE_SCSI_HD, 3, 1, "s4k", nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->blocksize, 4096);
    scsi_test_cmd(d, {TEST_UNIT_READY, 0, 0, 0, 0, 0}, {}, 1);
    BlockNode *bs = blk_bs(d->conf.blk);
    recording_state(bs)->log.clear();
    // The third piece starts at 2 * 524288 = 1 MiB and fails there. Had the sector count been cut
    // to 32 bits, 2^34 + 8 would have become 8, a single block, and the command would have ended
    // without error after one small write.
    recording_state(bs)->fail_write_at = {{1 << 20, -EIO}};

    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = uint8_t(i * 5 + 1);
    }
    auto t = scsi_test_cmd(d, cdb16(WRITE_SAME_16, 0, (1u << 31) + 1), block, 1);
    EXPECT_EQ(sense_of(*t), sense_code_IO_ERROR);
    std::vector<std::pair<int64_t, int64_t>> writes;
    for (const RecordingEntry &e : log(bs)) {
        if (e.op == REC_WRITE) {
            writes.push_back({e.offset, e.bytes});
        }
    }
    EXPECT_EQ(writes, (std::vector<std::pair<int64_t, int64_t>>{
                          {0, 524288}, {524288, 524288}, {1 << 20, 524288}}));
    const std::vector<uint8_t> &data = recording_state(bs)->data;
    // Compares the last block before 1 MiB, the end of the second piece, so the block was repeated
    // up to the failing offset.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin() + (1 << 20) - 4096));
    object_unparent(OBJECT(d));
}

// ---- Unit attention, target commands, CD ----

TEST_F(ScsiDiskTest, UnitAttentionAfterResetReportsOnce)
{
    device_reset(DEVICE(hd_));
    // INQUIRY runs and leaves it pending.
    auto t = scsi_test_cmd(hd_, {INQUIRY, 0, 0, 0, 36, 0});
    EXPECT_EQ(t->status, uint32_t(GOOD));
    t = scsi_test_cmd(hd_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // The attention is reported in place of running the command, and reporting it clears it, so
    // the same command succeeds the second time.
    EXPECT_EQ(t->status, uint32_t(CHECK_CONDITION));
    EXPECT_EQ(sense_of(*t), sense_code_RESET);
    t = scsi_test_cmd(hd_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(t->status, uint32_t(GOOD));
}

TEST_F(ScsiDiskTest, ReportLunsAndAbsentLuns)
{
    // Bytes 6 to 9 hold the allocation length. 15 is below the minimum of 16, the 8-byte header
    // plus one LUN entry.
    auto t = scsi_test_cmd(hd_, {REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0});
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_FIELD);
    if (!blk_by_name("sd3")) {
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, recording_open("sl3"), &error_abort);
        monitor_add_blk(blk, "sd3", &error_abort);
    }
    SCSIDevice *l3 = add(TYPE_SCSI_HD, 0, 3, "sd3", nullptr, &error_abort);
    device_reset(DEVICE(l3));
    t = scsi_test_cmd(hd_, {REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0});
    ASSERT_EQ(t->status, uint32_t(GOOD));
    // The list length of 16 counts both LUNs even though this reply has room only for the first,
    // LUN 3. The next command allows 24 bytes and also gets LUN 0, at byte 16.
    EXPECT_EQ(t->in, (std::vector<uint8_t>{0, 0, 0, 16, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}));
    t = scsi_test_cmd(hd_, {REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0});
    ASSERT_EQ(t->in.size(), 24u);
    EXPECT_EQ(t->in[17], 0);
    // INQUIRY of an absent LUN of a populated target.
    t = scsi_test_cmd(hd_, {INQUIRY, 0, 0, 0, 36, 0}, {}, 5);
    ASSERT_EQ(t->status, uint32_t(GOOD));
    // 0x7f means that no device can be reached at this LUN. INQUIRY still succeeds, so a guest can
    // scan LUNs without errors, while other commands fail.
    EXPECT_EQ(t->in[0], 0x7f);
    t = scsi_test_cmd(hd_, {TEST_UNIT_READY, 0, 0, 0, 0, 0}, {}, 5);
    EXPECT_EQ(sense_of(*t), sense_code_LUN_NOT_SUPPORTED);
    // Two LUNs at one target: a lookup of an absent LUN finds the later one.
    EXPECT_EQ(scsi_device_find(&hba_->bus, 0, 0, 2), l3);
    // An exact match wins over the fallback to another LUN of the target.
    EXPECT_EQ(scsi_device_find(&hba_->bus, 0, 0, 0), hd_);
    object_unparent(OBJECT(l3));
}

TEST_F(ScsiDiskTest, UnparsableOpcodesAreInvalid)
{
    // The top three bits of an opcode decide the command's length. These four fall in groups 3, 6
    // and 7, which have no defined length, so parsing itself fails.
    for (uint8_t op : {0x60, 0x7f, 0xc0, 0xff}) {
        auto t = scsi_test_cmd(hd_, {op, 0, 0, 0, 0, 0});
        EXPECT_EQ(sense_of(*t), sense_code_INVALID_OPCODE) << int(op);
    }
    std::vector<uint8_t> sc16(16);
    // This opcode has a known length of 16 bytes and parses, but the disk does not implement it
    // and ends with the same sense.
    sc16[0] = SYNCHRONIZE_CACHE_16;
    auto t = scsi_test_cmd(hd_, sc16);
    EXPECT_EQ(sense_of(*t), sense_code_INVALID_OPCODE);
}

TEST_F(ScsiDiskTest, RealizeErrors)
{
    Error *err = nullptr;
    if (!blk_by_name("sd4")) {
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, recording_open("sl4"), &error_abort);
        monitor_add_blk(blk, "sd4", &error_abort);
    }
    // ID 0 LUN 0 belongs to the permanent disk. The next call attaches sd4 again and would abort
    // if the drive were in use, so the failed device must also have let go of it.
    EXPECT_EQ(add(TYPE_SCSI_HD, 0, 0, "sd4", nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "lun already used by ''");
    // The adapter's highest target is 7, so 8 is the first ID out of range.
    EXPECT_EQ(add(TYPE_SCSI_HD, 8, 0, "sd4", nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "bad scsi device id: 8");
    EXPECT_EQ(add(TYPE_SCSI_HD, 5, 0, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "drive property not set");
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    monitor_add_blk(empty, "sempty", &error_abort);
    EXPECT_EQ(add(TYPE_SCSI_HD, 5, 0, "sempty", nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Device needs media, but drive is empty");
    // A CD without a drive realizes and has no medium.
    SCSIDevice *cd = add(TYPE_SCSI_CD, 6, 0, nullptr, nullptr);
    ASSERT_NE(cd, nullptr);
    device_reset(DEVICE(cd));
    scsi_test_cmd(cd, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    auto t = scsi_test_cmd(cd, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // The first TEST UNIT READY only took the unit attention of the reset. This second one reaches
    // the check for a medium.
    EXPECT_EQ(sense_of(*t), sense_code_NO_MEDIUM);
    t = scsi_test_cmd(cd, {INQUIRY, 0, 0, 0, 36, 0});
    EXPECT_EQ(t->status, uint32_t(GOOD));
    // Byte 1 asks for an immediate answer, 0x10 selects the media events, and the reply may take 8
    // bytes. Byte 5 of the reply is the state of tray and medium, where 0 means closed and empty.
    t = scsi_test_cmd(cd, {GET_EVENT_STATUS_NOTIFICATION, 1, 0, 0, 0x10, 0, 0, 0, 8, 0});
    ASSERT_EQ(t->status, uint32_t(GOOD));
    EXPECT_EQ(t->in[5], 0);
    t = scsi_test_cmd(cd, {0xee, 0, 0, 0, 0, 0});
    object_unparent(OBJECT(cd));
}

TEST_F(ScsiDiskTest, CdTocConfigurationAndTray)
{
    auto t = scsi_test_cmd(cddev_, {READ_TOC, 0, 0, 0, 0, 0, 0, 0, 48, 0});
    ASSERT_EQ(t->status, uint32_t(GOOD));
    EXPECT_EQ(t->in[3], 1);
    t = scsi_test_cmd(cddev_, {GET_CONFIGURATION, 0, 0, 0, 0, 0, 0, 0, 40, 0});
    // Bytes 6 and 7 hold the current profile, and 0x0008 is a CD-ROM.
    EXPECT_EQ(t->in[7], 0x08);
    t = scsi_test_cmd(cddev_, {MECHANISM_STATUS, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0});
    EXPECT_EQ(t->in, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0}));
    // A locked tray with a medium refuses to open.
    scsi_test_cmd(cddev_, {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 1, 0});
    // In byte 4 the value 2 ejects and 3 loads. The drive refuses while removal is prevented and
    // must leave tray_open as it was.
    t = scsi_test_cmd(cddev_, {START_STOP, 0, 0, 0, 2, 0});
    EXPECT_EQ(sense_of(*t), sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED);
    EXPECT_FALSE(reinterpret_cast<SCSIDiskState *>(cddev_)->tray_open);
    scsi_test_cmd(cddev_, {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 0, 0});
    t = scsi_test_cmd(cddev_, {START_STOP, 0, 0, 0, 2, 0});
    EXPECT_EQ(t->status, uint32_t(GOOD));
    EXPECT_TRUE(reinterpret_cast<SCSIDiskState *>(cddev_)->tray_open);
    t = scsi_test_cmd(cddev_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(sense_of(*t), sense_code_NO_MEDIUM);
    t = scsi_test_cmd(cddev_, {START_STOP, 0, 0, 0, 3, 0});
    // Loading also puts the shared drive back in order, as later tests expect a medium in it.
    EXPECT_FALSE(reinterpret_cast<SCSIDiskState *>(cddev_)->tray_open);
    // A CD-sized medium has no DVD structure.
    t = scsi_test_cmd(cddev_, {READ_DVD_STRUCTURE, 0, 0, 0, 0, 0, 0, 0, 0x08, 4, 0, 0});
    EXPECT_EQ(sense_of(*t), sense_code_INCOMPATIBLE_FORMAT);
}

TEST_F(ScsiDiskTest, AMediumChangeShowsNoMediumThenChangedAndOneNewMediaEvent)
{
    // Signals a newly loaded medium on the backend without replacing the node. The guest must see
    // a removal first and then the new medium, so that it drops what it has cached.
    blk_dev_change_media_cb(cddev_->conf.blk, true, &error_abort);
    std::vector<uint8_t> gesn = {GET_EVENT_STATUS_NOTIFICATION, 1, 0, 0, 0x10, 0, 0, 0, 8, 0};
    auto t = scsi_test_cmd(cddev_, gesn);
    ASSERT_EQ(t->status, uint32_t(GOOD));
    EXPECT_EQ(t->in[4], 2);
    EXPECT_EQ(t->in[5], 2);
    t = scsi_test_cmd(cddev_, gesn);
    // The first poll consumed the event, so the second has none to report. Neither poll used up
    // the unit attentions, which the TEST UNIT READY commands below still find.
    EXPECT_EQ(t->in[4], 0);
    t = scsi_test_cmd(cddev_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(sense_of(*t), sense_code_UNIT_ATTENTION_NO_MEDIUM);
    t = scsi_test_cmd(cddev_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(sense_of(*t), sense_code_MEDIUM_CHANGED);
    t = scsi_test_cmd(cddev_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(t->status, uint32_t(GOOD));
}

TEST_F(ScsiDiskTest, RequestSenseWhileAUnitAttentionWaitsReportsIt)
{
    // Stored sense that is no unit attention, then a reset.
    auto t = scsi_test_cmd(hd_, cdb10(READ_10, 0xffffff, 1));
    EXPECT_EQ(sense_of(*t), sense_code_LBA_OUT_OF_RANGE);
    scsi_device_set_ua(hd_, sense_code_RESET);
    t = scsi_test_cmd(hd_, {REQUEST_SENSE, 0, 0, 0, 18, 0});
    // The waiting attention takes the place of the older stored sense and ends REQUEST SENSE
    // itself with CHECK CONDITION. That consumes it, so the following command succeeds.
    EXPECT_EQ(t->status, uint32_t(CHECK_CONDITION));
    EXPECT_EQ(sense_of(*t), sense_code_RESET);
    t = scsi_test_cmd(hd_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(t->status, uint32_t(GOOD));
    // A unit attention of lower precedence does not replace a pending one.
    scsi_device_set_ua(hd_, sense_code_CAPACITY_CHANGED);
    scsi_device_set_ua(hd_, sense_code_RESET);
    // The reset was set second and ranks higher, so it has taken the place of the capacity change.
    EXPECT_EQ(hd_->unit_attention, sense_code_RESET);
    scsi_test_cmd(hd_, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_EQ(hd_->unit_attention, sense_code_NO_SENSE);
}

TEST_F(ScsiDiskTest, ALegacyDriveBecomesAScsiDiskAtItsUnit)
{
    if (!blk_by_name("sd5")) {
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, recording_open("sl5"), &error_abort);
        monitor_add_blk(blk, "sd5", &error_abort);
    }
    // The unit number becomes the SCSI ID. The caller names no LUN, so the first drive of the unit
    // gets LUN 0 and the second one below gets LUN 1.
    SCSIDevice *d = scsi_bus_legacy_add_drive(&hba_->bus, blk_by_name("sd5"), 4, false, -1, false,
                                              "LEG1", &error_abort);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(object_get_type_name(OBJECT(d)), TYPE_SCSI_DISK);
    EXPECT_EQ(d->id, 4u);
    EXPECT_EQ(d->lun, 0u);
    EXPECT_EQ(d->type, TYPE_DISK);
    EXPECT_EQ(object_property_find(OBJECT(&hba_->bus), "legacy[4]", nullptr) != nullptr, true);
    char *path = scsibus_get_fw_dev_path(DEVICE(d));
    EXPECT_STREQ(path, "channel@0/disk@4,0");
    // The path is allocated for the caller, who frees it.
    g_free(path);
    // The unit holds another LUN.
    if (!blk_by_name("sd6")) {
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, recording_open("sl6"), &error_abort);
        monitor_add_blk(blk, "sd6", &error_abort);
    }
    SCSIDevice *d2 = scsi_bus_legacy_add_drive(&hba_->bus, blk_by_name("sd6"), 4, false, -1, false,
                                               nullptr, &error_abort);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->lun, 1u);
    // A drive in use: the error, and the half-built device is gone.
    Error *err = nullptr;
    // Counting the bus children before and after the failing call shows that the new device has
    // left the bus again.
    int children = 0;
    for (BusChildLink *k = hba_->bus.parent_obj.children.first; k; k = k->sibling.next) {
        children++;
    }
    EXPECT_EQ(scsi_bus_legacy_add_drive(&hba_->bus, blk_by_name("sd6"), 5, false, -1, false,
                                        nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Drive 'sd6' is already in use by another device");
    int after = 0;
    for (BusChildLink *k = hba_->bus.parent_obj.children.first; k; k = k->sibling.next) {
        after++;
    }
    EXPECT_EQ(after, children);
    object_unparent(OBJECT(d2));
    object_unparent(OBJECT(d));
}

TEST_F(ScsiDiskTest, ALongNameWithEveryIdentifierCapsThePageLength)
{
    // The name's designator takes 4 + 247 = 251 bytes, and one WWN adds 4 + 8, which gives 263.
    // That is more than the page length in byte 3 can express, so it must stop at 255 and not wrap
    // to a small number.
    std::string name(247, 'n');
    if (!blk_by_name(name.c_str())) {
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, recording_open("sl7"), &error_abort);
        monitor_add_blk(blk, name.c_str(), &error_abort);
    }
    Device *d = zdev_create(&hba_->bus.parent_obj, TYPE_SCSI_HD);
    zdev_prop_set_uint32(d, "scsi-id", 7);
    zdev_prop_set_drive(d, "drive", blk_by_name(name.c_str()), &error_abort);
    zdev_prop_set_uint64(d, "wwn", 0x5000000000000001ull);
    zdev_prop_set_uint64(d, "port_wwn", 0x5000000000000002ull);
    zdev_prop_set_uint16(d, "port_index", 3);
    zdev_realize_or_exit(d);
    SCSIDevice *s = SCSI_DEVICE(d);
    device_reset(d);
    scsi_test_cmd(s, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // The allocation length is 0x0120 = 288, more than 255, so the cap seen below does not come
    // from a short request.
    auto t = scsi_test_cmd(s, {INQUIRY, 1, 0x83, 0x01, 0x20, 0});
    ASSERT_EQ(t->status, uint32_t(GOOD));
    EXPECT_EQ(t->in[3], 255);
    EXPECT_EQ(t->in[7], 247);
    object_unparent(OBJECT(d));
}

TEST_F(ScsiDiskTest, AResetPurgesAnInFlightReadAndCancelsIt)
{
    if (!blk_by_name("snull")) {
        ZDict *o = zdict_new();
        zdict_put_str(o, "driver", "null-aio");
        zdict_put_int(o, "size", 16 << 20);
        // 5 ms of latency keep the read in flight until the reset below.
        zdict_put_int(o, "latency-ns", 5000000);
        BlockNode *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_RDWR, &error_abort);
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        // The backend holds its own reference since the insert, so the one from the open is
        // dropped.
        bdrv_unref(bs);
        monitor_add_blk(blk, "snull", &error_abort);
    }
    SCSIDevice *d = add(TYPE_SCSI_HD, 3, 0, "snull", nullptr);
    ASSERT_NE(d, nullptr);
    scsi_test_cmd(d, {TEST_UNIT_READY, 0, 0, 0, 0, 0});
    TestReq t;
    scsi_test_start(d, &t, cdb10(READ_10, 0, 8));
    ASSERT_NE(d->requests.first, nullptr);
    // A block request is pending, so the reset really has to cancel something.
    EXPECT_NE(d->requests.first->aiocb, nullptr);
    // The reset returns only after the read is gone: no wait is needed before the checks, and no
    // data may have reached the adapter.
    device_reset(DEVICE(d));
    EXPECT_TRUE(t.done);
    EXPECT_TRUE(t.cancelled);
    EXPECT_TRUE(t.in.empty());
    EXPECT_EQ(d->requests.first, nullptr);
    EXPECT_EQ(d->unit_attention, sense_code_RESET);
    // The reset's unit attention answers the next command.
    TestReq q;
    scsi_test_start(d, &q, cdb10(READ_10, 0, 8));
    // No polling happens in between, so the attention was reported during the start, without a
    // read.
    EXPECT_TRUE(q.done);
    EXPECT_EQ(q.status, uint32_t(CHECK_CONDITION));
    // A request between chunks has no block request: an asynchronous
    // cancel completes at once.
    TestReq r;
    // 300 blocks exceed one chunk of 256, so without continuing the request stops after the first
    // with more to read.
    r.auto_continue = false;
    scsi_test_start(d, &r, cdb10(READ_10, 0, 300));
    for (int i = 0; i < 100000 && r.chunks.empty(); i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    ASSERT_EQ(r.chunks.size(), 1u);
    SCSIRequest *req = d->requests.first;
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->aiocb, nullptr);
    scsi_req_cancel_async(req, nullptr);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(d->requests.first, nullptr);
    object_unparent(OBJECT(d));
}

// ---- Saved state ----

TEST_F(ScsiDiskTest, SavedSenseBeyondTheMainRecordHasItsSubsection)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(hd_)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    std::vector<uint8_t> small, large;
    // 18 bytes fit in the main record, so its stream must not contain the name of the subsection.
    // 100 bytes need the subsection, whose name is written into the stream and can be searched for
    // there.
    hd_->sense_len = 18;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, hd_, &small), 0);
    std::string name = "SCSIDevice/sense";
    auto has = [&](const std::vector<uint8_t> &b) {
        return std::search(b.begin(), b.end(), name.begin(), name.end()) != b.end();
    };
    EXPECT_FALSE(has(small));
    hd_->sense_len = 100;
    for (int i = 0; i < 100; i++) {
        hd_->sense[i] = uint8_t(i + 1);
    }
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, hd_, &large), 0);
    EXPECT_TRUE(has(large));
    // The buffer is cleared so that the values checked below can come only from the load.
    memset(hd_->sense, 0, sizeof(hd_->sense));
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, hd_, large), 0);
    EXPECT_EQ(hd_->sense_len, 100u);
    EXPECT_EQ(hd_->sense[99], 100);
    // A length beyond the array is refused.
    hd_->sense_len = 300;
    std::vector<uint8_t> bad;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, hd_, &bad), 0);
    // Reset to 0 before the load, so the refused length can come only from the stream. It is
    // cleared again afterwards because the device is shared.
    hd_->sense_len = 0;
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, hd_, bad), -EINVAL);
    hd_->sense_len = 0;
}

TEST_F(ScsiDiskTest, AQueuedReadSurvivesSaveAndLoad)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(hd_)->vmsd;
    TestReq t;
    t.auto_continue = false;
    // 300 blocks from LBA 8 stop after one chunk of 256, so the save happens with part of the read
    // done.
    scsi_test_start(hd_, &t, cdb10(READ_10, 8, 300));
    for (int i = 0; i < 1000 && t.chunks.empty(); i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    ASSERT_EQ(t.chunks.size(), 1u);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, hd_, &bytes), 0);
    // The saved request holds a chunk length and its bytes.
    SCSIRequest *req = hd_->requests.first;
    ASSERT_NE(req, nullptr);
    // The original is cancelled before the load, so the only request in the queue afterwards is
    // the rebuilt one.
    scsi_req_cancel(req);
    EXPECT_EQ(hd_->requests.first, nullptr);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, hd_, bytes), 0);
    SCSIRequest *loaded = hd_->requests.first;
    ASSERT_NE(loaded, nullptr);
    auto *r = reinterpret_cast<SCSIDiskReq *>(loaded);
    // The position has moved past the delivered chunk, 8 + 256 = 264 with 44 blocks left, while
    // the buffer still holds the 131072 bytes of that chunk.
    EXPECT_EQ(r->sector, 8u + 256u);
    EXPECT_EQ(r->sector_count, 300u - 256u);
    EXPECT_EQ(r->buflen, SCSI_DMA_BUF_SIZE);
    EXPECT_EQ(r->iov.iov_len, 131072u);
    scsi_req_cancel(loaded);

    // A chunk length beyond the buffer, or a buffer of another size.
    auto find_buflen = [&](std::vector<uint8_t> &b) {
        // 131072 as the stream stores it, big-endian: 0x00020000.
        const uint8_t pat[4] = {0x00, 0x02, 0x00, 0x00};
        auto it = std::search(b.begin(), b.end(), pat, pat + 4);
        return it;
    };
    std::vector<uint8_t> bad = bytes;
    auto it = find_buflen(bad);
    ASSERT_NE(it, bad.end());
    // buflen 131072, then the chunk length 131072: make that 131073.
    auto it2 = std::search(it + 4, bad.end(), it, it + 4);
    ASSERT_NE(it2, bad.end());
    // The search began 4 bytes further on, so this is the second occurrence. Its last byte turns
    // 0x00020000 into 0x00020001, one more than the buffer holds.
    it2[3] = 1;
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, hd_, bad), -EINVAL);
    // A refused load may already have queued a rebuilt request. It is cancelled here so that it
    // does not mix with the next load or the next test.
    while (hd_->requests.first) {
        scsi_req_cancel(hd_->requests.first);
    }
    bad = bytes;
    // Starts from the good stream again so that only one field is wrong, and searches again
    // because the assignment invalidated the old iterator. This time the first occurrence, the
    // buffer size, is changed.
    it = find_buflen(bad);
    it[3] = 1;
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, hd_, bad), -EINVAL);
    while (hd_->requests.first) {
        scsi_req_cancel(hd_->requests.first);
    }
}

} // namespace
