// The AHCI controllers on a test PCI bus with guest RAM: the registers
// after reset, the initial D2H FIS and signatures, IDENTIFY (read back by
// hdparm), READ DMA EXT and ATAPI INQUIRY through command tables, native
// command queuing (32 tags in flight, a reused tag, a short PRDT, a halted
// tag across save and load), the port-count limits of "sysbus-ahci",
// clearing ST under a running command, resets under a read held in the
// backend, command lists or tables that cannot be fetched, and PIO
// commands whose PRDT cannot be fetched or is missing.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/blockdev.h"
#include "block/recording-driver.h"
#include "command-output.h"
#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/ide/ahci.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci-fixture.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "temp-file.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"

namespace {

constexpr uint64_t ABAR = 0xfeb00000;
constexpr uint64_t RAM_BASE = 0x100000;
constexpr uint64_t RAM_SIZE = 8 << 20;
constexpr uint64_t DATA = 0x400000;
constexpr uint64_t DISK_BYTES = 4 << 20;

uint64_t clb(int port)
{
    return RAM_BASE + uint64_t(port) * 0x400;
}
uint64_t fb(int port)
{
    return RAM_BASE + 0x2000 + uint64_t(port) * 0x100;
}
uint64_t ctba(int port, int slot)
{
    return RAM_BASE + 0x10000 + uint64_t(port) * 0x20000 + uint64_t(slot) * 0x1000;
}

struct Prd {
    uint64_t addr;
    uint32_t len;
};

std::vector<uint8_t> h2d(uint8_t cmd, uint64_t lba, uint16_t count, uint8_t feature = 0)
{
    return {0x27,
            0x80,
            cmd,
            feature,
            uint8_t(lba),
            uint8_t(lba >> 8),
            uint8_t(lba >> 16),
            0x40,
            uint8_t(lba >> 24),
            uint8_t(lba >> 32),
            uint8_t(lba >> 40),
            0,
            uint8_t(count),
            uint8_t(count >> 8),
            0,
            0,
            0,
            0,
            0,
            0};
}

std::vector<uint8_t> ncq(uint8_t cmd, uint64_t lba, uint16_t count, int tag)
{
    std::vector<uint8_t> f = h2d(cmd, lba, 0);
    f[3] = uint8_t(count);
    f[11] = uint8_t(count >> 8);
    f[12] = uint8_t(tag << 3);
    f[13] = 0;
    return f;
}

// A read of the drive held in the recording driver, to be resumed at the
// next poll of the main loop rather than at once.
void resume_held_reads_later(BlockNode *bs)
{
    RecordingState *st = recording_state(bs);
    std::vector<Coroutine *> held;
    held.swap(st->held);
    for (Coroutine *co : held) {
        aio_co_schedule(zyva_get_aio_context(), co);
    }
}

enum class PortEnd { COMRESET, HBA_RESET };

class AhciTest : public PciTest {
protected:
    static void SetUpTestSuite()
    {
        static bool once = (zyva_init_main_loop(&error_abort), true);
        (void)once;
        bdrv_init();
        recording_driver_register();
    }

    void SetUp() override
    {
        PciTest::SetUp();
        recording_reset_config();
        static std::once_flag ram_once;
        std::call_once(ram_once, [] {
            auto *ram = g_new0(MemoryRegion, 1);
            memory_region_init_ram(ram, nullptr, "ahci-test.ram", RAM_SIZE, &error_abort);
            memory_region_add_subregion(get_system_memory(), RAM_BASE, ram);
        });
        tp_machine_done();
        test_machine_set_running();
        std::vector<uint8_t> zero(RAM_SIZE, 0);
        ram_write(RAM_BASE, zero);

        recording_next().length = DISK_BYTES;
        recording_next().stored = DISK_BYTES;
        disk_ = recording_open();
        recording_reset_config();
        recording_next().length = 200 * 2048;
        recording_next().stored = 200 * 2048;
        cd_ = recording_open();
        recording_reset_config();
        std::vector<uint8_t> &d = recording_state(disk_)->data;
        for (size_t i = 0; i < d.size(); i++) {
            d[i] = uint8_t(i * 5 + (i >> 9));
        }
        ahci_dev_ = add(TYPE_ICH9_AHCI, 0x18);
        ASSERT_NE(ahci_dev_, nullptr) << last_error;
        ahci_ = &ICH9_AHCI(ahci_dev_)->ahci;
        attach(ahci_, 0, TYPE_IDE_HD, disk_);
        attach(ahci_, 1, TYPE_IDE_CD, cd_);
        ZDict *o = zdict_new();
        zdict_put_str(o, "driver", "null-aio");
        zdict_put_int(o, "size", 64 << 20);
        zdict_put_int(o, "latency-ns", 2000000);
        null_ = bdrv_open(nullptr, nullptr, o, BDRV_O_RDWR, &error_abort);
        attach(ahci_, 2, TYPE_IDE_HD, null_);
        device_reset(DEVICE(ahci_dev_));
        // BAR 5 at ABAR, memory and bus mastering on.
        cfg_write(ahci_dev_, 0x24, uint32_t(ABAR), 4);
        cfg_write(ahci_dev_, 0x04, 0x06, 2);
    }

