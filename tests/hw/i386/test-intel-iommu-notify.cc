// "intel-iommu" realized in-process on a Q35 machine object that only
// lends it a PCI bus: the register block sits in system memory, the guest
// tables in test RAM, and the tests watch the DMA space of function
// 00:04.0 with IOMMU notifiers (no component of the program registers
// any), send messages into its interrupt window, and load saved state into
// the running unit.  One unit exists per program: each test starts from a
// device reset.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>
#include <mutex>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/core/zdev-test.h"
#include "hw/i386/intel_iommu.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86-iommu.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/zdev-core.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "pci-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"

namespace {

constexpr hwaddr VTD = Q35_HOST_BRIDGE_IOMMU_ADDR;
constexpr int DEVFN = 0x20; // 00:04.0
constexpr uint16_t SID = DEVFN;
constexpr int DEVFN2 = 0x28; // 00:05.0, domain 2

// Guest-physical layout: the unit's tables, its queue and the pages the
// tests map.
constexpr hwaddr ROOT = 0x300000, CTX = 0x301000, L3 = 0x302000, L2 = 0x303000, L1 = 0x304000;
// Two more last-level tables, for the I/O addresses from 2 MiB and 4 MiB.
constexpr hwaddr L1B = 0x305000, L1C = 0x306000;
constexpr hwaddr IRT = 0x310000;
constexpr hwaddr QUEUE = 0x100000;
constexpr hwaddr IOVA = 0x40000, PAGE = 0x200000, PAGE2 = 0x201000;
constexpr uint64_t RAM_SIZE = 16 << 20;

constexpr uint64_t R = 1, W = 2, RW = 3;
constexpr uint64_t TT_PASS_THROUGH = 2;

struct Rig {
    MemoryRegion ram;
    PCIHostBridge *host;
    PCIBus *bus;
    IntelIommuDevice *s;
    VtdDeviceSpace *space;
    VtdDeviceSpace *space2;
};

Rig *rig;

uint32_t reg32(hwaddr off)
{
    return address_space_ldl_le(&address_space_memory, VTD + off, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void set32(hwaddr off, uint32_t v)
{
    address_space_stl_le(&address_space_memory, VTD + off, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void set64(hwaddr off, uint64_t v)
{
    address_space_stq_le(&address_space_memory, VTD + off, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void ram64(hwaddr addr, uint64_t v)
{
    address_space_stq_le(&address_space_memory, addr, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void ram32(hwaddr addr, uint32_t v)
{
    address_space_stl_le(&address_space_memory, addr, v, MEMTXATTRS_UNSPECIFIED, nullptr);
}

// A 4-byte read through the function's DMA space.
uint32_t dma32(hwaddr iova, VtdDeviceSpace *space = nullptr)
{
    return address_space_ldl_le(space ? &space->as : &rig->space->as, iova, MEMTXATTRS_UNSPECIFIED,
                                nullptr);
}

// Root and context entries of 00:04.0 (3 levels, domain 1, translation
// type tt), with the path to L1 readable and writable.
void build_tables(uint64_t tt = 0)
{
    ram64(ROOT, CTX | 1);
    ram64(CTX + DEVFN * 16, L3 | tt << 2 | 1);
    ram64(CTX + DEVFN * 16 + 8, 1u << 8 | 1);
    ram64(L3, L2 | RW);
    ram64(L2, L1 | RW);
}

void map(hwaddr iova, hwaddr pa, uint64_t bits)
{
    ram64(L1 + (iova >> 12) * 8, pa | bits);
}

void set_root()
{
    set64(DMAR_RTADDR_REG, ROOT);
    set32(DMAR_GCMD_REG, VTD_GCMD_SRTP);
}

// Every IOMMU notification a notifier hears.
struct Recorder {
    IOMMUNotifier n;
    std::vector<IOMMUTLBEntry> seen;
};

void record(IOMMUNotifier *n, IOMMUTLBEntry *e)
{
    container_of(n, Recorder, n)->seen.push_back(*e);
}

class VtdNotifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, make_rig);
    }
    // The Q35 machine object is the unit's machine before anything asks
    // for one; its PCI bus is a bare root bus.
    static void make_rig()
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        Object *machine = object_new(MACHINE_TYPE_NAME("q35"));
        object_property_add_child(object_get_root(), "machine", machine, &error_abort);
        exec_memory_init();
        rig = new Rig{};
        memory_region_init_ram(&rig->ram, nullptr, "vtd-notify.ram", RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, &rig->ram);
        rig->host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_TP_HOST));
        rig->bus = pci_register_root_bus(DEVICE(rig->host), nullptr, nullptr, nullptr, nullptr,
                                         get_system_memory(), get_system_io(), 0, 4, TYPE_PCI_BUS);
        rig->host->bus = rig->bus;
        zdev_realize_or_exit(DEVICE(rig->host));
        PC_MACHINE(machine)->bus = rig->bus;

        Device *dev = zdev_create(nullptr, TYPE_INTEL_IOMMU_DEVICE);
        object_property_set_bool(OBJECT(dev), true, "caching-mode", &error_abort);
        object_property_set_bool(OBJECT(dev), true, "intremap", &error_abort);
        zdev_realize_or_exit(dev);
        rig->s = INTEL_IOMMU_DEVICE(dev);
        rig->space = vtd_find_add_as(rig->s, rig->bus, DEVFN);
        rig->space2 = vtd_find_add_as(rig->s, rig->bus, DEVFN2);
        zyva_mutex_unlock_iothread();
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        device_reset(DEVICE(rig->s));
        static const std::vector<uint8_t> zeros(RAM_SIZE);
        address_space_write(&address_space_memory, 0, MEMTXATTRS_UNSPECIFIED, zeros.data(),
                            zeros.size());
    }
    void TearDown() override
    {
        while (!watching_.empty()) {
            unwatch(*watching_.back());
        }
        zyva_mutex_unlock_iothread();
    }

    // A notifier on the function's IOMMU region, kept until unwatch or
    // the end of the test.
    Recorder &watch(IOMMUNotifierFlag flags, hwaddr start = 0, hwaddr end = UINT64_MAX)
    {
        auto *r = new Recorder;
        iommu_notifier_init(&r->n, record, flags, start, end);
        memory_region_register_iommu_notifier(MEMORY_REGION(&rig->space->iommu), &r->n);
        watching_.push_back(r);
        return *r;
    }
    void unwatch(Recorder &r)
    {
        memory_region_unregister_iommu_notifier(MEMORY_REGION(&rig->space->iommu), &r.n);
        std::erase(watching_, &r);
        delete &r;
    }

    std::vector<Recorder *> watching_;
};

// Reset unmaps each notifier's range as one entry: the range's size rounded
// up to a power of two, at most the address width, aligned down to it.
TEST_F(VtdNotifyTest, AnUnmapCoversTheNotifierRangeInOnePowerOfTwo)
{
    struct Case {
        hwaddr start, end; // inclusive
        hwaddr iova;
        uint64_t mask;
    };
    const Case cases[] = {
        {0, (1ull << 39) - 1, 0, (1ull << 39) - 1},
        {0x1000, 0x3fff, 0, 0x3fff},
        {0, UINT64_MAX, 0, (1ull << 39) - 1},
        {0x10000, 0x1ffff, 0x10000, 0xffff},
    };
    for (const Case &c : cases) {
        Recorder &r = watch(IOMMU_NOTIFIER_UNMAP, c.start, c.end);
        device_reset(DEVICE(rig->s));
        ASSERT_EQ(r.seen.size(), 1u) << std::hex << c.start << "-" << c.end;
        EXPECT_EQ(r.seen[0].iova, c.iova) << std::hex << c.start << "-" << c.end;
        EXPECT_EQ(r.seen[0].addr_mask, c.mask) << std::hex << c.start << "-" << c.end;
        EXPECT_EQ(r.seen[0].perm, IOMMU_NONE);
        unwatch(r);
    }
}

// Mappings can only be shadowed when the guest invalidates every change,
// which caching mode promises.
TEST_F(VtdNotifyTest, AMapNotifierWithoutCachingModeEndsTheProgram)
{
    EXPECT_EXIT(
        {
            rig->s->caching_mode = false;
            static Recorder r;
            iommu_notifier_init(&r.n, record, IOMMU_NOTIFIER_ALL, 0, UINT64_MAX);
            memory_region_register_iommu_notifier(MEMORY_REGION(&rig->space->iommu), &r.n);
        },
        ::testing::ExitedWithCode(1),
        "We need to set caching-mode=1 for intel-iommu to enable device assignment with IOMMU "
        "protection.");
}

// A replay reaches the notifier it is for: first one unmap of its whole
// range, then each present page with the permission of its path.
TEST_F(VtdNotifyTest, AReplayReachesOnlyItsNotifier)
{
    build_tables();
    map(IOVA, PAGE, RW);
    map(IOVA + 0x1000, PAGE2, R);
    set_root();
    Recorder &a = watch(IOMMU_NOTIFIER_ALL);
    Recorder &b = watch(IOMMU_NOTIFIER_ALL);
    memory_region_iommu_replay(&rig->space->iommu, &a.n);
    ASSERT_EQ(a.seen.size(), 3u);
    EXPECT_EQ(a.seen[0].perm, IOMMU_NONE);
    EXPECT_EQ(a.seen[0].iova, 0u);
    EXPECT_EQ(a.seen[0].addr_mask, (1ull << 39) - 1);
    struct Want {
        hwaddr iova, pa;
        IOMMUAccessFlags perm;
    };
    const Want want[] = {{IOVA, PAGE, IOMMU_RW}, {IOVA + 0x1000, PAGE2, IOMMU_RO}};
    for (size_t i = 0; i < std::size(want); i++) {
        const IOMMUTLBEntry &e = a.seen[i + 1];
        EXPECT_EQ(e.iova, want[i].iova) << i;
        EXPECT_EQ(e.translated_addr, want[i].pa) << i;
        EXPECT_EQ(e.addr_mask, 0xfffu) << i;
        EXPECT_EQ(e.perm, want[i].perm) << i;
    }
    EXPECT_TRUE(b.seen.empty());
}

// A device-IOTLB descriptor unmaps 4 KiB, or with S a size that doubles
// from 8 KiB for each trailing one of the page number.
TEST_F(VtdNotifyTest, ADeviceIotlbDescriptorUnmapsItsSize)
{
    struct Case {
        uint64_t addr;
        bool s;
        hwaddr iova;
        uint64_t mask;
    };
    const Case cases[] = {
        {0x12347000, false, 0x12347000, 0xfff}, {0x12346000, true, 0x12346000, 0x1fff},
        {0x12345000, true, 0x12344000, 0x3fff}, {0x12343000, true, 0x12340000, 0x7fff},
        {0x12347000, true, 0x12340000, 0xffff},
    };
    Recorder &r = watch(IOMMU_NOTIFIER_UNMAP);
    for (const Case &c : cases) {
        device_reset(DEVICE(rig->s));
        r.seen.clear();
        ram64(QUEUE, 3 | uint64_t(SID) << 32);
        ram64(QUEUE + 8, c.addr | (c.s ? 1 : 0));
        set64(DMAR_IQA_REG, QUEUE);
        set32(DMAR_GCMD_REG, VTD_GCMD_QIE);
        set64(DMAR_IQT_REG, 1 << 4);
        EXPECT_EQ(reg32(DMAR_FSTS_REG) & VTD_FSTS_IQE, 0u) << std::hex << c.addr;
        ASSERT_EQ(r.seen.size(), 1u) << std::hex << c.addr;
        EXPECT_EQ(r.seen[0].iova, c.iova) << std::hex << c.addr;
        EXPECT_EQ(r.seen[0].addr_mask, c.mask) << std::hex << c.addr;
        EXPECT_EQ(r.seen[0].perm, IOMMU_NONE) << std::hex << c.addr;
    }
}

// The context-cache generation that reaches 0xFFFFFFFF restarts at 1 and
// drops every cached entry, so an old generation can never match again.
TEST_F(VtdNotifyTest, TheContextCacheGenerationWrapsTo1)
{
    build_tables();
    map(IOVA, PAGE, RW);
    ram32(PAGE, 0x600df00d);
    set_root();
    set32(DMAR_GCMD_REG, VTD_GCMD_TE);
    rig->s->context_cache_gen = 0xfffffffe;
    ASSERT_EQ(dma32(IOVA), 0x600df00du);
    ASSERT_EQ(rig->space->context_cache_entry.gen, 0xfffffffeu);

    set64(DMAR_CCMD_REG, 1ull << 63 | 1ull << 61); // global
    EXPECT_EQ(rig->s->context_cache_gen, 1u);
    EXPECT_EQ(rig->space->context_cache_entry.gen, 0u);
    set64(DMAR_IOTLB_REG, 1ull << 63 | 1ull << 60);
    EXPECT_EQ(dma32(IOVA), 0x600df00du);
    EXPECT_EQ(rig->space->context_cache_entry.gen, 1u);
}

// The IOTLB holds 1024 translations; the next one empties it first.
TEST_F(VtdNotifyTest, The1025thTranslationEmptiesTheIotlbFirst)
{
    build_tables();
    ram64(L2 + 8, L1B | RW);
    ram64(L2 + 16, L1C | RW);
    for (hwaddr page = 0; page < 1025; page++) {
        map(page << 12, PAGE, RW); // the tables lie one after another
    }
    ram32(PAGE, 0x600df00d);
    set_root();
    set32(DMAR_GCMD_REG, VTD_GCMD_TE);
    for (hwaddr page = 0; page < 1024; page++) {
        ASSERT_EQ(dma32(page << 12), 0x600df00du) << page;
    }
    EXPECT_EQ(g_hash_table_size(rig->s->iotlb), 1024u);
    EXPECT_EQ(dma32(1024 << 12), 0x600df00du);
    EXPECT_EQ(g_hash_table_size(rig->s->iotlb), 1u);
}

// A page invalidation also drops a large page of its domain that covers
// the address, and nothing of another domain.
TEST_F(VtdNotifyTest, APageInvalidationDropsTheLargePageThatCoversIt)
{
    build_tables();
    ram64(CTX + DEVFN2 * 16, L3 | 1);
    ram64(CTX + DEVFN2 * 16 + 8, 2u << 8 | 1);
    // I/O addresses from 2 MiB: one 2 MiB page at 4 MiB, then at 6 MiB.
    constexpr uint64_t PS = 1u << 7;
    ram64(L2 + 8, 0x400000 | PS | RW);
    ram32(0x405000, 0x01d01d00);
    ram32(0x605000, 0x0e0e0e0e);
    set_root();
    set32(DMAR_GCMD_REG, VTD_GCMD_TE);
    for (VtdDeviceSpace *space : {rig->space, rig->space2}) {
        ASSERT_EQ(dma32(0x205000, space), 0x01d01d00u);
    }
    ram64(L2 + 8, 0x600000 | PS | RW);
    EXPECT_EQ(dma32(0x205000), 0x01d01d00u) << "the IOTLB holds the old page";

    // Domain 1, 4 KiB at 0x213000: inside the large page.
    set64(DMAR_IVA_REG, 0x213000);
    set64(DMAR_IOTLB_REG, 1ull << 63 | 3ull << 60 | 1ull << 32);
    EXPECT_EQ(dma32(0x205000), 0x0e0e0e0eu);
    EXPECT_EQ(dma32(0x205000, rig->space2), 0x01d01d00u) << "domain 2 keeps its entry";
}

// The register block's operations answer all ones to a read and ignore a
// write that runs past the block's 560 bytes (the memory system splits or
// refuses such accesses before they come here).
TEST_F(VtdNotifyTest, OperationsPastTheBlockReadAllOnesAndWriteNothing)
{
    const MemoryRegion &mr = rig->s->csrmem;
    EXPECT_EQ(mr.ops->read(mr.opaque, 0x22c, 8), UINT64_MAX);
    EXPECT_EQ(mr.ops->read(mr.opaque, 0x230, 4), UINT64_MAX);
    EXPECT_EQ(mr.ops->read(mr.opaque, 0x228, 8), 0u);
    mr.ops->write(mr.opaque, 0x22c, UINT64_MAX, 8);
    EXPECT_EQ(mr.ops->read(mr.opaque, 0x228, 8), 0u);
    EXPECT_EQ(reg32(DMAR_FSTS_REG), 0u);
}

// ---- Interrupt remapping ----

constexpr uint64_t irte_lo(uint8_t vector)
{
    return 1 | uint64_t(vector) << 16;
}
constexpr uint64_t SVT_ALL = 1ull << 18;

void enable_remapping()
{
    set64(DMAR_IRTA_REG, IRT | 3); // 16 entries
    set32(DMAR_GCMD_REG, VTD_GCMD_SIRTP);
    set32(DMAR_GCMD_REG, VTD_GCMD_IRE);
    ASSERT_EQ(reg32(DMAR_GSTS_REG) & VTD_GSTS_IRES, VTD_GSTS_IRES);
}

int remap(uint64_t addr, uint32_t data, uint16_t sid)
{
    X86IommuDevice *iommu = X86_IOMMU_DEVICE(rig->s);
    MSIMessage src = {addr, data}, dst = {};
    return X86_IOMMU_GET_CLASS(iommu)->remap_interrupt(iommu, &src, &dst, sid);
}

// With SHV the subhandle is data bits 15:0; higher data bits are reserved,
// even when the index they leave names a valid entry.
TEST_F(VtdNotifyTest, ASubhandleMessageWithHighDataBitsIsRefused)
{
    ram64(IRT, irte_lo(0x40));
    ram64(IRT + 5 * 16, irte_lo(0x45));
    enable_remapping();
    constexpr uint64_t shv = 0xfee00018;
    EXPECT_EQ(remap(shv, 0, X86_IOMMU_SID_INVALID), 0);
    EXPECT_EQ(remap(shv, 5, X86_IOMMU_SID_INVALID), 0);
    EXPECT_EQ(remap(shv, 0x10000, X86_IOMMU_SID_INVALID), -VTD_FR_IR_REQ_RSVD);
    EXPECT_EQ(remap(shv, 0x10005, X86_IOMMU_SID_INVALID), -VTD_FR_IR_REQ_RSVD);
}

// A function's MSI carries its requester id and is checked against the
// entry; the I/O APIC's stores carry unspecified attributes and are not.
TEST_F(VtdNotifyTest, IoapicMessagesSkipTheSourceCheck)
{
    ram64(IRT, irte_lo(0x40));
    ram64(IRT + 8, 0x1234 | SVT_ALL);
    enable_remapping();
    PCMachine *pcms = PC_MACHINE(zdev_get_machine());
    ASSERT_NE(pcms->ioapic_as, nullptr);
    struct Case {
        const char *what;
        AddressSpace *as;
        MemTxAttrs attrs;
        MemTxResult result;
    };
    const Case cases[] = {
        {"function 00:04.0", &rig->space->as,
         MemTxAttrs{.unspecified = 0, .secure = 0, .other = SID}, MEMTX_ERROR},
        {"the entry's own source", &rig->space->as,
         MemTxAttrs{.unspecified = 0, .secure = 0, .other = 0x1234}, MEMTX_OK},
        {"I/O APIC", pcms->ioapic_as, MEMTXATTRS_UNSPECIFIED, MEMTX_OK},
    };
    for (const Case &c : cases) {
        MemTxResult res = MEMTX_OK;
        address_space_stl_le(c.as, 0xfee00010, 0, c.attrs, &res);
        EXPECT_EQ(res, c.result) << c.what;
    }
}

// ---- Saved state ----

// A load puts each device space on the IOMMU region or the system alias
// as the loaded state says: translation on with a multi-level entry goes
// through the tables, translation off or a pass-through entry does not.
TEST_F(VtdNotifyTest, LoadingStateSwitchesTheDeviceSpaces)
{
    struct Case {
        const char *what;
        bool dmar_enabled;
        uint64_t tt;
        uint32_t seen; // at IOVA
    };
    const Case cases[] = {
        {"translated", true, 0, 0xaaaaaaaa},
        {"translation off", false, 0, 0xbbbbbbbb},
        {"pass-through", true, TT_PASS_THROUGH, 0xbbbbbbbb},
        {"translated again", true, 0, 0xaaaaaaaa},
    };
    map(IOVA, PAGE, RW);
    ram32(PAGE, 0xaaaaaaaa);
    ram32(IOVA, 0xbbbbbbbb);
    for (const Case &c : cases) {
        build_tables(c.tt);
        g_autofree IntelIommuDevice *src = g_new0(IntelIommuDevice, 1);
        memcpy(src->csr, rig->s->csr, DMAR_REG_SIZE);
        src->root = ROOT;
        src->dmar_enabled = c.dmar_enabled;
        ASSERT_EQ(vmstate_save_then_load(&vmstate_vtd, src, rig->s), 0) << c.what;
        EXPECT_EQ(dma32(IOVA), c.seen) << c.what;
    }
}

} // namespace
