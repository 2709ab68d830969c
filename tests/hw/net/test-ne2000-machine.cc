// The NE2000 cards as a user runs them: "ne2k_pci" on the Xbox's bus 0
// and the ISA-only PC's NIC slots, driven over the ztest protocol, and the
// command lines and monitor commands that are refused.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::read_file;
using zyva_test::run_command;
using zyva_test::TempDir;
using zyva_test::write_file;
using zyva_test::ZtestMachine;

constexpr uint16_t PCI_IO_BASE = 0xe000;
// The Xbox's network slot, whose INTA the board routes to IRQ 4.
constexpr int XBOX_NIC_DEVFN = 4 << 3;

class Ne2kMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_file(dir_.path("flash.bin"), std::string(65536, '\0')));
    }

    // Remote DMA read of count bytes at addr, width bytes per access.
    std::vector<uint8_t> dma_read(uint16_t base, uint16_t addr, unsigned count, unsigned width)
    {
        m_.outb(base + 0x00, 0x22);
        m_.outb(base + 0x0e, width == 2 ? 0x49 : 0x48);
        m_.outb(base + 0x08, uint8_t(addr));
        m_.outb(base + 0x09, uint8_t(addr >> 8));
        m_.outb(base + 0x0a, uint8_t(count));
        m_.outb(base + 0x0b, uint8_t(count >> 8));
        m_.outb(base + 0x00, 0x0a);
        std::vector<uint8_t> v;
        for (unsigned i = 0; i < count; i += width) {
            uint32_t x = m_.in(int(width), uint16_t(base + 0x10));
            for (unsigned b = 0; b < width; b++) {
                v.push_back(uint8_t(x >> (8 * b)));
            }
        }
        return v;
    }

    // The PROM as reset leaves it for mac.
    static std::vector<uint8_t> prom(const uint8_t mac[6])
    {
        std::vector<uint8_t> p(32, 0);
        for (int i = 0; i < 6; i++) {
            p[size_t(2 * i)] = p[size_t(2 * i + 1)] = mac[i];
        }
        for (int i = 28; i < 32; i++) {
            p[size_t(i)] = 0x57;
        }
        return p;
    }

    // The 8259 pair's request register, IRQs 0-15.
    uint16_t pic_irr()
    {
        m_.outb(0x20, 0x0a);
        m_.outb(0xa0, 0x0a);
        return uint16_t(m_.inb(0x20) | m_.inb(0xa0) << 8);
    }

    // Exit status and error output of a start-up that must fail at once.
    zyva_test::ProgramRun start_error(const std::string &args)
    {
        return run_command(dir_.dir(),
                           ZYVA_BINARY " -nodefaults -display none -S -bios flash.bin " + args, 60);
    }

    TempDir dir_{"ne2k-machine"};
    ZtestMachine m_;
};

TEST_F(Ne2kMachine, PciCardOnTheXboxBus)
{
    ASSERT_TRUE(m_.start(dir_.dir(), "-machine xbox -bios flash.bin "
                                     "-device ne2k_pci,addr=4,mac=52:54:00:12:34:56"));
    int devfn = -1;
    for (int d = 0; d < 256 && devfn < 0; d += 8) {
        if (m_.pci_read(d, 0, 4) == 0x802910ecu) {
            devfn = d;
        }
    }
    ASSERT_EQ(devfn, XBOX_NIC_DEVFN) << "10EC:8029 not in the network slot";
    EXPECT_EQ(m_.pci_read(devfn, 0x08, 4) >> 8, 0x020000u);
    EXPECT_EQ(m_.pci_read(devfn, 0x3d, 1), 1u);
    m_.pci_write(devfn, 0x10, 4, PCI_IO_BASE);
    m_.pci_write(devfn, 0x04, 2, 0x01);

    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    EXPECT_EQ(dma_read(PCI_IO_BASE, 0, 32, 1), prom(mac));
    EXPECT_EQ(dma_read(PCI_IO_BASE, 0, 32, 2), prom(mac));
    m_.outb(PCI_IO_BASE, 0x22);
    EXPECT_EQ(m_.inb(PCI_IO_BASE + 0x0a), 0x50);
    EXPECT_EQ(m_.inb(PCI_IO_BASE + 0x0b), 0x43);
    EXPECT_EQ(m_.inb(PCI_IO_BASE + 0x15), 0xff);

    // A remote read of nothing completes at once; with RDC unmasked INTA
    // reaches the board's IRQ 4.
    EXPECT_EQ(pic_irr() & 0x10, 0);
    m_.outb(PCI_IO_BASE + 0x0f, 0x40);
    m_.outb(PCI_IO_BASE + 0x0a, 0);
    m_.outb(PCI_IO_BASE + 0x0b, 0);
    m_.outb(PCI_IO_BASE + 0x00, 0x0a);
    EXPECT_EQ(m_.inb(PCI_IO_BASE + 0x07) & 0x40, 0x40);
    EXPECT_EQ(pic_irr() & 0x10, 0x10);
}