    void TearDown() override
    {
        for (int i = 0; i < 10; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        RunState st;
        zyva_vmstop_requested(&st);
        PciTest::TearDown();
    }

    static void attach(AHCIState *s, int port, const char *type, BlockNode *bs)
    {
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        bdrv_unref(bs);
        Device *d = zdev_create(&s->dev[port].port.parent_obj, type);
        zdev_prop_set_uint32(d, "unit", 0);
        zdev_prop_set_drive(d, "drive", blk, &error_abort);
        blk_unref(blk);
        zdev_realize_or_exit(d);
    }

    static void ram_write(uint64_t addr, const std::vector<uint8_t> &b)
    {
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                            hwaddr(b.size()));
    }
    static std::vector<uint8_t> ram_read(uint64_t addr, size_t n)
    {
        std::vector<uint8_t> b(n);
        address_space_rw(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(), hwaddr(n),
                         false);
        return b;
    }
    static void ram_stl(uint64_t addr, uint32_t v)
    {
        address_space_stl_le(&address_space_memory, addr, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static uint32_t ram_ldl(uint64_t addr)
    {
        return address_space_ldl_le(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    }

    uint32_t reg(uint32_t off)
    {
        return address_space_ldl_le(mem_as, ABAR + off, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    void set(uint32_t off, uint32_t v)
    {
        address_space_stl_le(mem_as, ABAR + off, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint32_t preg(int port, int r) { return reg(0x100 + 0x80 * uint32_t(port) + 4 * uint32_t(r)); }
    void pset(int port, int r, uint32_t v)
    {
        set(0x100 + 0x80 * uint32_t(port) + 4 * uint32_t(r), v);
    }

    void start_port(int port)
    {
        pset(port, AHCI_PORT_REG_LST_ADDR, uint32_t(clb(port)));
        pset(port, AHCI_PORT_REG_LST_ADDR_HI, 0);
        pset(port, AHCI_PORT_REG_FIS_ADDR, uint32_t(fb(port)));
        pset(port, AHCI_PORT_REG_FIS_ADDR_HI, 0);
        pset(port, AHCI_PORT_REG_IRQ_STAT, 0xffffffff);
        pset(port, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX | PORT_CMD_START);
    }

    // Writes the header and table of a slot; issues it unless told not to.
    void prepare(int port, int slot, const std::vector<uint8_t> &fis, const std::vector<Prd> &prdt,
                 uint16_t opts = 0, const std::vector<uint8_t> &acmd = {})
    {
        uint64_t h = clb(port) + 32 * uint64_t(slot);
        ram_stl(h, uint32_t(5 | opts) | uint32_t(prdt.size()) << 16);
        ram_stl(h + 4, 0);
        ram_stl(h + 8, uint32_t(ctba(port, slot)));
        ram_stl(h + 12, 0);
        ram_write(ctba(port, slot), fis);
        if (!acmd.empty()) {
            ram_write(ctba(port, slot) + 0x40, acmd);
        }
        for (size_t i = 0; i < prdt.size(); i++) {
            uint64_t e = ctba(port, slot) + 0x80 + 16 * i;
            ram_stl(e, uint32_t(prdt[i].addr));
            ram_stl(e + 4, uint32_t(prdt[i].addr >> 32));
            ram_stl(e + 8, 0);
            ram_stl(e + 12, prdt[i].len - 1);
        }
    }
    void issue(int port, int slot) { pset(port, AHCI_PORT_REG_CMD_ISSUE, 1u << slot); }
    uint32_t prdbc(int port, int slot) { return ram_ldl(clb(port) + 32 * uint64_t(slot) + 4); }

    template <typename F> bool wait(F &&done)
    {
        for (int i = 0; i < 200000 && !done(); i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        return done();
    }
    bool wait_ci(int port)
    {
        return wait([&] { return preg(port, AHCI_PORT_REG_CMD_ISSUE) == 0; });
    }

    // A fresh disc on port 1 reports its medium change to its first two
    // commands: they are spent on TEST UNIT READY.
    void take_medium_change(const std::vector<uint8_t> &packet_fis)
    {
        for (int i = 0; i < 2; i++) {
            prepare(1, 0, packet_fis, {}, AHCI_CMD_ATAPI, {0x00});
            issue(1, 0);
            ASSERT_TRUE(wait_ci(1));
        }
    }

    // Runs in a child: the parent only sees its status.
    void end_pio_read_under_reset(PortEnd end)
    {
        std::vector<uint8_t> &disk = recording_state(disk_)->data;
        start_port(0);
        ram_write(DATA, std::vector<uint8_t>(0x4000, 0xee));
        recording_state(disk_)->hold_reads = true;
        // READ MULTIPLE EXT of 32 sectors, 16 a block.
        prepare(0, 0, h2d(0x29, 40, 32), {{DATA, 0x4000}});
        issue(0, 0);
        EXPECT_EQ(recording_state(disk_)->held.size(), 1u);
        resume_held_reads_later(disk_);
        // The driver stops the engine and resets the link or the HBA.
        pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX);
        if (end == PortEnd::COMRESET) {
            pset(0, AHCI_PORT_REG_SCR_CTL, 1);
            pset(0, AHCI_PORT_REG_SCR_CTL, 0);
        } else {
            set(HOST_CTL, HOST_CTL_RESET);
        }
        // No read of the ended command went on to its next block.
        EXPECT_TRUE(recording_state(disk_)->held.empty());
        for (int i = 0; i < 100; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        EXPECT_EQ(ram_read(DATA, 0x4000), std::vector<uint8_t>(0x4000, 0xee));

        // WRITE SECTORS of one sector in the same slot.
        std::vector<uint8_t> sector(512, 0x5a);
        ram_write(DATA + 0x8000, sector);
        prepare(0, 0, h2d(0x30, 100, 1), {{DATA + 0x8000, 512}}, AHCI_CMD_WRITE);
        start_port(0);
        issue(0, 0);
        EXPECT_TRUE(wait_ci(0));
        recording_release(disk_);
        for (int i = 0; i < 100; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        EXPECT_EQ(preg(0, AHCI_PORT_REG_TFDATA) & 0x89, 0u);
        EXPECT_EQ(prdbc(0, 0), 512u);
        EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 100 * 512, disk.begin() + 101 * 512), sector);
        EXPECT_EQ(ahci_->dev[0].port.ifs[0].status & (BUSY_STAT | DRQ_STAT), 0);
    }

    BlockNode *disk_ = nullptr, *cd_ = nullptr, *null_ = nullptr;
    PCIDevice *ahci_dev_ = nullptr;
    AHCIState *ahci_ = nullptr;
};

TEST_F(AhciTest, PciIdentityAndRegistersAfterReset)
{
    EXPECT_EQ(cfg_read(ahci_dev_, 0x00, 2), 0x8086u);
    EXPECT_EQ(cfg_read(ahci_dev_, 0x02, 2), 0x2922u);
    EXPECT_EQ(cfg_read(ahci_dev_, 0x08, 4), 0x01060102u);
    EXPECT_EQ(cfg_read(ahci_dev_, 0x3d, 1), 1u);
    EXPECT_EQ(cfg_read(ahci_dev_, 0x90, 1), 0x40u);
    EXPECT_EQ(cfg_read(ahci_dev_, 0xa8, 1), uint32_t(PCI_CAP_ID_SATA));
    EXPECT_EQ(cfg_read(ahci_dev_, 0xaa, 2), 0x0010u);
    EXPECT_EQ(cfg_read(ahci_dev_, 0xac, 4), 0x00000048u);

    EXPECT_EQ(reg(HOST_CAP), 0xc0141f05u);
    EXPECT_EQ(reg(HOST_PORTS_IMPL), 0x3fu);
    EXPECT_EQ(reg(HOST_VERSION), 0x00010000u);
    EXPECT_EQ(reg(HOST_CTL), 0x80000000u);
    for (int p = 0; p < 6; p++) {
        EXPECT_EQ(preg(p, AHCI_PORT_REG_CMD), 0x6u) << p;
        EXPECT_EQ(preg(p, AHCI_PORT_REG_TFDATA), 0x7fu) << p;
        EXPECT_EQ(preg(p, AHCI_PORT_REG_SIG), 0xffffffffu) << p;
        EXPECT_EQ(preg(p, AHCI_PORT_REG_SCR_STAT), p < 3 ? 0x113u : 0u) << p;
    }
    set(HOST_CTL, 2);
    EXPECT_EQ(reg(HOST_CTL), 0x80000002u);
    set(HOST_CTL, 1);
    EXPECT_EQ(reg(HOST_CTL), 0x80000000u);
    pset(0, AHCI_PORT_REG_IRQ_MASK, 0xffffffff);
    EXPECT_EQ(preg(0, AHCI_PORT_REG_IRQ_MASK), 0xfdc000ffu);
    pset(0, AHCI_PORT_REG_CMD, 0xffffffff & ~(PORT_CMD_START | PORT_CMD_FIS_RX));
    EXPECT_EQ(preg(0, AHCI_PORT_REG_CMD),
              (0x6u & 0x007dffe0) | (0xffffffffu & 0x0f82001f & ~0x11u));
}

TEST_F(AhciTest, IndexDataPairOfBar4)
{
    cfg_write(ahci_dev_, 0x20, 0xc000 | 1, 4);
    cfg_write(ahci_dev_, 0x04, 0x07, 2);
    pset(0, AHCI_PORT_REG_LST_ADDR, 0x12345000);
    auto in = [&](uint32_t off) {
        return address_space_ldl_le(io_as, 0xc000 + off, MEMTXATTRS_UNSPECIFIED, nullptr);
    };
    auto out = [&](uint32_t off, uint32_t v) {
        address_space_stl_le(io_as, 0xc000 + off, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    };
    out(0x10, 0x100);
    EXPECT_EQ(in(0x14), 0x12345000u);
    out(0x10, 0x12345);
    EXPECT_EQ(ahci_->idp_index, 0x344u);
    for (uint32_t off : {0x00u, 0x04u, 0x08u, 0x0cu, 0x18u, 0x1cu}) {
        EXPECT_EQ(in(off), 0u) << off;
    }
    // The data register writes the register at the index.
    out(0x10, 0x100 + 0x80);
    out(0x14, 0xabcd000);
    EXPECT_EQ(preg(1, AHCI_PORT_REG_LST_ADDR), 0xabcd000u);
}

TEST_F(AhciTest, InitialD2hFisAndSignatures)
{
    start_port(0);
    std::vector<uint8_t> f = ram_read(fb(0) + 0x40, 20);
    EXPECT_EQ(f[0], 0x34);
    EXPECT_EQ(f[2], 0x30);
    EXPECT_EQ(f[3], 0x01);
    EXPECT_EQ(preg(0, AHCI_PORT_REG_SIG), 0x00000101u);
    EXPECT_EQ(preg(0, AHCI_PORT_REG_TFDATA), 0x0130u);
    EXPECT_TRUE(ahci_->dev[0].port_regs.irq_stat & 1);
    start_port(1);
    EXPECT_EQ(preg(1, AHCI_PORT_REG_SIG), 0xeb140101u);
    EXPECT_EQ(preg(1, AHCI_PORT_REG_TFDATA), 0x0170u);
    // A second FRE posts nothing more.
    ram_write(fb(0) + 0x40, std::vector<uint8_t>(20, 0xee));
    pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX | PORT_CMD_START);
    EXPECT_EQ(ram_read(fb(0) + 0x40, 1)[0], 0xee);
    // An empty port's commands stay issued.
    start_port(4);
    prepare(4, 0, h2d(0xec, 0, 1), {{DATA, 512}});
    issue(4, 0);
    EXPECT_EQ(preg(4, AHCI_PORT_REG_CMD_ISSUE), 1u);
}

TEST_F(AhciTest, IdentifyReadsBackWithHdparm)
{
    start_port(0);
    prepare(0, 0, h2d(0xec, 0, 1), {{DATA, 512}});
    issue(0, 0);
    ASSERT_TRUE(wait_ci(0));
    std::vector<uint8_t> id = ram_read(DATA, 512);
    EXPECT_EQ(prdbc(0, 0), 512u);
    EXPECT_TRUE(ahci_->dev[0].port_regs.irq_stat & (1u << AHCI_PORT_IRQ_BIT_PSS));
    // Queue depth 32 in word 75.
    EXPECT_EQ(id[150] | id[151] << 8, 31);
    std::string hex;
    char w[8];
    for (size_t i = 0; i < 512; i += 2) {
        snprintf(w, sizeof(w), "%04x%c", id[i] | id[i + 1] << 8, i % 16 == 14 ? '\n' : ' ');
        hex += w;
    }
    zyva_test::TempFile f("ahci-id", hex);
    std::string out = command_output("hdparm --Istdin < '" + f.path() + "'");
    EXPECT_NE(out.find("Model Number:       ZYVA HARDDISK"), std::string::npos) << out;
    EXPECT_NE(out.find("LBA48  user addressable sectors:        8192"), std::string::npos) << out;
    EXPECT_NE(out.find("Queue depth: 32"), std::string::npos) << out;
}

TEST_F(AhciTest, ReadDmaExtEqualsTheImage)
{
    start_port(0);
    // Two PRDT entries, the second odd-sized.
    prepare(0, 3, h2d(0x25, 100, 16), {{DATA, 4096}, {DATA + 0x10000, 4096}});
    issue(0, 3);
    ASSERT_TRUE(wait_ci(0));
    std::vector<uint8_t> got = ram_read(DATA, 4096);
    std::vector<uint8_t> more = ram_read(DATA + 0x10000, 4096);
    got.insert(got.end(), more.begin(), more.end());
    std::vector<uint8_t> &d = recording_state(disk_)->data;
    EXPECT_EQ(got, std::vector<uint8_t>(d.begin() + 100 * 512, d.begin() + 116 * 512));
    EXPECT_EQ(prdbc(0, 3), 8192u);
    EXPECT_EQ(preg(0, AHCI_PORT_REG_TFDATA) & 0xff, 0x50u);
    EXPECT_TRUE(ahci_->dev[0].port_regs.irq_stat & 1);
}

TEST_F(AhciTest, AtapiInquiry)
{
    start_port(1);
    std::vector<uint8_t> fis = h2d(0xa0, 0, 0);
    // PIO, byte count limit 36 in the cylinder registers.
    fis[5] = 36;
    fis[6] = 0;
    prepare(1, 0, fis, {{DATA, 36}}, AHCI_CMD_ATAPI, {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0});
    issue(1, 0);
    ASSERT_TRUE(wait_ci(1));
    std::vector<uint8_t> inq = ram_read(DATA, 36);
    EXPECT_EQ(inq[0], 0x05);
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 16), "ZYVA    ");
}

// A DMA read whose PRDT cannot take the transfer: no entries, one entry
// of 512 bytes, or a table that runs off the end of RAM.  The command ends
// with ERR and the port goes on with the next one.
TEST_F(AhciTest, ADmaReadThatItsPrdtCannotTakeEndsWithAnError)
{
    std::vector<uint8_t> &cd = recording_state(cd_)->data;
    for (size_t i = 0; i < cd.size(); i++) {
        cd[i] = uint8_t(i * 3 + (i >> 11));
    }
    const std::vector<uint8_t> &disk = recording_state(disk_)->data;
    enum Shape { EMPTY, SHORT, PAST_RAM };
    struct Command {
        const char *name;
        int port;
        std::vector<uint8_t> fis;
        uint16_t opts;
        std::vector<uint8_t> acmd;
        uint32_t bytes;
        std::vector<uint8_t> want;
        uint8_t error;
    };
    std::vector<uint8_t> atapi = h2d(0xa0, 0, 0, 0x01);
    const Command commands[] = {
        {"READ DMA EXT", 0, h2d(0x25, 40, 8), 0, {}, 4096,
         {disk.begin() + 40 * 512, disk.begin() + 48 * 512}, 0x04},
        {"ATAPI READ(10)", 1, atapi, AHCI_CMD_ATAPI, {0x28, 0, 0, 0, 0, 7, 0, 0, 1}, 2048,
         {cd.begin() + 7 * 2048, cd.begin() + 8 * 2048}, 0xb0},
    };
    start_port(0);
    start_port(1);
    ASSERT_NO_FATAL_FAILURE(take_medium_change(atapi));
    for (const Command &c : commands) {
        for (Shape shape : {EMPTY, SHORT, PAST_RAM}) {
            SCOPED_TRACE(std::string(c.name) + " shape " + std::to_string(shape));
            ram_write(DATA, std::vector<uint8_t>(c.bytes, 0xee));
            std::vector<Prd> prdt;
            if (shape == SHORT) {
                prdt = {{DATA, 512}};
            } else if (shape == PAST_RAM) {
                prdt = {{DATA, c.bytes}};
            }
            prepare(c.port, 1, c.fis, prdt, c.opts, c.acmd);
            if (shape == PAST_RAM) {
                // The table's first 8 bytes are the last of RAM.
                uint64_t table = RAM_BASE + RAM_SIZE - 0x88;
                ram_write(table, ram_read(ctba(c.port, 1), 0x88));
                ram_stl(clb(c.port) + 32 + 8, uint32_t(table));
            }
            pset(c.port, AHCI_PORT_REG_IRQ_STAT, 0xffffffff);
            issue(c.port, 1);
            ASSERT_TRUE(wait_ci(c.port));
            uint32_t tfd = preg(c.port, AHCI_PORT_REG_TFDATA);
            EXPECT_EQ(tfd & 0x89, 0x01u);
            EXPECT_EQ(tfd >> 8 & 0xff, c.error);
            EXPECT_TRUE(preg(c.port, AHCI_PORT_REG_IRQ_STAT) & (1u << AHCI_PORT_IRQ_BIT_TFES));
            EXPECT_EQ(ahci_->dev[c.port].busy_slot, -1);

            // The next command with a good table.
            prepare(c.port, 2, c.fis, {{DATA, c.bytes}}, c.opts, c.acmd);
            issue(c.port, 2);
            ASSERT_TRUE(wait_ci(c.port));
            EXPECT_EQ(preg(c.port, AHCI_PORT_REG_TFDATA) & 0x89, 0u);
            EXPECT_EQ(ram_read(DATA, c.bytes), c.want);
            EXPECT_EQ(prdbc(c.port, 2), c.bytes);
        }
    }
}

// A command of the fault tables: its FIS, header options and packet, the
// bytes it moves, and the error register a failed data phase leaves.
struct FaultCommand {
    const char *name;
    int port;
    std::vector<uint8_t> fis;
    uint16_t opts;
    std::vector<uint8_t> acmd;
    uint32_t bytes;
    uint8_t error;
};

// Data that reaches no memory (nothing at HOLE; an IOMMU's refusal looks
// the same) ends the command with the drive's error and TFES, whether it
// moves by PIO or DMA, for the disk and for the packet device; the disk
// keeps what it had and the port takes the next command.
TEST_F(AhciTest, DataThatReachesNoMemoryEndsTheCommandWithTheTaskFileError)
{
    constexpr uint64_t HOLE = 0x20000000;
    std::vector<uint8_t> atapi_pio = h2d(0xa0, 0, 0);
    atapi_pio[5] = 36;
    std::vector<uint8_t> atapi_dma = h2d(0xa0, 0, 0, 0x01);
    const FaultCommand commands[] = {
        {"IDENTIFY", 0, h2d(0xec, 0, 1), 0, {}, 512, 0x04},
        {"WRITE SECTORS", 0, h2d(0x30, 60, 1), AHCI_CMD_WRITE, {}, 512, 0x04},
        {"READ DMA EXT", 0, h2d(0x25, 60, 1), 0, {}, 512, 0x04},
        {"WRITE DMA EXT", 0, h2d(0x35, 60, 1), AHCI_CMD_WRITE, {}, 512, 0x04},
        {"ATAPI INQUIRY", 1, atapi_pio, AHCI_CMD_ATAPI, {0x12, 0, 0, 0, 36}, 36, 0xb0},
        {"ATAPI READ(10) by DMA", 1, atapi_dma, AHCI_CMD_ATAPI, {0x28, 0, 0, 0, 0, 7, 0, 0, 1},
         2048, 0xb0},
    };
    start_port(0);
    start_port(1);
    ASSERT_NO_FATAL_FAILURE(take_medium_change(atapi_dma));
    for (const FaultCommand &c : commands) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> disk = recording_state(disk_)->data;
        pset(c.port, AHCI_PORT_REG_IRQ_STAT, 0xffffffff);
        prepare(c.port, 1, c.fis, {{HOLE, c.bytes}}, c.opts, c.acmd);
        issue(c.port, 1);
        ASSERT_TRUE(wait_ci(c.port));
        uint32_t tfd = preg(c.port, AHCI_PORT_REG_TFDATA);
        EXPECT_EQ(tfd & 0x89, 0x01u);
        EXPECT_EQ(tfd >> 8 & 0xff, c.error);
        EXPECT_TRUE(preg(c.port, AHCI_PORT_REG_IRQ_STAT) & (1u << AHCI_PORT_IRQ_BIT_TFES));
        EXPECT_EQ(ahci_->dev[c.port].busy_slot, -1);
        EXPECT_EQ(recording_state(disk_)->data, disk);

        // The same command over RAM then succeeds.
        prepare(c.port, 2, c.fis, {{DATA, c.bytes}}, c.opts, c.acmd);
        issue(c.port, 2);
        ASSERT_TRUE(wait_ci(c.port));
        EXPECT_EQ(preg(c.port, AHCI_PORT_REG_TFDATA) & 0x89, 0u);
        EXPECT_EQ(prdbc(c.port, 2), c.bytes);
    }
}

// A PIO command whose PRDT cannot be fetched (its table's last bytes at
// the end of RAM, so that the PRDT lies wholly or partly past it) or that
// has no PRDT at all while it has data to move ends with the drive's error
// and TFES, for the disk and for the packet device: the data never moved,
// so the command must not complete as if it had.  The disk keeps what it
// had, the buffer is untouched, and the port takes the next command.
TEST_F(AhciTest, APioCommandWhosePrdtCannotBeFetchedEndsWithAnError)
{
    std::vector<uint8_t> &cd = recording_state(cd_)->data;
    for (size_t i = 0; i < cd.size(); i++) {
        cd[i] = uint8_t(i * 3 + (i >> 11));
    }
    const std::vector<uint8_t> &disk = recording_state(disk_)->data;
    std::vector<uint8_t> atapi_pio = h2d(0xa0, 0, 0);
    atapi_pio[5] = 0x00; // byte count limit 2048
    atapi_pio[6] = 0x08;
    const FaultCommand commands[] = {
        {"READ SECTORS", 0, h2d(0x20, 60, 1), 0, {}, 512, 0x04},
        // Another sector than the read's, which the drive's buffer holds.
        {"WRITE SECTORS", 0, h2d(0x30, 61, 1), AHCI_CMD_WRITE, {}, 512, 0x04},
        {"IDENTIFY", 0, h2d(0xec, 0, 1), 0, {}, 512, 0x04},
        {"PACKET READ(10) by PIO", 1, atapi_pio, AHCI_CMD_ATAPI, {0x28, 0, 0, 0, 0, 7, 0, 0, 1},
         2048, 0xb0},
    };
    enum Prdt { IN_A_HOLE, PAST_RAM, MISSING };
    const std::pair<Prdt, const char *> prdts[] = {
        {IN_A_HOLE, "PRDT in the hole after RAM"},
        {PAST_RAM, "PRDT running past RAM"},
        {MISSING, "no PRDT"},
    };
    start_port(0);
    start_port(1);
    ASSERT_NO_FATAL_FAILURE(take_medium_change(atapi_pio));
    for (const FaultCommand &c : commands) {
        for (const auto &[prdt, prdt_name] : prdts) {
            SCOPED_TRACE(std::string(c.name) + ", " + prdt_name);
            const std::vector<uint8_t> disk_before = disk;
            ram_write(DATA, std::vector<uint8_t>(c.bytes, 0xee));
            if (prdt == MISSING) {
                prepare(c.port, 1, c.fis, {}, c.opts, c.acmd);
            } else {
                prepare(c.port, 1, c.fis, {{DATA, c.bytes}}, c.opts, c.acmd);
                // The table's header in RAM, its PRDT from the end of RAM
                // on (or all of it but the first entry's address).
                uint64_t table = RAM_BASE + RAM_SIZE - (prdt == IN_A_HOLE ? 0x80 : 0x88);
                ram_write(table, ram_read(ctba(c.port, 1), 0x88));
                ram_stl(clb(c.port) + 32 + 8, uint32_t(table));
            }
            pset(c.port, AHCI_PORT_REG_IRQ_STAT, 0xffffffff);
            issue(c.port, 1);
            ASSERT_TRUE(wait_ci(c.port));
            uint32_t tfd = preg(c.port, AHCI_PORT_REG_TFDATA);
            EXPECT_EQ(tfd & 0x89, 0x01u);
            EXPECT_EQ(tfd >> 8 & 0xff, c.error);
            EXPECT_TRUE(preg(c.port, AHCI_PORT_REG_IRQ_STAT) & (1u << AHCI_PORT_IRQ_BIT_TFES));
            EXPECT_EQ(prdbc(c.port, 1), 0u);
            EXPECT_EQ(ahci_->dev[c.port].busy_slot, -1);
            EXPECT_EQ(ahci_->dev[c.port].port.ifs[0].status & (BUSY_STAT | DRQ_STAT), 0);
            EXPECT_EQ(disk, disk_before);
            EXPECT_EQ(ram_read(DATA, c.bytes), std::vector<uint8_t>(c.bytes, 0xee));

            // The same command with a good table then succeeds.
            prepare(c.port, 2, c.fis, {{DATA, c.bytes}}, c.opts, c.acmd);
            issue(c.port, 2);
            ASSERT_TRUE(wait_ci(c.port));
            EXPECT_EQ(preg(c.port, AHCI_PORT_REG_TFDATA) & 0x89, 0u);
            EXPECT_EQ(prdbc(c.port, 2), c.bytes);
        }
    }
    EXPECT_EQ(ram_read(DATA, 2048),
              std::vector<uint8_t>(cd.begin() + 7 * 2048, cd.begin() + 8 * 2048));
}

// A queued read into the hole fails its tag: SActive keeps its bit, the
// tag's bit is set in SError and the task file shows the error.
TEST_F(AhciTest, AQueuedReadThatReachesNoMemoryFailsItsTag)
{
    start_port(2);
    prepare(2, 4, ncq(READ_FPDMA_QUEUED, 0, 8, 4), {{0x20000000, 4096}});
    pset(2, AHCI_PORT_REG_SCR_ACT, 1u << 4);
    issue(2, 4);
    ASSERT_TRUE(wait([&] { return !ahci_->dev[2].ncq_tfs[4].used; }));
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ERR), 1u << 4);
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ACT), 1u << 4);
    EXPECT_EQ(preg(2, AHCI_PORT_REG_TFDATA) & 0xffff, 0x0441u);
}

TEST_F(AhciTest, ThirtyTwoQueuedReadsCompleteWithTheirSActiveBits)
{
    start_port(2);
    for (int tag = 0; tag < 32; tag++) {
        prepare(2, tag, ncq(READ_FPDMA_QUEUED, uint64_t(tag) * 128, 128, tag),
                {{DATA + uint64_t(tag) * 0x10000, 0x10000}});
    }
    pset(2, AHCI_PORT_REG_SCR_ACT, 0xffffffff);
    pset(2, AHCI_PORT_REG_CMD_ISSUE, 0xffffffff);
    // All issued at once, all in flight.
    EXPECT_EQ(preg(2, AHCI_PORT_REG_CMD_ISSUE), 0u);
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ACT), 0xffffffffu);
    int in_flight = 0;
    for (const NCQTransferState &t : ahci_->dev[2].ncq_tfs) {
        in_flight += t.used && t.aiocb;
    }
    EXPECT_EQ(in_flight, 32);
    // SActive bits go as their tags finish; the SDB FISes name them.
    uint32_t seen = 0;
    ASSERT_TRUE(wait([&] {
        seen |= ram_ldl(fb(2) + 0x58 + 4);
        return preg(2, AHCI_PORT_REG_SCR_ACT) == 0;
    }));
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ERR), 0u);
    EXPECT_NE(seen, 0u);
    EXPECT_TRUE(ahci_->dev[2].port_regs.irq_stat & (1u << AHCI_PORT_IRQ_BIT_SDBS));
    EXPECT_EQ(ram_read(fb(2) + 0x58, 1)[0], 0xa1);
}

