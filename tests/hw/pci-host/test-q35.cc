// The Q35 host bridge and its memory controller hub through the
// configuration ports: the MMCONFIG window that PCIEXBAR places and the
// 32-bit hole behind it, the PAM segments, SMRAM (open, closed, locked,
// the high alias) and TSEG, as ordinary and SMM accesses see them.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ios>
#include <mutex>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/core/zdev-test.h"
#include "hw/zdev-properties.h"
#include "hw/pci-host/q35.h"
#include "hw/pci/pci_regs.h"
#include "log-capture.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t RAM_SIZE = 256 * MiB;
// What the PCI space answers below 1 MiB: a tag plus the offset.
constexpr uint32_t PCI_TAG = 0x5c000000;
constexpr uint32_t MCH_ID = 0x29c08086;

uint64_t pci_tag_read(void *opaque, hwaddr addr, unsigned size)
{
    return PCI_TAG + addr;
}

void pci_tag_write(void *opaque, hwaddr addr, uint64_t val, unsigned size) {}

const MemoryRegionOps pci_tag_ops = {
    .read = pci_tag_read,
    .write = pci_tag_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

class Q35Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One host per process: it owns ports 0xcf8/0xcfc.
        static std::once_flag once;
        std::call_once(once, [] {
            zdev_test_init();
            zyva_mutex_lock_iothread();
            exec_memory_init();
            memory_region_init_ram(&ram, nullptr, "q35-test.ram", RAM_SIZE, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0, &ram);
            memory_region_init(&pci_mem, nullptr, "q35-test.pci", UINT64_MAX);
            // The legacy VGA hole and the ROM segments as the bus decodes
            // them.
            memory_region_init_io(&pci_low, nullptr, &pci_tag_ops, nullptr, "q35-test.low",
                                  0x60000);
            memory_region_add_subregion(&pci_mem, 0xa0000, &pci_low);

            host = Q35_HOST_DEVICE(zdev_create(nullptr, TYPE_Q35_HOST_DEVICE));
            Object *o = OBJECT(host);
            object_property_set_link(o, OBJECT(&ram), "ram-mem", &error_abort);
            object_property_set_link(o, OBJECT(&pci_mem), "pci-mem", &error_abort);
            object_property_set_link(o, OBJECT(get_system_memory()), "system-mem", &error_abort);
            object_property_set_link(o, OBJECT(get_system_io()), "io-mem", &error_abort);
            object_property_set_int(o, int64_t(RAM_SIZE), "below-4g-mem-size", &error_abort);
            zdev_realize_or_exit(DEVICE(host));

            // The SMM view: SMRAM over the ordinary one.
            memory_region_init(&smm_root, nullptr, "q35-test.smm", UINT64_MAX);
            memory_region_init_alias(&smm_system, nullptr, "q35-test.smm-system",
                                     get_system_memory(), 0, UINT64_MAX);
            memory_region_add_subregion_overlap(&smm_root, 0, &smm_system, 0);
            memory_region_add_subregion_overlap(&smm_root, 0, &host->mch.smram, 1);
            address_space_init(&smm_as, &smm_root, "q35-test.smm");
            zyva_mutex_unlock_iothread();
        });
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        host->mch.ext_tseg_mbytes = 16;
        device_reset(DEVICE(&host->mch));
        fill_ram();
    }

    // Each 4-byte word below 1 MiB holds a tag plus its address; each MiB
    // of the top 16 MiB starts with a tag plus its number.
    static void fill_ram()
    {
        auto *p = static_cast<uint8_t *>(memory_region_get_ram_ptr(&ram));
        for (uint32_t off = 0xa0000; off < 0x100000; off += 4) {
            uint32_t v = 0x0ea00000 + off;
            memcpy(p + off, &v, 4);
        }
        for (uint64_t off = RAM_SIZE - 16 * MiB; off < RAM_SIZE; off += MiB) {
            uint32_t v = 0x7e570000 + uint32_t(off / MiB);
            memcpy(p + off, &v, 4);
        }
    }

    void TearDown() override
    {
        clear_pam();
        zyva_mutex_unlock_iothread();
    }

    // PAM keeps its bytes over reset: back to the PCI space.
    static void clear_pam()
    {
        for (uint32_t i = 0; i < MCH_HOST_BRIDGE_PAM_SIZE; i++) {
            cfg_writeb(MCH_HOST_BRIDGE_PAM0 + i, 0);
        }
    }

    static uint32_t cfg_addr(int offset) { return 0x80000000u | (offset & ~3); }
    static uint32_t cfg_readl(int offset)
    {
        outl(0xcf8, cfg_addr(offset));
        return inl(0xcfc);
    }
    static uint32_t cfg_readw(int offset)
    {
        outl(0xcf8, cfg_addr(offset));
        return address_space_lduw(&address_space_io, 0xcfc + (offset & 2), MEMTXATTRS_UNSPECIFIED,
                                  nullptr);
    }
    static uint32_t cfg_readb(int offset)
    {
        outl(0xcf8, cfg_addr(offset));
        return address_space_ldub(&address_space_io, 0xcfc + (offset & 3), MEMTXATTRS_UNSPECIFIED,
                                  nullptr);
    }
    static void cfg_writeb(int offset, uint8_t v)
    {
        outl(0xcf8, cfg_addr(offset));
        address_space_stb(&address_space_io, 0xcfc + (offset & 3), v, MEMTXATTRS_UNSPECIFIED,
                          nullptr);
    }
    static void cfg_writew(int offset, uint16_t v)
    {
        outl(0xcf8, cfg_addr(offset));
        address_space_stw(&address_space_io, 0xcfc + (offset & 2), v, MEMTXATTRS_UNSPECIFIED,
                          nullptr);
    }
    static void cfg_writel(int offset, uint32_t v)
    {
        outl(0xcf8, cfg_addr(offset));
        outl(0xcfc, v);
    }
    static uint32_t inl(uint16_t port)
    {
        return address_space_ldl(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void outl(uint16_t port, uint32_t v)
    {
        address_space_stl(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }

    static uint32_t readl(hwaddr a)
    {
        return address_space_ldl_le(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void writel(hwaddr a, uint32_t v)
    {
        address_space_stl_le(&address_space_memory, a, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static uint32_t smm_readl(hwaddr a)
    {
        return address_space_ldl_le(&smm_as, a, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static uint32_t ram_at(hwaddr a)
    {
        uint32_t v;
        memcpy(&v, static_cast<uint8_t *>(memory_region_get_ram_ptr(&ram)) + a, 4);
        return v;
    }
    static uint64_t prop(const char *name)
    {
        return object_property_get_uint(OBJECT(host), name, &error_abort);
    }

    static inline MemoryRegion ram, pci_mem, pci_low, smm_root, smm_system;
    static inline AddressSpace smm_as;
    static inline Q35Host *host;
};

TEST_F(Q35Test, HubAnswersAtDeviceZeroWithItsResetRegisters)
{
    EXPECT_EQ(cfg_readl(PCI_VENDOR_ID), MCH_ID);
    EXPECT_EQ(cfg_readw(PCI_CLASS_DEVICE), PCI_CLASS_BRIDGE_HOST);
    EXPECT_EQ(cfg_readl(MCH_HOST_BRIDGE_PCIEXBAR), 0xb0000000u);
    EXPECT_EQ(cfg_readb(MCH_HOST_BRIDGE_SMRAM), 0x02u);
    EXPECT_EQ(cfg_readb(MCH_HOST_BRIDGE_ESMRAMC), 0x38u);
    // Disabled after reset: the hole starts past the largest default window.
    EXPECT_EQ(prop("pci-hole-start"), 0xc0000000u);
    EXPECT_EQ(prop("pci-hole-end"), 0xfec00000u);
}

TEST_F(Q35Test, PciexbarPlacesTheWindowAndTheHoleForEachLengthCode)
{
    struct Case {
        uint32_t low, high;
        bool mapped;
        uint64_t base, size;
        uint32_t hole_start, hole_end;
    } cases[] = {
        {0xe0000001, 0, true, 0xe0000000, 256 * MiB, 0xf0000000, 0xfec00000},
        {0xe0000003, 0, true, 0xe0000000, 128 * MiB, 0xe8000000, 0xfec00000},
        {0xe0000005, 0, true, 0xe0000000, 64 * MiB, 0xe4000000, 0xfec00000},
        // Bit 27 is an address bit of a 128 MiB window, bits 27 and 26 of
        // a 64 MiB one; a larger window ignores them.
        {0xe8000003, 0, true, 0xe8000000, 128 * MiB, 0xf0000000, 0xfec00000},
        {0xe4000003, 0, true, 0xe0000000, 128 * MiB, 0xe8000000, 0xfec00000},
        {0xec000001, 0, true, 0xe0000000, 256 * MiB, 0xf0000000, 0xfec00000},
        {0xe4000005, 0, true, 0xe4000000, 64 * MiB, 0xe8000000, 0xfec00000},
        {0xe8000005, 0, true, 0xe8000000, 64 * MiB, 0xec000000, 0xfec00000},
        {0xec000005, 0, true, 0xec000000, 64 * MiB, 0xf0000000, 0xfec00000},
        {0xfc000005, 0, true, 0xfc000000, 64 * MiB, 0, 0},
        {0xe0000000, 0, false, 0, 0, 0xc0000000, 0xfec00000},
        // A window reaching past 0xfebfffff, or above 4 GiB, leaves no
        // 32-bit hole.
        {0xf0000001, 0, true, 0xf0000000, 256 * MiB, 0, 0},
        {0x00000001, 0xf, true, 0xf00000000, 256 * MiB, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.high << ":" << c.low);
        device_reset(DEVICE(&host->mch));
        cfg_writel(MCH_HOST_BRIDGE_PCIEXBAR + 4, c.high);
        cfg_writel(MCH_HOST_BRIDGE_PCIEXBAR, c.low);
        EXPECT_EQ(prop("pci-hole-start"), c.hole_start);
        EXPECT_EQ(prop("pci-hole-end"), c.hole_end);
        if (c.mapped) {
            EXPECT_EQ(prop("mcfg_size"), c.size);
            EXPECT_EQ(host->parent_obj.base_addr, c.base);
            // Bus 0, device 0, register 0: the hub itself; the window's
            // last byte still belongs to it.
            EXPECT_EQ(readl(c.base), MCH_ID);
            EXPECT_EQ(address_space_ldub(&address_space_memory, c.base + c.size - 1,
                                         MEMTXATTRS_UNSPECIFIED, nullptr),
                      0xffu);
        } else {
            EXPECT_EQ(host->parent_obj.base_addr, PCIE_BASE_ADDR_UNMAPPED);
            EXPECT_NE(readl(0xe0000000), MCH_ID);
        }
    }
}

TEST_F(Q35Test, ReservedPciexbarLengthDisablesTheWholeWindow)
{
    cfg_writel(MCH_HOST_BRIDGE_PCIEXBAR, 0xe0000001);
    ASSERT_EQ(readl(0xe0000000), MCH_ID);

    LogCapture log(LOG_GUEST_ERROR);
    cfg_writel(MCH_HOST_BRIDGE_PCIEXBAR, 0xe0000007);
    EXPECT_NE(log.text().find("reserved PCIEXBAR length"), std::string::npos);
    EXPECT_EQ(host->parent_obj.base_addr, PCIE_BASE_ADDR_UNMAPPED);
    EXPECT_NE(readl(0xe0000000), MCH_ID);
    EXPECT_EQ(prop("pci-hole-start"), 0xc0000000u);
    EXPECT_EQ(prop("pci-hole-end"), 0xfec00000u);

    // A valid length afterwards maps it again.
    cfg_writel(MCH_HOST_BRIDGE_PCIEXBAR, 0xe0000001);
    EXPECT_EQ(readl(0xe0000000), MCH_ID);
}

TEST_F(Q35Test, PamAttributesChooseWhatTheSegmentsShow)
{
    constexpr uint32_t RAM = 0x0ea00000;
    struct Case {
        uint8_t pam0, pam1;
        uint32_t f0000, c0000, c4000;
    } cases[] = {
        // PCI everywhere: the bus's ROMs.
        {0x00, 0x00, PCI_TAG + 0x50000, PCI_TAG + 0x20000, PCI_TAG + 0x24000},
        // The BIOS segment (high nibble of 0x90) from RAM, read-only.
        {0x10, 0x00, RAM + 0xf0000, PCI_TAG + 0x20000, PCI_TAG + 0x24000},
        // 0xc0000 takes the low nibble of 0x91, 0xc4000 its high one.
        {0x00, 0x03, PCI_TAG + 0x50000, RAM + 0xc0000, PCI_TAG + 0x24000},
        {0x00, 0x30, PCI_TAG + 0x50000, PCI_TAG + 0x20000, RAM + 0xc4000},
        // The low nibble of 0x90 belongs to no segment.
        {0x03, 0x00, PCI_TAG + 0x50000, PCI_TAG + 0x20000, PCI_TAG + 0x24000},
        // Write-only and read-write RAM both read RAM here.
        {0x20, 0x22, RAM + 0xf0000, RAM + 0xc0000, RAM + 0xc4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.pam0) << " " << int(c.pam1));
        cfg_writeb(MCH_HOST_BRIDGE_PAM0, c.pam0);
        cfg_writeb(MCH_HOST_BRIDGE_PAM0 + 1, c.pam1);
        EXPECT_EQ(readl(0xf0000), c.f0000);
        EXPECT_EQ(readl(0xc0000), c.c0000);
        EXPECT_EQ(readl(0xc4000), c.c4000);
    }

    // Read-only RAM drops writes, read-write RAM takes them; the PCI view
    // leaves RAM alone.
    cfg_writeb(MCH_HOST_BRIDGE_PAM0, 0x10);
    writel(0xf0008, 0xfeed);
    EXPECT_EQ(ram_at(0xf0008), RAM + 0xf0008);
    cfg_writeb(MCH_HOST_BRIDGE_PAM0, 0x30);
    writel(0xf0000, 0xdead);
    EXPECT_EQ(ram_at(0xf0000), 0xdeadu);
    cfg_writeb(MCH_HOST_BRIDGE_PAM0, 0x00);
    writel(0xf0004, 0xbeef);
    EXPECT_EQ(ram_at(0xf0004), RAM + 0xf0004);

    // PAM keeps its bytes over a reset.
    cfg_writeb(MCH_HOST_BRIDGE_PAM0, 0x30);
    device_reset(DEVICE(&host->mch));
    EXPECT_EQ(cfg_readb(MCH_HOST_BRIDGE_PAM0), 0x30u);
    EXPECT_EQ(readl(0xf0000), 0xdeadu);
}

TEST_F(Q35Test, SmramRegisterChoosesTheOrdinaryAndTheSmmViews)
{
    constexpr uint32_t RAM_A0 = 0x0ea00000 + 0xa0000;
    constexpr uint32_t PCI_A0 = PCI_TAG + 0;
    // Unclaimed addresses read 0 in this memory system.
    constexpr uint32_t NOTHING = 0;
    struct Case {
        uint8_t smram, esmramc;
        uint32_t low, high, smm_low, smm_high;
    } cases[] = {
        // Closed, SMRAM off: VGA below, nothing high; SMM sees the same.
        {0x02, 0x38, PCI_A0, NOTHING, PCI_A0, NOTHING},
        // Closed with G_SMRAME: only SMM reaches the RAM below.
        {0x0a, 0x38, PCI_A0, NOTHING, RAM_A0, NOTHING},
        // H_SMRAME moves SMM's window to the high alias.
        {0x0a, 0xb8, PCI_A0, NOTHING, PCI_A0, RAM_A0},
        // Open without H_SMRAME: the RAM is visible below to everyone.
        {0x4a, 0x38, RAM_A0, NOTHING, RAM_A0, NOTHING},
        // Open with H_SMRAME: VGA below, the RAM at the high alias.
        {0x4a, 0xb8, PCI_A0, RAM_A0, PCI_A0, RAM_A0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.smram) << " " << int(c.esmramc));
        cfg_writeb(MCH_HOST_BRIDGE_ESMRAMC, c.esmramc);
        cfg_writeb(MCH_HOST_BRIDGE_SMRAM, c.smram);
        EXPECT_EQ(readl(0xa0000), c.low);
        EXPECT_EQ(readl(MCH_HOST_BRIDGE_SMRAM_HIGH_BASE), c.high);
        EXPECT_EQ(smm_readl(0xa0000), c.smm_low);
        EXPECT_EQ(smm_readl(MCH_HOST_BRIDGE_SMRAM_HIGH_BASE), c.smm_high);
    }
}

TEST_F(Q35Test, LockLeavesOnlyDclsWritableUntilReset)
{
    cfg_writeb(MCH_HOST_BRIDGE_SMRAM, 0x4a);
    ASSERT_EQ(readl(0xa0000), ram_at(0xa0000));

    // D_LCK with D_OPEN: the lock closes it at once.
    cfg_writeb(MCH_HOST_BRIDGE_SMRAM, 0x58);
    EXPECT_EQ(cfg_readb(MCH_HOST_BRIDGE_SMRAM), 0x1au);
    EXPECT_EQ(readl(0xa0000), PCI_TAG);
    EXPECT_EQ(smm_readl(0xa0000), ram_at(0xa0000));

    cfg_writeb(MCH_HOST_BRIDGE_SMRAM, 0x60);
    EXPECT_EQ(cfg_readb(MCH_HOST_BRIDGE_SMRAM), 0x3au);
    EXPECT_EQ(readl(0xa0000), PCI_TAG);
    cfg_writeb(MCH_HOST_BRIDGE_ESMRAMC, 0x81);
    EXPECT_EQ(cfg_readb(MCH_HOST_BRIDGE_ESMRAMC), 0x38u);

    device_reset(DEVICE(&host->mch));
    cfg_writeb(MCH_HOST_BRIDGE_SMRAM, 0x4a);
    EXPECT_EQ(cfg_readb(MCH_HOST_BRIDGE_SMRAM), 0x4au);
    EXPECT_EQ(readl(0xa0000), ram_at(0xa0000));
}

TEST_F(Q35Test, TsegHidesTheTopOfLowRamFromOrdinaryAccesses)
{
    struct Case {
        uint8_t esmramc;
        uint64_t size;
    } cases[] = {
        {0x39, 1 * MiB}, {0x3b, 2 * MiB},
        {0x3d, 8 * MiB}, {0x3f, 16 * MiB}, // the extended size, 16 MiB by default
        {0x3e, 0},                         // T_EN clear
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.esmramc));
        cfg_writeb(MCH_HOST_BRIDGE_ESMRAMC, c.esmramc);
        uint64_t first = RAM_SIZE - (c.size ? c.size : MiB);
        uint32_t ram_value = ram_at(first);
        EXPECT_EQ(readl(first), c.size ? 0xffffffffu : ram_value);
        EXPECT_EQ(smm_readl(first), ram_value);
        EXPECT_EQ(readl(RAM_SIZE - 4), c.size ? 0xffffffffu : ram_at(RAM_SIZE - 4));
        if (c.size) {
            // Just below TSEG is ordinary RAM; writes into TSEG are lost.
            EXPECT_EQ(readl(first - MiB), ram_at(first - MiB));
            writel(first, 0x1234);
            EXPECT_EQ(ram_at(first), ram_value);
        }
    }
}

TEST_F(Q35Test, HiddenTsegReadsAllOnesAtEveryWidthAndAlignment)
{
    cfg_writeb(MCH_HOST_BRIDGE_ESMRAMC, 0x39);
    const hwaddr first = RAM_SIZE - MiB;
    const MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED;
    EXPECT_EQ(address_space_ldub(&address_space_memory, first + 3, attrs, nullptr), 0xffu);
    EXPECT_EQ(address_space_lduw_le(&address_space_memory, first + 3, attrs, nullptr), 0xffffu);
    EXPECT_EQ(address_space_ldl_le(&address_space_memory, first + 2, attrs, nullptr), 0xffffffffu);
    EXPECT_EQ(address_space_ldq_le(&address_space_memory, first + 8, attrs, nullptr), UINT64_MAX);
    EXPECT_EQ(address_space_ldq_le(&address_space_memory, first + 4, attrs, nullptr), UINT64_MAX);
}

TEST_F(Q35Test, TsegLargerThanLowRamIsRefused)
{
    host->mch.ext_tseg_mbytes = 512;
    LogCapture log(LOG_GUEST_ERROR);
    cfg_writeb(MCH_HOST_BRIDGE_ESMRAMC, 0x3f);
    EXPECT_NE(log.text().find("TSEG"), std::string::npos);
    EXPECT_EQ(readl(RAM_SIZE - 16 * MiB), ram_at(RAM_SIZE - 16 * MiB));
    EXPECT_EQ(readl(0), ram_at(0));
    EXPECT_FALSE(host->mch.tseg_blackhole.enabled);
}

TEST_F(Q35Test, ExtendedTsegRegisterAnswersTheOfferedSize)
{
    EXPECT_EQ(cfg_readw(MCH_HOST_BRIDGE_EXT_TSEG_MBYTES), 16u);
    cfg_writew(MCH_HOST_BRIDGE_EXT_TSEG_MBYTES, 0x1234);
    EXPECT_EQ(cfg_readw(MCH_HOST_BRIDGE_EXT_TSEG_MBYTES), 0x1234u);
    cfg_writew(MCH_HOST_BRIDGE_EXT_TSEG_MBYTES, 0xffff);
    EXPECT_EQ(cfg_readw(MCH_HOST_BRIDGE_EXT_TSEG_MBYTES), 16u);

    // With none offered the register is plain storage.
    host->mch.ext_tseg_mbytes = 0;
    cfg_writew(MCH_HOST_BRIDGE_EXT_TSEG_MBYTES, 0xffff);
    EXPECT_EQ(cfg_readw(MCH_HOST_BRIDGE_EXT_TSEG_MBYTES), 0xffffu);
}

TEST_F(Q35Test, SavedStateBringsBackTheWindowAndSmram)
{
    cfg_writel(MCH_HOST_BRIDGE_PCIEXBAR, 0xe0000005);
    cfg_writeb(MCH_HOST_BRIDGE_SMRAM, 0x4a);
    std::vector<uint8_t> bytes;
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(&host->mch)->vmsd;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, &host->mch, &bytes), 0);

    device_reset(DEVICE(&host->mch));
    ASSERT_NE(readl(0xe0000000), MCH_ID);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, &host->mch, bytes), 0);
    EXPECT_EQ(readl(0xe0000000), MCH_ID);
    EXPECT_EQ(prop("mcfg_size"), 64 * MiB);
    EXPECT_EQ(prop("pci-hole-start"), 0xe4000000u);
    EXPECT_EQ(readl(0xa0000), ram_at(0xa0000));
}

