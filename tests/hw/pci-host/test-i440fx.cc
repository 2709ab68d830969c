// The i440FX board's PCI side through the guest's ports: the attribute
// map over 0xc0000-0xfffff, the SMRAM views at 0xa0000, the PCI holes,
// the PIIX3's PIRQ routing to the ISA lines, port 0xcf9 and the saved
// states.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>
#include <ios>
#include <mutex>
#include <utility>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/zdev-test.h"
#include "hw/i386/pc.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/pci-host/i440fx.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/reset.h"
#include "hw/southbridge/piix.h"
#include "migration/vmstate-test-util.h"
#include "hw/pci/pci-port-fixture.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// The board's ISA lines as the PIIX3 drives them, and how often each moved.
std::array<int, ISA_NUM_IRQS> isa_level;
std::array<int, ISA_NUM_IRQS> isa_calls;

void isa_line(void *opaque, int n, int level)
{
    isa_level[n] = level;
    isa_calls[n]++;
}

constexpr uint64_t RAM_SIZE = 128ull << 20;
// What the PCI space answers below 1 MiB (where ROMs and the VGA window
// would decode): this byte at every address.
constexpr uint8_t PCI_BYTE = 0xa5;
// What the test writes into RAM below 1 MiB before each test.
constexpr uint8_t RAM_BYTE = 0x5a;

uint64_t pci_tag_read(void *opaque, hwaddr addr, unsigned size)
{
    return 0xa5a5a5a5a5a5a5a5ull;
}

void pci_tag_write(void *opaque, hwaddr addr, uint64_t data, unsigned size) {}

