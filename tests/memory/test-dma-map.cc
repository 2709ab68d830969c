// Bus-master reach: which ranges DMA reaches and what address_space_map_dma
// maps of them, straight and through an IOMMU, and bounce mappings of
// ranges closed to DMA.
#include "util/osdep.h"

#include <cstring>
#include <ios>
#include <vector>

#include "exec/dma-map.h"
#include "exec/memory.h"
#include "physmem-fixture.h"
#include "zom/object.h"

namespace {

using DmaMap = PhysTest;

// The layout every case runs on.
constexpr hwaddr RAM = 0x0;
constexpr hwaddr RAM_SIZE = 0x2000;
constexpr hwaddr HOLE = 0x2000;
constexpr hwaddr ROM = 0x4000;
constexpr hwaddr MMIO = 0x5000;
constexpr hwaddr REGS = 0x6000;
constexpr hwaddr REGS_ALIAS = 0x9000;
constexpr hwaddr PAGE = 0x1000;

#define TYPE_IDENTITY_DMA_IOMMU "test-identity-dma-iommu"

AddressSpace *iommu_target;

// 4 KiB pages mapped onto themselves in iommu_target.
IOMMUTLBEntry identity_translate(IOMMUMemoryRegion *, hwaddr addr, IOMMUAccessFlags)
{
    IOMMUTLBEntry e = {};
    e.target_as = iommu_target;
    e.iova = addr & ~(PAGE - 1);
    e.translated_addr = e.iova;
    e.addr_mask = PAGE - 1;
    e.perm = IOMMU_RW;
    return e;
}

void identity_iommu_class_init(ObjectClass *klass, void *)
{
    IOMMU_MEMORY_REGION_CLASS(klass)->translate = identity_translate;
}

const TypeRegistration identity_iommu_type = {
    .name = TYPE_IDENTITY_DMA_IOMMU,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = identity_iommu_class_init,
};

struct Layout {
    MemoryRegion *ram;
    ByteDevice *mmio;
    // Registers closed to DMA, like an IOMMU's own: 4- and 8-byte accesses.
    ByteDevice *regs;
    AddressSpace *plain;
    AddressSpace *through_iommu;
};

Layout make_layout()
{
    static bool registered;
    if (!registered) {
        type_register_static(&identity_iommu_type);
        registered = true;
    }
    Layout l{};
    MemoryRegion *root = make_container("dma-sys", 0x10000);
    l.ram = make_ram("dma-ram", RAM_SIZE);
    l.mmio = make_device("dma-mmio", PAGE);
    l.regs = make_device("dma-regs", PAGE, {.valid_max = 8});
    l.regs->ops.valid.min_access_size = 4;
    memory_region_set_no_dma(&l.regs->mr);
    memory_region_add_subregion(root, RAM, l.ram);
    memory_region_add_subregion(root, ROM, make_rom("dma-rom", PAGE));
    memory_region_add_subregion(root, MMIO, &l.mmio->mr);
    memory_region_add_subregion(root, REGS, &l.regs->mr);
    memory_region_add_subregion(root, REGS_ALIAS,
                                make_alias("dma-regs-alias", &l.regs->mr, 0, PAGE));
    l.plain = make_address_space(root, "dma-plain");
    iommu_target = l.plain;

    MemoryRegion *dma_root = make_container("dma-root", 0x10000);
    auto *iommu = static_cast<IOMMUMemoryRegion *>(g_malloc0(sizeof(IOMMUMemoryRegion)));
    memory_region_init_iommu(iommu, sizeof(*iommu), TYPE_IDENTITY_DMA_IOMMU, nullptr, "dma-iommu",
                             0x10000);
    memory_region_add_subregion(dma_root, 0, MEMORY_REGION(iommu));
    l.through_iommu = make_address_space(dma_root, "dma-through-iommu");
    return l;
}

TEST_F(DmaMap, OnlyMemoryABusMasterMayUseIsReachedOrMapped)
{
    Layout l = make_layout();
    struct Case {
        const char *what;
        hwaddr addr;
        hwaddr len;
        bool is_write;
        bool reaches;
        // What address_space_map_dma answers for the range's start.
        DmaMapRefusal refusal;
        // The same through the IOMMU, whose pages end a bounce mapping.
        DmaMapRefusal refusal_in_pages;
    };
    using enum DmaMapRefusal;
    const Case cases[] = {
        {"RAM, written", RAM, RAM_SIZE, true, true, None, None},
        {"RAM, read", RAM + 0x10, 0x100, false, true, None, None},
        {"hole, written", HOLE, 0x200, true, false, Unbacked, Unbacked},
        {"hole, read", HOLE + 0x800, 16, false, false, Unbacked, Unbacked},
        {"ROM, read", ROM, 0x100, false, true, None, None},
        {"ROM, written", ROM, 0x100, true, false, Unbacked, Unbacked},
        {"MMIO, read", MMIO, 0x40, false, true, None, None},
        {"MMIO, written", MMIO + 0x100, 0x40, true, true, None, None},
        {"registers, written", REGS, 0x200, true, false, Unbacked, Unbacked},
        {"registers, read", REGS + 0x18, 8, false, false, Unbacked, Unbacked},
        {"registers through an alias", REGS_ALIAS, 4, true, false, Unbacked, Unbacked},
        // The start maps (RAM in place, as far as the RAM goes); the rest
        // is refused when its turn comes.
        {"RAM into a hole", RAM_SIZE - 0x10, 0x20, true, false, None, None},
        {"a hole after RAM", RAM_SIZE, 0x10, true, false, Unbacked, Unbacked},
        // The bounce page would run on into the registers; a page of the
        // IOMMU ends with the MMIO, and the registers are refused in turn.
        {"MMIO into the registers", REGS - 8, 16, false, false, Unbacked, None},
    };
    for (AddressSpace *as : {l.plain, l.through_iommu}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " (" << as->name << ")");
            EXPECT_EQ(address_space_dma_reachable(as, c.addr, c.len, c.is_write), c.reaches);
            hwaddr len = c.len;
            DmaMapRefusal refusal = DmaMapRefusal::Busy;
            void *p = address_space_map_dma(as, c.addr, &len, c.is_write, &refusal);
            const DmaMapRefusal expected = as == l.plain ? c.refusal : c.refusal_in_pages;
            EXPECT_EQ(refusal, expected);
            EXPECT_EQ(p != nullptr, expected == DmaMapRefusal::None);
            if (p) {
                EXPECT_GT(len, 0u);
                EXPECT_LE(len, c.len);
                if (c.addr < RAM_SIZE) {
                    EXPECT_EQ(p, ram_bytes(l.ram) + c.addr);
                }
                address_space_unmap(as, p, len, c.is_write, 0);
            } else {
                EXPECT_EQ(len, c.len);
            }
        }
    }
    // Nothing closed to DMA was read or written on the way.
    EXPECT_TRUE(l.regs->log.empty());
}

