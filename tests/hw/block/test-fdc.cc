// The floppy drives and controller in the test process: the format table
// against fdutils' media list and mtools' images, the geometry choice and
// the seek rule, the "floppy" and "isa-fdc" realize errors, and an
// "isa-fdc" on the test ISA bus with the 8257 pair for DMA, driven through
// its ports over recording nodes (1.44 MB as drive A, 720 KB as drive B).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "block/block-backend.h"
#include "block/block-fixture.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/block/fdc-internal.h"
#include "hw/dma/i8257.h"
#include "hw/irq.h"
#include "hw/isa/isa-fixture.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate-test-util.h"
#include "program-run.h"
#include "take-error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

// Checks the floppy code at three levels: the format table's lookup functions, a bare drive
// without a medium, and a realized controller driven through its I/O ports. The controller tests
// share one device and four recording nodes that are built once. SetUp takes the iothread lock,
// rewrites the patterns of drives A and B and resets the device, so a test that swaps drive A's
// medium puts it back itself. A typical transfer programs the DMA channel, writes the command
// bytes to the FIFO, polls until the controller wants the host, then reads the result bytes and
// compares guest RAM or the node's data with what was expected.
constexpr uint16_t BASE = 0x3f0;
constexpr uint16_t DOR = BASE + 2;
constexpr uint16_t MSR = BASE + 4;
constexpr uint16_t FIFO = BASE + 5;
// One port with two registers: a write sets the data rate (select_rate), a read returns the disk
// change line in bit 0x80.
constexpr uint16_t DIR_CCR = BASE + 7;
constexpr int IRQ = 6;
constexpr int SECTOR = 512;
// 80 tracks * 2 heads * 18 sectors * 512 bytes; the 720 KB size below is the same with 9 sectors.
constexpr uint64_t SIZE_144 = 1474560;
constexpr uint64_t SIZE_720 = 737280;
// Starts on a 64 KB boundary, so a transfer of up to 64 KB stays in one DMA page. The largest one
// here is 36 sectors, 0x4800 bytes, which also lies well inside the 0x80000 bytes of test RAM.
constexpr hwaddr BUF = 0x10000;

// Last level the controller drove on its interrupt line. It carries over between tests, and the
// drain in fresh() brings it back to 0.
int irq_level;

void record_irq(void *opaque, int n, int level)
{
    // The same handler serves all 16 ISA lines, so the other lines have to be filtered out here.
    if (n == IRQ) {
        irq_level = level;
    }
}

// ---- The format table ----

uint32_t row_sectors(const FDFormat &f)
{
    // max_head is a count of heads, not the last head's index: the 1.44 MB row gives 18 * 80 * 2 =
    // 2880 sectors, twice its size in KB.
    return uint32_t(f.last_sect) * f.max_track * f.max_head;
}

bool is_350(FdcDriveType t)
{
    // Every other type, FDC_DRIVE_TYPE_NONE included, counts as not 3.5-inch.
    return t == FDC_DRIVE_TYPE_144 || t == FDC_DRIVE_TYPE_288;
}

// One parsed list entry: the label "SIZE/DRIVE" gives kb and drive_kb, the parameter line gives
// the rest.
struct MediaEntry {
    unsigned kb;
    unsigned drive_kb;
    unsigned sect;
    unsigned heads;
};

// The 512-byte entries of fdutils' list: "SIZE/DRIVE": then SS or DS and
// sect=N on the next line.
std::vector<MediaEntry> mediaprm_entries()
{
    // If the file can't be opened the text stays empty and so does the returned vector, which the
    // calling test reports as a missing list.
    std::ifstream in("/etc/mediaprm");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::vector<MediaEntry> out;
    // Groups 1 and 2 are the two numbers of the label; group 3 is the rest of the one line after
    // it, up to a newline or a quote. Parameters on later lines are not seen.
    std::regex entry("\"([0-9]+)/([0-9]+)\":\\s*\\n([^\\n\"]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
        std::string params = (*it)[3];
        std::smatch m;
        // An entry that names a sector size is not a plain 512-byte format, and one without sect=
        // can't be compared with a row.
        if (params.find("ssize") != std::string::npos ||
            !std::regex_search(params, m, std::regex("sect=([0-9]+)"))) {
            continue;
        }
        // Anything not marked SS counts as two-sided, whether or not DS is written out.
        MediaEntry e{unsigned(std::stoul((*it)[1])), unsigned(std::stoul((*it)[2])),
                     unsigned(std::stoul(m[1])), params.find("SS") != std::string::npos ? 1u : 2u};
        out.push_back(e);
    }
    return out;
}

// Every 512-byte format of fdutils' list that the table holds has a row of
// the list's drive size class; the common formats are all there.
TEST(FdcFormats, TheFormatsFdutilsListsHaveRowsOfTheirDriveSize)
{
    std::vector<MediaEntry> media = mediaprm_entries();
    ASSERT_FALSE(media.empty()) << "/etc/mediaprm (fdutils) is missing";
    size_t count;
    const FDFormat *rows = fdc_formats(&count);
    // The last row is a terminator and no format, which is why the loop below stops one short of
    // count.
    ASSERT_EQ(rows[count - 1].drive, FDC_DRIVE_TYPE_NONE);
    std::vector<bool> listed(count, false);
    for (const MediaEntry &e : media) {
        bool drive_350 = e.drive_kb == 720 || e.drive_kb == 1440 || e.drive_kb == 2880;
        // These two flags separate a format the table lacks, which is fine, from one it has only
        // under the wrong drive size, which fails. An entry passes as soon as one row of its
        // geometry has the right class.
        bool same_geometry = false;
        bool same_class = false;
        for (size_t i = 0; i + 1 < count; i++) {
            const FDFormat &f = rows[i];
            // The size is part of the match because sectors and heads alone leave the track count
            // open: 1440 KB with 18 sectors and 2 heads matches only if the row has 80 tracks.
            if (e.sect == f.last_sect && e.heads == f.max_head && e.kb * 2 == row_sectors(f)) {
                same_geometry = true;
                // 360 KB exists in both size classes, 720 sectors each time, so a row counts as
                // listed only through an entry of its own class.
                if (drive_350 == is_350(f.drive)) {
                    same_class = true;
                    listed[i] = true;
                }
            }
        }
        EXPECT_TRUE(!same_geometry || same_class)
            << e.kb << "/" << e.drive_kb << " sect=" << e.sect << " heads=" << e.heads;
    }
    // 1.44 MB, 2.88 MB, 720 KB, 1.2 MB, 360 KB 5.25-inch, 360 KB 3.5-inch.
    for (int row : {0, 8, 13, 19, 26, 32}) {
        // The indices depend on the order of the table. Moving rows there means changing them here
        // and in the geometry choice test below.
        EXPECT_TRUE(listed[size_t(row)]) << "row " << row;
    }
}