TEST_F(Q35Test, Hole64DefaultsAboveFourGiB)
{
    // No 64-bit BARs: the machine's 64-bit window of 32 GiB from 4 GiB.
    EXPECT_EQ(prop("pci-hole64-start"), uint64_t{1} << 32);
    EXPECT_EQ(prop("pci-hole64-end"), (uint64_t{1} << 32) + Q35_PCI_HOST_HOLE64_SIZE_DEFAULT);
}

using Q35DeathTest = Q35Test;

TEST_F(Q35DeathTest, ExtendedTsegAbove4095EndsTheProgram)
{
    zyva_mutex_unlock_iothread();
    EXPECT_EXIT(
        {
            zyva_mutex_lock_iothread();
            Device *dev = zdev_create(nullptr, TYPE_Q35_HOST_DEVICE);
            Q35Host *h = Q35_HOST_DEVICE(dev);
            object_property_set_link(OBJECT(dev), OBJECT(&ram), "ram-mem", &error_abort);
            object_property_set_link(OBJECT(dev), OBJECT(&pci_mem), "pci-mem", &error_abort);
            object_property_set_link(OBJECT(dev), OBJECT(get_system_memory()), "system-mem",
                                     &error_abort);
            object_property_set_link(OBJECT(dev), OBJECT(get_system_io()), "io-mem", &error_abort);
            zdev_prop_set_uint16(DEVICE(&h->mch), "extended-tseg-mbytes", 4096);
            zdev_realize_or_exit(dev);
        },
        testing::ExitedWithCode(1), "invalid extended-tseg-mbytes value: 4096");
    zyva_mutex_lock_iothread();
}

} // namespace
