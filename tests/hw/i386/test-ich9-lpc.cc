// The ICH9 LPC bridge on the Q35 host bridge, through the configuration
// ports, its RCRB window and its I/O ports: PIRQ routing to the 8259 and
// the I/O APIC lines, the slot table, SCI moves, the reset control port,
// APM-port SMIs and the SMI feature negotiation over fw_cfg.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/core/cpu.h"
#include "hw/core/zdev-test.h"
#include "hw/hotplug.h"
#include "hw/i386/ich9.h"
#include "hw/irq.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci-host/q35.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// A function with INTA# only.
#define TYPE_LT_FN "lt-fn"

void lt_fn_realize(PCIDevice *dev, Error **errp)
{
    // The register counts pins from 1, with 0 meaning no pin, so 1 here is the same INTA# that the
    // routing query in the tests names as pin 0.
    dev->config[PCI_INTERRUPT_PIN] = 1;
}

void lt_fn_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = lt_fn_realize;
    k->vendor_id = 0x1234;
    k->device_id = 0x0002;
    k->class_id = PCI_CLASS_OTHERS;
}

// The empty entry ends the list.
const InterfaceRegistration lt_conventional[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration lt_fn_type = {
    .name = TYPE_LT_FN,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PCIDevice),
    .class_init = lt_fn_class_init,
    .interfaces = lt_conventional,
};

void lt_register_types()
{
    type_register_static(&lt_fn_type);
}

type_init(lt_register_types)

    std::array<int, ICH9_LPC_IOAPIC_NUM_PINS> gsi_level;

// Keeps just the last level driven on line n, so tests compare the current state and not a count
// of edges. The index stays inside gsi_level because the lines are allocated with the same
// ICH9_LPC_IOAPIC_NUM_PINS.
void gsi_line(void *opaque, int n, int level)
{
    gsi_level[n] = level;
}

// Bit 0 has to stay clear, as enable_acpi ORs 1 into the value it writes to the base register.
constexpr uint16_t PMBASE = 0x600;
constexpr hwaddr RCBA = 0xfed1c000;