const MemoryRegionOps pci_tag_ops = {
    .read = pci_tag_read,
    .write = pci_tag_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

struct Board {
    PCIBus *bus;
    I440FXDevice *i440fx;
    Piix3State *piix3;
    int piix_devfn;
    ISABus *isa_bus;
    MemoryRegion *ram;
    AddressSpace *smm_as;
    PCIDevice *slot1, *slot2, *slot5;
};

Board board;

class I440fxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One board per process: there is a single ISA bus.
        static std::once_flag once;
        std::call_once(once, [] {
            zdev_test_init();
            zyva_mutex_lock_iothread();
            exec_memory_init();
            board.ram = g_new0(MemoryRegion, 1);
            memory_region_init_ram(board.ram, nullptr, "lt-ram", RAM_SIZE, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0, board.ram);
            auto *pci_mem = g_new0(MemoryRegion, 1);
            memory_region_init(pci_mem, nullptr, "lt-pci", UINT64_MAX);
            auto *low = g_new0(MemoryRegion, 1);
            memory_region_init_io(low, nullptr, &pci_tag_ops, nullptr, "lt-pci-low", 0x60000);
            memory_region_add_subregion(pci_mem, 0xa0000, low);
            IrqLine **pic = irq_allocate_array(isa_line, nullptr, ISA_NUM_IRQS);
            board.bus =
                i440fx_init(TYPE_I440FX_PCI_HOST_BRIDGE, TYPE_I440FX_PCI_DEVICE, &board.i440fx,
                            &board.piix_devfn, &board.isa_bus, pic, get_system_memory(),
                            get_system_io(), RAM_SIZE, RAM_SIZE, 0, pci_mem, board.ram);
            board.piix3 = PIIX3_PCI_DEVICE(pci_find_device(board.bus, 0, board.piix_devfn));
            board.slot2 = pci_create_simple(board.bus, PCI_DEVFN(2, 0), TYPE_TEST_INTX_FN);
            board.slot5 = pci_create_simple(board.bus, PCI_DEVFN(5, 0), TYPE_TEST_INTX_FN);
            // What SMM code sees: the "smram" view over normal memory.
            auto *smm_root = g_new0(MemoryRegion, 1);
            memory_region_init(smm_root, nullptr, "lt-smm", UINT64_MAX);
            auto *sys_alias = g_new0(MemoryRegion, 1);
            memory_region_init_alias(sys_alias, nullptr, "lt-smm-memory", get_system_memory(), 0,
                                     UINT64_MAX);
            memory_region_add_subregion_overlap(smm_root, 0, sys_alias, 0);
            memory_region_add_subregion_overlap(smm_root, 0, &board.i440fx->smram, 1);
            board.smm_as = g_new0(AddressSpace, 1);
            address_space_init(board.smm_as, smm_root, "lt-smm");
            zyva_mutex_unlock_iothread();
        });
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        // Everything shows RAM while the test fills it.
        for (int i = 0; i < 7; i++) {
            cfg_write(board.i440fx, I440FX_PAM + i, 0x33, 1);
        }
        cfg_write(board.i440fx, I440FX_SMRAM, 0x4a, 1);
        std::vector<uint8_t> fill(0x60000, RAM_BYTE);
        address_space_write(&address_space_memory, 0xa0000, MEMTXATTRS_UNSPECIFIED, fill.data(),
                            int32_t(fill.size()));
        for (int i = 0; i < 7; i++) {
            cfg_write(board.i440fx, I440FX_PAM + i, 0, 1);
        }
        cfg_write(board.i440fx, I440FX_SMRAM, 0x02, 1);
        reset_handlers_run_for_piix3();
        isa_level.fill(0);
        isa_calls.fill(0);
        (void)zyva_reset_requested();
    }

    void TearDown() override
    {
        for (PCIDevice *d : {board.slot2, board.slot5}) {
            pci_set_irq(d, 0);
        }
        zyva_mutex_unlock_iothread();
    }

    static void reset_handlers_run_for_piix3()
    {
        for (int i = 0; i < PIIX_NUM_PIRQS; i++) {
            cfg_write(&board.piix3->dev, PIIX_PIRQCA + i, 0x80, 1);
        }
        cpu_outb(PIIX_RCR_IOPORT, 0);
    }

    // Configuration cycles through 0xcf8/0xcfc, as the guest makes them.
    static void cfg_write(void *dev, uint32_t offset, uint32_t val, int len)
    {
        pci_port_cfg_write(PCI_DEVICE(dev)->devfn, offset, val, len);
    }
    static uint32_t cfg_read(void *dev, uint32_t offset, int len)
    {
        return pci_port_cfg_read(PCI_DEVICE(dev)->devfn, offset, len);
    }

    static uint8_t mem_read(hwaddr addr, AddressSpace *as = &address_space_memory)
    {
        return uint8_t(address_space_ldub(as, addr, MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    static void mem_write(hwaddr addr, uint8_t val, AddressSpace *as = &address_space_memory)
    {
        address_space_write(as, addr, MEMTXATTRS_UNSPECIFIED, &val, 1);
    }
    // A store as the CPU makes it: a piece that the view marks read-only
    // (a read-only window of RAM) takes it as ROM and drops it.  The
    // memory core's own write path looks only at the RAM region behind a
    // window, which is writable.
    static void guest_store(hwaddr addr, uint8_t val)
    {
        MemoryRegionSection sec = memory_region_find(get_system_memory(), addr, 1);
        bool readonly = sec.readonly;
        memory_region_unref(sec.mr);
        if (!readonly) {
            mem_write(addr, val);
        }
    }
    // What RAM itself holds, whatever the map shows.
    static uint8_t ram_byte(hwaddr addr)
    {
        return static_cast<uint8_t *>(memory_region_get_ram_ptr(board.ram))[addr];
    }

    static uint64_t host_prop(const char *name)
    {
        Object *host = object_resolve_path_type("/machine/i440fx", TYPE_PCI_HOST_BRIDGE, nullptr);
        return object_property_get_uint(host, name, &error_abort);
    }
};

constexpr hwaddr BIOS = 0xf0000;

// ---- Attribute map ----

TEST_F(I440fxTest, BiosSegmentFollowsItsAttribute)
{
    struct Case {
        uint8_t pam0;
        uint8_t read_before;
        uint8_t ram_after_write;
        uint8_t read_after;
    };
    // The write is of 0x77 at 0xf8000.
    const Case cases[] = {
        {0x00, PCI_BYTE, RAM_BYTE, PCI_BYTE}, // the PCI space: RAM untouched
        {0x10, RAM_BYTE, RAM_BYTE, RAM_BYTE}, // read-only RAM: the write is lost
        {0x20, RAM_BYTE, 0x77, 0x77},         // write setting: RAM both ways here
        {0x30, RAM_BYTE, 0x77, 0x77},         // read-write RAM
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.pam0));
        cfg_write(board.i440fx, I440FX_PAM, 0x30, 1);
        mem_write(0xf8000, RAM_BYTE);
        cfg_write(board.i440fx, I440FX_PAM, c.pam0, 1);
        EXPECT_EQ(mem_read(0xf8000), c.read_before);
        guest_store(0xf8000, 0x77);
        EXPECT_EQ(ram_byte(0xf8000), c.ram_after_write);
        EXPECT_EQ(mem_read(0xf8000), c.read_after);
        EXPECT_EQ(mem_read(0xfffff), c.read_before);
    }
    // The low nibble of 0x59 belongs to no segment.
    cfg_write(board.i440fx, I440FX_PAM, 0x03, 1);
    EXPECT_EQ(mem_read(BIOS), PCI_BYTE);
}