// mformat's images get the geometry minfo reads from them.
TEST(FdcFormats, MtoolsImagesGetTheirGeometryFromTheirSize)
{
    zyva_test::TempDir dir("fdc-formats");
    size_t count;
    const FDFormat *rows = fdc_formats(&count);
    for (int kb : {160, 180, 320, 360, 720, 1200, 1440, 2880}) {
        SCOPED_TRACE(kb);
        std::string img = dir.path("f" + std::to_string(kb) + ".img");
        zyva_test::ProgramRun mf = zyva_test::run_command(
            dir.path(""), "mformat -C -f " + std::to_string(kb) + " -i " + img + " ::", 30);
        // An ASSERT leaves the whole test, so a missing or failing mformat skips the sizes that
        // follow.
        ASSERT_EQ(mf.status, 0) << mf.err;
        zyva_test::ProgramRun info =
            zyva_test::run_command(dir.path(""), "minfo -i " + img + " ::", 30);
        std::smatch m;
        // minfo prints the mformat options that would recreate the image; tracks, heads and
        // sectors are taken from that line.
        ASSERT_TRUE(
            std::regex_search(info.out, m, std::regex("-t ([0-9]+) -h ([0-9]+) -s ([0-9]+)")))
            << info.out;
        // The lookup takes a count of 512-byte sectors, hence two for each KB: 1440 KB is asked
        // for as 2880.
        int row = fdc_pick_format(FDC_DRIVE_TYPE_AUTO, FDC_DRIVE_TYPE_288, uint64_t(kb) * 2);
        ASSERT_GE(row, 0);
        EXPECT_EQ(rows[row].max_track, std::stoi(m[1]));
        EXPECT_EQ(rows[row].max_head, std::stoi(m[2]));
        EXPECT_EQ(rows[row].last_sect, std::stoi(m[3]));
    }
}

TEST(FdcFormats, TheGeometryChoiceByTypeSizeClassAndFallback)
{
    // The expected value is a row index, so rows of the same size but different drive types are
    // told apart: 1.44 MB gives row 0 for an automatic drive and row 20 for a 120 one.
    struct Case {
        const char *what;
        FdcDriveType drive;
        uint64_t bytes;
        int row;
    };
    const Case cases[] = {
        {"1.44 MB, auto: perfect match", FDC_DRIVE_TYPE_AUTO, SIZE_144, 0},
        {"1.44 MB in a 120 drive: by type", FDC_DRIVE_TYPE_120, SIZE_144, 20},
        {"720 KB in a 288 drive: same size class", FDC_DRIVE_TYPE_288, SIZE_720, 13},
        {"1,000,000 bytes, auto: the fallback's first row", FDC_DRIVE_TYPE_AUTO, 1000000, 8},
        {"2.88 MB, auto", FDC_DRIVE_TYPE_AUTO, 2 * SIZE_144, 8},
        {"360 KB single-sided 3.5-inch in a 144 drive", FDC_DRIVE_TYPE_144, 368640, 32},
    };
    for (const Case &c : cases) {
        // The division drops the remainder: 1,000,000 bytes become 1953 sectors, which fit no
        // format, so the lookup ends at the first row of the fallback type, row 8.
        EXPECT_EQ(fdc_pick_format(c.drive, FDC_DRIVE_TYPE_288, c.bytes / SECTOR), c.row) << c.what;
    }
}

TEST(FdcFormats, LargestGeometryOfEachDriveType)
{
    // Cylinder and head are the highest indices, counted from 0, while the sector is the highest
    // number, counted from 1. A two-sided type with 80 tracks and 48 sectors gives 79, 1, 48.
    struct Case {
        FdcDriveType type;
        uint8_t c, h, s;
    };
    const Case cases[] = {
        {FDC_DRIVE_TYPE_144, 82, 1, 24},
        {FDC_DRIVE_TYPE_288, 79, 1, 48},
        {FDC_DRIVE_TYPE_120, 82, 1, 20},
        {FDC_DRIVE_TYPE_NONE, 255, 0, 0},
    };
    for (const Case &c : cases) {
        uint8_t mc, mh, ms;
        fdc_drive_max_chs(c.type, &mc, &mh, &ms);
        EXPECT_EQ(std::tuple(mc, mh, ms), std::tuple(c.c, c.h, c.s)) << int(c.type);
    }
}

TEST(FdcDrive, SeekRefusesNoSuchHeadTrackOrSector)
{
    // A drive with no backend, given its geometry by hand, so the range checks run without a
    // controller or a medium.
    FDrive d = {};
    fd_init(&d);
    d.last_sect = 9;
    d.max_track = 40;
    // Result 2 stands for a head or track out of range and also for an address in range with no
    // medium; 3 is a sector out of range. The value alone doesn't tell a bad track from an empty
    // drive.
    struct Case {
        const char *what;
        uint8_t flags;
        int head, track, sect;
        int result;
    };
    const Case cases[] = {
        {"head 1 single-sided", 0, 1, 0, 1, 2},
        {"track past max_track", FDISK_DBL_SIDES, 0, 41, 1, 2},
        {"sector last + 1", FDISK_DBL_SIDES, 0, 0, 10, 3},
        // Would address the byte before the track.
        {"sector 0", FDISK_DBL_SIDES, 0, 0, 0, 3},
        {"in range, no medium", FDISK_DBL_SIDES, 1, 40, 9, 2},
    };
    for (const Case &c : cases) {
        // The side flag decides whether head 1 exists, so each case sets it before seeking on the
        // shared drive.
        d.flags = c.flags;
        EXPECT_EQ(fd_seek(&d, c.head, c.track, c.sect), c.result) << c.what;
    }
}

// ---- The controller ----

class FdcTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        static std::once_flag once;
        // The device, the RAM and the named backends stay for the life of the process. A second
        // run of the suite, as with --gtest_repeat, must not create them again.
        std::call_once(once, [] {
            zyva_mutex_lock_iothread();
            ISABus *bus = isa_fixture_bus();
            // All 16 lines are connected, since other devices made on this bus may take lines of
            // their own.
            isa_bus_irqs(bus, irq_allocate_array(record_irq, nullptr, 16));
            auto *ram = new MemoryRegion{};
            memory_region_init_ram(ram, nullptr, "fdc-test-ram", 0x80000, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0, ram);
            // In place before the controller is realized, because the controller's "dma" property
            // defaults to channel 2.
            i8257_dma_init(bus, false);

            // recording_next() configures the node opened next, so length and stored size are set
            // before each recording_open. The reset after the last one keeps these sizes from
            // reaching nodes that later tests open.
            recording_next().length = SIZE_144;
            recording_next().stored = SIZE_144;
            a_ = recording_open("fdc-a");
            recording_next().length = SIZE_720;
            recording_next().stored = SIZE_720;
            b_ = recording_open("fdc-b");
            recording_next().length = SIZE_144;
            recording_next().stored = SIZE_144;
            ro_ = recording_open("fdc-ro", true);
            recording_next().length = 2 * SIZE_144;
            recording_next().stored = 2 * SIZE_144;
            ed_ = recording_open("fdc-288");
            recording_reset_config();
            // Only a_ and b_ get a backend here. The read-only and the 2.88 MB node wait without
            // one until swap_medium puts them into drive A.
            for (auto [name, bs] : {std::pair{"fda", a_}, std::pair{"fdb", b_}}) {
                // The backend asks for no permissions and shares all of them, which leaves the
                // drive that attaches later free to request its own.
                BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
                blk_insert_bs(blk, bs, &error_abort);
                monitor_add_blk(blk, name, &error_abort);
            }
            dev_ = isa_create(bus, TYPE_ISA_FDC);
            // Drives are given before realize, which is when the controller takes them over and
            // picks their types.
            zdev_prop_set_drive(DEVICE(dev_), "driveA", blk_by_name("fda"), &error_abort);
            zdev_prop_set_drive(DEVICE(dev_), "driveB", blk_by_name("fdb"), &error_abort);
            zdev_realize_or_exit(DEVICE(dev_));
            zyva_mutex_unlock_iothread();
        });
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        // Held through the whole test body and released in TearDown, because the port accesses,
        // DMA passes and backend calls all need it.
        zyva_mutex_lock_iothread();
        fresh();
    }
    // The media's pattern back and the controller out of reset, as each
    // test starts.
    static void fresh()
    {
        // Only the two default media are restored; the other two nodes keep what a test leaves in
        // them.
        for (BlockNode *bs : {a_, b_}) {
            RecordingState *st = recording_state(bs);
            // Clears injected errors too, so a test that stopped at an ASSERT doesn't make later
            // transfers fail.
            st->inject[REC_READ] = 0;
            st->inject[REC_WRITE] = 0;
            for (size_t i = 0; i < st->data.size(); i++) {
                // i * 7 alone would repeat in every sector, as 512 * 7 is a multiple of 256.
                // Adding the sector number makes sectors differ: byte 0 is 0 in sector 0 and 1 in
                // sector 1. A transfer from the wrong sector thus shows up, though the pattern
                // comes round again after 256 sectors.
                st->data[i] = uint8_t(i * 7 + (i >> 9));
            }
        }
        device_reset(DEVICE(dev_));
        // Out of reset with interrupt, then the four answers it owes.
        cpu_outb(DOR, 0x00);
        cpu_outb(DOR, 0x0c);
        // Taking these answers lowers the interrupt and empties the queue, so a test that seeks
        // and then sends 0x08 gets the seek's answer and not one left from the reset.
        for (int i = 0; i < 4; i++) {
            command({0x08});
            result(2);
        }
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    static FDCtrl *fdc() { return isa_fdc_state(dev_); }
    // Sends the bytes without looking at the MSR. The last parameter byte starts the command, so
    // the caller has to send exactly as many as the command takes and set up DMA beforehand.
    static void command(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes) {
            cpu_outb(FIFO, b);
        }
    }
    // Result bytes, once the controller hands them over.
    static std::vector<uint8_t> result(int n)
    {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; i++) {
            // Ready (0x80), direction to the host (0x40) and busy (0x10) must all be set. Bit
            // 0x20, which marks a FIFO data phase, is left out of the mask. A mismatch is recorded
            // but the byte is still read, so the vector has n entries either way.
            EXPECT_EQ(cpu_inb(MSR) & 0xd0, 0xd0) << "byte " << i;
            v.push_back(cpu_inb(FIFO));
        }
        return v;
    }
    static std::vector<uint8_t> rw(uint8_t op, int drive, int c, int h, int r, int eot, int n = 2,
                                   int dtl = 0xff)
    {
        // The head goes in twice: in bit 2 of the drive byte and as the H of the sector id. Drive
        // 0, head 1 gives 0x04 and 1. N 2 means 128 << 2 = 512 bytes, and dtl matters only when N
        // is 0.
        return {op,           uint8_t(drive | h << 2),
                uint8_t(c),   uint8_t(h),
                uint8_t(r),   uint8_t(n),
                uint8_t(eot), 0x1b,
                uint8_t(dtl)};
    }
    // Channel 2 in single mode: 0x44 device to memory, 0x48 memory to
    // device, 0x40 verify.
    static void program_dma(uint8_t mode, hwaddr addr, int len)
    {
        // Masks channel 2 while its registers change; the last write of the function unmasks it.
        cpu_outb(0x0a, 0x06);
        cpu_outb(0x0b, mode | 0x02);
        // Resets the low/high byte flip-flop, so the next write counts as the low byte. Without it
        // the two halves could land swapped.
        cpu_outb(0x0c, 0);
        cpu_outb(0x04, uint8_t(addr));
        cpu_outb(0x04, uint8_t(addr >> 8));
        // The page register holds address bits 16 to 23: BUF 0x10000 goes in as offset 0x0000 and
        // page 0x01. The 8257 doesn't carry into the page, so a buffer must not cross a 64 KB
        // boundary.
        cpu_outb(0x81, uint8_t(addr >> 16));
        cpu_outb(0x0c, 0);
        // The count register takes the length less one: 512 bytes are written as 0xff, 0x01. A len
        // of 0 would program 64 KB.
        cpu_outb(0x05, uint8_t(len - 1));
        cpu_outb(0x05, uint8_t((len - 1) >> 8));
        cpu_outb(0x0a, 0x02);
    }
    // Runs DMA passes until the controller asks for the host again.
    static void settle()
    {
        // The limit keeps a stuck controller from hanging the run; settle() then returns quietly
        // and the check in result() fails. The poll doesn't block, as there may be nothing left to
        // wait for.
        for (int i = 0; i < 10000 && !(cpu_inb(MSR) & 0x80); i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
    }
    // One read or write command cmd that offers the bytes offered, by DMA
    // to or from BUF (a read's buffer starts as 0xee bytes) or through the
    // FIFO byte by byte while the controller asks; returns what moved.
    static std::vector<uint8_t> transfer(bool dma, bool write, const std::vector<uint8_t> &cmd,
                                         const std::vector<uint8_t> &offered)
    {
        if (dma) {
            // The 0xee filler lets a test see which bytes of the buffer a read left untouched.
            fill_ram(BUF, write ? offered : std::vector<uint8_t>(offered.size(), 0xee));
            program_dma(write ? 0x48 : 0x44, BUF, int(offered.size()));
            command(cmd);
            settle();
            // For DMA this is the whole buffer, whatever the controller really moved, so its size
            // says nothing about where the transfer stopped.
            return ram(BUF, offered.size());
        }
        std::vector<uint8_t> moved;
        // Keeps the controller out of reset (0x04) but drops the DMA and interrupt gate (0x08),
        // which selects transfers through the FIFO. It stays that way until a caller or fresh()
        // writes 0x0c.
        cpu_outb(DOR, 0x04);
        command(cmd);
        // 0xa0 is ready plus FIFO data phase. The loop ends as soon as the controller goes over to
        // its result, so the size of moved shows how many bytes it accepted or delivered.
        for (size_t i = 0; i < offered.size() && (cpu_inb(MSR) & 0xa0) == 0xa0; i++) {
            if (write) {
                cpu_outb(FIFO, offered[i]);
                moved.push_back(offered[i]);
            } else {
                moved.push_back(cpu_inb(FIFO));
            }
        }
        return moved;
    }
    static std::vector<uint8_t> image(BlockNode *bs, size_t off, size_t len)
    {
        std::vector<uint8_t> &d = recording_state(bs)->data;
        // Returns a copy, so an image taken before a command still holds the old bytes when it is
        // compared afterwards.
        return {d.begin() + long(off), d.begin() + long(off + len)};
    }
    static std::vector<uint8_t> ram(hwaddr addr, size_t len)
    {
        std::vector<uint8_t> v(len);
        cpu_physical_memory_rw(addr, v.data(), int(len), false);
        return v;
    }
    static void fill_ram(hwaddr addr, std::vector<uint8_t> v)
    {
        cpu_physical_memory_rw(addr, v.data(), int(v.size()), true);
    }
    static void select_rate(uint8_t rate) { cpu_outb(DIR_CCR, rate); }
    // Acts on drive A. The change callback runs once with the medium gone and once with the new
    // one in, so the drive sees an eject followed by a load. The fixture's own reference keeps the
    // node that was taken out alive.
    static void swap_medium(BlockNode *bs)
    {
        BlockBackend *blk = blk_by_name("fda");
        blk_remove_bs(blk);
        blk_dev_change_media_cb(blk, false, &error_abort);
        blk_insert_bs(blk, bs, &error_abort);
        blk_dev_change_media_cb(blk, true, &error_abort);
    }

    static BlockNode *a_, *b_, *ro_, *ed_;
    static ISADevice *dev_;
};

BlockNode *FdcTest::a_;
BlockNode *FdcTest::b_;
BlockNode *FdcTest::ro_;
BlockNode *FdcTest::ed_;
ISADevice *FdcTest::dev_;