// The machine, host bridge and LPC bridge are built once and shared by the whole suite, so a test
// inherits whatever SetUp does not put back. The iothread mutex is held from SetUp to the end of
// TearDown; a test body runs under it and must not lock it again.
class Ich9LpcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        machine = new X86Machine(1 << 20, "486");
        // Held while the devices are built and released at the end of this function, because SetUp
        // takes the mutex itself before each test.
        zyva_mutex_lock_iothread();
        memory_region_init_ram(&ram, nullptr, "lpc-test.ram", 1 << 20, &error_abort);
        memory_region_init(&pci_mem, nullptr, "lpc-test.pci", UINT64_MAX);
        host = Q35_HOST_DEVICE(zdev_create(nullptr, TYPE_Q35_HOST_DEVICE));
        Object *o = OBJECT(host);
        // The links and the size below go in between creation and realize, since realize is where
        // the host bridge puts them to use.
        object_property_set_link(o, OBJECT(&ram), "ram-mem", &error_abort);
        object_property_set_link(o, OBJECT(&pci_mem), "pci-mem", &error_abort);
        object_property_set_link(o, OBJECT(get_system_memory()), "system-mem", &error_abort);
        object_property_set_link(o, OBJECT(get_system_io()), "io-mem", &error_abort);
        object_property_set_int(o, 1 << 20, "below-4g-mem-size", &error_abort);
        zdev_realize_or_exit(DEVICE(host));
        PCIBus *bus = PCI_HOST_BRIDGE(host)->bus;

        // The selector is at 0x510 and the data port at 0x511, which the fw_cfg helpers below
        // hard-code. The device is created ahead of the bridge, whose SMI feature files the tests
        // look up in it.
        fw_cfg_init_io(0x510);

        PCIDevice *d = pci_create_multifunction(bus, PCI_DEVFN(ICH9_LPC_DEV, ICH9_LPC_FUNC), true,
                                                TYPE_ICH9_LPC_DEVICE);
        lpc = ICH9_LPC_DEVICE(d);
        zdev_realize_or_exit(DEVICE(d));
        // Kept for the whole run, as the bridge that drives them.
        static IrqLine **lines = irq_allocate_array(gsi_line, nullptr, ICH9_LPC_IOAPIC_NUM_PINS);
        // Output i goes to recorder line i, so gsi_level[n] reads directly as the bridge's line n.
        for (int i = 0; i < ICH9_LPC_IOAPIC_NUM_PINS; i++) {
            zdev_connect_gpio_out_named(DEVICE(d), "gsi", i, lines[i]);
        }
        // The map callback turns a slot and pin into a PIRQ number and the set callback drives the
        // lines of that PIRQ, with lpc as its state. The route function registered next answers
        // pci_device_route_intx_to_irq without raising anything.
        pci_bus_irqs(bus, ich9_lpc_set_irq, ich9_lpc_map_irq, lpc, ICH9_LPC_NB_PIRQS);
        pci_bus_set_route_irq_fn(bus, ich9_route_intx_pin_to_irq);
        ich9_lpc_pm_init(d, true);

        // The two slots cover both kinds of mapping: slot 2 follows a fixed rotation, (2 + 0) % 4
        // + 4 = 6, while slot 25 is looked up in the table that the guest can rewrite through the
        // RCRB.
        fn_slot2 = pci_create_simple(bus, PCI_DEVFN(2, 0), TYPE_LT_FN);
        fn_slot25 = pci_create_simple(bus, PCI_DEVFN(25, 0), TYPE_LT_FN);
        zyva_mutex_unlock_iothread();
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        device_reset(DEVICE(lpc));
        // The PM block resets with the machine, not with the bridge.
        ich9_pm_reset(&lpc->pm);
        // Cleared after the resets, so that a level they may drive is not taken for the test's
        // own.
        gsi_level.fill(0);
        // Called for its side effect: asking for the pending reset request also consumes it, so
        // one left by an earlier test is not seen here.
        zyva_reset_requested();
        cpu_reset_interrupt(machine->cs(), CPU_INTERRUPT_SMI);
    }

    void TearDown() override
    {
        // The inputs are lowered while the mutex is still held, so that no raised pin or SCI is
        // carried into the next test.
        pci_set_irq(fn_slot2, 0);
        pci_set_irq(fn_slot25, 0);
        ich9_set_sci_level(0);
        zyva_mutex_unlock_iothread();
    }

    // The SCI as the power-management block drives it: the power button's
    // status with its enable bit set.
    static void ich9_set_sci_level(int level)
    {
        AcpiPmRegisters *ar = &lpc->pm.acpi_regs;
        if (level) {
            // The enable bit goes in before the event, because a status bit asserts the SCI only
            // together with its enable.
            ar->evt.en |= ACPI_BITMASK_POWER_BUTTON_ENABLE;
            acpi_pm1_evt_power_down(ar);
        } else {
            // These are plain field writes that move no line; the SCI drops when acpi_update_sci
            // recomputes it from them.
            ar->evt.sts = 0;
            ar->evt.en = 0;
            acpi_update_sci(ar, lpc->pm.irq);
        }
    }

    static constexpr int LPC = PCI_DEVFN(ICH9_LPC_DEV, ICH9_LPC_FUNC);
    // Builds the address for port 0xcf8 on bus 0: bit 31 enables the cycle, devfn sits in bits
    // 15:8 and the offset is rounded down to a dword. For devfn 0xf8 and offset 0x6a this gives
    // 0x8000f868.
    static uint32_t cfg_addr(int devfn, int offset)
    {
        return 0x80000000u | devfn << 8 | (offset & ~3);
    }
    // Returns the whole aligned dword that holds the offset, so callers shift or mask out a
    // narrower register themselves.
    static uint32_t cfg_readl(int offset)
    {
        outl(0xcf8, cfg_addr(LPC, offset));
        return inl(0xcfc);
    }
    static void cfg_writeb(int offset, uint8_t v)
    {
        outl(0xcf8, cfg_addr(LPC, offset));
        // The byte lane is chosen by the data port, as the address has lost its low two bits:
        // offset 0x6a is written through port 0xcfe.
        outb(0xcfc + (offset & 3), v);
    }
    static void cfg_writel(int offset, uint32_t v)
    {
        outl(0xcf8, cfg_addr(LPC, offset));
        outl(0xcfc, v);
    }
    // This and the port helpers below access the I/O address space directly and not through a
    // vCPU, so current_cpu stays null unless a test sets it.
    static uint32_t inl(uint16_t port)
    {
        return address_space_ldl(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static uint32_t inw(uint16_t port)
    {
        return address_space_lduw(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static uint32_t inb(uint16_t port)
    {
        return address_space_ldub(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void outl(uint16_t port, uint32_t v)
    {
        address_space_stl(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void outw(uint16_t port, uint32_t v)
    {
        address_space_stw(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void outb(uint16_t port, uint32_t v)
    {
        address_space_stb(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }

    // fw_cfg: the select key of a file from the directory.
    static uint16_t fw_cfg_key(const char *name)
    {
        // Selecting an item also rewinds its read offset, so the directory is read from the start
        // on each call.
        outw(0x510, FW_CFG_FILE_DIR);
        uint32_t count = 0;
        for (int i = 0; i < 4; i++) {
            // The count is big-endian, so the first byte read ends up in the top bits.
            count = count << 8 | inb(0x511);
        }
        for (uint32_t f = 0; f < count; f++) {
            // A directory entry is 64 bytes: a big-endian size in bytes 0 to 3, the big-endian
            // select key in 4 and 5, two reserved bytes, then the name from byte 8. All 64 are
            // read even when the name differs, to leave the data port at the next entry.
            uint8_t entry[64];
            for (auto &b : entry) {
                b = uint8_t(inb(0x511));
            }
            if (strcmp(reinterpret_cast<char *>(entry + 8), name) == 0) {
                return uint16_t(entry[4] << 8 | entry[5]);
            }
        }
        // 0 stands for a name that the directory does not list.
        return 0;
    }
    static void fw_cfg_write(const char *name, uint64_t le_value)
    {
        // The new selection starts the write at offset 0. The eight bytes then go out lowest
        // first, so 7 is sent as 0x07 followed by seven zeros.
        outw(0x510, fw_cfg_key(name));
        for (int i = 0; i < 8; i++) {
            outb(0x511, uint8_t(le_value >> (8 * i)));
        }
    }
    static uint8_t fw_cfg_read_byte(const char *name)
    {
        outw(0x510, fw_cfg_key(name));
        return uint8_t(inb(0x511));
    }

    // ACPI on at PMBASE, with the SCI selection sel.
    static void enable_acpi(uint8_t sel)
    {
        // The base is written before ACPI_EN, so that the block first appears at 0x600 and not at
        // the base of 0 left by reset.
        cfg_writel(ICH9_LPC_PMBASE, PMBASE | 1);
        cfg_writeb(ICH9_LPC_ACPI_CTRL, ICH9_LPC_ACPI_CTRL_ACPI_EN | sel);
    }

    // Only looks at the pending flag. A test that raises several SMIs has to call
    // cpu_reset_interrupt in between, or the old one satisfies the next check.
    static bool smi_pending()
    {
        return (std::atomic_ref<uint32_t>(machine->cs()->interrupt_request).load() &
                CPU_INTERRUPT_SMI) != 0;
    }

    // There is no suite teardown: these live until the process ends, and the host bridge keeps
    // links to ram and pci_mem for that long.
    static inline X86Machine *machine;
    static inline MemoryRegion ram, pci_mem;
    static inline Q35Host *host;
    static inline ICH9LPCState *lpc;
    static inline PCIDevice *fn_slot2, *fn_slot25;
};

TEST_F(Ich9LpcTest, AnswersAtDevice31WithItsResetRegisters)
{
    // The vendor id is the low half, 0x8086, and the device id 0x2918 the high half.
    EXPECT_EQ(cfg_readl(PCI_VENDOR_ID), 0x29188086u);
    EXPECT_EQ(cfg_readl(0x08) >> 16, PCI_CLASS_BRIDGE_ISA);
    EXPECT_EQ(cfg_readl(0x08) & 0xff, ICH9_A2_LPC_REVISION);
    // A base of 0 with the read-only bit 0 that marks an I/O-space address.
    EXPECT_EQ(cfg_readl(ICH9_LPC_PMBASE), 1u);
    // Four route bytes of 0x80 each: bit 7 set means the PIRQ is not routed to the 8259.
    EXPECT_EQ(cfg_readl(ICH9_LPC_PIRQA_ROUT), 0x80808080u);
    EXPECT_EQ(cfg_readl(ICH9_LPC_PIRQE_ROUT), 0x80808080u);
    // Selection 0 after reset: line 9.
    EXPECT_EQ(object_property_get_uint(OBJECT(lpc), "sci_int", &error_abort), 9u);
    EXPECT_EQ(object_property_get_uint(OBJECT(lpc), "acpi_enable_cmd", &error_abort), 2u);
    EXPECT_EQ(object_property_get_uint(OBJECT(lpc), "acpi_disable_cmd", &error_abort), 3u);
}

TEST_F(Ich9LpcTest, PirqRoutesToThe8259LineAndAlwaysToItsApicLine)
{
    struct Case {
        uint8_t route; // PIRQG's route byte
        int pic_line;  // -1: none
        PCIINTxRoute query;
    } cases[] = {
        {0x0b, 11, {PCI_INTX_ENABLED, 11}},
        {0x05, 5, {PCI_INTX_ENABLED, 5}},
        {0x8b, -1, {PCI_INTX_ENABLED, 22}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.route));
        // Puts the route bytes back to 0x80, so a case does not depend on the one before it.
        device_reset(DEVICE(lpc));
        // Slot 2 INTA is PIRQ (2 + 0) % 4 + 4 = PIRQG, route byte 0x6a.
        cfg_writeb(ICH9_LPC_PIRQE_ROUT + 2, c.route);
        gsi_level.fill(0);
        pci_set_irq(fn_slot2, 1);
        for (int n = 0; n < ICH9_LPC_IOAPIC_NUM_PINS; n++) {
            // The I/O APIC line is 16 plus the PIRQ number, here 16 + 6 = 22, and it follows the
            // pin in every case. Every other line except the 8259 one must stay low.
            EXPECT_EQ(gsi_level[n], n == 22 || n == c.pic_line) << n;
        }
        PCIINTxRoute r = pci_device_route_intx_to_irq(fn_slot2, 0);
        EXPECT_EQ(r.mode, c.query.mode);
        EXPECT_EQ(r.irq, c.query.irq);
        pci_set_irq(fn_slot2, 0);
        EXPECT_EQ(gsi_level[22], 0);
        if (c.pic_line >= 0) {
            EXPECT_EQ(gsi_level[c.pic_line], 0);
        }
    }
}

TEST_F(Ich9LpcTest, RouteChangeLeavesTheOldLineUntilItIsRecomputed)
{
    cfg_writeb(ICH9_LPC_PIRQE_ROUT + 2, 0x0b);
    pci_set_irq(fn_slot2, 1);
    ASSERT_EQ(gsi_level[11], 1);
    cfg_writeb(ICH9_LPC_PIRQE_ROUT + 2, 0x0a);
    EXPECT_EQ(gsi_level[11], 1);
    EXPECT_EQ(gsi_level[10], 0);
    // The next level change of a PIRQ naming line 10 recomputes it.
    pci_set_irq(fn_slot2, 0);
    pci_set_irq(fn_slot2, 1);
    EXPECT_EQ(gsi_level[10], 1);
    EXPECT_EQ(gsi_level[11], 1); // still nothing recomputes 11
}

TEST_F(Ich9LpcTest, RcrbSlotTableMapsSlotPinsToPirqs)
{
    // Slot 25 INTA is PIRQA after reset (D25IR 0x3210).
    cfg_writeb(ICH9_LPC_PIRQA_ROUT + 0, 0x05);
    cfg_writeb(ICH9_LPC_PIRQA_ROUT + 3, 0x07);
    pci_set_irq(fn_slot25, 1);
    EXPECT_EQ(gsi_level[5], 1);
    EXPECT_EQ(gsi_level[16], 1);
    pci_set_irq(fn_slot25, 0);

    cfg_writel(ICH9_LPC_RCBA, uint32_t(RCBA) | ICH9_LPC_RCBA_EN);
    auto mmio_w16 = [](hwaddr off, uint16_t v) {
        address_space_stw_le(&address_space_memory, RCBA + off, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    };
    auto mmio_r32 = [](hwaddr off) {
        return address_space_ldl_le(&address_space_memory, RCBA + off, MEMTXATTRS_UNSPECIFIED,
                                    nullptr);
    };
    // One 32-bit read covers two 16-bit registers: D31IR is 0x3210 in the low half and D30IR reads
    // 0 in the high half.
    EXPECT_EQ(mmio_r32(ICH9_CC_D31IR), 0x00003210u); // D31IR, D30IR
    EXPECT_EQ(mmio_r32(ICH9_CC_GCS), ICH9_CC_GCS_DEFAULT);

    // Each hex digit names the PIRQ of one pin, with INTA in the lowest: 3 is PIRQD, whose I/O
    // APIC line is 16 + 3 = 19.
    mmio_w16(ICH9_CC_D25IR, 0x0003); // INTA -> PIRQD
    pci_set_irq(fn_slot25, 1);
    EXPECT_EQ(gsi_level[7], 1);
    EXPECT_EQ(gsi_level[19], 1);
    EXPECT_EQ(gsi_level[5], 0);
    pci_set_irq(fn_slot25, 0);

    mmio_w16(ICH9_CC_D31IR, 0x0123);
    // 0x0123 reverses the reset order: the lowest digit gives INTA PIRQ 3 and the highest gives
    // INTD PIRQ 0.
    EXPECT_EQ(lpc->slot_pirq[31][0], 3);
    EXPECT_EQ(lpc->slot_pirq[31][3], 0);
    // Slot 30 keeps PIRQE-H whatever D30IR says.
    mmio_w16(ICH9_CC_D30IR, 0x0000);
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(lpc->slot_pirq[30][p], 4 + p);
    }

    // RCBA's enable bit takes the window away.
    cfg_writel(ICH9_LPC_RCBA, uint32_t(RCBA));
    EXPECT_NE(mmio_r32(ICH9_CC_GCS), ICH9_CC_GCS_DEFAULT);
}

TEST_F(Ich9LpcTest, SciFollowsTheSelectionAndMovesWhileRaised)
{
    enable_acpi(1);
    // The PM block answers at 0x600: PM1 control takes SCI_EN.
    outw(PMBASE + ICH9_PMIO_PM1_CNT, ACPI_BITMASK_SCI_ENABLE);
    EXPECT_EQ(inw(PMBASE + ICH9_PMIO_PM1_CNT) & ACPI_BITMASK_SCI_ENABLE, 1u);
    EXPECT_EQ(object_property_get_uint(OBJECT(lpc), "sci_int", &error_abort), 10u);
    EXPECT_EQ(object_property_get_uint(OBJECT(lpc), "pm_io_base", &error_abort), PMBASE);

    ich9_set_sci_level(1);
    EXPECT_EQ(gsi_level[10], 1);

    cfg_writeb(ICH9_LPC_ACPI_CTRL, ICH9_LPC_ACPI_CTRL_ACPI_EN | 5);
    EXPECT_EQ(gsi_level[10], 0);
    EXPECT_EQ(gsi_level[21], 1);

    // A reserved selection routes the SCI nowhere.
    cfg_writeb(ICH9_LPC_ACPI_CTRL, ICH9_LPC_ACPI_CTRL_ACPI_EN | 3);
    EXPECT_EQ(gsi_level[21], 0);
    for (int n = 0; n < ICH9_LPC_IOAPIC_NUM_PINS; n++) {
        EXPECT_EQ(gsi_level[n], 0) << n;
    }
    // 255 is what the property reads while the SCI has no line.
    EXPECT_EQ(object_property_get_uint(OBJECT(lpc), "sci_int", &error_abort), 255u);

    // ACPI off: the block leaves the I/O space.
    cfg_writeb(ICH9_LPC_ACPI_CTRL, 0);
    EXPECT_FALSE(memory_region_present(get_system_io(), PMBASE));
}

TEST_F(Ich9LpcTest, ResetControlPort)
{
    // Bit 2 asks for the reset: 0x06 and 0x0e carry it, and the port reads 0 afterwards. Without
    // it just bits 1 and 3 are stored, so 0x0a reads back unchanged and 0x01 becomes 0.
    struct Case {
        uint8_t value;
        bool reset;
        uint8_t stored;
    } cases[] = {
        {0x06, true, 0x00},
        {0x0e, true, 0x00},
        {0x0a, false, 0x0a},
        {0x01, false, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.value));
        device_reset(DEVICE(lpc));
        outb(ICH9_RST_CNT_IOPORT, c.value);
        // The query consumes the request, which is why the third case can expect none after two
        // resets.
        EXPECT_EQ(zyva_reset_requested() == SHUTDOWN_CAUSE_GUEST_RESET, c.reset);
        EXPECT_EQ(inb(ICH9_RST_CNT_IOPORT), c.stored);
    }
}

TEST_F(Ich9LpcTest, ApmControlRaisesSmiWhenEnabled)
{
    enable_acpi(0);
    // Without APMC_EN no SMI.
    outb(APM_CNT_IOPORT, 0x10);
    EXPECT_FALSE(smi_pending());

    outl(PMBASE + ICH9_PMIO_SMI_EN, ICH9_PMIO_SMI_EN_APMC_EN);
    // Written from no vCPU at all (as the monitor does): the first one
    // takes it.
    ASSERT_EQ(current_cpu, nullptr);
    outb(APM_CNT_IOPORT, 0x10);
    EXPECT_TRUE(smi_pending());
    cpu_reset_interrupt(machine->cs(), CPU_INTERRUPT_SMI);

    // From a vCPU: that one.
    current_cpu = machine->cs();
    outb(APM_CNT_IOPORT, 0x10);
    current_cpu = nullptr;
    EXPECT_TRUE(smi_pending());
    cpu_reset_interrupt(machine->cs(), CPU_INTERRUPT_SMI);

    // The ACPI enable and disable commands switch SCI_EN only.
    outb(APM_CNT_IOPORT, ICH9_APM_ACPI_ENABLE);
    // APMC_EN is still set here, so it is the command value that keeps the SMI from being raised.
    EXPECT_FALSE(smi_pending());
    EXPECT_EQ(inw(PMBASE + ICH9_PMIO_PM1_CNT) & ACPI_BITMASK_SCI_ENABLE, 1u);
    outb(APM_CNT_IOPORT, ICH9_APM_ACPI_DISABLE);
    EXPECT_FALSE(smi_pending());
    EXPECT_EQ(inw(PMBASE + ICH9_PMIO_PM1_CNT) & ACPI_BITMASK_SCI_ENABLE, 0u);
}

TEST_F(Ich9LpcTest, SmiFeatureNegotiation)
{
    outw(0x510, fw_cfg_key("etc/smi/supported-features"));
    // Only bit 0 is offered. The requests for 7 and for 2 contain other bits and are therefore
    // refused as a whole.
    EXPECT_EQ(inb(0x511), 1u);

    // A bit that is not offered: refused, the file keeps reading 0.
    fw_cfg_write("etc/smi/requested-features", 7);
    // Each request is followed by a read of features-ok, and smi_negotiated_features is looked at
    // only after that read.
    EXPECT_EQ(fw_cfg_read_byte("etc/smi/features-ok"), 0);
    fw_cfg_write("etc/smi/requested-features", 1);
    EXPECT_EQ(fw_cfg_read_byte("etc/smi/features-ok"), 1);
    EXPECT_EQ(lpc->smi_negotiated_features, 1u);
    // Locked until reset.
    fw_cfg_write("etc/smi/requested-features", 0);
    EXPECT_EQ(fw_cfg_read_byte("etc/smi/features-ok"), 1);
    EXPECT_EQ(lpc->smi_negotiated_features, 1u);

    // With broadcast negotiated an APM write reaches every vCPU, even one
    // from a vCPU.
    enable_acpi(0);
    outl(PMBASE + ICH9_PMIO_SMI_EN, ICH9_PMIO_SMI_EN_APMC_EN);
    outb(APM_CNT_IOPORT, 0x10);
    EXPECT_TRUE(smi_pending());

    // Reset forgets the negotiation and the request.
    device_reset(DEVICE(lpc));
    EXPECT_EQ(lpc->smi_negotiated_features, 0u);
    EXPECT_EQ(lpc->smi_features_ok, 0);
    fw_cfg_write("etc/smi/requested-features", 2);
    // With the earlier lock still in force this would keep reading 1; the 0 shows that the request
    // was judged afresh.
    EXPECT_EQ(fw_cfg_read_byte("etc/smi/features-ok"), 0);
}

TEST_F(Ich9LpcTest, SmiLockFreezesGlobalSmiEnable)
{
    enable_acpi(0);
    outl(PMBASE + ICH9_PMIO_SMI_EN, ICH9_PMIO_SMI_EN_GBL_SMI_EN);
    cfg_writeb(ICH9_LPC_GEN_PMCON_1, ICH9_LPC_GEN_PMCON_1_SMI_LOCK);
    // This value leaves GBL_SMI_EN out, yet the bit must read back as set: the lock freezes that
    // one bit while APMC_EN still changes.
    outl(PMBASE + ICH9_PMIO_SMI_EN, ICH9_PMIO_SMI_EN_APMC_EN);
    EXPECT_EQ(inl(PMBASE + ICH9_PMIO_SMI_EN),
              ICH9_PMIO_SMI_EN_APMC_EN | ICH9_PMIO_SMI_EN_GBL_SMI_EN);
    // The lock bit itself can no longer be cleared, and outlives reset.
    cfg_writeb(ICH9_LPC_GEN_PMCON_1, 0);
    device_reset(DEVICE(lpc));
    // As the bridge is shared and SetUp resets it the same way, tests that run after this one in
    // the same process start with the lock bit set.
    EXPECT_EQ(cfg_readl(ICH9_LPC_GEN_PMCON_1) & ICH9_LPC_GEN_PMCON_1_SMI_LOCK,
              ICH9_LPC_GEN_PMCON_1_SMI_LOCK);
}

TEST_F(Ich9LpcTest, SavedStateKeepsResetControlAndFeatures)
{
    enable_acpi(1);
    // 0x0a is a value the port stores without requesting a reset.
    outb(ICH9_RST_CNT_IOPORT, 0x0a);
    fw_cfg_write("etc/smi/requested-features", 1);
    ASSERT_EQ(fw_cfg_read_byte("etc/smi/features-ok"), 1);

    std::vector<uint8_t> bytes;
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(lpc)->vmsd;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, lpc, &bytes), 0);
    device_reset(DEVICE(lpc));
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, lpc, bytes), 0);
    EXPECT_EQ(inb(ICH9_RST_CNT_IOPORT), 0x0au);
    EXPECT_EQ(lpc->smi_negotiated_features, 1u);
    EXPECT_EQ(lpc->smi_features_ok, 1);
    // The PM block is back at its loaded base.
    EXPECT_EQ(object_property_get_uint(OBJECT(lpc), "sci_int", &error_abort), 10u);
    EXPECT_TRUE(memory_region_present(get_system_io(), PMBASE));
}

TEST_F(Ich9LpcTest, SecondBridgeIsRefusedForItsIsaBus)
{
    PCIBus *bus = PCI_HOST_BRIDGE(host)->bus;
    PCIDevice *d = pci_create(bus, PCI_DEVFN(30, 0), TYPE_ICH9_LPC_DEVICE);
    Error *err = nullptr;
    // Realized through the property because that hands the error back, where zdev_realize_or_exit
    // would end the test program.
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(take_error(err), "Can't create a second ISA bus");
}

TEST_F(Ich9LpcTest, MachineReadySetsTheDecodeBitsOfWhatIsPresent)
{
    // Not on the stack: a memory view freed after a grace period still
    // names it.
    static auto *com1 = g_new0(MemoryRegion, 1);
    // The region has no access callbacks: it is never read or written, and its presence at 0x3f8
    // is all the bridge looks for.
    memory_region_init_io(com1, nullptr, nullptr, nullptr, "lpc-test.com1", 8);
    memory_region_add_subregion(get_system_io(), 0x3f8, com1);
    // The notifier is called by hand to stand in for the machine's ready event, and can so be run
    // again after the port is gone.
    lpc->machine_ready.notify(&lpc->machine_ready, nullptr);
    // The upper half of the dword at 0x80 is the register at 0x82, whose bit 0 is the decode
    // enable for the port at 0x3f8.
    EXPECT_EQ((cfg_readl(0x80) >> 16) & 0x0f, 0x01u);
    memory_region_del_subregion(get_system_io(), com1);
    lpc->machine_ready.notify(&lpc->machine_ready, nullptr);
    // The second run has to clear the bit again: the decode bits are worked out anew from what is
    // present and do not accumulate.
    EXPECT_EQ((cfg_readl(0x80) >> 16) & 0x0f, 0x00u);
}

// The sleep-state settings are bytes; the two flags keep any non-zero byte
// as set.
TEST_F(Ich9LpcTest, SleepStateSettingsAreBytesAndTheFlagsTruthValues)
{
    Object *obj = OBJECT(lpc);
    // The old values are read first and written back at the end, because the bridge is shared and
    // these are device settings, not register state.
    const int64_t s3 = object_property_get_int(obj, "disable_s3", &error_abort);
    const int64_t s4val = object_property_get_int(obj, "s4_val", &error_abort);
    object_property_set_int(obj, 5, "disable_s3", &error_abort);
    object_property_set_int(obj, 0, "disable_s4", &error_abort);
    object_property_set_int(obj, 3, "s4_val", &error_abort);
    // The 5 written to the flag comes back as 1, while s4_val below keeps its 3.
    EXPECT_EQ(object_property_get_int(obj, "disable_s3", &error_abort), 1);
    EXPECT_EQ(object_property_get_int(obj, "disable_s4", &error_abort), 0);
    EXPECT_EQ(object_property_get_int(obj, "s4_val", &error_abort), 3);
    object_property_set_int(obj, s3, "disable_s3", &error_abort);
    object_property_set_int(obj, s4val, "s4_val", &error_abort);
}

TEST_F(Ich9LpcTest, AcpiEventRaisesTheSciThroughTheGpeBlock)
{
    enable_acpi(2);
    // GPE0 enable for the memory hot-plug event (its second half).
    outb(PMBASE + ICH9_PMIO_GPE0_STS + ICH9_PMIO_GPE0_LEN / 2, ACPI_MEMORY_HOTPLUG_STATUS);
    acpi_send_event(OBJECT(lpc), ACPI_MEMORY_HOTPLUG_STATUS);
    EXPECT_EQ(inb(PMBASE + ICH9_PMIO_GPE0_STS), ACPI_MEMORY_HOTPLUG_STATUS);
    EXPECT_EQ(gsi_level[11], 1);
    // The guest acknowledges by writing the status bit back.
    outb(PMBASE + ICH9_PMIO_GPE0_STS, ACPI_MEMORY_HOTPLUG_STATUS);
    // Writing 1 clears the status bit. The enable stays set, so the line falls because no enabled
    // event is left pending.
    EXPECT_EQ(gsi_level[11], 0);
}

TEST_F(Ich9LpcTest, HotplugRequestsFailNamingTheDeviceType)
{
    // The handler is called directly, with no hot-plug going on; fn_slot2 serves just as a device
    // whose type the bridge does not support, and its type name ends the message.
    HotplugHandler *hh = HOTPLUG_HANDLER(lpc);
    Error *err = nullptr;
    hotplug_handler_plug(hh, DEVICE(fn_slot2), &err);
    EXPECT_EQ(take_error(err), "acpi: device plug request for not supported device type: lt-fn");
    hotplug_handler_unplug_request(hh, DEVICE(fn_slot2), &err);
    EXPECT_EQ(take_error(err), "acpi: device unplug request for not supported device type: lt-fn");
}

} // namespace