TEST_F(AhciTest, AReusedTagIsDroppedAndAShortPrdtRaisesOfs)
{
    start_port(2);
    prepare(2, 5, ncq(READ_FPDMA_QUEUED, 0, 8, 5), {{DATA, 4096}});
    prepare(2, 6, ncq(READ_FPDMA_QUEUED, 8, 8, 6), {{DATA + 4096, 4096}});
    // Slot 6 names tag 5 again.
    std::vector<uint8_t> again = ncq(READ_FPDMA_QUEUED, 8, 8, 5);
    ram_write(ctba(2, 6), again);
    pset(2, AHCI_PORT_REG_SCR_ACT, 1u << 5);
    pset(2, AHCI_PORT_REG_CMD_ISSUE, (1u << 5) | (1u << 6));
    EXPECT_EQ(preg(2, AHCI_PORT_REG_CMD_ISSUE), 0u);
    ASSERT_TRUE(wait([&] { return preg(2, AHCI_PORT_REG_SCR_ACT) == 0; }));
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ERR), 0u);

    // 8 sectors asked, 1024 bytes of PRDT.
    prepare(2, 7, ncq(READ_FPDMA_QUEUED, 0, 8, 7), {{DATA, 1024}});
    pset(2, AHCI_PORT_REG_SCR_ACT, 1u << 7);
    issue(2, 7);
    EXPECT_TRUE(ahci_->dev[2].port_regs.irq_stat & (1u << AHCI_PORT_IRQ_BIT_OFS));
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ERR), 1u << 7);
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ACT), 1u << 7);
    EXPECT_FALSE(ahci_->dev[2].ncq_tfs[7].used);
}

