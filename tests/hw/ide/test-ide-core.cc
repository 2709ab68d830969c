// The IDE core in the test process, on an "isa-ide" over recording nodes:
// the error policy with injected failures (stop, its event and the repeat
// on resume; enospc; ignore; a stop whose retry position another drive
// took), the medium-change walk of a CD drive, a packet read ended by SRST,
// and the saved state of drives and buses with the values a load must
// refuse.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "block/block-fixture.h"
#include "block/block-backend.h"
#include "block/blockdev.h"
#include "block/event-log.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/ide.h"
#include "hw/ide/internal.h"
#include "hw/irq.h"
#include "hw/isa/isa-fixture.h"
#include "hw/zdev-properties-system.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "sysemu/runstate.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

constexpr uint16_t BASE = 0x1f0;
constexpr uint16_t CTRL = 0x3f6;
constexpr int IRQ = 14;

int irq_raises;

void count_irq(void *opaque, int n, int level)
{
    static int last;
    if (n == IRQ && level && !last) {
        irq_raises++;
    }
    if (n == IRQ) {
        last = level;
    }
}

class IdeCoreTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        static std::once_flag once;
        std::call_once(once, [] {
            zyva_mutex_lock_iothread();
            // The fixture registers the types and the memory spaces.
            ISABus *bus = isa_fixture_bus();
            isa_bus_irqs(bus, irq_allocate_array(count_irq, nullptr, 16));

            recording_next().length = 1 << 20;
            recording_next().stored = 1 << 20;
            disk_ = recording_open("icdisk");
            recording_reset_config();
            recording_next().length = 200 * 2048;
            recording_next().stored = 200 * 2048;
            cd_ = recording_open("iccd");
            recording_reset_config();
            for (auto [name, bs] : {std::pair{"icd0", disk_}, std::pair{"icd1", cd_}}) {
                BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
                blk_insert_bs(blk, bs, &error_abort);
                monitor_add_blk(blk, name, &error_abort);
            }
            dev_ = isa_create(bus, TYPE_ISA_IDE);
            zdev_realize_or_exit(DEVICE(dev_));
            ibus_ = isa_ide_bus(dev_);
            for (auto [type, unit, name] :
                 {std::tuple{TYPE_IDE_HD, 0, "icd0"}, std::tuple{TYPE_IDE_CD, 1, "iccd"}}) {
                (void)name;
                Device *d = zdev_create(&ibus_->parent_obj, type);
                zdev_prop_set_uint32(d, "unit", uint32_t(unit));
                zdev_prop_set_drive(d, "drive", blk_by_name(unit ? "icd1" : "icd0"), &error_abort);
                zdev_realize_or_exit(d);
            }
            zyva_mutex_unlock_iothread();
        });
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        zyva_mutex_lock_iothread();
        test_machine_set_running();
        ide_bus_reset(ibus_);
        recording_state(disk_)->inject[REC_READ] = 0;
        recording_state(disk_)->inject[REC_WRITE] = 0;
        std::vector<uint8_t> &d = recording_state(disk_)->data;
        for (size_t i = 0; i < d.size(); i++) {
            d[i] = uint8_t(i * 11 + (i >> 9));
        }
        irq_raises = 0;
        event_log_start();
    }
    void TearDown() override
    {
        event_log_stop();
        RunState st;
        zyva_vmstop_requested(&st);
        zyva_mutex_unlock_iothread();
    }

    static IDEState *disk() { return &ibus_->ifs[0]; }
    static IDEState *cdrom() { return &ibus_->ifs[1]; }
    static BlockBackend *disk_blk() { return disk()->blk; }

    // Runs the main loop until the drive is no longer busy.
    static void settle()
    {
        for (int i = 0; i < 10000 && (cpu_inb(CTRL) & 0x80); i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        for (int i = 0; i < 100; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
    }
    static void read_cmd(uint32_t lba, uint8_t count, int unit = 0)
    {
        cpu_outb(BASE + 6, uint8_t(0xe0 | unit << 4));
        cpu_outb(BASE + 2, count);
        cpu_outb(BASE + 3, uint8_t(lba));
        cpu_outb(BASE + 4, uint8_t(lba >> 8));
        cpu_outb(BASE + 5, uint8_t(lba >> 16));
        cpu_outb(BASE + 7, 0x20);
        settle();
    }
    static std::vector<uint8_t> take_sector()
    {
        std::vector<uint8_t> v;
        for (int i = 0; i < 256; i++) {
            uint16_t w = cpu_inw(BASE);
            v.push_back(uint8_t(w));
            v.push_back(uint8_t(w >> 8));
        }
        return v;
    }
    static std::vector<uint8_t> disk_bytes(size_t offset, size_t len)
    {
        std::vector<uint8_t> &d = recording_state(disk_)->data;
        return {d.begin() + long(offset), d.begin() + long(offset + len)};
    }

    static BlockNode *disk_;
    static BlockNode *cd_;
    static ISADevice *dev_;
    static IDEBus *ibus_;
};

BlockNode *IdeCoreTest::disk_;
BlockNode *IdeCoreTest::cd_;
ISADevice *IdeCoreTest::dev_;
IDEBus *IdeCoreTest::ibus_;

// ---- Error policy ----

TEST_F(IdeCoreTest, AStoppedReadSendsItsEventAndRepeatsOnResume)
{
    blk_set_on_error(disk_blk(), BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_ENOSPC);
    // The CD's IDENTIFY PACKET holds the retry position before the read.
    cpu_outb(BASE + 6, 0xf0);
    cpu_outb(BASE + 7, 0xa1);
    for (int i = 0; i < 256; i++) {
        cpu_inw(BASE);
    }
    ASSERT_EQ(ibus_->retry_unit, 1);
    recording_state(disk_)->inject[REC_READ] = -EIO;
    read_cmd(40, 2);
    RunState st;
    ASSERT_TRUE(zyva_vmstop_requested(&st));
    EXPECT_EQ(st, RUN_STATE_IO_ERROR);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_NE(event_log()[0].find("BLOCK_IO_ERROR action=\"stop\" device=\"icd0\""),
              std::string::npos)
        << event_log()[0];
    EXPECT_NE(event_log()[0].find("nospace=false operation=\"read\""), std::string::npos);
    EXPECT_EQ(blk_iostatus(disk_blk()), BLOCK_DEVICE_IO_STATUS_FAILED);
    // Frozen: no data phase, no error for the guest.
    EXPECT_EQ(cpu_inb(CTRL) & 0x09, 0);
    EXPECT_EQ(ibus_->error_status, IDE_RETRY_PIO | IDE_RETRY_READ);

    // The machine goes on: the read is repeated from its sector.
    recording_state(disk_)->inject[REC_READ] = 0;
    test_machine_change(false, RUN_STATE_IO_ERROR);
    test_machine_change(true, RUN_STATE_RUNNING);
    settle();
    EXPECT_EQ(ibus_->error_status, 0);
    ASSERT_EQ(cpu_inb(CTRL) & 0x08, 0x08);
    EXPECT_EQ(take_sector(), disk_bytes(40 * 512, 512));
    settle();
    EXPECT_EQ(take_sector(), disk_bytes(41 * 512, 512));
}

TEST_F(IdeCoreTest, EnospcStopsOnAFullDiskAndReportsOtherWriteErrors)
{
    blk_set_on_error(disk_blk(), BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC);
    for (int err : {ENOSPC, EIO}) {
        event_log().clear();
        ide_bus_reset(ibus_);
        blk_iostatus_reset(disk_blk());
        recording_state(disk_)->inject[REC_WRITE] = -err;
        cpu_outb(BASE + 6, 0xe0);
        cpu_outb(BASE + 2, 1);
        cpu_outb(BASE + 3, 7);
        cpu_outb(BASE + 4, 0);
        cpu_outb(BASE + 5, 0);
        cpu_outb(BASE + 7, 0x30);
        for (int i = 0; i < 256; i++) {
            cpu_outw(BASE, 0xabcd);
        }
        settle();
        ASSERT_EQ(event_log().size(), 1u) << err;
        RunState st;
        if (err == ENOSPC) {
            EXPECT_NE(event_log()[0].find("action=\"stop\""), std::string::npos);
            EXPECT_NE(event_log()[0].find("nospace=true"), std::string::npos);
            EXPECT_TRUE(zyva_vmstop_requested(&st));
            EXPECT_EQ(blk_iostatus(disk_blk()), BLOCK_DEVICE_IO_STATUS_NOSPACE);
        } else {
            EXPECT_NE(event_log()[0].find("action=\"report\""), std::string::npos);
            EXPECT_FALSE(zyva_vmstop_requested(&st));
            // ERR and ABRT for the guest.
            EXPECT_EQ(cpu_inb(BASE + 7), 0x41);
            EXPECT_EQ(cpu_inb(BASE + 1), 0x04);
        }
        ibus_->error_status = 0;
    }
}

TEST_F(IdeCoreTest, IgnoredReadErrorsCompleteTheCommand)
{
    blk_set_on_error(disk_blk(), BLOCKDEV_ON_ERROR_IGNORE, BLOCKDEV_ON_ERROR_ENOSPC);
    recording_state(disk_)->inject[REC_READ] = -EIO;
    read_cmd(3, 1);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_NE(event_log()[0].find("action=\"ignore\""), std::string::npos);
    // As if it had succeeded: the data phase comes.
    EXPECT_EQ(cpu_inb(BASE + 7), 0x58);
    take_sector();
    EXPECT_EQ(cpu_inb(BASE + 7), 0x50);
}

TEST_F(IdeCoreTest, AStopWhoseRetryPositionTheOtherDriveTookReports)
{
    blk_set_on_error(disk_blk(), BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    recording_state(disk_)->hold_writes = true;
    cpu_outb(BASE + 6, 0xe0);
    cpu_outb(BASE + 2, 1);
    cpu_outb(BASE + 3, 9);
    cpu_outb(BASE + 7, 0x30);
    for (int i = 0; i < 256; i++) {
        cpu_outw(BASE, 0x1234);
    }
    // The write is held in the driver; a reset and the CD's IDENTIFY PACKET
    // take the bus's retry position.
    cpu_outb(CTRL, 0x04);
    cpu_outb(CTRL, 0x00);
    cpu_outb(BASE + 6, 0xf0);
    cpu_outb(BASE + 7, 0xa1);
    EXPECT_EQ(ibus_->retry_unit, 1);
    recording_state(disk_)->inject[REC_WRITE] = -EIO;
    recording_release(disk_);
    settle();
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_NE(event_log()[0].find("action=\"report\""), std::string::npos) << event_log()[0];
    RunState st;
    EXPECT_FALSE(zyva_vmstop_requested(&st));
    EXPECT_EQ(ibus_->error_status, 0);
    EXPECT_EQ(disk()->status, 0x41);
}

// ---- The medium-change walk of a CD drive ----

// PACKET to the CD drive by PIO, and the command bytes.
void send_packet(const std::vector<uint8_t> &cdb)
{
    cpu_outb(BASE + 6, 0xf0);
    cpu_outb(BASE + 1, 0);
    cpu_outb(BASE + 4, 0xfe);
    cpu_outb(BASE + 5, 0xff);
    cpu_outb(BASE + 7, 0xa0);
    std::vector<uint8_t> p = cdb;
    p.resize(12);
    for (size_t i = 0; i < 12; i += 2) {
        cpu_outw(BASE, uint16_t(p[i] | p[i + 1] << 8));
    }
}

// The data the drive offers, piece by piece, while it asks for transfers.
std::vector<uint8_t> take_reply()
{
    std::vector<uint8_t> reply;
    while (cpu_inb(BASE + 7) & 0x08) {
        int n = cpu_inb(BASE + 4) | cpu_inb(BASE + 5) << 8;
        for (int i = 0; i < n; i += 2) {
            uint16_t w = cpu_inw(BASE);
            reply.push_back(uint8_t(w));
            reply.push_back(uint8_t(w >> 8));
        }
    }
    return reply;
}

std::vector<uint8_t> packet(const std::vector<uint8_t> &cdb)
{
    send_packet(cdb);
    return take_reply();
}

TEST_F(IdeCoreTest, AMediumChangeReportsNoMediumThenAttention)
{
    // Earlier changes are taken first.
    for (int i = 0; i < 4; i++) {
        packet({0x00});
        packet({0x03, 0, 0, 0, 18});
    }
    blk_dev_change_media_cb(cdrom()->blk, true, &error_abort);
    EXPECT_EQ(cdrom()->cdrom_changed, 1);

    struct Step {
        uint8_t status, error;
    };
    packet({0x00});
    EXPECT_EQ(cpu_inb(BASE + 7), 0x41);
    EXPECT_EQ(cpu_inb(BASE + 1), 0x20); // NOT READY
    EXPECT_EQ(cdrom()->asc, 0x3a);
    packet({0x00});
    EXPECT_EQ(cpu_inb(BASE + 1), 0x60); // UNIT ATTENTION
    EXPECT_EQ(cdrom()->asc, 0x28);
    // While the attention is pending only commands that allow it run.
    packet({0x25});
    EXPECT_EQ(cpu_inb(BASE + 7), 0x01);
    EXPECT_EQ(cpu_inb(BASE + 1), 0x60);
    // The event of the new medium, once.
    std::vector<uint8_t> ev = packet({0x4a, 1, 0, 0, 0x10, 0, 0, 0, 8});
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ev[4], 2);
    ev = packet({0x4a, 1, 0, 0, 0x10, 0, 0, 0, 8});
    EXPECT_EQ(ev[4], 0);
    std::vector<uint8_t> sn = packet({0x03, 0, 0, 0, 18});
    ASSERT_EQ(sn.size(), 18u);
    EXPECT_EQ(sn[2], 0x06);
    sn = packet({0x03, 0, 0, 0, 18});
    EXPECT_EQ(sn[2], 0x00);
    std::vector<uint8_t> cap = packet({0x25});
    EXPECT_EQ(cap, (std::vector<uint8_t>{0, 0, 0, 199, 0, 0, 8, 0}));
}

// A packet read whose sector is still in the backend when SRST resets the
// drives: its late completion does not land in the next READ(10), which
// reads its own sector.  Before, the reset did not know the read, whose
// completion then ran the next command's data phase with the old sector.
TEST_F(IdeCoreTest, APacketReadEndedBySrstLeavesTheNextReadItsOwnSector)
{
    std::vector<uint8_t> &cd = recording_state(cd_)->data;
    for (size_t i = 0; i < cd.size(); i++) {
        cd[i] = uint8_t(i * 7 + (i >> 11));
    }
    // Earlier changes are taken first.
    for (int i = 0; i < 4; i++) {
        packet({0x00});
        packet({0x03, 0, 0, 0, 18});
    }
    recording_state(cd_)->hold_reads = true;
    send_packet({0x28, 0, 0, 0, 0, 7, 0, 0, 1});
    ASSERT_EQ(recording_state(cd_)->held.size(), 1u);
    cpu_outb(CTRL, 0x04);
    cpu_outb(CTRL, 0x00);
    send_packet({0x28, 0, 0, 0, 0, 9, 0, 0, 1});
    ASSERT_EQ(recording_state(cd_)->held.size(), 2u);
    recording_release(cd_);
    settle();
    EXPECT_EQ(take_reply(), std::vector<uint8_t>(cd.begin() + 9 * 2048, cd.begin() + 10 * 2048));
    EXPECT_EQ(cpu_inb(BASE + 7) & 0x89, 0x00);
}

// ---- Saved state ----

TEST_F(IdeCoreTest, AStateTakenMidPioRestoresPositionAndFunction)
{
    // SECURITY UNLOCK, a quarter of its block written.
    cpu_outb(BASE + 6, 0xe0);
    cpu_outb(BASE + 7, 0xf2);
    for (int i = 0; i < 64; i++) {
        cpu_outw(BASE, uint16_t(i));
    }
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ide_drive, disk(), &bytes), 0);
    EXPECT_EQ(disk()->end_transfer_fn_idx, 6);
    // Forget the phase, then load it back.
    ide_reset(disk());
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_ide_drive, disk(), bytes), 0);
    EXPECT_EQ(disk()->end_transfer_func, ide_security_unlock_done);
    EXPECT_EQ(disk()->data_ptr - disk()->io_buffer, 128);
    EXPECT_EQ(disk()->data_end - disk()->io_buffer, 512);
    EXPECT_EQ(disk()->status & 0x08, 0x08);
    for (int i = 64; i < 256; i++) {
        cpu_outw(BASE, uint16_t(i));
    }
    EXPECT_EQ(disk()->identify_data[256], 0x03);
}