TEST_F(FdcTest, DrivesGetTheirTypesFromTheirMedia)
{
    EXPECT_EQ(isa_fdc_get_drive_type(dev_, 0), FDC_DRIVE_TYPE_144);
    // A 720 KB medium still makes a 144 drive. The type describes the drive, while the medium
    // shows in the 9 sectors and the 250K rate checked below.
    EXPECT_EQ(isa_fdc_get_drive_type(dev_, 1), FDC_DRIVE_TYPE_144);
    EXPECT_EQ(fdc()->drives[1].last_sect, 9);
    EXPECT_EQ(fdc()->drives[1].media_rate, FDRIVE_RATE_250K);
}

TEST_F(FdcTest, ResetOwesFourSenseInterruptAnswers)
{
    cpu_outb(DOR, 0x00);
    cpu_outb(DOR, 0x0c);
    EXPECT_EQ(irq_level, 1);
    for (int i = 0; i < 4; i++) {
        command({0x08});
        // One answer for each of the four possible drives, with its number in the low bits: 0xc0,
        // 0xc1, 0xc2, 0xc3, each followed by track 0. The first answer already lowers the
        // interrupt.
        EXPECT_EQ(result(2), (std::vector<uint8_t>{uint8_t(0xc0 + i), 0}));
        EXPECT_EQ(irq_level, 0);
    }
    // With nothing left to report, the command counts as invalid and gives the single byte 0x80.
    command({0x08});
    EXPECT_EQ(result(1), std::vector<uint8_t>{0x80});
    EXPECT_EQ(cpu_inb(MSR), 0x80);
}

TEST_F(FdcTest, OneByteCommandAnswers)
{
    struct Case {
        uint8_t cmd;
        uint8_t answer;
    };
    // LOCK reports the new lock state in bit 4. The unlock comes last so the controller isn't left
    // locked.
    const Case cases[] = {
        {0x10, 0x90}, // VERSION
        {0x18, 0x41}, // PART ID
        {0x01, 0x80}, // undefined
        {0x94, 0x10}, // LOCK
        {0x14, 0x00}, // unlock
    };
    for (const Case &c : cases) {
        command({c.cmd});
        EXPECT_EQ(result(1), std::vector<uint8_t>{c.answer}) << std::hex << int(c.cmd);
        EXPECT_EQ(cpu_inb(MSR), 0x80);
    }
}

TEST_F(FdcTest, DmaReadOfATrack)
{
    // DMA is armed first, because the ninth command byte already starts the transfer.
    program_dma(0x44, BUF, 18 * SECTOR);
    command(rw(0x46, 0, 0, 0, 1, 18));
    settle();
    EXPECT_EQ(irq_level, 1);
    // ST0, ST1, ST2, then C, H, R, N: after sector 18, the EOT, the id moves on to cylinder 1,
    // head 0, sector 1. The interrupt falls as the result is read.
    EXPECT_EQ(result(7), (std::vector<uint8_t>{0x20, 0, 0, 1, 0, 1, 2}));
    EXPECT_EQ(ram(BUF, 18 * SECTOR), image(a_, 0, 18 * SECTOR));
    EXPECT_EQ(irq_level, 0);
}

TEST_F(FdcTest, MultiTrackReadGoesOnToTheSecondHead)
{
    // The image stores head 0 and head 1 of a cylinder one after the other, so both tracks compare
    // as one run of 36 sectors. Bit 0x80 of the opcode asks for multi-track.
    program_dma(0x44, BUF, 36 * SECTOR);
    command(rw(0xe6, 0, 0, 0, 1, 18));
    settle();
    EXPECT_EQ(result(7), (std::vector<uint8_t>{0x20, 0, 0, 1, 0, 1, 2}));
    EXPECT_EQ(ram(BUF, 36 * SECTOR), image(a_, 0, 36 * SECTOR));
}

TEST_F(FdcTest, NonDmaReadThroughTheFifo)
{
    cpu_outb(DOR, 0x04);
    command(rw(0x46, 0, 2, 1, 1, 18));
    // Ready, to the host, FIFO data phase and busy: 0x80 + 0x40 + 0x20 + 0x10. The write test
    // below expects 0xb0, the same without the direction bit.
    EXPECT_EQ(cpu_inb(MSR), 0xf0);
    EXPECT_EQ(irq_level, 1);
    std::vector<uint8_t> got;
    for (int i = 0; i < 18 * SECTOR; i++) {
        ASSERT_EQ(cpu_inb(MSR) & 0xe0, 0xe0) << i;
        got.push_back(cpu_inb(FIFO));
    }
    // Cylinder 2, head 1 is track 5 of the image, so the data starts at sector 90, byte 46080.
    EXPECT_EQ(got, image(a_, (2 * 2 + 1) * 18 * SECTOR, 18 * SECTOR));
    EXPECT_EQ(result(7), (std::vector<uint8_t>{0x24, 0, 0, 3, 1, 1, 2}));
}

TEST_F(FdcTest, NonDmaWriteOfATrack)
{
    cpu_outb(DOR, 0x04);
    command(rw(0x45, 0, 0, 0, 1, 18));
    EXPECT_EQ(cpu_inb(MSR), 0xb0);
    std::vector<uint8_t> data(18 * SECTOR);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 13 + 5);
        // The last byte of each sector completes it, and the very last one ends the command, so
        // the result can be read straight after the loop.
        cpu_outb(FIFO, data[i]);
    }
    EXPECT_EQ(result(7), (std::vector<uint8_t>{0x20, 0, 0, 1, 0, 1, 2}));
    EXPECT_EQ(image(a_, 0, data.size()), data);
}

