// The region tree: sizes, names, subregion order, attribute changes,
// transactions, properties, references and finalisation.
#include "util/osdep.h"

#include <atomic>
#include <functional>
#include <string>

#include "region-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

using MemoryRegionTree = RegionTest;

// Loads the count atomically although the field itself is a plain integer. The result is a
// snapshot, true only until the next reference is taken or dropped.
uint32_t refcount(Object *obj)
{
    return std::atomic_ref<uint32_t>(obj->ref).load();
}

TEST_F(MemoryRegionTree, SizeAllOnesMeansWholeSpace)
{
    // UINT64_MAX stands for the whole 64-bit space: the 128-bit size field then holds 2^64, one
    // more than a uint64_t can carry, and memory_region_size turns it back into UINT64_MAX. A
    // region of exactly 2^64 - 1 bytes therefore cannot be asked for.
    MemoryRegion *mr = make_container("whole", UINT64_MAX);
    EXPECT_TRUE(int128_eq(mr->size, int128_2_64()));
    EXPECT_EQ(memory_region_size(mr), UINT64_MAX);

    MemoryRegion *small = make_container("small", 0x1234);
    EXPECT_EQ(memory_region_size(small), 0x1234u);
    memory_region_set_size(small, UINT64_MAX);
    EXPECT_TRUE(int128_eq(small->size, int128_2_64()));
}

TEST_F(MemoryRegionTree, ZeroSizedRegionRendersNothing)
{
    MemoryRegion *root = make_container("zero-root", 0x10000);
    memory_region_add_subregion(root, 0x1000, make_io("zero-io", 0));
    AddressSpace *as = make_address_space(root, "zero");
    EXPECT_EQ(view_text(as), "");
    address_space_destroy(as);
}

TEST_F(MemoryRegionTree, NameIsEscapedOnlyInTheChildProperty)
{
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *mr = new_region_storage();
    memory_region_init(mr, owner, "a/b[0]", 0x100);

    EXPECT_STREQ(memory_region_name(mr), "a/b[0]");
    // In the property name '/', '[' and ']' become \x2f, \x5b and \x5d. The last [0] is not
    // escaped: it is the index added to the child name, not part of the region's own name.
    EXPECT_NE(object_property_find(owner, "a\\x2fb\\x5b0\\x5d[0]", nullptr), nullptr);
    EXPECT_EQ(memory_region_owner(mr), owner);
    EXPECT_EQ(mr->owner, owner);
    // The child property holds the region's only reference.
    EXPECT_EQ(refcount(OBJECT(mr)), 1u);
    // The owner's child property goes with it and takes the region's only reference, so mr must
    // not be used below this point.
    object_unref(owner);
}

TEST_F(MemoryRegionTree, UnnamedRegionTakesItsChildNameOnce)
{
    Object *parent = object_new(TYPE_CONTAINER);
    MemoryRegion *mr = new_region_storage();
    // With neither an owner nor a name there is no child property, and memory_region_name falls
    // back to a fixed text. That reading is not stored, otherwise the name would still be
    // "anonymous" once the region becomes a child.
    memory_region_init(mr, nullptr, nullptr, 0x100);
    EXPECT_STREQ(memory_region_name(mr), "anonymous");

    object_property_add_child(parent, "kid", OBJECT(mr), &error_abort);
    EXPECT_STREQ(memory_region_name(mr), "kid");
    // Kept even after the region leaves its parent.
    object_ref(OBJECT(mr));
    // Unparenting drops the child property's reference. The extra one taken just before keeps the
    // region alive long enough to read its name, and is given back afterwards.
    object_unparent(OBJECT(mr));
    EXPECT_STREQ(memory_region_name(mr), "kid");
    object_unref(OBJECT(mr));
    object_unref(parent);
}

TEST_F(MemoryRegionTree, SubregionsOrderedByPriorityNewestFirst)
{
    MemoryRegion *c = make_container("order", 0x10000);
    MemoryRegion *a = make_io("A", 0x100);
    MemoryRegion *b = make_io("B", 0x100);
    MemoryRegion *cc = make_io("C", 0x100);
    // All three share offset 0, so only priority and age decide. A (1) starts the list, B (0) goes
    // behind it, and C (1) goes in front of A because a newcomer is placed ahead of its equals: C,
    // A, B.
    memory_region_add_subregion_overlap(c, 0, a, 1);
    memory_region_add_subregion_overlap(c, 0, b, 0);
    memory_region_add_subregion_overlap(c, 0, cc, 1);

    std::string order;
    for (MemoryRegion *s = c->subregions.first; s; s = s->subregions_link.next) {
        order += memory_region_name(s);
    }
    EXPECT_EQ(order, "CAB");
}

