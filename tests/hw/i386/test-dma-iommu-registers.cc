// No bus master reaches the register page of "intel-iommu" on the Q35 PC,
// run as a user runs the program and driven over the ztest protocol: a
// device that bypasses the unit (virtio without iommu_platform, and EHCI
// without bus mastering, which DMA through plain system memory where the
// page is decoded) fails a transfer into the page as one into a hole
// fails, and the unit's registers stay as they were.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr uint64_t VTD = 0xfed90000;
// The unit's register block.
constexpr uint64_t VTD_REG_SIZE = 0x230;

constexpr int VIRTIO_SLOT = 5;
constexpr int VIRTIO_DEVFN = VIRTIO_SLOT << 3;
constexpr uint32_t VIRTIO_BAR = 0xfe000000;

// Virtio PCI capability types and the common configuration's fields.
constexpr uint8_t CAP_ID_VNDR = 0x09;
constexpr uint8_t CFG_COMMON = 1, CFG_NOTIFY = 2;
constexpr uint64_t DRIVER_FEATURE_SELECT = 0x08, DRIVER_FEATURE = 0x0c, DEVICE_STATUS = 0x14,
                   QUEUE_SELECT = 0x16, QUEUE_SIZE = 0x18, QUEUE_ENABLE = 0x1c,
                   QUEUE_NOTIFY_OFF = 0x1e, QUEUE_DESC = 0x20, QUEUE_DRIVER = 0x28,
                   QUEUE_DEVICE = 0x30;
constexpr uint8_t S_ACKNOWLEDGE = 1, S_DRIVER = 2, S_DRIVER_OK = 4, S_FEATURES_OK = 8;
// VIRTIO_F_VERSION_1 is bit 0 of the second feature word.
constexpr uint32_t F_VERSION_1_HI = 1;

constexpr uint16_t DESC_F_NEXT = 1, DESC_F_WRITE = 2;
constexpr uint8_t BLK_S_OK = 0, BLK_S_IOERR = 1;

// Guest-physical layout of the ring and the request.
constexpr uint64_t DESC = 0x100000, AVAIL = 0x101000, USED = 0x102000, HDR = 0x103000,
                   STATUS = 0x103100, DATA = 0x104000;
constexpr unsigned QUEUE_SIZE_USED = 8;

struct Machine {
    ZtestMachine m;
    TempDir dir{"dma-iommu-regs"};

    bool start(const std::string &args)
    {
        // Every sector of the disk holds 0x41 bytes.
        return zyva_test::write_file(dir.path("bios.bin"), std::string(65536, '\xf4')) &&
               zyva_test::write_file(dir.path("disk.img"), std::string(1 << 20, '\x41')) &&
               m.start(dir.dir(), "-machine q35 -m 64M -bios bios.bin -device intel-iommu " + args);
    }
    uint64_t value(const std::string &r)
    {
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? strtoull(r.c_str() + 5, nullptr, 16) : 0xdeadbeef;
    }
    uint64_t read(const char *op, uint64_t a)
    {
        return value(m.cmd(std::string(op) + " " + std::to_string(a)));
    }
    void write(const char *op, uint64_t a, uint64_t v)
    {
        EXPECT_EQ(m.cmd(std::string(op) + " " + std::to_string(a) + " " + std::to_string(v)), "OK");
    }
    std::vector<uint32_t> vtd_registers()
    {
        std::vector<uint32_t> regs;
        for (uint64_t off = 0; off < VTD_REG_SIZE; off += 4) {
            regs.push_back(uint32_t(read("readl", VTD + off)));
        }
        return regs;
    }
};

void put16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    memcpy(&v[at], &x, 2);
}

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    memcpy(&v[at], &x, 4);
}

void put64(std::vector<uint8_t> &v, size_t at, uint64_t x)
{
    memcpy(&v[at], &x, 8);
}

// A modern virtio block function set up by hand: its one queue in RAM,
// DRIVER_OK.
struct VirtioBlk {
    Machine &vm;
    uint64_t common = 0;
    uint64_t notify = 0;