// A multi-track command from head 1 covers head 1 of its cylinder only:
// it ends at EOT there with the next cylinder's first sector as its
// result, and neither reads nor writes that cylinder.
TEST_F(FdcTest, MultiTrackFromHeadOneEndsWithTheCylinder)
{
    // 18 sectors of head 0, then 16 of head 1 before its sector 17: image sector 34. Cylinder 1
    // starts at sector 36.
    const size_t c0h1r17 = (18 + 16) * size_t(SECTOR);
    const size_t c1h0 = 36 * size_t(SECTOR);
    struct Case {
        const char *what;
        uint8_t op;
        bool dma;
    };
    const Case cases[] = {
        {"DMA read", 0xc6, true},
        {"DMA write", 0xc5, true},
        {"FIFO read", 0xc6, false},
        {"FIFO write", 0xc5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the image and puts DOR back to 0x0c, as the previous case may have written
        // sectors and left FIFO mode on.
        fresh();
        const bool write = c.op == 0xc5;
        const std::vector<uint8_t> next_cylinder = image(a_, c1h0, 18 * SECTOR);
        // Twenty sectors offered.
        std::vector<uint8_t> offered(20 * SECTOR);
        for (size_t i = 0; i < offered.size(); i++) {
            offered[i] = uint8_t(i * 11 + 3);
        }
        const std::vector<uint8_t> moved =
            transfer(c.dma, write, rw(c.op, 0, 0, 1, 17, 18), offered);
        if (!c.dma) {
            EXPECT_EQ(moved.size(), 2u * SECTOR);
        }
        EXPECT_EQ(result(7), (std::vector<uint8_t>{0x20, 0, 0, 1, 0, 1, 2}));
        if (write) {
            EXPECT_EQ(image(a_, c0h1r17, 2 * SECTOR),
                      std::vector<uint8_t>(offered.begin(), offered.begin() + 2 * SECTOR));
        } else {
            EXPECT_EQ(std::vector<uint8_t>(moved.begin(), moved.begin() + 2 * SECTOR),
                      image(a_, c0h1r17, 2 * SECTOR));
            if (c.dma) {
                // Checks that the 18 sectors of buffer after the two that were read still hold the
                // filler.
                EXPECT_EQ(std::vector<uint8_t>(moved.begin() + 2 * SECTOR, moved.end()),
                          std::vector<uint8_t>(18 * SECTOR, 0xee));
            }
        }
        EXPECT_EQ(image(a_, c1h0, 18 * SECTOR), next_cylinder);
    }
}

// A READ that ends at EOT names the sector after it, whether its bytes
// went by DMA or through the FIFO: the next cylinder's first sector, on
// the same head or, multi-track, on head 0 (the 82077AA's result table).
TEST_F(FdcTest, ReadsEndWithTheSameIdByDmaAndThroughTheFifo)
{
    // first is (c * 2 + h) * 18 + r - 1: cylinder 3, head 0, sector 2 gives 109. In the
    // multi-track case from head 0, two sectors come from head 0 and 18 from head 1, 20 in all
    // from index 16.
    struct Case {
        const char *what;
        bool mt;
        int c, h, r, eot;
        int sectors;
        size_t first; // the first sector's index in the image
        std::vector<uint8_t> id; // C, H, R of the result
    };
    const Case cases[] = {
        {"mid-track", false, 3, 0, 2, 5, 4, (3 * 2 + 0) * 18 + 1, {4, 0, 1}},
        {"last sectors of the track", false, 0, 0, 17, 18, 2, 16, {1, 0, 1}},
        {"one sector, the last", false, 5, 0, 18, 18, 1, (5 * 2) * 18 + 17, {6, 0, 1}},
        {"head 1", false, 2, 1, 17, 18, 2, (2 * 2 + 1) * 18 + 16, {3, 1, 1}},
        {"head 1, mid-track", false, 2, 1, 1, 9, 9, (2 * 2 + 1) * 18, {3, 1, 1}},
        {"multi-track from head 0", true, 0, 0, 17, 18, 20, 16, {1, 0, 1}},
        {"multi-track from head 1", true, 4, 1, 17, 18, 2, (4 * 2 + 1) * 18 + 16, {5, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t op = c.mt ? 0xc6 : 0x46;
        const size_t len = size_t(c.sectors) * SECTOR;
        // Indexed by the bool: res[1] is the DMA result, res[0] the FIFO one.
        std::vector<uint8_t> res[2];
        for (bool dma : {true, false}) {
            SCOPED_TRACE(dma ? "DMA" : "FIFO");
            fresh();
            const std::vector<uint8_t> moved =
                transfer(dma, false, rw(op, 0, c.c, c.h, c.r, c.eot), std::vector<uint8_t>(len));
            EXPECT_EQ(moved, image(a_, c.first * SECTOR, len));
            res[dma] = result(7);
            // Bit 2 of ST0 follows the head in the result id: 0x24 for the cases that stay on head
            // 1, 0x20 for the others.
            EXPECT_EQ(res[dma][0], 0x20 | (c.id[1] << 2));
            EXPECT_EQ(res[dma][1], 0);
            EXPECT_EQ(res[dma][2], 0);
            EXPECT_EQ(std::vector<uint8_t>(res[dma].begin() + 3, res[dma].begin() + 6), c.id);
            EXPECT_EQ(res[dma][6], 2);
            EXPECT_EQ(cpu_inb(MSR), 0x80);
        }
        EXPECT_EQ(res[0], res[1]);
    }
}

// An EOT past the track's last sector: the transfer stops after that
// sector, with nothing more read or written and an abnormal end of
// cylinder, whether the bytes go by DMA or through the FIFO.
TEST_F(FdcTest, EotPastTheLastSectorEndsTheTransferThere)
{
    const size_t c0h0r17 = 16 * size_t(SECTOR);
    const size_t c1h0 = 36 * size_t(SECTOR);
    struct Case {
        const char *what;
        uint8_t op;
        bool dma;
    };
    const Case cases[] = {
        {"DMA read", 0x46, true},
        {"DMA write", 0x45, true},
        {"FIFO read", 0x46, false},
        {"FIFO write", 0x45, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const bool write = c.op == 0x45;
        const std::vector<uint8_t> next_cylinder = image(a_, c1h0, 4 * SECTOR);
        std::vector<uint8_t> offered(4 * SECTOR);
        for (size_t i = 0; i < offered.size(); i++) {
            offered[i] = uint8_t(i * 5 + 1);
        }
        const std::vector<uint8_t> moved =
            transfer(c.dma, write, rw(c.op, 0, 0, 0, 17, 20), offered);
        if (!c.dma) {
            EXPECT_EQ(moved.size(), 2u * SECTOR);
        }
        std::vector<uint8_t> res = result(7);
        // Abnormal end (0x40) with end of cylinder (0x80) in ST1. C stays at 0, since the command
        // failed and did not move on to the next cylinder.
        EXPECT_EQ(res[0], 0x40);
        EXPECT_EQ(res[1], 0x80);
        EXPECT_EQ(res[3], 0);
        EXPECT_EQ(cpu_inb(MSR), 0x80);
        if (write) {
            EXPECT_EQ(image(a_, c0h0r17, 2 * SECTOR),
                      std::vector<uint8_t>(offered.begin(), offered.begin() + 2 * SECTOR));
        } else {
            EXPECT_EQ(std::vector<uint8_t>(moved.begin(), moved.begin() + 2 * SECTOR),
                      image(a_, c0h0r17, 2 * SECTOR));
        }
        EXPECT_EQ(image(a_, c1h0, 4 * SECTOR), next_cylinder);
    }
}

TEST_F(FdcTest, DmaWriteToAReadOnlyMediumIsRefused)
{
    swap_medium(ro_);
    auto before = image(ro_, 0, SECTOR);
    program_dma(0x48, BUF, SECTOR);
    command(rw(0x45, 0, 0, 0, 1, 1));
    settle();
    std::vector<uint8_t> res = result(7);
    // Abnormal end (0x40) plus seek end (0x20); ST1 0x02 is "not writable".
    EXPECT_EQ(res[0], 0x60);
    EXPECT_EQ(res[1], 0x02);
    EXPECT_EQ(image(ro_, 0, SECTOR), before);
    // Drive A gets its usual medium back, because fresh() doesn't change what is inserted.
    swap_medium(a_);
}

// A failed write used to be reported as done, on a protected medium as
// on a host error.
TEST_F(FdcTest, NonDmaWriteFailureEndsTheCommand)
{
    struct Case {
        const char *what;
        bool read_only;
        uint8_t st1;
    };
    const Case cases[] = {{"write-protected", true, 0x02}, {"host error", false, 0x00}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.read_only) {
            swap_medium(ro_);
        } else {
            recording_state(a_)->inject[REC_WRITE] = -EIO;
        }
        cpu_outb(DOR, 0x04);
        // The command asks for sectors 1 and 2, but only 512 bytes follow: the failure shows when
        // the first sector is stored, and the result must be there without the second.
        command(rw(0x45, 0, 0, 0, 1, 2));
        for (int i = 0; i < SECTOR; i++) {
            cpu_outb(FIFO, 0xaa);
        }
        std::vector<uint8_t> res = result(7);
        EXPECT_EQ(res[0], 0x60);
        EXPECT_EQ(res[1], c.st1);
        EXPECT_EQ(cpu_inb(MSR), 0x80);
        // The cases run without fresh() between them, so the error, the medium and the DMA gate
        // are each put back by hand.
        recording_state(a_)->inject[REC_WRITE] = 0;
        if (c.read_only) {
            swap_medium(a_);
        }
        cpu_outb(DOR, 0x0c);
    }
}

// N 0 with a data length of 128 writes the head of the sector only.
TEST_F(FdcTest, NonDmaWriteOfAPartialSectorKeepsItsTail)
{
    auto before = image(a_, 5 * SECTOR, SECTOR);
    cpu_outb(DOR, 0x04);
    // Sector 6 lies at byte 5 * 512 of the image. Bytes 128 to 511 of it must keep their old
    // content.
    command(rw(0x45, 0, 0, 0, 6, 6, 0, 128));
    for (int i = 0; i < 128; i++) {
        cpu_outb(FIFO, 0x5a);
    }
    std::vector<uint8_t> res = result(7);
    EXPECT_EQ(res[0] & 0xc0, 0);
    std::vector<uint8_t> want = before;
    std::fill(want.begin(), want.begin() + 128, 0x5a);
    EXPECT_EQ(image(a_, 5 * SECTOR, SECTOR), want);
}

// A host read failure inside the image used to deliver zeros as good
// data.
TEST_F(FdcTest, FailedHostReadIsADataError)
{
    for (bool dma : {true, false}) {
        SCOPED_TRACE(dma ? "DMA" : "FIFO");
        recording_state(a_)->inject[REC_READ] = -EIO;
        // Nothing resets the controller between the two rounds, so each one picks its mode itself.
        cpu_outb(DOR, dma ? 0x0c : 0x04);
        if (dma) {
            program_dma(0x44, BUF, SECTOR);
        }
        command(rw(0x46, 0, 0, 0, 1, 1));
        settle();
        if (!dma) {
            // The first byte read finds the failure.
            EXPECT_EQ(cpu_inb(FIFO), 0);
        }
        std::vector<uint8_t> res = result(7);
        EXPECT_EQ(res[0] & 0xc0, 0x40);
        // 0x20 in ST1 and in ST2 is a data error, together with the abnormal end in ST0.
        EXPECT_EQ(res[1], 0x20);
        EXPECT_EQ(res[2], 0x20);
        recording_state(a_)->inject[REC_READ] = 0;
    }
}

TEST_F(FdcTest, TransferAddressErrors)
{
    struct Case {
        const char *what;
        int c, h, r;
        uint8_t st0, st1;
    };
    const Case cases[] = {
        // Sector 0 used to read the byte before the track.
        {"sector 0", 0, 0, 0, 0x40, 0x80},
        {"sector 19", 0, 0, 19, 0x40, 0x80},
        {"track 81", 81, 0, 1, 0x40, 0x00},
    };
    for (const Case &c : cases) {
        program_dma(0x44, BUF, SECTOR);
        command(rw(0x46, 0, c.c, c.h, c.r, 18));
        settle();
        std::vector<uint8_t> res = result(7);
        EXPECT_EQ(res[0] & 0xc0, c.st0) << c.what;
        EXPECT_EQ(res[1], c.st1) << c.what;
        // The result repeats the address as it was asked for, not a following one, so the caller
        // can see which sector was refused.
        EXPECT_EQ(res[3], c.c) << c.what;
        EXPECT_EQ(res[5], c.r) << c.what;
    }
}

TEST_F(FdcTest, ADataRateThatDoesNotFitTheMediumIsRefused)
{
    // Drive B holds 720 KB (250 kbit/s); the rate is 500 kbit/s.
    select_rate(0);
    // No DMA is programmed: the rate is checked before any data moves, and the result is ready at
    // once.
    command(rw(0x46, 1, 0, 0, 1, 9));
    std::vector<uint8_t> res = result(7);
    // Abnormal end (0x40) with drive 1 in the low bits.
    EXPECT_EQ(res[0], 0x41);
    EXPECT_EQ(res[1], 0x01);
    select_rate(2);
    program_dma(0x44, BUF, SECTOR);
    command(rw(0x46, 1, 0, 0, 1, 1));
    settle();
    res = result(7);
    EXPECT_EQ(res[0] & 0xc0, 0);
    EXPECT_EQ(ram(BUF, SECTOR), image(b_, 0, SECTOR));
    // Back to the 500 kbit/s rate for the tests that use drive A.
    select_rate(0);
}

TEST_F(FdcTest, CommandsInResetAreDroppedAndAnMsrReadEndsReset)
{
    // Bit 0x04 is clear, so the controller is held in reset and the VERSION byte that follows is
    // dropped.
    cpu_outb(DOR, 0x08);
    cpu_outb(FIFO, 0x10);
    EXPECT_EQ(cpu_inb(DOR) & 0x04, 0);
    // Reading the MSR is what ends the reset, so DOR has to be checked once before this read and
    // once after it.
    EXPECT_EQ(cpu_inb(MSR), 0x80);
    EXPECT_EQ(cpu_inb(DOR) & 0x04, 0x04);
    // No reset ran: no interrupt, and the dropped byte left no command.
    EXPECT_EQ(irq_level, 0);
    command({0x10});
    EXPECT_EQ(result(1), std::vector<uint8_t>{0x90});
}

TEST_F(FdcTest, SaveRestoreAndDumpregReportTheSameValues)
{
    command({0x03, 0xa2, 0x06});       // SPECIFY: timer0 0xa, timer1 3, DMA
    command({0x13, 0x00, 0x57, 0x09}); // CONFIGURE
    command({0x0f, 0x00, 0x07});       // SEEK drive 0 to track 7
    command({0x08});
    EXPECT_EQ(result(2), (std::vector<uint8_t>{0x20, 7}));
    command({0x0e});
    // Four tracks, timer0, then timer1 shifted left by one with the DMA flag in bit 0: 3 << 1 | 1
    // = 0x07. SAVE below reports timer1 unshifted, as 3, and starts its tracks at byte 2.
    EXPECT_EQ(result(10), (std::vector<uint8_t>{7, 0, 0, 0, 0x0a, 0x07, 18, 0, 0x57, 0x09}));
    command({0x2e});
    std::vector<uint8_t> saved = result(15);
    EXPECT_EQ(saved, (std::vector<uint8_t>{0, 0, 7, 0, 0, 0, 0x0a, 3, 18, 0, 0x57, 0x09, 0, 0, 0}));
    // RESTORE takes the bytes in SAVE's order after the opcode, so restore[i] matches saved[i -
    // 1]: the track of drive 0 is saved[2] and restore[3].
    std::vector<uint8_t> restore = {0x4e};
    for (int i = 0; i < 17; i++) {
        restore.push_back(0);
    }
    restore[3] = 3;
    restore[7] = 0x05;
    restore[8] = 0x01;
    restore[9] = 18;
    // Lock bit and perpendicular bits: 0x80 | 0x08 = 0x88, which DUMPREG gives back unchanged in
    // its eighth byte.
    restore[10] = 0x80 | 2 << 2;
    restore[11] = 0x40;
    command(restore);
    // RESTORE has no result phase, so the controller is idle again right after the last byte.
    EXPECT_EQ(cpu_inb(MSR), 0x80);
    command({0x0e});
    EXPECT_EQ(result(10), (std::vector<uint8_t>{3, 0, 0, 0, 0x05, 0x03, 18, 0x88, 0x40, 0}));
}

TEST_F(FdcTest, ReadIdAnswersAfterTwentyMillisecondsOfVirtualTime)
{
    // The clock is read on both sides of the command because the moment the timer is armed lies
    // somewhere between; the deadline must fall 20,000,000 ns after that moment.
    int64_t before = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    command({0x0a, 0x00});
    int64_t after = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    Timer *t = fdc()->result_timer;
    ASSERT_TRUE(timer_pending(t));
    EXPECT_GE(t->expire_time.load(), before + 20000000);
    EXPECT_LE(t->expire_time.load(), after + 20000000);
    EXPECT_EQ(cpu_inb(MSR) & 0x80, 0);
    // The timer is taken off and its callback run by hand, so the test needn't wait and the
    // callback can't run a second time.
    timer_del(t);
    // What the timer does when it fires.
    t->cb(t->opaque);
    std::vector<uint8_t> res = result(7);
    EXPECT_EQ(res[0] & 0xc0, 0);
    EXPECT_EQ(res[5], 2);
}

// With the medium out no sector id passes under the head: READ ID ends
// abnormally with a missing address mark.
TEST_F(FdcTest, ReadIdWithoutAMediumEndsAbnormally)
{
    // The first half of swap_medium, with the drive left empty until the end of the test.
    BlockBackend *blk = blk_by_name("fda");
    blk_remove_bs(blk);
    blk_dev_change_media_cb(blk, false, &error_abort);
    command({0x0a, 0x00});
    Timer *t = fdc()->result_timer;
    ASSERT_TRUE(timer_pending(t));
    timer_del(t);
    t->cb(t->opaque);
    std::vector<uint8_t> res = result(7);
    EXPECT_EQ(res[0], 0x40);
    EXPECT_EQ(res[1], 0x01);
    blk_insert_bs(blk, a_, &error_abort);
    blk_dev_change_media_cb(blk, true, &error_abort);
}

TEST_F(FdcTest, ScansReportTheirOutcome)
{
    struct Case {
        const char *what;
        uint8_t op;
        int delta; // added to the first byte in memory
        uint8_t st2;
    };
    const Case cases[] = {
        {"equal, equal data", 0x11, 0, 0x08},   {"equal, other data", 0x11, 1, 0x04},
        {"low, memory lower", 0x19, -1, 0x00},  {"high, memory higher", 0x1d, 1, 0x00},
        {"high, memory lower", 0x1d, -1, 0x04},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> mem = image(a_, 0, SECTOR);
        // Byte 1 of the pattern is 7, so a delta of -1 or 1 gives a plain 6 or 8. Byte 0 is 0,
        // where -1 would wrap to 255 and compare as higher.
        mem[1] = uint8_t(mem[1] + c.delta);
        fill_ram(BUF, mem);
        // Verify mode doesn't write guest memory; the controller fetches the bytes itself and
        // compares them with the sector.
        program_dma(0x40, BUF, SECTOR);
        command(rw(c.op, 0, 0, 0, 1, 1));
        settle();
        std::vector<uint8_t> res = result(7);
        // 0x08 means all bytes were equal, 0x04 that the condition was not met, and 0x00 that it
        // was met by a lower or higher byte.
        EXPECT_EQ(res[2], c.st2) << c.what;
    }
}

TEST_F(FdcTest, MediaChangeLineAndTheNewMediumsGeometry)
{
    // Puts the head on track 3 first, so the later seek to 3 takes no step and the one to 4 does.
    // Only a real step clears the line.
    command({0x0f, 0x00, 0x03});
    command({0x08});
    result(2);
    EXPECT_EQ(cpu_inb(DIR_CCR) & 0x80, 0);
    swap_medium(ed_);
    EXPECT_EQ(cpu_inb(DIR_CCR) & 0x80, 0x80);
    // A seek to the same track leaves the line set.
    command({0x0f, 0x00, 0x03});
    command({0x08});
    result(2);
    EXPECT_EQ(cpu_inb(DIR_CCR) & 0x80, 0x80);
    command({0x0f, 0x00, 0x04});
    command({0x08});
    result(2);
    EXPECT_EQ(cpu_inb(DIR_CCR) & 0x80, 0);
    command({0x0e});
    // Byte 6 of DUMPREG is the last sector of the track, 36 for the 2.88 MB medium.
    EXPECT_EQ(result(10)[6], 36);
    EXPECT_EQ(fdc()->drives[0].media_rate, FDRIVE_RATE_1M);
    swap_medium(a_);
}

TEST_F(FdcTest, SavedStateMidFifoTransferResumesToTheSameResult)
{
    cpu_outb(DOR, 0x04);
    command(rw(0x46, 0, 0, 0, 1, 2));
    std::vector<uint8_t> first;
    // 700 bytes are one whole sector and 188 bytes of the second, so the saved state holds a
    // position in the middle of a sector.
    for (int i = 0; i < 700; i++) {
        first.push_back(cpu_inb(FIFO));
    }
    std::vector<uint8_t> bytes;
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(dev_));
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev_, &bytes), 0);
    auto finish = [&] {
        std::vector<uint8_t> rest;
        for (int i = 700; i < 2 * SECTOR; i++) {
            rest.push_back(cpu_inb(FIFO));
        }
        EXPECT_EQ(rest, image(a_, 700, 2 * SECTOR - 700));
        return result(7);
    };
    // The live controller finishes first and supplies the reference. The reset then wipes the
    // transfer, so what the second run continues from comes out of the saved bytes.
    std::vector<uint8_t> res = finish();
    device_reset(DEVICE(dev_));
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, dev_, bytes), 0);
    EXPECT_EQ(fdc()->phase, 2);
    EXPECT_EQ(finish(), res);
}

