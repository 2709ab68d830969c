// IOMMU regions: the notifier registry, its flags, filtering by range and
// event, replay, and the class defaults.
#include "util/osdep.h"

#include <utility>
#include <vector>

#include "region-fixture.h"

namespace {

#define TYPE_TEST_IOMMU "test-iommu"
#define TYPE_TEST_IOMMU_CUSTOM "test-iommu-custom"

// The class callbacks are plain functions without access to the test object, so they record into
// these globals. They outlive a test and are cleared in `SetUp`.
std::vector<std::pair<int, int>> flag_changes;
std::vector<hwaddr> translated;
int replays;

// Identity mapping of one 2^62-byte page per call; the odd pages are
// unmapped.
IOMMUTLBEntry identity_translate(IOMMUMemoryRegion *iommu, hwaddr addr, IOMMUAccessFlags flag)
{
    // The address is stored as it came in, before it is rounded down to the page, so a test can
    // tell apart replay steps that fall into the same huge page.
    translated.push_back(addr);
    constexpr hwaddr mask = (UINT64_C(1) << 62) - 1;
    IOMMUTLBEntry e = {};
    e.iova = addr & ~mask;
    e.translated_addr = addr & ~mask;
    e.addr_mask = mask;
    // Bit 62 is the lowest bit of the page number. Address 2^62 + 0x1000 lies in page 1 and is
    // unmapped; the small regions in these tests lie wholly in page 0 and are readable and
    // writable.
    e.perm = ((addr >> 62) & 1) ? IOMMU_NONE : IOMMU_RW;
    return e;
}

void record_flags(IOMMUMemoryRegion *iommu, IOMMUNotifierFlag old_flags,
                  IOMMUNotifierFlag new_flags)
{
    flag_changes.push_back({old_flags, new_flags});
}

void test_iommu_class_init(ObjectClass *klass, void *data)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_CLASS(klass);
    imrc->translate = identity_translate;
    imrc->notify_flag_changed = record_flags;
}

uint64_t huge_pages(IOMMUMemoryRegion *iommu)
{
    // With pages of 2^62 bytes a replay of the full 2^64 space takes four steps.
    return UINT64_C(1) << 62;
}

void counting_replay(IOMMUMemoryRegion *iommu, IOMMUNotifier *n)
{
    // Neither translates nor calls the notifier, so the count shows how often the class hook was
    // called.
    replays++;
}

int answer_attr(IOMMUMemoryRegion *iommu, IOMMUMemoryRegionAttr attr, void *data)
{
    *static_cast<int *>(data) = attr * 2;
    return 0;
}

void custom_iommu_class_init(ObjectClass *klass, void *data)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_CLASS(klass);
    // `translate` is not set here: it comes from the parent type, and the whole-space replay test
    // depends on that inheritance.
    imrc->get_min_page_size = huge_pages;
    imrc->get_attr = answer_attr;
}

const TypeRegistration test_iommu_types[] = {
    {
        .name = TYPE_TEST_IOMMU,
        .parent = TYPE_IOMMU_MEMORY_REGION,
        .class_init = test_iommu_class_init,
    },
    {
        .name = TYPE_TEST_IOMMU_CUSTOM,
        .parent = TYPE_TEST_IOMMU,
        .class_init = custom_iommu_class_init,
    },
};

void register_test_iommu_types()
{
    type_register_static_array(test_iommu_types, ARRAY_SIZE(test_iommu_types));
}

class Iommu : public RegionTest {
protected:
    void SetUp() override
    {
        // The base class prepares its own state first; the globals are then reset, as the tests
        // compare whole lists and exact counts.
        RegionTest::SetUp();
        flag_changes.clear();
        translated.clear();
        replays = 0;
    }
    IOMMUMemoryRegion *make(const char *type, uint64_t size)
    {
        auto *iommu = g_new0(IOMMUMemoryRegion, 1);
        memory_region_init_iommu(iommu, sizeof(*iommu), type, nullptr, "iommu", size);
        return iommu;
    }
};

// A notifier together with the addresses it was told. `hear` finds the list from the address of
// the embedded `n`, and the region's list points at that same member, so the object must not move
// or go away while it is registered.
struct Heard {
    IOMMUNotifier n;
    std::vector<hwaddr> iovas;
};

void hear(IOMMUNotifier *n, IOMMUTLBEntry *entry)
{
    container_of(n, Heard, n)->iovas.push_back(entry->iova);
}

// Listens to the whole address space by default. `end` is the last address included, not one past
// it: a window over one 4 KiB page is 0x1000 to 0x1fff.
void heard_init(Heard *h, IOMMUNotifierFlag flags, hwaddr start = 0, hwaddr end = HWADDR_MAX)
{
    iommu_notifier_init(&h->n, hear, flags, start, end);
}