TEST_F(AhciTest, AHaltedQueuedTagSurvivesSaveAndLoadAndRunsOnResume)
{
    start_port(0);
    BlockBackend *blk = ahci_->dev[0].port.ifs[0].blk;
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    recording_state(disk_)->inject[REC_READ] = -EIO;
    prepare(0, 4, ncq(READ_FPDMA_QUEUED, 16, 8, 4), {{DATA, 4096}});
    pset(0, AHCI_PORT_REG_SCR_ACT, 1u << 4);
    issue(0, 4);
    ASSERT_TRUE(wait([&] { return ahci_->dev[0].ncq_tfs[4].halt; }));
    RunState st;
    ASSERT_TRUE(zyva_vmstop_requested(&st));
    test_machine_change(false, RUN_STATE_IO_ERROR);
    EXPECT_EQ(preg(0, AHCI_PORT_REG_SCR_ACT), 1u << 4);

    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ahci, ahci_, &bytes), 0);
    // The state goes back in as a fresh destination would take it.
    NCQTransferState &t = ahci_->dev[0].ncq_tfs[4];
    dma_sglist_destroy(&t.sglist);
    t.used = t.halt = false;
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_ahci, ahci_, bytes), 0);
    EXPECT_TRUE(t.halt);
    EXPECT_EQ(t.sglist.size, 4096u);

    recording_state(disk_)->inject[REC_READ] = 0;
    test_machine_change(true, RUN_STATE_RUNNING);
    ASSERT_TRUE(wait([&] { return preg(0, AHCI_PORT_REG_SCR_ACT) == 0; }));
    std::vector<uint8_t> &d = recording_state(disk_)->data;
    EXPECT_EQ(ram_read(DATA, 4096),
              std::vector<uint8_t>(d.begin() + 16 * 512, d.begin() + 24 * 512));
}