TEST_F(FdcTest, SavedStatesOutOfRangeAreRefused)
{
    struct Case {
        const char *what;
        void (*spoil)(FDCtrl *s);
    };
    const Case cases[] = {
        {"phase 4", [](FDCtrl *s) { s->phase = 4; }},
        {"data_dir 6", [](FDCtrl *s) { s->data_dir = 6; }},
        {"reset_sensei 5", [](FDCtrl *s) { s->reset_sensei = 5; }},
        {"reset_sensei -1", [](FDCtrl *s) { s->reset_sensei = -1; }},
        {"head 2", [](FDCtrl *s) { s->drives[1].head = 2; }},
        {"sector 0", [](FDCtrl *s) { s->drives[0].sect = 0; }},
        {"data_pos past data_len", [](FDCtrl *s) { s->data_pos = s->data_len + 1; }},
    };
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(dev_));
    std::vector<uint8_t> good;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev_, &good), 0);
    for (const Case &c : cases) {
        // Spoils the live device, saves it, then loads the good state, so the refused load starts
        // from a sound device. The good state is loaded again afterwards because a refused load
        // may already have changed some fields.
        c.spoil(fdc());
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev_, &bytes), 0) << c.what;
        // The good state carries no reset_sensei subsection.
        fdc()->reset_sensei = 0;
        ASSERT_EQ(vmstate_load_from_bytes(vmsd, dev_, good), 0) << c.what;
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, dev_, bytes), -EINVAL) << c.what;
        fdc()->reset_sensei = 0;
        ASSERT_EQ(vmstate_load_from_bytes(vmsd, dev_, good), 0) << c.what;
    }
}