TEST_F(I440fxTest, WordWriteSetsFourExpansionSegments)
{
    // 0x5a low nibble: segment 1 (0xc0000), high: segment 2 (0xc4000);
    // 0x5b low: segment 3 (0xc8000), high: segment 4 (0xcc000).
    cfg_write(board.i440fx, 0x5a, 0x2131, 2);
    EXPECT_EQ(cfg_read(board.i440fx, 0x5a, 2), 0x2131u);
    const hwaddr seg[] = {0xc0000, 0xc4000, 0xc8000, 0xcc000, 0xd0000};
    for (hwaddr a : seg) {
        guest_store(a + 0x10, 0x77);
    }
    EXPECT_EQ(ram_byte(seg[0] + 0x10), RAM_BYTE); // attribute 1
    EXPECT_EQ(ram_byte(seg[1] + 0x10), 0x77);     // attribute 3
    EXPECT_EQ(ram_byte(seg[2] + 0x10), RAM_BYTE); // attribute 1
    EXPECT_EQ(ram_byte(seg[3] + 0x10), 0x77);     // attribute 2
    EXPECT_EQ(ram_byte(seg[4] + 0x10), RAM_BYTE); // still the PCI space
    EXPECT_EQ(mem_read(seg[0]), RAM_BYTE);
    EXPECT_EQ(mem_read(seg[4]), PCI_BYTE);
    // Segment boundaries: the last byte of segment 4 and the first of 5.
    EXPECT_EQ(mem_read(0xcffff), RAM_BYTE);
    EXPECT_EQ(mem_read(0xd0000), PCI_BYTE);
    EXPECT_EQ(board.i440fx->pam_regions[1].current, 1u);
    EXPECT_EQ(board.i440fx->pam_regions[2].current, 3u);
}

TEST_F(I440fxTest, OnlyWritesCoveringTheMapRegistersRemap)
{
    // 0x58 lies outside the map registers: the segment keeps its view even
    // though the register behind it says otherwise.
    board.i440fx->parent_obj.config[I440FX_PAM] = 0x30;
    cfg_write(board.i440fx, 0x58, 0x00, 1);
    EXPECT_EQ(mem_read(BIOS), PCI_BYTE);
    // A 32-bit write at 0x70 covers 0x72 and recomputes everything.
    cfg_write(board.i440fx, 0x70, 0x00020000, 4);
    EXPECT_EQ(mem_read(BIOS), RAM_BYTE);
    EXPECT_EQ(cfg_read(board.i440fx, I440FX_SMRAM, 1), 0x02u);
}