    bool setup()
    {
        ZtestMachine &m = vm.m;
        m.pci_write(VIRTIO_DEVFN, 0x20, 4, VIRTIO_BAR);
        m.pci_write(VIRTIO_DEVFN, 0x24, 4, 0);
        m.pci_write(VIRTIO_DEVFN, 0x04, 2, 0x06);
        uint32_t notify_mult = 0;
        uint32_t notify_base = 0;
        for (int cap = int(m.pci_read(VIRTIO_DEVFN, 0x34, 1)); cap;
             cap = int(m.pci_read(VIRTIO_DEVFN, cap + 1, 1))) {
            if (m.pci_read(VIRTIO_DEVFN, cap, 1) != CAP_ID_VNDR ||
                m.pci_read(VIRTIO_DEVFN, cap + 4, 1) != 4) {
                continue;
            }
            const uint32_t type = m.pci_read(VIRTIO_DEVFN, cap + 3, 1);
            const uint32_t offset = m.pci_read(VIRTIO_DEVFN, cap + 8, 4);
            if (type == CFG_COMMON) {
                common = VIRTIO_BAR + offset;
            } else if (type == CFG_NOTIFY) {
                notify_base = VIRTIO_BAR + offset;
                notify_mult = m.pci_read(VIRTIO_DEVFN, cap + 16, 4);
            }
        }
        if (!common || !notify_base) {
            ADD_FAILURE() << "no common or notify capability in BAR 4";
            return false;
        }
        vm.write("writeb", common + DEVICE_STATUS, 0);
        vm.write("writeb", common + DEVICE_STATUS, S_ACKNOWLEDGE | S_DRIVER);
        vm.write("writel", common + DRIVER_FEATURE_SELECT, 1);
        vm.write("writel", common + DRIVER_FEATURE, F_VERSION_1_HI);
        vm.write("writeb", common + DEVICE_STATUS, S_ACKNOWLEDGE | S_DRIVER | S_FEATURES_OK);
        vm.write("writew", common + QUEUE_SELECT, 0);
        vm.write("writew", common + QUEUE_SIZE, QUEUE_SIZE_USED);
        vm.write("writeq", common + QUEUE_DESC, DESC);
        vm.write("writeq", common + QUEUE_DRIVER, AVAIL);
        vm.write("writeq", common + QUEUE_DEVICE, USED);
        notify = notify_base + vm.read("readw", common + QUEUE_NOTIFY_OFF) * notify_mult;
        vm.write("writew", common + QUEUE_ENABLE, 1);
        vm.write("writeb", common + DEVICE_STATUS,
                 S_ACKNOWLEDGE | S_DRIVER | S_FEATURES_OK | S_DRIVER_OK);
        return true;
    }

    // A READ of sector 0 into buffer; the status the device wrote, or -1
    // when the request does not complete.
    int read_sector(uint64_t buffer, uint16_t avail_idx)
    {
        ZtestMachine &m = vm.m;
        std::vector<uint8_t> hdr(16, 0); // type 0 (IN), sector 0
        m.write_mem(HDR, hdr);
        m.write_mem(STATUS, {0xff});
        std::vector<uint8_t> desc(3 * 16, 0);
        put64(desc, 0, HDR);
        put32(desc, 8, 16);
        put16(desc, 12, DESC_F_NEXT);
        put16(desc, 14, 1);
        put64(desc, 16, buffer);
        put32(desc, 24, 512);
        put16(desc, 28, DESC_F_NEXT | DESC_F_WRITE);
        put16(desc, 30, 2);
        put64(desc, 32, STATUS);
        put32(desc, 40, 1);
        put16(desc, 44, DESC_F_WRITE);
        m.write_mem(DESC, desc);
        std::vector<uint8_t> avail(4 + 2 * QUEUE_SIZE_USED, 0);
        for (uint16_t i = 0; i <= avail_idx; i++) {
            put16(avail, 4 + 2 * (i % QUEUE_SIZE_USED), 0);
        }
        put16(avail, 2, uint16_t(avail_idx + 1));
        m.write_mem(AVAIL, avail);
        vm.write("writew", notify, 0);
        for (int i = 0; i < 3000; i++) {
            if (vm.read("readw", USED + 2) == uint16_t(avail_idx + 1)) {
                return m.read_mem(STATUS, 1)[0];
            }
        }
        return -1;
    }
};

TEST(DmaIommuRegisters, AVirtioReadThatBypassesTheUnitFailsOnItsRegisters)
{
    Machine vm;
    ASSERT_TRUE(vm.start("-drive file=disk.img,format=raw,if=none,id=d0 "
                         "-device virtio-blk-pci,drive=d0,disable-legacy=on,addr=0x" +
                         std::to_string(VIRTIO_SLOT)));
    VirtioBlk blk{vm};
    ASSERT_TRUE(blk.setup());
    const std::vector<uint32_t> before = vm.vtd_registers();

    // The same read into RAM lands: the function works.
    ASSERT_EQ(blk.read_sector(DATA, 0), BLK_S_OK);
    EXPECT_EQ(vm.m.read_mem(DATA, 4), std::vector<uint8_t>(4, 0x41));

    EXPECT_EQ(blk.read_sector(VTD, 1), BLK_S_IOERR);
    EXPECT_EQ(vm.vtd_registers(), before);
    // The request failed alone: the function is not broken.
    EXPECT_EQ(vm.read("readb", blk.common + DEVICE_STATUS),
              S_ACKNOWLEDGE | S_DRIVER | S_FEATURES_OK | S_DRIVER_OK);
    ASSERT_EQ(blk.read_sector(DATA + 0x1000, 2), BLK_S_OK);
}