TEST_F(MemoryRegionTree, LaterEqualPriorityWinsUntilTheEarlierMoves)
{
    MemoryRegion *root = make_container("eq-root", 0x4000);
    MemoryRegion *r1 = make_io("r1", 0x2000);
    MemoryRegion *r2 = make_io("r2", 0x2000);
    memory_region_add_subregion(root, 0, r1);
    memory_region_add_subregion(root, 0x1000, r2);
    AddressSpace *as = make_address_space(root, "eq");
    // Each entry reads name@start+size:offset, the offset being where the range begins inside its
    // region. r2 is newer and takes 0x1000..0x2fff whole, which leaves r1 its first 0x1000 bytes.
    EXPECT_EQ(view_text(as), "r1@0+1000:0 r2@1000+2000:0");

    // Moving a region puts it back in the list as the newest of its priority, so r1 now wins. It
    // covers 0x800..0x27ff, and r2 keeps only 0x2800..0x2fff, 0x800 bytes from offset 0x2800 -
    // 0x1000 = 0x1800.
    memory_region_set_address(r1, 0x800);
    EXPECT_EQ(view_text(as), "r1@800+2000:0 r2@2800+800:1800");
    EXPECT_EQ(r1->container, root);
    address_space_destroy(as);
}

TEST_F(MemoryRegionTree, UnchangedAttributeOpensNoTransaction)
{
    MemoryRegion *target = make_io("attr-target", 0x1000);
    MemoryRegion *alias = make_alias("attr-alias", target, 0x10, 0x100);
    MemoryRegion *root = make_container("attr-root", 0x10000);
    memory_region_add_subregion(root, 0x2000, alias);
    AddressSpace *as = make_address_space(root, "attr");

    struct Case {
        const char *what;
        std::function<void()> same;
        std::function<void()> changed;
    };
    // Each "same" call repeats the value the alias already has: size, offset and address from the
    // set-up above, the flags from their defaults. If the set-up changes, these values must
    // follow, or a "same" call would count as a change.
    const Case cases[] = {
        {"size", [&] { memory_region_set_size(alias, 0x100); },
         [&] { memory_region_set_size(alias, 0x200); }},
        {"readonly", [&] { memory_region_set_readonly(alias, false); },
         [&] { memory_region_set_readonly(alias, true); }},
        {"romd", [&] { memory_region_rom_device_set_romd(alias, true); },
         [&] { memory_region_rom_device_set_romd(alias, false); }},
        {"alias offset", [&] { memory_region_set_alias_offset(alias, 0x10); },
         [&] { memory_region_set_alias_offset(alias, 0x20); }},
        {"address", [&] { memory_region_set_address(alias, 0x2000); },
         [&] { memory_region_set_address(alias, 0x3000); }},
        // Last: the other changes only rebuild while the region is enabled.
        {"enabled", [&] { memory_region_set_enabled(alias, true); },
         [&] { memory_region_set_enabled(alias, false); }},
    };
    RebuildCounter counter;
    rebuild_counter_start(&counter);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        counter.begins = 0;
        c.same();
        EXPECT_EQ(counter.begins, 0);
        c.changed();
        EXPECT_EQ(counter.begins, 1);
    }
    rebuild_counter_stop(&counter);
    address_space_destroy(as);
}

TEST_F(MemoryRegionTree, NestedTransactionsRebuildOnceAtTheLastCommit)
{
    MemoryRegion *root = make_container("nest-root", 0x100000);
    AddressSpace *as = make_address_space(root, "nest");
    RebuildCounter counter;
    rebuild_counter_start(&counter);

    for (int i = 0; i < 10; i++) {
        memory_region_transaction_begin();
        memory_region_add_subregion(root, i * 0x1000, make_io("nest-io", 0x1000));
    }
    // Nine commits bring the depth from ten down to one. The view must still be the old, empty
    // one, because only the commit that closes the outermost transaction rebuilds.
    for (int i = 0; i < 9; i++) {
        memory_region_transaction_commit();
    }
    EXPECT_EQ(counter.begins, 0);
    EXPECT_EQ(view_text(as), "");
    memory_region_transaction_commit();
    EXPECT_EQ(counter.begins, 1);
    // Ten neighbours of different regions never merge.
    FlatView *view = address_space_get_flatview(as);
    EXPECT_EQ(view->nr, 10u);
    flatview_unref(view);

    rebuild_counter_stop(&counter);
    address_space_destroy(as);
}

TEST_F(MemoryRegionTree, PropertiesReadTheFields)
{
    MemoryRegion *root = make_container("prop-root", UINT64_MAX);
    MemoryRegion *mr = make_io("prop-io", 0x800);
    Object *obj = OBJECT(mr);

    // Without a container the property is an empty string, not null. The string belongs to the
    // caller, who frees it.
    char *unmapped = object_property_get_str(obj, "container", &error_abort);
    EXPECT_STREQ(unmapped, "");
    g_free(unmapped);
    memory_region_add_subregion_overlap(root, 0x4000, mr, -3);
    EXPECT_EQ(object_property_get_uint(obj, "addr", &error_abort), 0x4000u);
    EXPECT_EQ(object_property_get_int(obj, "priority", &error_abort), -3);
    EXPECT_EQ(object_property_get_uint(obj, "size", &error_abort), 0x800u);
    EXPECT_EQ(object_property_get_uint(OBJECT(root), "size", &error_abort), UINT64_MAX);
    EXPECT_STREQ(object_property_get_type(obj, "container", &error_abort),
                 "link<zyva:memory-region>");

    char *root_path = object_get_canonical_path(OBJECT(root));
    char *path = object_property_get_str(obj, "container", &error_abort);
    EXPECT_STREQ(path, root_path);
    EXPECT_EQ(object_resolve_path_component(obj, "container"), OBJECT(root));
    g_free(path);
    g_free(root_path);
    memory_region_del_subregion(root, mr);
}