TEST_F(I440fxTest, ShadowedBiosSurvivesAReset)
{
    cfg_write(board.i440fx, I440FX_PAM, 0x30, 1);
    device_reset(DEVICE(board.i440fx));
    EXPECT_EQ(cfg_read(board.i440fx, I440FX_PAM, 1), 0x30u);
    EXPECT_EQ(mem_read(BIOS), RAM_BYTE);
}

// ---- SMRAM ----

TEST_F(I440fxTest, SmramViews)
{
    struct Case {
        uint8_t smram;
        uint8_t normal;
        uint8_t smm;
    };
    const Case cases[] = {
        {0x02, PCI_BYTE, PCI_BYTE}, // closed, SMRAM disabled: the VGA window for all
        {0x0a, PCI_BYTE, RAM_BYTE}, // closed, enabled: only SMM code sees RAM
        {0x4a, RAM_BYTE, RAM_BYTE}, // open: RAM for all
        {0x42, RAM_BYTE, RAM_BYTE}, // open without the SMM view
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.smram));
        cfg_write(board.i440fx, I440FX_SMRAM, c.smram, 1);
        for (hwaddr a : {hwaddr(0xa0000), hwaddr(0xbffff)}) {
            EXPECT_EQ(mem_read(a), c.normal);
            EXPECT_EQ(mem_read(a, board.smm_as), c.smm);
        }
        // Outside the window both see the map's own view.
        EXPECT_EQ(mem_read(0xc0000, board.smm_as), PCI_BYTE);
    }
    // No lock bit: the register stays writable.
    cfg_write(board.i440fx, I440FX_SMRAM, 0x1a, 1);
    cfg_write(board.i440fx, I440FX_SMRAM, 0x4a, 1);
    EXPECT_EQ(cfg_read(board.i440fx, I440FX_SMRAM, 1), 0x4au);
}

TEST_F(I440fxTest, SmmWritesReachRamBehindClosedSmram)
{
    cfg_write(board.i440fx, I440FX_SMRAM, 0x0a, 1);
    mem_write(0xa1000, 0x11, board.smm_as);
    mem_write(0xa1001, 0x22);
    EXPECT_EQ(ram_byte(0xa1000), 0x11);
    EXPECT_EQ(ram_byte(0xa1001), RAM_BYTE);
}

// ---- Identity, RAM size, holes ----

TEST_F(I440fxTest, IdentityAndRegistersFromInit)
{
    EXPECT_EQ(cfg_read(board.i440fx, PCI_VENDOR_ID, 4), 0x12378086u);
    EXPECT_EQ(cfg_read(board.i440fx, PCI_REVISION_ID, 1), 0x02u);
    EXPECT_EQ(cfg_read(board.i440fx, PCI_CLASS_DEVICE, 2), 0x0600u);
    // 128 MiB in 8 MiB units.
    EXPECT_EQ(cfg_read(board.i440fx, I440FX_RAM_SIZE, 1), 16u);
    EXPECT_EQ(board.i440fx->parent_obj.devfn, 0);
    EXPECT_EQ(find_i440fx(), board.bus);
    EXPECT_EQ(cfg_read(board.piix3, PCI_VENDOR_ID, 4), 0x70008086u);
    EXPECT_EQ(cfg_read(board.piix3, PCI_CLASS_DEVICE, 2), 0x0601u);
    EXPECT_TRUE(cfg_read(board.piix3, PCI_HEADER_TYPE, 1) & PCI_HEADER_TYPE_MULTI_FUNCTION);
    EXPECT_EQ(board.piix_devfn, PCI_DEVFN(1, 0));
    ASSERT_NE(board.isa_bus, nullptr);
    EXPECT_EQ(BUS(board.isa_bus), zdev_get_child_bus(DEVICE(board.piix3), "isa.0"));
}