TEST_F(IdeCoreTest, LoadsRefuseValuesThatReachPastTheBuffer)
{
    struct Case {
        const char *what;
        void (*spoil)(IDEState *s);
    };
    const Case cases[] = {
        {"req_nb_sectors 300", [](IDEState *s) { s->req_nb_sectors = 300; }},
        {"mult_sectors 300", [](IDEState *s) { s->mult_sectors = 300; }},
        {"offset past the end",
         [](IDEState *s) {
             s->data_ptr = s->io_buffer + IO_BUFFER_SIZE - 8;
             s->data_end = s->data_ptr + 16;
         }},
    };
    for (const Case &c : cases) {
        ide_reset(disk());
        // A data phase in progress, so that its subsection goes.
        cpu_outb(BASE + 6, 0xe0);
        cpu_outb(BASE + 7, 0xec);
        ASSERT_EQ(disk()->status & 0x08, 0x08);
        c.spoil(disk());
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ide_drive, disk(), &bytes), 0) << c.what;
        ide_reset(disk());
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ide_drive, disk(), bytes), -EINVAL) << c.what;
    }

    // An end-of-transfer index past the table: the byte before the two
    // ATAPI sizes that end the stream.
    ide_reset(disk());
    cpu_outb(BASE + 6, 0xe0);
    cpu_outb(BASE + 7, 0xec);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ide_drive, disk(), &bytes), 0);
    ASSERT_EQ(bytes[bytes.size() - 9], 2);
    bytes[bytes.size() - 9] = 7;
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ide_drive, disk(), bytes), -EINVAL);
    bytes[bytes.size() - 9] = 6;
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ide_drive, disk(), bytes), 0);
    EXPECT_EQ(disk()->end_transfer_func, ide_security_unlock_done);
    ide_reset(disk());

    // Retry flags without a restart case, and an ATAPI restart on a disk.
    for (int flags : {0x200, IDE_RETRY_READ}) {
        ibus_->error_status = flags;
        ibus_->unit = 0;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ide_isa, dev_, &bytes), 0);
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ide_isa, dev_, bytes), -EINVAL) << flags;
        ibus_->error_status = 0;
    }
}

} // namespace