// The ISA properties used to reach isa_get_irq unchecked (a guest-free
// way to end the program) or be cut to 16 bits.
TEST_F(FdcTest, IsaPropertiesOutOfRangeFailRealize)
{
    struct Case {
        const char *prop;
        uint32_t value;
        const char *error;
    };
    // Values just out of range: 0xfff9 + 8 ends at 0x10001, past the 64K ports, while 0xfff8 would
    // still fit.
    const Case cases[] = {
        {"irq", 16, "isa-fdc: \"irq\" 16 is not an ISA line (0-15)"},
        {"iobase", 0xfff9, "isa-fdc: \"iobase\" 0xfff9 leaves no room for the 8 ports"},
        {"dma", 8, "isa-fdc: \"dma\" 8 is not a channel (0-7, or -1 for none)"},
    };
    for (const Case &c : cases) {
        ISADevice *d = isa_create(isa_fixture_bus(), TYPE_ISA_FDC);
        zdev_prop_set_uint32(DEVICE(d), c.prop, c.value);
        // A failed realize gives the device up: the test's own reference
        // keeps it for the check and goes last.
        object_ref(OBJECT(d));
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        EXPECT_EQ(take_error(err), c.error);
        object_unparent(OBJECT(d));
        object_unref(OBJECT(d));
    }
}