TEST_F(Iommu, RegionKind)
{
    IOMMUMemoryRegion *iommu = make(TYPE_TEST_IOMMU, 0x10000);
    MemoryRegion *mr = MEMORY_REGION(iommu);
    EXPECT_TRUE(mr->is_iommu);
    EXPECT_TRUE(mr->terminates);
    EXPECT_EQ(iommu->iommu_notify_flags, IOMMU_NOTIFIER_NONE);
    MemoryRegion *a1 = make_alias("iommu-a1", mr, 0, 0x1000);
    MemoryRegion *a2 = make_alias("iommu-a2", a1, 0, 0x1000);
    // The lookup follows the whole chain, here an alias of an alias, down to the IOMMU.
    EXPECT_EQ(memory_region_get_iommu(a2), iommu);
    EXPECT_TRUE(memory_region_is_iommu(a2));
    EXPECT_FALSE(memory_region_is_iommu(make_io("plain", 0x100)));
}

TEST_F(Iommu, NotifierThroughAnAliasLandsOnTheIommu)
{
    IOMMUMemoryRegion *iommu = make(TYPE_TEST_IOMMU, 0x10000);
    MemoryRegion *alias = make_alias("iommu-alias", MEMORY_REGION(iommu), 0, 0x10000);
    Heard h;
    heard_init(&h, IOMMU_NOTIFIER_MAP);
    memory_region_register_iommu_notifier(alias, &h.n);
    // The notifier must be in the IOMMU's own list, since translations are announced there and the
    // alias would never pass them on.
    EXPECT_EQ(iommu->iommu_notify.first, &h.n);
    memory_region_unregister_iommu_notifier(alias, &h.n);
    EXPECT_EQ(iommu->iommu_notify.first, nullptr);
}

TEST_F(Iommu, FlagChangesAreToldToTheClass)
{
    IOMMUMemoryRegion *iommu = make(TYPE_TEST_IOMMU, 0x10000);
    MemoryRegion *mr = MEMORY_REGION(iommu);
    Heard map, unmap, map2;
    heard_init(&map, IOMMU_NOTIFIER_MAP);
    heard_init(&unmap, IOMMU_NOTIFIER_UNMAP);
    heard_init(&map2, IOMMU_NOTIFIER_MAP);
    memory_region_register_iommu_notifier(mr, &map.n);
    memory_region_register_iommu_notifier(mr, &unmap.n);
    // No change of the union: not told.
    memory_region_register_iommu_notifier(mr, &map2.n);
    memory_region_unregister_iommu_notifier(mr, &map2.n);
    memory_region_unregister_iommu_notifier(mr, &map.n);
    // The class hears about the union of the registered flags, with unmap as 1 and map as 2. The
    // first map notifier gives 0 to 2, unmap gives 2 to 3. Adding and removing the second map
    // notifier leaves 3, and removing the first one gives 3 to 1.
    EXPECT_EQ(flag_changes, (std::vector<std::pair<int, int>>{{0, 2}, {2, 3}, {3, 1}}));
    EXPECT_EQ(iommu->iommu_notify_flags, IOMMU_NOTIFIER_UNMAP);
    // The notifiers live on the stack and must leave the region's list before the function
    // returns.
    memory_region_unregister_iommu_notifier(mr, &unmap.n);
}

TEST_F(Iommu, NotificationIsFilteredByEventAndRange)
{
    IOMMUMemoryRegion *iommu = make(TYPE_TEST_IOMMU, 0x10000);
    MemoryRegion *mr = MEMORY_REGION(iommu);
    Heard map, unmap, both, window;
    heard_init(&map, IOMMU_NOTIFIER_MAP);
    heard_init(&unmap, IOMMU_NOTIFIER_UNMAP);
    heard_init(&both, IOMMU_NOTIFIER_ALL);
    heard_init(&window, IOMMU_NOTIFIER_ALL, 0x1000, 0x1fff);
    for (Heard *h : {&map, &unmap, &both, &window}) {
        memory_region_register_iommu_notifier(mr, &h->n);
    }

    struct Case {
        hwaddr iova;
        hwaddr mask;
        IOMMUAccessFlags perm;
    };
    const Case cases[] = {
        {0x0, 0x1fff, IOMMU_NONE}, // unmap, reaches into the window
        {0x2000, 0xfff, IOMMU_RO}, // map, just above the window
        {0x3000, 0xfff, IOMMU_WO},
        {0x1000, 0xfff, IOMMU_RW},
    };
    for (const Case &c : cases) {
        IOMMUTLBEntry e = {};
        e.iova = c.iova;
        e.addr_mask = c.mask;
        e.perm = c.perm;
        // An entry without permissions is an unmap event, and one with read or write access is a
        // map. It covers `iova` to `iova + addr_mask`: the first entry reaches 0x1fff and touches
        // the window, the second starts at 0x2000 and misses it by one byte.
        memory_region_notify_iommu(iommu, e);
    }
    EXPECT_EQ(map.iovas, (std::vector<hwaddr>{0x2000, 0x3000, 0x1000}));
    EXPECT_EQ(unmap.iovas, (std::vector<hwaddr>{0x0}));
    EXPECT_EQ(both.iovas, (std::vector<hwaddr>{0x0, 0x2000, 0x3000, 0x1000}));
    EXPECT_EQ(window.iovas, (std::vector<hwaddr>{0x0, 0x1000}));
    for (Heard *h : {&map, &unmap, &both, &window}) {
        memory_region_unregister_iommu_notifier(mr, &h->n);
    }
}