TEST_F(I440fxTest, PciHoleProperties)
{
    EXPECT_EQ(host_prop("pci-hole-start"), RAM_SIZE);
    EXPECT_EQ(host_prop("pci-hole-end"), 0xfec00000u);
    // No 64-bit BAR and the fix on: the machine's hole, 2 GiB long.
    EXPECT_EQ(host_prop("pci-hole64-start"), pc_pci_hole64_start());
    EXPECT_EQ(host_prop("pci-hole64-end"), pc_pci_hole64_start() + (2ull << 30));

    I440FXHost *h = I440FX_PCI_HOST_BRIDGE(
        object_resolve_path_type("/machine/i440fx", TYPE_PCI_HOST_BRIDGE, nullptr));
    struct Case {
        uint64_t size;
        uint64_t end;
    };
    const uint64_t start = pc_pci_hole64_start();
    const Case cases[] = {
        {1, start + (1ull << 30)}, // rounded up to whole GiB
        {1ull << 30, start + (1ull << 30)},
        {UINT64_MAX, ~((1ull << 30) - 1)}, // never wraps past 2^64
    };
    for (const Case &c : cases) {
        h->pci_hole64_size = c.size;
        EXPECT_EQ(host_prop("pci-hole64-end"), c.end) << c.size;
    }
    // Without the fix and no 64-bit BAR the hole is empty.
    h->pci_hole64_fix = false;
    EXPECT_EQ(host_prop("pci-hole64-start"), 0u);
    EXPECT_EQ(host_prop("pci-hole64-end"), 0u);
    h->pci_hole64_fix = true;
    h->pci_hole64_size = I440FX_PCI_HOLE64_SIZE_DEFAULT;
}

// ---- PIIX3: PIRQ routing ----

TEST_F(I440fxTest, SlotRule)
{
    struct Case {
        int slot;
        int pin;
        int pirq;
    };
    const Case cases[] = {{1, 0, 0}, {2, 0, 1}, {0, 0, 3}, {5, 0, 0}, {2, 3, 0}, {31, 1, 3}};
    for (const Case &c : cases) {
        PCIDevice probe{};
        probe.devfn = PCI_DEVFN(c.slot, 0);
        EXPECT_EQ(piix3_slot_pirq(&probe, c.pin), c.pirq) << c.slot << " " << c.pin;
    }
}

TEST_F(I440fxTest, PirqSharesItsIsaLineAcrossDevices)
{
    // Slot 5's INTA is PIRQA like slot 1's; slot 2's is PIRQB.
    cfg_write(board.piix3, PIIX_PIRQCA, 0x0b, 1);
    cfg_write(board.piix3, PIIX_PIRQCA + 1, 0x0b, 1);
    pci_set_irq(board.slot5, 1);
    EXPECT_EQ(isa_level[11], 1);
    pci_set_irq(board.slot2, 1);
    pci_set_irq(board.slot5, 0);
    EXPECT_EQ(isa_level[11], 1) << "PIRQB still asserted";
    pci_set_irq(board.slot2, 0);
    EXPECT_EQ(isa_level[11], 0);
}

TEST_F(I440fxTest, RerouteMovesAnAssertedPirqInOneWrite)
{
    cfg_write(board.piix3, PIIX_PIRQCA, 0x0b, 1);
    pci_set_irq(board.slot5, 1);
    ASSERT_EQ(isa_level[11], 1);
    cfg_write(board.piix3, PIIX_PIRQCA, 0x0a, 1);
    EXPECT_EQ(isa_level[11], 0);
    EXPECT_EQ(isa_level[10], 1);
    EXPECT_EQ(board.piix3->pic_levels, uint64_t{1} << (10 * 4 + 0));
    PCIINTxRoute r = pci_device_route_intx_to_irq(board.slot5, 0);
    EXPECT_EQ(r.mode, PCI_INTX_ENABLED);
    EXPECT_EQ(r.irq, 10);
}