TEST_F(AhciTest, ALoadWithAListEngineRunningWithoutStartFails)
{
    std::vector<uint8_t> bytes;
    ahci_->dev[3].port_regs.cmd = PORT_CMD_LIST_ON;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ahci, ahci_, &bytes), 0);
    ahci_->dev[3].port_regs.cmd = 0x6;
    EXPECT_NE(vmstate_load_from_bytes(&vmstate_ahci, ahci_, bytes), 0);
}

TEST_F(AhciTest, ClearingStUnderARunningReadLeavesTheOldListAlone)
{
    start_port(2);
    prepare(2, 0, h2d(0x25, 0, 8), {{DATA, 4096}});
    issue(2, 0);
    // The read waits in the null driver's latency.
    EXPECT_EQ(ahci_->dev[2].busy_slot, 0);
    pset(2, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX);
    EXPECT_EQ(ahci_->dev[2].lst, nullptr);
    EXPECT_EQ(ahci_->dev[2].cur_cmd, nullptr);
    ASSERT_TRUE(wait([&] { return !(ahci_->dev[2].port.ifs[0].status & BUSY_STAT); }));
    for (int i = 0; i < 100; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    // The old header's byte count stayed as the command found it.
    EXPECT_EQ(prdbc(2, 0), 0u);
}

TEST_F(AhciTest, LegacyDrivesGoToTheirPortsAsUnitZero)
{
    PCIDevice *dev = add(TYPE_ICH9_AHCI, 0x20);
    ASSERT_NE(dev, nullptr) << last_error;
    EXPECT_EQ(ahci_get_num_ports(dev), 6);
    DriveInfo *hd[6] = {};
    for (int i : {1, 4}) {
        recording_reset_config();
        BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(blk, recording_open(), &error_abort);
        std::string name = "ahci-legacy" + std::to_string(i) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        monitor_add_blk(blk, name.c_str(), &error_abort);
        hd[i] = g_new0(DriveInfo, 1);
        blk_set_legacy_dinfo(blk, hd[i]);
    }
    ahci_ide_create_devs(dev, hd);
    AHCIState *s = &ICH9_AHCI(dev)->ahci;
    for (int i = 0; i < 6; i++) {
        bool want = i == 1 || i == 4;
        EXPECT_EQ(s->dev[i].port.master != nullptr, want) << i;
        EXPECT_EQ(s->dev[i].port.slave, nullptr) << i;
    }
}

std::vector<std::pair<uint64_t, uint32_t>> msi_writes;

uint64_t msg_read(void *, hwaddr, unsigned)
{
    return 0;
}
void msg_write(void *, hwaddr addr, uint64_t data, unsigned)
{
    msi_writes.emplace_back(0xfee00000 + addr, uint32_t(data));
}
const MemoryRegionOps msg_ops = {
    .read = msg_read,
    .write = msg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

TEST_F(AhciTest, InterruptsByIntxOrByMsiOnceEnabled)
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto *w = g_new0(MemoryRegion, 1);
        memory_region_init_io(w, nullptr, &msg_ops, nullptr, "ahci-test.msi", 0x1000);
        memory_region_add_subregion(get_system_memory(), 0xfee00000, w);
    });
    // Without an interrupt controller that takes messages there is no MSI
    // capability: the fixture's device has none.
    EXPECT_EQ(cfg_read(ahci_dev_, 0x80, 1), 0u);
    bool saved = msi_supported;
    msi_supported = true;
    PCIDevice *dev = add(TYPE_ICH9_AHCI, 0x28);
    msi_supported = saved;
    ASSERT_NE(dev, nullptr) << last_error;
    EXPECT_EQ(cfg_read(dev, 0x80, 1), 0x05u);
    device_reset(DEVICE(dev));
    AHCIState *s = &ICH9_AHCI(dev)->ahci;
    cfg_write(dev, 0x24, uint32_t(ABAR + 0x10000), 4);
    cfg_write(dev, 0x04, 0x06, 2);
    auto set2 = [&](uint32_t off, uint32_t v) {
        address_space_stl_le(mem_as, ABAR + 0x10000 + off, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    };
    // INTx: the D2H FIS of port 0 with DHRS enabled.
    tp_sink_calls.clear();
    set2(HOST_CTL, HOST_CTL_IRQ_EN);
    set2(0x100 + 4 * AHCI_PORT_REG_IRQ_MASK, 1);
    set2(0x100 + 4 * AHCI_PORT_REG_FIS_ADDR, uint32_t(fb(5)));
    set2(0x100 + 4 * AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX);
    EXPECT_EQ(s->control_regs.irqstatus, 1u);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 1);
    set2(HOST_CTL, 0);
    EXPECT_EQ(tp_sink_calls.back().second, 0);
    // MSI: address, data and enable; the pending DHRS is delivered as a
    // message when interrupts are enabled again.
    cfg_write(dev, 0x84, 0xfee00000, 4);
    cfg_write(dev, 0x88, 0, 4);
    cfg_write(dev, 0x8c, 0x4321, 2);
    cfg_write(dev, 0x82, 1, 2);
    EXPECT_TRUE(msi_enabled(dev));
    msi_writes.clear();
    tp_sink_calls.clear();
    set2(HOST_CTL, HOST_CTL_IRQ_EN);
    ASSERT_EQ(msi_writes.size(), 1u);
    EXPECT_EQ(msi_writes[0], (std::pair<uint64_t, uint32_t>{0xfee00000, 0x4321}));
    EXPECT_TRUE(tp_sink_calls.empty());
}