TEST_F(DmaMap, ALengthOfZeroMapsNothing)
{
    Layout l = make_layout();
    hwaddr len = 0;
    DmaMapRefusal refusal = DmaMapRefusal::None;
    EXPECT_EQ(address_space_map_dma(l.plain, RAM, &len, true, &refusal), nullptr);
    EXPECT_EQ(refusal, DmaMapRefusal::Unbacked);
}

TEST_F(DmaMap, ABusyBounceBufferIsNotAFault)
{
    Layout l = make_layout();
    hwaddr len = 0x40;
    void *held = address_space_map(l.plain, MMIO, &len, false);
    ASSERT_NE(held, nullptr);
    hwaddr len2 = 0x40;
    DmaMapRefusal refusal = DmaMapRefusal::None;
    EXPECT_EQ(address_space_map_dma(l.plain, MMIO + 0x100, &len2, true, &refusal), nullptr);
    EXPECT_EQ(refusal, DmaMapRefusal::Busy);
    address_space_unmap(l.plain, held, len, false, 0);
}

// A plain mapping still gets the bounce buffer for a range closed to DMA
// (devices that fail such a request afterwards map first), but it neither
// reads the range nor writes back what the device put there.
TEST_F(DmaMap, ABounceMappingOfRegistersClosedToDmaMovesNothing)
{
    Layout l = make_layout();
    const std::vector<uint8_t> before = l.regs->mem;
    for (AddressSpace *as : {l.plain, l.through_iommu}) {
        SCOPED_TRACE(as->name);
        hwaddr len = 0x100;
        auto *p = static_cast<uint8_t *>(address_space_map(as, REGS, &len, false));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0);
        address_space_unmap(as, p, len, false, len);

        len = 0x100;
        p = static_cast<uint8_t *>(address_space_map(as, REGS, &len, true));
        ASSERT_NE(p, nullptr);
        memset(p, 0x41, len);
        address_space_unmap(as, p, len, true, len);
    }
    EXPECT_TRUE(l.regs->log.empty());
    EXPECT_EQ(l.regs->mem, before);

    // Other device memory is still written back.
    hwaddr len = 8;
    auto *p = static_cast<uint8_t *>(address_space_map(l.plain, MMIO, &len, true));
    ASSERT_NE(p, nullptr);
    memset(p, 0x41, len);
    address_space_unmap(l.plain, p, len, true, len);
    EXPECT_EQ(l.mmio->mem[7], 0x41);
}

} // namespace