TEST_F(Iommu, DefaultReplayOfTheWholeSpaceStopsAtTheLastPage)
{
    IOMMUMemoryRegion *iommu = make(TYPE_TEST_IOMMU_CUSTOM, UINT64_MAX);
    // Replay skips the range and event filter: a notifier of one byte
    // still hears every mapped page.
    Heard h;
    heard_init(&h, IOMMU_NOTIFIER_UNMAP, 0, 0);
    memory_region_iommu_replay(iommu, &h.n);
    constexpr hwaddr page = UINT64_C(1) << 62;
    // After the fourth page the next address would be 2^64, which wraps to 0, so a loop that
    // compares just the address with the size would start over. All four pages are translated, but
    // pages 1 and 3 are unmapped and not passed to the notifier.
    EXPECT_EQ(translated, (std::vector<hwaddr>{0, page, 2 * page, 3 * page}));
    EXPECT_EQ(h.iovas, (std::vector<hwaddr>{0, 2 * page}));
}

TEST_F(Iommu, ClassOperationsAndTheirDefaults)
{
    IOMMUMemoryRegion *plain = make(TYPE_TEST_IOMMU, 0x3000);
    IOMMUMemoryRegion *custom = make(TYPE_TEST_IOMMU_CUSTOM, 0x3000);
    EXPECT_EQ(memory_region_iommu_get_min_page_size(plain), 4096u);
    EXPECT_EQ(memory_region_iommu_get_min_page_size(custom), UINT64_C(1) << 62);
    int data = 0;
    // A class without `get_attr` reports -EINVAL; the custom one answers with twice the attribute,
    // 3 giving 6.
    EXPECT_EQ(memory_region_iommu_get_attr(plain, 3, &data), -EINVAL);
    EXPECT_EQ(memory_region_iommu_get_attr(custom, 3, &data), 0);
    EXPECT_EQ(data, 6);

    // Default replay: one translation per 4 KiB page below the size.
    Heard h;
    heard_init(&h, IOMMU_NOTIFIER_MAP);
    // The notifier is handed over directly and is not registered yet, so a replay does not need it
    // in the region's list.
    memory_region_iommu_replay(plain, &h.n);
    EXPECT_EQ(translated, (std::vector<hwaddr>{0, 0x1000, 0x2000}));

    // A class replay does the work itself, for every notifier.
    static IOMMUMemoryRegionClass *klass;
    klass = IOMMU_MEMORY_REGION_GET_CLASS(plain);
    // This changes the class, which is shared by the regions of this type, so it must be undone
    // below or later tests would lose the default replay.
    klass->replay = counting_replay;
    Heard h2;
    heard_init(&h2, IOMMU_NOTIFIER_MAP);
    memory_region_register_iommu_notifier(MEMORY_REGION(plain), &h.n);
    memory_region_register_iommu_notifier(MEMORY_REGION(plain), &h2.n);
    memory_region_iommu_replay_all(plain);
    // One call for each of the two registered notifiers.
    EXPECT_EQ(replays, 2);
    klass->replay = nullptr;
    memory_region_unregister_iommu_notifier(MEMORY_REGION(plain), &h.n);
    memory_region_unregister_iommu_notifier(MEMORY_REGION(plain), &h2.n);
}

using IommuDeathTest = Iommu;

// Death checks run their statement in a child process, so the parent's notifier list stays
// untouched and nothing has to be unregistered. The expected texts are matched against the
// assertion message, so rewording the asserted conditions breaks these checks.
TEST_F(IommuDeathTest, BadNotifiersAndRegionsAssert)
{
    IOMMUMemoryRegion *iommu = make(TYPE_TEST_IOMMU, 0x10000);
    Heard none, reversed, ok;
    heard_init(&none, IOMMU_NOTIFIER_NONE);
    heard_init(&reversed, IOMMU_NOTIFIER_MAP, 0x2000, 0x1000);
    heard_init(&ok, IOMMU_NOTIFIER_MAP);
    EXPECT_DEATH(memory_region_register_iommu_notifier(MEMORY_REGION(iommu), &none.n),
                 "n->notifier_flags != IOMMU_NOTIFIER_NONE");
    EXPECT_DEATH(memory_region_register_iommu_notifier(MEMORY_REGION(iommu), &reversed.n),
                 "n->start <= n->end");
    // The notifier is a valid one, so the failure can come only from the region not being an
    // IOMMU.
    EXPECT_DEATH(memory_region_register_iommu_notifier(make_io("not-iommu", 0x100), &ok.n),
                 "is not an instance of type zyva:iommu-memory-region");
}

// `make` creates regions by type name, so both types have to be registered before the first test
// runs.
type_init(register_test_iommu_types)

} // namespace