TEST_F(I440fxTest, DisabledRouteIgnoresThePirqUntilEnabled)
{
    for (uint8_t route : {uint8_t(0x80), uint8_t(0x10), uint8_t(0xff)}) {
        SCOPED_TRACE(int(route));
        cfg_write(board.piix3, PIIX_PIRQCA + 1, route, 1);
        isa_calls.fill(0);
        pci_set_irq(board.slot2, 1);
        EXPECT_EQ(board.piix3->pic_levels, 0u);
        for (int n : isa_calls) {
            EXPECT_EQ(n, 0);
        }
        PCIINTxRoute r = piix3_route_intx_pin(board.piix3, 1);
        EXPECT_EQ(r.mode, PCI_INTX_DISABLED);
        EXPECT_EQ(r.irq, -1);
        // Enabling the route picks up the level already asserted.
        cfg_write(board.piix3, PIIX_PIRQCA + 1, 0x05, 1);
        EXPECT_EQ(isa_level[5], 1);
        pci_set_irq(board.slot2, 0);
        EXPECT_EQ(isa_level[5], 0);
        cfg_write(board.piix3, PIIX_PIRQCA + 1, 0x80, 1);
    }
}

// ---- PIIX3: reset control and reset ----

TEST_F(I440fxTest, ResetControlRegister)
{
    cpu_outb(PIIX_RCR_IOPORT, 0x02);
    EXPECT_EQ(cpu_inb(PIIX_RCR_IOPORT), 0x02);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
    // Bit 2 resets and stores nothing.
    cpu_outb(PIIX_RCR_IOPORT, 0x04);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET);
    EXPECT_EQ(cpu_inb(PIIX_RCR_IOPORT), 0x02);
    cpu_outb(PIIX_RCR_IOPORT, 0x0e);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET);
    EXPECT_EQ(cpu_inb(PIIX_RCR_IOPORT), 0x02);
    // Only bit 1 is kept.
    cpu_outb(PIIX_RCR_IOPORT, 0xf9);
    EXPECT_EQ(cpu_inb(PIIX_RCR_IOPORT), 0x00);
    // The 32-bit configuration-address register under it still works.
    cpu_outl(0xcf8, 0x80000000u);
    EXPECT_EQ(cpu_inl(0xcf8), 0x80000000u);
    EXPECT_EQ(cpu_inl(0xcfc), 0x12378086u);
}

TEST_F(I440fxTest, MachineResetRestoresTheBridgeRegisters)
{
    cfg_write(board.piix3, PIIX_PIRQCA, 0x0b, 1);
    cfg_write(board.piix3, 0x4c, 0x00, 1);
    cpu_outb(PIIX_RCR_IOPORT, 0x02);
    pci_set_irq(board.slot5, 1);
    reset_handlers_run();
    const std::pair<uint32_t, uint8_t> regs[] = {
        {PCI_COMMAND, 0x07}, {0x4c, 0x4d}, {0x4e, 0x03}, {0x60, 0x80}, {0x61, 0x80},
        {0x62, 0x80},        {0x63, 0x80}, {0x69, 0x02}, {0x70, 0x80}, {0x76, 0x0c},
        {0x77, 0x0c},        {0x78, 0x02}, {0xa0, 0x08}, {0xa8, 0x0f},
    };
    for (auto [off, val] : regs) {
        EXPECT_EQ(cfg_read(board.piix3, off, 1), val) << std::hex << off;
    }
    EXPECT_EQ(board.piix3->pic_levels, 0u);
    EXPECT_EQ(cpu_inb(PIIX_RCR_IOPORT), 0x00);
}