TEST_F(AhciTest, WritesOfAnySizeAndInterruptStatusRebuilt)
{
    set(HOST_CTL, HOST_CTL_IRQ_EN);
    // A 16-bit write of 1 to GHC is an HBA reset.
    address_space_stw_le(mem_as, ABAR + HOST_CTL, 1, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(reg(HOST_CTL), 0x80000000u);
    // A byte at 0x05 is refused: IE stays clear.
    address_space_stb(mem_as, ABAR + 0x05, 0x02, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(reg(HOST_CTL), 0x80000000u);
    // IS is rebuilt from the ports: clearing it while PxIS AND PxIE holds
    // a bit sets it again.
    set(HOST_CTL, HOST_CTL_IRQ_EN);
    pset(0, AHCI_PORT_REG_IRQ_MASK, 1);
    start_port(0);
    EXPECT_EQ(reg(HOST_IRQ_STAT), 1u);
    set(HOST_IRQ_STAT, 1);
    EXPECT_EQ(reg(HOST_IRQ_STAT), 1u);
    pset(0, AHCI_PORT_REG_IRQ_STAT, 1);
    EXPECT_EQ(reg(HOST_IRQ_STAT), 0u);
}

TEST_F(AhciTest, NcqNonDataFailsItsTagWithoutAnInterrupt)
{
    start_port(2);
    pset(2, AHCI_PORT_REG_IRQ_STAT, 0xffffffff);
    prepare(2, 9, ncq(NCQ_NON_DATA, 0, 1, 9), {{DATA, 512}});
    pset(2, AHCI_PORT_REG_SCR_ACT, 1u << 9);
    issue(2, 9);
    EXPECT_EQ(preg(2, AHCI_PORT_REG_SCR_ERR), 1u << 9);
    EXPECT_EQ(preg(2, AHCI_PORT_REG_IRQ_STAT), 0u);
    EXPECT_EQ(ahci_->dev[2].port.ifs[0].status, 0x41);
    EXPECT_EQ(ahci_->dev[2].port.ifs[0].error, 0x04);
    // A READ FPDMA QUEUED of count 0 is 65536 sectors: 32 MiB of PRDT.
    std::vector<Prd> prdt;
    for (int i = 0; i < 8; i++) {
        prdt.push_back({DATA, 4 << 20});
    }
    prepare(2, 10, ncq(READ_FPDMA_QUEUED, 0, 0, 10), prdt);
    pset(2, AHCI_PORT_REG_SCR_ACT, 1u << 10);
    issue(2, 10);
    EXPECT_EQ(ahci_->dev[2].ncq_tfs[10].sector_count, 65536u);
    ASSERT_TRUE(wait([&] { return !(preg(2, AHCI_PORT_REG_SCR_ACT) & (1u << 10)); }));
}

// A PIO read ended by a reset of the port while its block read is in the
// backend: the late completion is dropped.  Before, the reset waited for
// that read, whose completion started the next block's read; the reset
// forgot it, and when it completed under the next command (here WRITE
// SECTORS, one sector against the read's sixteen) it was copied into that
// command's vector.  Run in a child bounded in time, as a stale completion
// used to abort.
TEST_F(AhciTest, APioReadEndedByAResetDropsItsLateBlock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (PortEnd end : {PortEnd::COMRESET, PortEnd::HBA_RESET}) {
        SCOPED_TRACE(end == PortEnd::COMRESET ? "COMRESET" : "HBA reset");
        EXPECT_EXIT(
            {
                alarm(60);
                end_pio_read_under_reset(end);
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A PIO write whose block is still being written when the port is reset:
// the reset waits for that write, and its completion starts no next block.
// Before, the completion fetched the next block into the drive's buffer and
// sent it to the disk; the reset forgot that write and went on to fill the
// buffer the write was still reading.
TEST_F(AhciTest, APioWriteEndedByAResetStartsNoNextBlock)
{
    std::vector<uint8_t> &disk = recording_state(disk_)->data;
    const std::vector<uint8_t> before(disk.begin() + 40 * 512, disk.begin() + 72 * 512);
    start_port(0);
    ram_write(DATA, std::vector<uint8_t>(0x4000, 0x77));
    const size_t logged = recording_state(disk_)->log.size();
    recording_state(disk_)->hold_writes = true;
    // WRITE MULTIPLE EXT of 32 sectors, 16 a block.
    prepare(0, 0, h2d(0x39, 40, 32), {{DATA, 0x4000}}, AHCI_CMD_WRITE);
    issue(0, 0);
    ASSERT_EQ(recording_state(disk_)->held.size(), 1u);
    resume_held_reads_later(disk_);
    // A COMRESET with the engine still running.
    pset(0, AHCI_PORT_REG_SCR_CTL, 1);
    pset(0, AHCI_PORT_REG_SCR_CTL, 0);
    EXPECT_TRUE(recording_state(disk_)->held.empty());
    recording_release(disk_);
    for (int i = 0; i < 100; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    const std::vector<RecordingEntry> &log = recording_state(disk_)->log;
    int writes = 0;
    for (size_t i = logged; i < log.size(); i++) {
        writes += log[i].op == REC_WRITE;
    }
    EXPECT_EQ(writes, 1);
    // The first block reached the disk, the second did not.
    EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 40 * 512, disk.begin() + 56 * 512),
              std::vector<uint8_t>(16 * 512, 0x77));
    EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 56 * 512, disk.begin() + 72 * 512),
              std::vector<uint8_t>(before.begin() + 16 * 512, before.end()));
    EXPECT_EQ(ahci_->dev[0].port.ifs[0].status & (BUSY_STAT | DRQ_STAT), 0);
}

// A packet read by PIO whose sector is still being read when the port is
// reset: its completion does not land in the next READ(10), which gets its
// own sector.  Before, the reset did not know the read at all.
TEST_F(AhciTest, APacketReadEndedByAResetLeavesTheNextReadItsOwnSector)
{
    std::vector<uint8_t> &cd = recording_state(cd_)->data;
    for (size_t i = 0; i < cd.size(); i++) {
        cd[i] = uint8_t(i * 3 + (i >> 11));
    }
    std::vector<uint8_t> atapi = h2d(0xa0, 0, 0);
    atapi[5] = 0x00; // byte count limit 2048
    atapi[6] = 0x08;
    start_port(1);
    ASSERT_NO_FATAL_FAILURE(take_medium_change(atapi));
    recording_state(cd_)->hold_reads = true;
    prepare(1, 0, atapi, {{DATA, 2048}}, AHCI_CMD_ATAPI, {0x28, 0, 0, 0, 0, 7, 0, 0, 1});
    issue(1, 0);
    ASSERT_EQ(recording_state(cd_)->held.size(), 1u);
    pset(1, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX);
    pset(1, AHCI_PORT_REG_SCR_CTL, 1);
    pset(1, AHCI_PORT_REG_SCR_CTL, 0);

    ram_write(DATA, std::vector<uint8_t>(2048, 0xee));
    prepare(1, 0, atapi, {{DATA, 2048}}, AHCI_CMD_ATAPI, {0x28, 0, 0, 0, 0, 9, 0, 0, 1});
    start_port(1);
    issue(1, 0);
    recording_release(cd_);
    ASSERT_TRUE(wait_ci(1));
    for (int i = 0; i < 100; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    EXPECT_EQ(preg(1, AHCI_PORT_REG_TFDATA) & 0x89, 0u);
    EXPECT_EQ(ram_read(DATA, 2048),
              std::vector<uint8_t>(cd.begin() + 9 * 2048, cd.begin() + 10 * 2048));
    EXPECT_EQ(prdbc(1, 0), 2048u);
}

// A command list or command table that cannot be fetched is a host bus
// fatal error: HBFS and its interrupt, the command left issued, and no
// further command until software clears and sets PxCMD.ST again.  Before,
// the port started without its list only to drop ST, or traced the command
// and left it pending for ever.
TEST_F(AhciTest, AListOrTableThatCannotBeFetchedIsAHostBusFatalError)
{
    constexpr uint64_t HOLE = 0x20000000;
    enum Where { LIST_IN_A_HOLE, TABLE_IN_A_HOLE, TABLE_PAST_RAM };
    const std::pair<Where, const char *> cases[] = {
        {LIST_IN_A_HOLE, "command list in a hole"},
        {TABLE_IN_A_HOLE, "command table in a hole"},
        {TABLE_PAST_RAM, "command table running past RAM"},
    };
    const std::vector<uint8_t> &disk = recording_state(disk_)->data;
    const std::vector<uint8_t> want(disk.begin() + 40 * 512, disk.begin() + 48 * 512);
    set(HOST_CTL, HOST_CTL_IRQ_EN);
    for (const auto &[where, name] : cases) {
        SCOPED_TRACE(name);
        ram_write(DATA, std::vector<uint8_t>(4096, 0xee));
        // Slot 0 the command that cannot be fetched, slot 1 a good one.
        prepare(0, 0, h2d(0x25, 40, 8), {{DATA, 4096}});
        prepare(0, 1, h2d(0x25, 40, 8), {{DATA, 4096}});
        if (where == TABLE_IN_A_HOLE) {
            ram_stl(clb(0) + 8, uint32_t(HOLE));
        } else if (where == TABLE_PAST_RAM) {
            ram_stl(clb(0) + 8, uint32_t(RAM_BASE + RAM_SIZE - 0x40));
        }
        pset(0, AHCI_PORT_REG_CMD, 0);
        start_port(0);
        if (where == LIST_IN_A_HOLE) {
            pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX);
            pset(0, AHCI_PORT_REG_LST_ADDR, uint32_t(HOLE));
            pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX | PORT_CMD_START);
        }
        // The engine runs: hardware reads the list only for a command.
        EXPECT_EQ(preg(0, AHCI_PORT_REG_CMD) & (PORT_CMD_START | PORT_CMD_LIST_ON),
                  PORT_CMD_START | PORT_CMD_LIST_ON);
        pset(0, AHCI_PORT_REG_IRQ_STAT, 0xffffffff);
        pset(0, AHCI_PORT_REG_IRQ_MASK, 1u << AHCI_PORT_IRQ_BIT_HBFS);
        uint32_t tfd = preg(0, AHCI_PORT_REG_TFDATA);
        tp_sink_calls.clear();
        issue(0, 0);
        EXPECT_EQ(preg(0, AHCI_PORT_REG_IRQ_STAT), 1u << AHCI_PORT_IRQ_BIT_HBFS);
        EXPECT_EQ(reg(HOST_IRQ_STAT), 1u);
        ASSERT_FALSE(tp_sink_calls.empty());
        EXPECT_EQ(tp_sink_calls.back().second, 1);
        EXPECT_EQ(preg(0, AHCI_PORT_REG_CMD_ISSUE), 1u);
        EXPECT_EQ(preg(0, AHCI_PORT_REG_TFDATA), tfd);

        // Acknowledged, the error still holds the port: slot 1 waits.
        pset(0, AHCI_PORT_REG_IRQ_STAT, 0xffffffff);
        issue(0, 1);
        for (int i = 0; i < 100; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        EXPECT_EQ(preg(0, AHCI_PORT_REG_CMD_ISSUE), 3u);
        EXPECT_EQ(preg(0, AHCI_PORT_REG_IRQ_STAT), 0u);
        EXPECT_EQ(ram_read(DATA, 4096), std::vector<uint8_t>(4096, 0xee));

        // The driver's recovery: ST cleared, the command mended, ST set.
        pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX);
        EXPECT_EQ(preg(0, AHCI_PORT_REG_CMD) & PORT_CMD_LIST_ON, 0u);
        pset(0, AHCI_PORT_REG_LST_ADDR, uint32_t(clb(0)));
        ram_stl(clb(0) + 8, uint32_t(ctba(0, 0)));
        pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX | PORT_CMD_START);
        ASSERT_TRUE(wait_ci(0));
        EXPECT_EQ(preg(0, AHCI_PORT_REG_TFDATA) & 0x89, 0u);
        EXPECT_EQ(preg(0, AHCI_PORT_REG_IRQ_STAT) & (1u << AHCI_PORT_IRQ_BIT_HBFS), 0u);
        EXPECT_EQ(ram_read(DATA, 4096), want);
        EXPECT_EQ(prdbc(0, 0), 4096u);
        EXPECT_EQ(prdbc(0, 1), 4096u);
    }
}

// The stopped port goes across save and load, and only ST's clearing
// frees it there too.
TEST_F(AhciTest, AFatalErrorSurvivesSaveAndLoad)
{
    start_port(0);
    prepare(0, 0, h2d(0x25, 40, 8), {{DATA, 4096}});
    ram_stl(clb(0) + 8, 0x20000000);
    issue(0, 0);
    ASSERT_TRUE(ahci_->dev[0].fatal);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ahci, ahci_, &bytes), 0);
    ahci_->dev[0].fatal = false;
    ram_stl(clb(0) + 8, uint32_t(ctba(0, 0)));
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_ahci, ahci_, bytes), 0);
    EXPECT_TRUE(ahci_->dev[0].fatal);
    issue(0, 0);
    EXPECT_EQ(preg(0, AHCI_PORT_REG_CMD_ISSUE), 1u);
    pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX);
    pset(0, AHCI_PORT_REG_CMD, PORT_CMD_FIS_RX | PORT_CMD_START);
    ASSERT_TRUE(wait_ci(0));
    EXPECT_EQ(prdbc(0, 0), 4096u);

    // A port without the error saves no more than before.
    std::vector<uint8_t> plain;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ahci, ahci_, &plain), 0);
    EXPECT_LT(plain.size(), bytes.size());
}