// "dma" stays a uint32: all ones is no channel, and "-1" is another
// spelling of it.
TEST_F(FdcTest, DmaPropertyTakesMinusOneForNoChannel)
{
    struct Case {
        const char *text;
        uint64_t value;
        const char *error;
    };
    const Case cases[] = {
        {"-1", UINT32_MAX, ""},
        {"4294967295", UINT32_MAX, ""},
        {"3", 3, ""},
        {"-2", 2, "Parameter 'dma' expects uint32_t or -1"},
        {"4294967296", 2, "Parameter 'dma' expects uint32_t or -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ISADevice *d = isa_create(isa_fixture_bus(), TYPE_ISA_FDC);
        // The default channel is 2, so the cases that fail to parse expect 2 again: a refused text
        // leaves the value as it was.
        EXPECT_EQ(object_property_get_uint(OBJECT(d), "dma", &error_abort), 2u);
        Error *err = nullptr;
        object_property_parse(OBJECT(d), c.text, "dma", &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(object_property_get_uint(OBJECT(d), "dma", &error_abort), c.value);
        object_unparent(OBJECT(d));
    }
}

TEST_F(FdcTest, FloppyRealizeErrors)
{
    // The floppy bus has no name to look it up by here, so it is found through the drive that
    // backend "fda" is attached to.
    Bus *bus = zdev_get_parent_bus(static_cast<Device *>(blk_get_attached_dev(blk_by_name("fda"))));
    struct Case {
        const char *what;
        void (*setup)(Device *d);
        const char *error;
    };
    const Case cases[] = {
        {"unit in use", [](Device *d) { zdev_prop_set_uint32(d, "unit", 0); },
         "Floppy unit 0 is in use"},
        {"both units taken", [](Device *) {},
         "Can't create floppy unit 2, bus supports only 2 units"},
        {"unit 2", [](Device *d) { zdev_prop_set_uint32(d, "unit", 2); },
         "Can't create floppy unit 2, bus supports only 2 units"},
    };
    for (const Case &c : cases) {
        Device *d = zdev_create(bus, TYPE_FLOPPY_DRIVE);
        c.setup(d);
        object_ref(OBJECT(d));
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        EXPECT_EQ(take_error(err), c.error) << c.what;
        object_unparent(OBJECT(d));
        object_unref(OBJECT(d));
    }
}

// On a second controller without DMA or drives: what a drive's backend
// or block sizes may not be.
TEST_F(FdcTest, FloppyBackendAndBlockSizeErrors)
{
    // Created once and kept, with ports at 0x370, clear of the main controller's, and no DMA
    // channel to share with it.
    static ISADevice *spare;
    if (!spare) {
        spare = isa_create(isa_fixture_bus(), TYPE_ISA_FDC);
        zdev_prop_set_uint32(DEVICE(spare), "iobase", 0x370);
        zdev_prop_set_uint32(DEVICE(spare), "dma", UINT32_MAX);
        zdev_realize_or_exit(DEVICE(spare));
    }
    EXPECT_EQ(isa_fdc_get_drive_type(spare, 0), FDC_DRIVE_TYPE_NONE);
    struct Case {
        const char *what;
        const char *prop;
        uint32_t size;
        BlockdevOnError rerror, werror;
        const char *error;
    };
    // The good case has to stay last: it leaves a drive on unit 1, where any later one would fail
    // as already in use.
    const Case cases[] = {
        {"logical 4096", "logical_block_size", 4096, BLOCKDEV_ON_ERROR_REPORT,
         BLOCKDEV_ON_ERROR_ENOSPC, "Physical and logical block size must be 512 for floppy"},
        {"physical 1024", "physical_block_size", 1024, BLOCKDEV_ON_ERROR_REPORT,
         BLOCKDEV_ON_ERROR_ENOSPC, "Physical and logical block size must be 512 for floppy"},
        {"werror stop", nullptr, 0, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_STOP,
         "fdc doesn't support drive option werror"},
        {"rerror ignore", nullptr, 0, BLOCKDEV_ON_ERROR_IGNORE, BLOCKDEV_ON_ERROR_REPORT,
         "fdc doesn't support drive option rerror"},
        {"good", nullptr, 0, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC, ""},
    };
    Bus *bus = &isa_fdc_state(spare)->bus.bus;
    for (const Case &c : cases) {
        recording_next().length = SIZE_144;
        recording_next().stored = SIZE_144;
        BlockNode *bs = recording_open();
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        // The backend holds its own reference from here on.
        bdrv_unref(bs);
        static int n;
        // Each backend keeps its name in the monitor's list after its case, so the counter makes
        // the next name unique.
        monitor_add_blk(blk, ("fdc-conf" + std::to_string(n++)).c_str(), &error_abort);
        blk_set_on_error(blk, c.rerror, c.werror);
        Device *d = zdev_create(bus, TYPE_FLOPPY_DRIVE);
        zdev_prop_set_uint32(d, "unit", 1);
        if (c.prop) {
            zdev_prop_set_uint16(d, c.prop, uint16_t(c.size));
        }
        zdev_prop_set_drive(d, "drive", blk, &error_abort);
        object_ref(OBJECT(d));
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        EXPECT_EQ(take_error(err), c.error) << c.what;
        // An empty expected text marks the good case. Just the test's reference is dropped there,
        // and the drive stays on its bus.
        if (!*c.error) {
            EXPECT_EQ(isa_fdc_get_drive_type(spare, 1), FDC_DRIVE_TYPE_144);
            char *type = object_property_get_str(OBJECT(d), "drive-type", &error_abort);
            EXPECT_STREQ(type, "144");
            g_free(type);
            object_unref(OBJECT(d));
            break;
        }
        object_unparent(OBJECT(d));
        object_unref(OBJECT(d));
    }
}

// The system-bus variants map all eight registers, SRA included, and have
// no DMA: a reset leaves DOR 0x04.
TEST_F(FdcTest, SystemBusVariantsAnswerInMemory)
{
    struct Case {
        const char *type;
        hwaddr base;
    };
    // Both lie above the test RAM, which ends at 0x80000, and 16 bytes apart, so the two sets of
    // eight registers don't overlap.
    const Case cases[] = {{"sysbus-fdc", 0x90000}, {"SUNW,fdtwo", 0x90010}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        Device *d = zdev_create(nullptr, c.type);
        zdev_realize_or_exit(d);
        sysbus_mmio_map(SYS_BUS_DEVICE(d), 0, c.base);
        device_reset(d);
        auto rd = [&](hwaddr off) {
            uint8_t v = 0;
            cpu_physical_memory_rw(c.base + off, &v, 1, false);
            return v;
        };
        auto wr = [&](hwaddr off, uint8_t v) { cpu_physical_memory_rw(c.base + off, &v, 1, true); };
        EXPECT_EQ(rd(0), 0x40); // no second drive
        EXPECT_EQ(rd(2), 0x04);
        EXPECT_EQ(rd(4), 0x80);
        // VERSION through memory: the MSR goes from idle 0x80 to 0xd0 with one byte waiting, and
        // back to 0x80 once that byte is read.
        wr(5, 0x10);
        EXPECT_EQ(rd(4), 0xd0);
        EXPECT_EQ(rd(5), 0x90);
        EXPECT_EQ(rd(4), 0x80);
    }
}

} // namespace