TEST_F(I440fxTest, SecondPiix3FailsItsRealizeAndMapsNothing)
{
    cpu_outb(PIIX_RCR_IOPORT, 0x02);
    PCIDevice *dev = pci_create_multifunction(board.bus, PCI_DEVFN(7, 0), true, TYPE_PIIX3_DEVICE);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    // A failed realize has already unparented the device.
    EXPECT_EQ(take_error(err), "Can't create a second ISA bus");
    EXPECT_EQ(pci_find_device(board.bus, 0, PCI_DEVFN(7, 0)), nullptr);
    // Port 0xcf9 is still the first bridge's.
    EXPECT_EQ(cpu_inb(PIIX_RCR_IOPORT), 0x02);
}

// ---- Saved states ----

TEST_F(I440fxTest, PiixSavedStateCarriesLevelsAndRcrOnlyWhenSet)
{
    cfg_write(board.piix3, PIIX_PIRQCA, 0x09, 1);
    pci_set_irq(board.slot5, 1);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(board.piix3)->vmsd;
    std::vector<uint8_t> without_rcr;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.piix3, &without_rcr), 0);
    EXPECT_EQ(board.piix3->pci_irq_levels_vmstate[0], 1);
    EXPECT_EQ(board.piix3->pci_irq_levels_vmstate[1], 0);

    cpu_outb(PIIX_RCR_IOPORT, 0x02);
    std::vector<uint8_t> with_rcr;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.piix3, &with_rcr), 0);
    EXPECT_GT(with_rcr.size(), without_rcr.size());

    // A load rebuilds the cache from the bus and drives no line.
    board.piix3->pic_levels = 0;
    board.piix3->rcr = 0;
    isa_calls.fill(0);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board.piix3, with_rcr), 0);
    EXPECT_EQ(board.piix3->rcr, 0x02);
    EXPECT_EQ(board.piix3->pic_levels, uint64_t{1} << (9 * 4));
    for (int n : isa_calls) {
        EXPECT_EQ(n, 0);
    }
}

TEST_F(I440fxTest, I440fxLoadRecomputesTheMap)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(board.i440fx)->vmsd;
    cfg_write(board.i440fx, I440FX_PAM, 0x10, 1);
    cfg_write(board.i440fx, I440FX_SMRAM, 0x4a, 1);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.i440fx, &bytes), 0);
    cfg_write(board.i440fx, I440FX_PAM, 0x00, 1);
    cfg_write(board.i440fx, I440FX_SMRAM, 0x02, 1);
    ASSERT_EQ(mem_read(BIOS), PCI_BYTE);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board.i440fx, bytes), 0);
    EXPECT_EQ(mem_read(BIOS), RAM_BYTE);
    EXPECT_EQ(mem_read(0xa0000), RAM_BYTE);
    EXPECT_EQ(board.i440fx->pam_regions[0].current, 1u);
}

} // namespace

namespace {

// Versions 1 and 2 hold the PCI device and the former SMM flag, as the
// current version does; version 2 adds four unused 32-bit words.
TEST_F(I440fxTest, OldSavedStateVersionsLoad)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(board.i440fx)->vmsd;
    cfg_write(board.i440fx, I440FX_PAM, 0x30, 1);
    std::vector<uint8_t> v1;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.i440fx, &v1), 0);
    std::vector<uint8_t> v2 = v1;
    v2.insert(v2.end(), 16, 0);

    struct Case {
        const std::vector<uint8_t> *bytes;
        int version;
        int result;
    };
    const Case cases[] = {
        {&v1, 1, 0}, {&v2, 2, 0}, {&v2, 1, -EINVAL}, // the words are left over
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        cfg_write(board.i440fx, I440FX_PAM, 0x00, 1);
        ASSERT_EQ(mem_read(BIOS), PCI_BYTE);
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, board.i440fx, *c.bytes, c.version), c.result);
        // The map follows the loaded registers.
        EXPECT_EQ(mem_read(BIOS), RAM_BYTE);
    }
}

} // namespace