TEST_F(MemoryRegionTree, ReferencesGoToTheOwner)
{
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *mr = new_region_storage();
    memory_region_init(mr, owner, "owned", 0x100);
    // Read after initialisation, so that whatever the set-up did to the count is already in it and
    // only the later steps are measured.
    uint32_t before = refcount(owner);
    memory_region_ref(mr);
    EXPECT_EQ(refcount(owner), before + 1);
    memory_region_unref(mr);
    EXPECT_EQ(refcount(owner), before);

    // Mapped, the container holds a reference on the owner.
    MemoryRegion *root = make_container("ref-root", 0x1000);
    memory_region_add_subregion(root, 0, mr);
    EXPECT_EQ(refcount(owner), before + 1);
    memory_region_del_subregion(root, mr);
    EXPECT_EQ(refcount(owner), before);

    // Ownerless regions and null are ignored.
    memory_region_ref(nullptr);
    memory_region_unref(root);
    object_unref(owner);
}

TEST_F(MemoryRegionTree, FinalisationUnmapsSubregionsWithoutRebuilding)
{
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *c = new_region_storage();
    memory_region_init(c, owner, "dying", 0x2000);
    MemoryRegion *s1 = make_io("dying-s1", 0x100);
    MemoryRegion *s2 = make_io("dying-s2", 0x100);
    memory_region_add_subregion(c, 0, s1);
    memory_region_add_subregion(c, 0x1000, s2);

    RebuildCounter counter;
    rebuild_counter_start(&counter);
    // This drops the owner's last reference: the child property goes, and with it the region, so
    // neither owner nor c may be used after it. s1 and s2 have no owner and outlast their
    // container, which is why they can still be asked whether they are mapped.
    object_unref(owner);
    EXPECT_EQ(counter.begins, 0);
    EXPECT_FALSE(memory_region_is_mapped(s1));
    EXPECT_FALSE(memory_region_is_mapped(s2));
    rebuild_counter_stop(&counter);
}

TEST_F(MemoryRegionTree, KindQueries)
{
    MemoryRegion *mr = make_io("kinds", 0x100);
    EXPECT_FALSE(memory_region_is_ram(mr));
    EXPECT_FALSE(memory_region_is_rom(mr));
    // False although romd_mode is true by default, as checked below: the flag counts only for a
    // region set up as a ROM device.
    EXPECT_FALSE(memory_region_is_romd(mr));
    EXPECT_FALSE(memory_region_is_ram_device(mr));
    EXPECT_FALSE(memory_region_is_mapped(mr));
    EXPECT_TRUE(mr->terminates);
    EXPECT_TRUE(mr->enabled);
    EXPECT_TRUE(mr->romd_mode);
    EXPECT_TRUE(mr->global_locking);
    EXPECT_EQ(mr->ops, &unassigned_mem_ops);

    memory_region_set_flush_coalesced(mr);
    EXPECT_TRUE(mr->flush_coalesced_mmio);
    memory_region_clear_flush_coalesced(mr);
    EXPECT_FALSE(mr->flush_coalesced_mmio);
    memory_region_clear_global_locking(mr);
    EXPECT_FALSE(mr->global_locking);
}

using MemoryRegionTreeDeathTest = RegionTest;

// Each EXPECT_DEATH statement runs in a child process, so the aborts, the open transaction and the
// released lock never reach the test itself, and s stays mapped in a throughout. The second
// argument is a regular expression matched against what the child writes to stderr, hence the
// escaped parentheses.
TEST_F(MemoryRegionTreeDeathTest, MisuseAsserts)
{
    MemoryRegion *a = make_container("death-a", 0x1000);
    MemoryRegion *b = make_container("death-b", 0x1000);
    MemoryRegion *s = make_io("death-s", 0x10);
    memory_region_add_subregion(a, 0, s);

    EXPECT_DEATH(memory_region_add_subregion(b, 0, s), "!subregion->container");
    EXPECT_DEATH(memory_region_del_subregion(b, s), "subregion->container == mr");
    EXPECT_DEATH(memory_region_set_alias_offset(a, 4), "assertion failed: \\(mr->alias\\)");
    EXPECT_DEATH(memory_region_destroy(a), "ZTAILQ_EMPTY");
    EXPECT_DEATH(memory_region_transaction_commit(), "memory_region_transaction_depth");
    EXPECT_DEATH(
        {
            memory_region_transaction_begin();
            zyva_mutex_unlock_iothread();
            memory_region_transaction_commit();
        },
        "zyva_mutex_iothread_locked");
}

} // namespace