constexpr int EHCI_DEVFN = 6 << 3;
constexpr uint32_t EHCI_BAR = 0xfe100000;
// Operational registers, from the capability length on.
constexpr uint64_t USBCMD = 0x00, USBSTS = 0x04, ASYNCLISTADDR = 0x18, PORTSC = 0x44;
constexpr uint32_t CMD_RUN = 1, CMD_ASE = 1u << 5, CMD_ITC8 = 8u << 16;
constexpr uint32_t STS_HSE = 1u << 4;
constexpr uint32_t PORT_POWER = 1u << 12, PORT_RESET = 1u << 8;
constexpr uint32_t PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;
constexpr uint32_t TOKEN_ACTIVE = 1u << 7;
constexpr uint64_t QH = 0x110000, QTD = 0x111000, SETUP = 0x112000;

uint32_t qtd_token(uint32_t pid, uint32_t bytes, uint32_t toggle)
{
    return toggle << 31 | bytes << 16 | 3u << 10 | pid << 8 | TOKEN_ACTIVE;
}

// GET_DESCRIPTOR (device) from the keyboard at address 0 into buffer, on
// EHCI's asynchronous list; the IN stage's token once the controller has
// stopped working on it.
uint32_t ehci_get_descriptor(Machine &vm, uint64_t opreg, uint64_t buffer)
{
    ZtestMachine &m = vm.m;
    m.write_mem(SETUP, {0x80, 6, 0, 1, 0, 0, 64, 0});
    const uint64_t stages[3][3] = {{PID_SETUP, 8, SETUP}, {PID_IN, 64, buffer}, {PID_OUT, 0, 0}};
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> td(32, 0);
        put32(td, 0, i < 2 ? uint32_t(QTD + 32 * (i + 1)) : 1);
        put32(td, 4, 1);
        put32(td, 8, qtd_token(uint32_t(stages[i][0]), uint32_t(stages[i][1]), i ? 1 : 0));
        put32(td, 12, uint32_t(stages[i][2]));
        m.write_mem(QTD + 32 * i, td);
    }
    std::vector<uint8_t> qh(48, 0);
    put32(qh, 0, uint32_t(QH) | 2);
    // Address 0, endpoint 0, high speed, toggle from the qTDs, list head,
    // 64-byte packets.
    put32(qh, 4, 2u << 12 | 1u << 14 | 1u << 15 | 64u << 16);
    put32(qh, 8, 1u << 30);
    put32(qh, 16, uint32_t(QTD));
    put32(qh, 20, 1);
    m.write_mem(QH, qh);
    vm.write("writel", opreg + ASYNCLISTADDR, QH);
    vm.write("writel", opreg + USBCMD, CMD_ITC8 | CMD_RUN | CMD_ASE);
    uint32_t token = 0;
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(m.cmd("clock_step 1000000").rfind("OK", 0), 0u);
        token = uint32_t(vm.read("readl", QTD + 32 + 8));
        if (!(token & TOKEN_ACTIVE) || (vm.read("readl", opreg + USBSTS) & STS_HSE)) {
            break;
        }
    }
    vm.write("writel", opreg + USBCMD, CMD_ITC8);
    return token;
}

TEST(DmaIommuRegisters, AnEhciTransferWithoutBusMasteringFailsOnTheUnitsRegisters)
{
    Machine vm;
    ASSERT_TRUE(vm.start("-device usb-ehci,id=ehci,addr=0x6 -device usb-kbd,bus=ehci.0"));
    ZtestMachine &m = vm.m;
    m.pci_write(EHCI_DEVFN, 0x10, 4, EHCI_BAR);
    // Memory decoding only: the controller then reaches system memory
    // straight, bypassing the unit.
    m.pci_write(EHCI_DEVFN, 0x04, 2, 0x02);
    const uint64_t opreg = EHCI_BAR + vm.read("readb", EHCI_BAR);
    vm.write("writel", opreg + PORTSC, PORT_POWER | PORT_RESET);
    vm.write("writel", opreg + PORTSC, PORT_POWER);
    const std::vector<uint32_t> before = vm.vtd_registers();

    // Into RAM the descriptor lands: the controller and the keyboard work.
    const uint32_t ok = ehci_get_descriptor(vm, opreg, DATA);
    EXPECT_FALSE(ok & TOKEN_ACTIVE);
    EXPECT_EQ(m.read_mem(DATA, 2), (std::vector<uint8_t>{18, 1}));

    // Onto the fault event registers: a host system error, nothing moved.
    vm.write("writel", opreg + USBSTS, 0x3f);
    const uint32_t refused = ehci_get_descriptor(vm, opreg, VTD + 0x38);
    EXPECT_TRUE(refused & TOKEN_ACTIVE);
    EXPECT_TRUE(vm.read("readl", opreg + USBSTS) & STS_HSE);
    EXPECT_EQ(vm.vtd_registers(), before);
}

} // namespace