struct PortsCase {
    uint32_t ports;
    bool ok;
    uint32_t pi;
    uint64_t region;
};

TEST_F(AhciTest, SysbusPortCounts)
{
    const PortsCase cases[] = {
        {0, false, 0, 0},       {1, true, 0x1, 0x1000},
        {4, true, 0xf, 0x1000}, {32, true, 0xffffffff, 0x1100},
        {33, false, 0, 0},
    };
    for (const PortsCase &c : cases) {
        Device *d = zdev_create(nullptr, TYPE_SYSBUS_AHCI);
        zdev_prop_set_uint32(d, "num-ports", c.ports);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        if (!c.ok) {
            // The failed realize has dropped the device.
            EXPECT_NE(err, nullptr) << c.ports;
            EXPECT_NE(take_error(err).find("invalid number of ports"), std::string::npos);
            continue;
        } else {
            ASSERT_EQ(err, nullptr) << c.ports;
            SysbusAHCIState *s = SYSBUS_AHCI(d);
            device_reset(d);
            EXPECT_EQ(s->ahci.control_regs.impl, c.pi) << c.ports;
            EXPECT_EQ(s->ahci.control_regs.cap & 0x1f, c.ports - 1) << c.ports;
            EXPECT_EQ(memory_region_size(&s->ahci.mem), c.region) << c.ports;
        }
        object_unparent(OBJECT(d));
    }
}

} // namespace