// One card per NIC slot, on the board's ports and lines, with the default
// MACs in slot order.
TEST_F(Ne2kMachine, IsaPcMakesACardPerNicSlot)
{
    std::string args = "-bios flash.bin";
    for (int i = 0; i < 6; i++) {
        args += " -net nic";
    }
    ASSERT_TRUE(m_.start(dir_.dir(), args));
    struct Slot {
        uint16_t iobase;
        int irq;
    } slots[] = {{0x300, 9}, {0x320, 10}, {0x340, 11}, {0x360, 3}, {0x280, 4}, {0x380, 5}};
    for (int i = 0; i < 6; i++) {
        const Slot &s = slots[i];
        SCOPED_TRACE(s.iobase);
        const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, uint8_t(0x56 + i)};
        EXPECT_EQ(dma_read(s.iobase, 0, 32, 1), prom(mac));
        EXPECT_EQ(pic_irr() & (1u << s.irq), 0u);
        m_.outb(s.iobase + 0x0f, 0x40);
        m_.outb(s.iobase + 0x00, 0x0a);
        EXPECT_EQ(pic_irr() & (1u << s.irq), 1u << s.irq);
        m_.outb(s.iobase + 0x0f, 0x00);
    }
}

TEST_F(Ne2kMachine, IsaPcRefusedCommandLines)
{
    std::string seven;
    for (int i = 0; i < 7; i++) {
        seven += " -net nic";
    }
    ASSERT_TRUE(write_file(dir_.path("disk.img"), std::string(1 << 20, '\0')));
    struct Case {
        std::string args;
        int status;
        const char *error;
    } cases[] = {
        {seven, 1, "the ISA-only PC takes at most 6 NICs"},
        {"-net nic,model=e1000", 1, "Unsupported NIC model: e1000"},
        {"-net nic,model=ne2k_pci", 1, "Unsupported NIC model: ne2k_pci"},
        {"-net nic,model=help", 0, "Supported NIC models: ne2k_isa\n"},
        {"-device ne2k_isa,irq=16", 1, "\"irq\" 16 is not an ISA line (0-15)"},
        {"-device ne2k_isa,iobase=0x10300", 1, "\"iobase\" 0x10300 is above 0xffe0"},
        {"-drive if=none,id=d0,file=disk.img,format=raw -device ide-hd,drive=d0,bootindex=1 "
         "-device ne2k_isa,bootindex=1",
         1, "The bootindex 1 has already been used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        zyva_test::ProgramRun r = start_error(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

// device_add of a card the bus cannot take leaves the machine running.
TEST_F(Ne2kMachine, IsaPcDeviceAddRefusedMachineRunsOn)
{
    ASSERT_TRUE(write_file(dir_.path("cmds.txt"), "device_add ne2k_isa,irq=16\n"
                                                  "device_add ne2k_isa,iobase=0x10300\n"
                                                  "info status\n"
                                                  "quit\n"));
    zyva_test::ProgramRun r =
        run_command(dir_.dir(),
                    "sh -c '" ZYVA_BINARY
                    " -nodefaults -display none -bios flash.bin -monitor stdio <cmds.txt'",
                    60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("VM status: running"), std::string::npos) << r.out;
    size_t refusals = 0;
    for (size_t at = r.out.find("does not support hotplugging"); at != std::string::npos;
         at = r.out.find("does not support hotplugging", at + 1)) {
        refusals++;
    }
    EXPECT_EQ(refusals, 2u) << r.out;
}

} // namespace
