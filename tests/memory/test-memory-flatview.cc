// Flat views and address spaces.  The main check renders random region
// trees and compares every unit of the address space with a brute-force
// painter that asks the tree, top-down, what is seen at one address.
#include "util/osdep.h"

#include <atomic>
#include <ios>
#include <random>
#include <string>
#include <vector>

#include "region-fixture.h"

namespace {

using FlatViews = RegionTest;

// ---- The painter ----

Int128 addrrange_end_of(const FlatRange *fr)
{
    // The sum stays in 128 bits because a range can reach the top of the address space: start 0
    // with size 2^64 ends at 2^64, which a 64-bit address would wrap to 0.
    return int128_add(fr->addr.start, fr->addr.size);
}

// What one address shows: the leaf region, the offset inside that leaf (not inside an alias on the
// way) and the read-only state gathered on the path. A default value, with a null `mr`, means that
// nothing is visible there.
struct Seen {
    MemoryRegion *mr;
    uint64_t offset;
    bool readonly;
    bool operator==(const Seen &) const = default;
};

// What region `off` of mr (an offset inside mr) shows: subregions in list
// order cover the region and each other; a hole in one lets the next one,
// then the region itself when it is a leaf, show through.
Seen paint(MemoryRegion *mr, Int128 off, bool readonly)
{
    // `off` is signed and may be negative, since the loop below subtracts each child's address
    // without checking it first: address 0x100 against a child at 0x300 arrives here as -0x200 and
    // is a miss. A disabled region hides its whole subtree, because the return comes before the
    // children are looked at.
    if (!mr->enabled || int128_lt(off, int128_zero()) || int128_ge(off, mr->size)) {
        return {};
    }
    // The flag can only be switched on along the way down. It is passed by value, so a read-only
    // child does not affect the siblings tried after it.
    readonly |= mr->readonly;
    // An alias moves the offset into its target: `off` 0x100 with `alias_offset` 0x300 asks the
    // target at 0x400. The address at which the target itself is mapped plays no part, but its own
    // size and enabled flag are still checked by the recursive call.
    if (mr->alias) {
        return paint(mr->alias, int128_add(off, int128_make64(mr->alias_offset)), readonly);
    }
    // Priorities are not compared here. The painter relies on the list being kept with the winning
    // region first, so the first child that shows something hides the later ones.
    for (MemoryRegion *sub = mr->subregions.first; sub; sub = sub->subregions_link.next) {
        Seen s = paint(sub, int128_sub(off, int128_make64(sub->addr)), readonly);
        if (s.mr) {
            return s;
        }
    }
    // Reached when no child shows anything, so a region with content of its own and children acts
    // as the background behind them. The offset fits in 64 bits, as the first check left it
    // non-negative and below the size.
    if (mr->terminates) {
        return {mr, int128_get64(off), readonly};
    }
    return {};
}

// The range is found by a plain scan from the front, so this answer does not depend on the ranges
// being sorted; the order is checked separately in `expect_well_formed`.
Seen seen_in_view(FlatView *view, hwaddr addr)
{
    for (unsigned i = 0; i < view->nr; i++) {
        const FlatRange *fr = &view->ranges[i];
        if (int128_le(fr->addr.start, addr) && int128_lt(addr, addrrange_end_of(fr))) {
            // The offset is the range's own offset plus the distance from its start. For a range
            // at 0x2000 whose offset in the region is 0x2000, address 0x2100 gives 0x2100.
            return {fr->mr, fr->offset_in_region + (addr - int128_get64(fr->addr.start)),
                    fr->readonly};
        }
    }
    return {};
}

// Gives a readable text for failure messages, such as "io3+256 ro", with the offset in decimal.
// Since regions are compared by name here, two regions of one tree must not share a name;
// `RandomTree::name` sees to that.
std::string describe(const Seen &s)
{
    if (!s.mr) {
        return "nothing";
    }
    return std::string(memory_region_name(s.mr)) + "+" + std::to_string(s.offset) +
           (s.readonly ? " ro" : "");
}

// Sorted, non-overlapping and fully merged.
void expect_well_formed(FlatView *view)
{
    // Starting at 1 lets an empty view and a view of one range skip the loop; counting up to `nr -
    // 1` instead would wrap for an empty view.
    for (unsigned i = 1; i < view->nr; i++) {
        const FlatRange *a = &view->ranges[i - 1];
        const FlatRange *b = &view->ranges[i];
        EXPECT_TRUE(int128_le(addrrange_end_of(a), b->addr.start)) << "ranges overlap at " << i;
        // Two neighbours must have been joined when addresses and region offsets both continue and
        // the attributes agree. A range at 0 of size 0x1000 with offset 0, followed by one at
        // 0x1000 of the same region, is mergeable if the second offset is 0x1000 but not if it is
        // 0x2000.
        bool mergeable = int128_eq(addrrange_end_of(a), b->addr.start) && a->mr == b->mr &&
                         a->offset_in_region + int128_get64(a->addr.size) == b->offset_in_region &&
                         a->readonly == b->readonly && a->romd_mode == b->romd_mode &&
                         a->dirty_log_mask == b->dirty_log_mask;
        EXPECT_FALSE(mergeable) << "ranges " << i - 1 << " and " << i << " were not merged";
    }
    for (unsigned i = 0; i < view->nr; i++) {
        // An empty range would slip through the overlap check above, so sizes are checked on their
        // own.
        EXPECT_TRUE(int128_nz(view->ranges[i].addr.size));
    }
}

// ---- Random trees ----

constexpr uint64_t UNIT = 0x100;
// The random root is 64 units of 0x100 bytes, 0x4000 in total. Generated addresses, sizes and
// alias offsets are multiples of the unit, so what is visible can change only at unit boundaries.
// `expect_view_matches_tree` depends on this when it samples just the first and last byte of a
// unit.
constexpr unsigned SPACE_UNITS = 64;

// Builds and changes a random region tree, keeping lists of its regions so that later steps can
// pick from them. Seed `rng` and set `serial` before calling `build`, which sets `root`. The
// choices are drawn from one generator, so an added or removed draw changes everything that
// follows it for a given seed.
struct RandomTree {
    std::mt19937 rng;
    MemoryRegion *root;
    // Regions without aliases below them: the only alias targets, so that
    // no alias can reach itself.
    std::vector<MemoryRegion *> plain;
    std::vector<MemoryRegion *> aliases;
    // Candidates for the target of an alias root. Besides pure containers this holds the root, the
    // container of aliases and io regions that have children.
    std::vector<MemoryRegion *> containers;
    // Candidates for `mutate` and for the final unmapping. The root is left out on purpose of the
    // size rule: it must stay enabled and 0x4000 bytes long for the checks to stay meaningful.
    std::vector<MemoryRegion *> all;
    int serial;

    // Draws from 0 to n - 1, both included. `n` must not be 0, as the upper bound would wrap to
    // the largest unsigned value.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
    // Gives 0 up to (max - 1) units, so zero is possible. Callers that need a size add one unit:
    // `units(16) + UNIT` lies between 0x100 and 0x1000.
    uint64_t units(unsigned max) { return (uint64_t)pick(max) * UNIT; }
    std::string name(const char *kind) { return kind + std::to_string(serial++); }

    MemoryRegion *leaf()
    {
        MemoryRegion *mr = make_io(name("io").c_str(), units(16) + UNIT);
        plain.push_back(mr);
        all.push_back(mr);
        return mr;
    }

    // A container (or a leaf with children of its own) of plain regions.
    MemoryRegion *plain_container(int depth)
    {
        uint64_t size = units(32) + UNIT;
        // About one in three is an io region with children, which makes the painter and the
        // renderer show the parent's own content through the gaps between the children.
        MemoryRegion *mr = pick(3) == 0 ? make_io(name("iocont").c_str(), size)
                                        : make_container(name("cont").c_str(), size);
        containers.push_back(mr);
        all.push_back(mr);
        unsigned n = pick(4);
        for (unsigned i = 0; i < n; i++) {
            // `depth` bounds the recursion: at 0 the test is cut short and children are leaves.
            // Starting from 2, containers nest at most three deep.
            MemoryRegion *child = depth > 0 && pick(3) == 0 ? plain_container(depth - 1) : leaf();
            place(mr, child, size);
        }
        plain.push_back(mr);
        return mr;
    }

    MemoryRegion *alias()
    {
        // `plain` must not be empty, which `build` ensures by making a leaf first. The new alias
        // is not added to `plain`, so an alias never targets another one or a container that holds
        // one.
        MemoryRegion *target = plain[pick(plain.size())];
        // The window starts at 0 to 0x700 and is 0x100 to 0x1800 long, so it may run past the end
        // of a small target. Nothing is visible in that part.
        MemoryRegion *mr = make_alias(name("alias").c_str(), target, units(8), units(24) + UNIT);
        aliases.push_back(mr);
        all.push_back(mr);
        return mr;
    }

    void place(MemoryRegion *parent, MemoryRegion *child, uint64_t parent_size)
    {
        // Partly outside the parent on purpose: the parent clips.
        hwaddr addr = units((unsigned)(parent_size / UNIT) + 2);
        // The address goes up to one unit past the parent's end: in a parent of 0x400 bytes it is
        // 0 to 0x500, so some children are entirely out of sight. Priorities run from -1 to 2;
        // with so few values, ties between siblings are common and get tested too.
        memory_region_add_subregion_overlap(parent, addr, child, (int)pick(4) - 1);
    }

    void build()
    {
        root = make_container(name("root").c_str(), SPACE_UNITS * UNIT);
        containers.push_back(root);
        // Unmapped alias targets, so that there are always some.
        leaf();
        plain_container(1);
        // Three to ten random children go below the root, in addition to the container of aliases
        // added at the end.
        unsigned n = 3 + pick(8);
        for (unsigned i = 0; i < n; i++) {
            switch (pick(3)) {
            case 0:
                place(root, leaf(), SPACE_UNITS * UNIT);
                break;
            case 1:
                place(root, plain_container(2), SPACE_UNITS * UNIT);
                break;
            default:
                place(root, alias(), SPACE_UNITS * UNIT);
                break;
            }
        }
        // Aliases may also sit inside containers of aliases.
        MemoryRegion *mixed = make_container(name("mixed").c_str(), units(32) + UNIT);
        // This container is recorded here but not in `plain`. If an alias could target it, that
        // alias might be placed inside it and the tree would contain a loop.
        containers.push_back(mixed);
        all.push_back(mixed);
        for (unsigned i = 0; i < 2; i++) {
            place(mixed, alias(), memory_region_size(mixed));
        }
        place(root, mixed, SPACE_UNITS * UNIT);
    }

    // Applies one random change to one region other than the root. Some draws have no effect, for
    // example a new alias offset for a region that is not an alias; such steps still check that an
    // unchanged tree keeps a correct view.
    void mutate()
    {
        MemoryRegion *mr = all[pick(all.size())];
        switch (pick(6)) {
        case 0:
            memory_region_set_enabled(mr, !mr->enabled);
            break;
        case 1:
            memory_region_set_readonly(mr, !mr->readonly);
            break;
        case 2:
            if (mr->container) {
                // The new address is 0 to 0x1f00, chosen without regard to the parent's size, so a
                // move can push the region partly or wholly out of view.
                memory_region_set_address(mr, units(SPACE_UNITS / 2));
            }
            break;
        case 3:
            if (mr->alias) {
                memory_region_set_alias_offset(mr, units(8));
            }
            break;
        case 4:
            // The size is 0x100 to 0x2000 and never zero. Containers and aliases are resized as
            // well, which changes how they clip what lies below them.
            memory_region_set_size(mr, units(32) + UNIT);
            break;
        case 5:
            // Remap somewhere else at a new priority; only into containers
            // that cannot be below mr.
            if (mr->container && !mr->alias) {
                // The parent is remembered before the region is taken out, and the region goes
                // back into that same parent. A plain container thus stays free of aliases and no
                // loop can arise.
                MemoryRegion *parent = mr->container;
                memory_region_del_subregion(parent, mr);
                memory_region_add_subregion_overlap(parent, units(SPACE_UNITS / 2), mr,
                                                    (int)pick(4) - 1);
            }
            break;
        }
    }
};

// Compares the current view with the painter at the first and last byte of each unit. Call it
// outside a transaction, when the changes have been committed. The reference taken at the start is
// dropped at the end, and that line is reached after mismatches too, since the `EXPECT` checks do
// not return.
void expect_view_matches_tree(AddressSpace *as, MemoryRegion *root)
{
    FlatView *view = address_space_get_flatview(as);
    expect_well_formed(view);
    // Four units beyond the 0x4000 bytes are probed as well, where children that overhang the root
    // must not show up.
    for (unsigned u = 0; u < SPACE_UNITS + 4; u++) {
        hwaddr addr = u * UNIT;
        Seen want = paint(root, int128_make64(addr), false);
        Seen got = seen_in_view(view, addr);
        EXPECT_EQ(describe(got), describe(want)) << "at 0x" << std::hex << addr;
        // The last byte of the unit too: ranges are made of whole units.
        Seen want_end = paint(root, int128_make64(addr + UNIT - 1), false);
        EXPECT_EQ(describe(seen_in_view(view, addr + UNIT - 1)), describe(want_end));
    }
    flatview_unref(view);
}

TEST_F(FlatViews, RandomTreesRenderLikeThePainter)
{
    for (unsigned seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        RandomTree t;
        // Both values must be set before `build`. Restarting the numbering for each seed keeps the
        // names in a failure message short and repeatable.
        t.rng.seed(seed);
        t.serial = 0;
        t.build();
        AddressSpace *as = make_address_space(t.root, "random");
        expect_view_matches_tree(as, t.root);
        for (int step = 0; step < 30; step++) {
            // Some changes in one transaction, some nested.
            memory_region_transaction_begin();
            // One to three changes share the outer transaction, and the view is compared after the
            // outer commit.
            unsigned n = 1 + t.pick(3);
            for (unsigned i = 0; i < n; i++) {
                if (t.pick(4) == 0) {
                    memory_region_transaction_begin();
                    t.mutate();
                    memory_region_transaction_commit();
                } else {
                    t.mutate();
                }
            }
            memory_region_transaction_commit();
            expect_view_matches_tree(as, t.root);
            // Later steps change the same tree and would mostly repeat the first mismatch. The
            // break leaves just the step loop, so the address space is still destroyed and the
            // tree unmapped before the outer loop stops.
            if (HasFailure()) {
                break;
            }
        }
        address_space_destroy(as);
        // Unmap everything so that the next seed's rebuilds stay small.
        memory_region_transaction_begin();
        for (MemoryRegion *mr : t.all) {
            // Some regions were never mapped, such as the first leaf made as an alias target, and
            // have no parent to be removed from.
            if (mr->container) {
                memory_region_del_subregion(mr->container, mr);
            }
        }
        memory_region_transaction_commit();
        if (HasFailure()) {
            break;
        }
    }
}

TEST_F(FlatViews, AliasRootsRenderLikeTheirTarget)
{
    // An address space whose root is an alias of a mapped container: the
    // view must be the container's content at the alias's offsets.
    for (unsigned seed = 100; seed < 120; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        RandomTree t;
        t.rng.seed(seed);
        t.serial = 0;
        t.build();
        // The pick may be the root itself, a nested container or one that is not mapped at all.
        // Its address in a parent must not matter, because the alias looks at it from offset 0.
        MemoryRegion *target = t.containers[t.pick(t.containers.size())];
        // The alias is far larger than the target, so the end of the view comes from the target's
        // size and the addresses beyond it must be empty.
        MemoryRegion *alias = make_alias("root-alias", target, 0, UINT64_MAX);
        AddressSpace *as = make_address_space(alias, "alias-root");
        expect_view_matches_tree(as, alias);
        address_space_destroy(as);
        memory_region_transaction_begin();
        for (MemoryRegion *mr : t.all) {
            if (mr->container) {
                memory_region_del_subregion(mr->container, mr);
            }
        }
        memory_region_transaction_commit();
    }
}

TEST_F(FlatViews, WholeSpaceContainerWithOnePage)
{
    MemoryRegion *root = make_container("big-root", UINT64_MAX);
    memory_region_add_subregion(root, 0x1000, make_io("page", 0x1000));
    AddressSpace *as = make_address_space(root, "big");
    // The text lists, for each range, the region name, start, size and offset in the region, with
    // the numbers in hex.
    EXPECT_EQ(view_text(as), "page@1000+1000:0");
    address_space_destroy(as);
}

TEST_F(FlatViews, WholeSpaceLeavesOverlapWithoutOverflow)
{
    MemoryRegion *root = make_container("full-root", UINT64_MAX);
    memory_region_add_subregion_overlap(root, 0, make_io("full-lo", UINT64_MAX), 0);
    // Same address, size and priority as "full-lo": the one added later wins, so "full-lo" does
    // not appear in the expected views.
    memory_region_add_subregion_overlap(root, 0, make_io("full-mid", UINT64_MAX), 0);
    AddressSpace *as = make_address_space(root, "full");
    EXPECT_EQ(view_text(as), "full-mid@0+2^64:0");
    memory_region_add_subregion_overlap(root, 0x1000, make_io("full-hi", 0x1000), 1);
    // UINT64_MAX as a size means the full 2^64 bytes. After the page at 0x1000 is cut out, the
    // rest begins at 0x2000 and has 2^64 - 0x2000 = 0xffffffffffffe000 bytes, which a renderer
    // that wraps in 64 bits would get wrong.
    EXPECT_EQ(view_text(as), "full-mid@0+1000:0 full-hi@1000+1000:0 full-mid@2000+"
                             "ffffffffffffe000:2000");
    address_space_destroy(as);
}

TEST_F(FlatViews, ContiguousAliasesOfOneRegionMerge)
{
    MemoryRegion *target = make_io("target", 0x4000);
    struct Case {
        // The first window shows target offsets 0 to 0xfff. A second window at offset 0x1000
        // continues it and gives one range of 0x2000 bytes; at 0x2000 the addresses touch but the
        // offsets jump, so two ranges must remain.
        hwaddr second_offset;
        const char *want;
    };
    const Case cases[] = {
        {0x1000, "target@0+2000:0"},
        {0x2000, "target@0+1000:0 target@1000+1000:2000"},
    };
    for (const Case &c : cases) {
        MemoryRegion *root = make_container("merge-root", 0x10000);
        memory_region_add_subregion(root, 0, make_alias("a1", target, 0, 0x1000));
        memory_region_add_subregion(root, 0x1000,
                                    make_alias("a2", target, c.second_offset, 0x1000));
        AddressSpace *as = make_address_space(root, "merge");
        EXPECT_EQ(view_text(as), c.want);
        address_space_destroy(as);
    }
    // Ranges of different regions never merge.
    MemoryRegion *root = make_container("nomerge-root", 0x10000);
    memory_region_add_subregion(root, 0, make_io("n1", 0x1000));
    memory_region_add_subregion(root, 0x1000, make_io("n2", 0x1000));
    AddressSpace *as = make_address_space(root, "nomerge");
    EXPECT_EQ(view_text(as), "n1@0+1000:0 n2@1000+1000:0");
    address_space_destroy(as);
}

TEST_F(FlatViews, MergedRangesHoldOneReferenceLikeASingleRange)
{
    Object *owner = object_new(TYPE_CONTAINER);
    MemoryRegion *target = new_region_storage();
    // The region is initialised by hand, with an owner, because the references under test are
    // counted on that owner object.
    memory_region_init_io(target, owner, nullptr, nullptr, "ref-target", 0x4000);
    auto refs = [owner] { return std::atomic_ref<uint32_t>(owner->ref).load(); };

    // Two contiguous windows that merge, and one window showing the same.
    MemoryRegion *split_root = make_container("ref-split", 0x10000);
    memory_region_add_subregion(split_root, 0, make_alias("ref-a1", target, 0, 0x1000));
    memory_region_add_subregion(split_root, 0x1000, make_alias("ref-a2", target, 0x1000, 0x1000));
    MemoryRegion *whole_root = make_container("ref-whole", 0x10000);
    memory_region_add_subregion(whole_root, 0, make_alias("ref-b", target, 0, 0x2000));

    // Taken after the aliases exist, so that whatever they hold on the owner is not counted as
    // belonging to a view.
    uint32_t base = refs();
    AddressSpace *split = make_address_space(split_root, "ref-split");
    uint32_t split_refs = refs() - base;
    AddressSpace *whole = make_address_space(whole_root, "ref-whole");
    // What the second space added on top of the first. If the count goes from 5 to 6 to 7, both
    // views hold one; a reference left behind by the merge would make it 5, 7, 8 and the
    // comparison below would fail. Both spaces must stay alive until then.
    uint32_t whole_refs = refs() - base - split_refs;
    EXPECT_EQ(view_text(split), view_text(whole));
    EXPECT_EQ(split_refs, whole_refs);
    address_space_destroy(split);
    address_space_destroy(whole);
}

TEST_F(FlatViews, HigherPrioritySplitsTheLowerOne)
{
    MemoryRegion *root = make_container("split-root", 0x10000);
    memory_region_add_subregion_overlap(root, 0, make_io("low", 0x3000), 0);
    // Cuts 0x1000 to 0x1fff out of "low". The piece behind it starts at 0x2000 and keeps offset
    // 0x2000, as if the region ran on underneath.
    memory_region_add_subregion_overlap(root, 0x1000, make_io("high", 0x1000), 1);
    AddressSpace *as = make_address_space(root, "split");
    EXPECT_EQ(view_text(as), "low@0+1000:0 high@1000+1000:0 low@2000+1000:2000");
    address_space_destroy(as);
}

TEST_F(FlatViews, ReadOnlyIsInheritedFromAnyRegionAbove)
{
    // A lone child would normally stand in for its root container: the
    // read-only flag of the container must still reach the view.
    MemoryRegion *root = make_container("ro-root", 0x10000);
    MemoryRegion *inner = make_container("ro-inner", 0x4000);
    memory_region_add_subregion(inner, 0x1000, make_io("ro-leaf", 0x1000));
    memory_region_add_subregion(root, 0, inner);
    AddressSpace *as = make_address_space(root, "ro");
    EXPECT_EQ(view_text(as), "ro-leaf@1000+1000:0");
    memory_region_set_readonly(root, true);
    EXPECT_EQ(view_text(as), "ro-leaf@1000+1000:0 ro");
    // The root's flag is cleared before the inner container's is set, so each level is shown to be
    // enough by itself.
    memory_region_set_readonly(root, false);
    memory_region_set_readonly(inner, true);
    EXPECT_EQ(view_text(as), "ro-leaf@1000+1000:0 ro");
    address_space_destroy(as);

    // The same through a read-only alias root.
    MemoryRegion *target = make_container("ro-target", 0x4000);
    memory_region_add_subregion(target, 0, make_io("ro-t-leaf", 0x1000));
    MemoryRegion *alias = make_alias("ro-alias", target, 0, 0x4000);
    // Only the alias is read-only, its target is not. The flag must survive even if the renderer
    // looks through the alias to the target.
    memory_region_set_readonly(alias, true);
    AddressSpace *as2 = make_address_space(alias, "ro-alias");
    EXPECT_EQ(view_text(as2), "ro-t-leaf@0+1000:0 ro");
    address_space_destroy(as2);
}

TEST_F(FlatViews, AliasRootsOfOneRegionShareTheView)
{
    MemoryRegion *sys = make_container("share-sys", UINT64_MAX);
    memory_region_add_subregion(sys, 0x1000, make_io("share-io", 0x1000));
    memory_region_add_subregion(sys, 0x8000, make_io("share-io2", 0x1000));
    AddressSpace *as_sys = make_address_space(sys, "share-sys");
    AddressSpace *as_a = make_address_space(make_alias("share-a1", sys, 0, UINT64_MAX), "a1");
    AddressSpace *as_b = make_address_space(make_alias("share-a2", sys, 0, UINT64_MAX), "a2");
    // The pointers are compared, not the text: two separate views with equal content would fail.
    // Full-size aliases at offset 0 show exactly what their target shows, so one view can serve
    // them.
    EXPECT_EQ(address_space_to_flatview(as_a), address_space_to_flatview(as_sys));
    EXPECT_EQ(address_space_to_flatview(as_b), address_space_to_flatview(as_sys));

    // An alias that shows another window renders its own view.
    AddressSpace *as_c = make_address_space(make_alias("share-a3", sys, 0x1000, 0x8000), "a3");
    EXPECT_NE(address_space_to_flatview(as_c), address_space_to_flatview(as_sys));
    // The window starts at 0x1000 of the target, so the regions at 0x1000 and 0x8000 appear at 0
    // and 0x7000. The second one ends at 0x8000, exactly the end of the window.
    EXPECT_EQ(view_text(as_c), "share-io@0+1000:0 share-io2@7000+1000:0");
    for (AddressSpace *as : {as_sys, as_a, as_b, as_c}) {
        address_space_destroy(as);
    }
}

TEST_F(FlatViews, ContainerWithoutEnabledSubregionsIsTheEmptyView)
{
    MemoryRegion *r1 = make_container("empty-1", 0x1000);
    MemoryRegion *r2 = make_container("empty-2", 0x1000);
    MemoryRegion *off = make_io("empty-off", 0x100);
    // A disabled child must count as no child, so this container takes the same path as the one
    // that has none.
    memory_region_set_enabled(off, false);
    memory_region_add_subregion(r2, 0, off);
    AddressSpace *as1 = make_address_space(r1, "empty1");
    AddressSpace *as2 = make_address_space(r2, "empty2");
    FlatView *v1 = address_space_to_flatview(as1);
    EXPECT_EQ(v1->nr, 0u);
    // The empty view belongs to no region, which is what allows unrelated roots to share the one
    // object.
    EXPECT_EQ(v1->root, nullptr);
    EXPECT_EQ(v1, address_space_to_flatview(as2));
    address_space_destroy(as1);
    address_space_destroy(as2);
}

TEST_F(FlatViews, AddressSpaceNamesAndLookups)
{
    MemoryRegion *root = make_container("lookup-root", 0x10000);
    AddressSpace *as = make_address_space(root, nullptr);
    EXPECT_STREQ(as->name, "anonymous");
    MemoryRegion *cont = make_container("lookup-cont", 0x4000);
    MemoryRegion *io = make_io("lookup-io", 0x1000);
    MemoryRegion *cover = make_io("lookup-cover", 0x800);
    memory_region_add_subregion(cont, 0x1000, io);
    memory_region_add_subregion_overlap(cont, 0x1000, cover, 1);
    memory_region_add_subregion(root, 0x4000, cont);

    EXPECT_EQ(memory_region_to_address_space(io), as);
    MemoryRegion *stray = make_container("stray", 0x1000);
    EXPECT_EQ(memory_region_to_address_space(stray), nullptr);
    EXPECT_EQ(memory_region_find(stray, 0, 0x10).mr, nullptr);

    // Offsets of `cont`: 0x1000..0x17ff is the cover, 0x1800..0x1fff io.
    struct Case {
        // A lookup returns the first visible section in the requested window, clipped to it. For
        // {0x0, 0x1200} the hole before 0x1000 is skipped and the cover is found from 0x1000 to
        // 0x11ff, size 0x200. For {0x1700, 0x4000} the section stops where the cover does, at
        // 0x1800, leaving 0x100. The last column adds the container's address: 0x4000 + 0x1700 =
        // 0x5700.
        hwaddr addr;
        uint64_t size;
        MemoryRegion *mr;
        hwaddr offset_within_region;
        uint64_t section_size;
        hwaddr as_addr;
    };
    const Case cases[] = {
        {0x1900, 0x100, io, 0x900, 0x100, 0x5900},
        {0x0, 0x1200, cover, 0x0, 0x200, 0x5000},
        {0x1700, 0x4000, cover, 0x700, 0x100, 0x5700},
        {0x1800, 0x4000, io, 0x800, 0x800, 0x5800},
        {0x2000, 0x100, nullptr, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        MemoryRegionSection s = memory_region_find(cont, c.addr, c.size);
        EXPECT_EQ(s.mr, c.mr);
        if (s.mr) {
            EXPECT_EQ(s.offset_within_region, c.offset_within_region);
            EXPECT_EQ(int128_get64(s.size), c.section_size);
            EXPECT_EQ(s.offset_within_address_space, c.as_addr);
            EXPECT_EQ(s.fv, address_space_to_flatview(as));
            // A successful lookup hands back a reference on the region that the caller must drop;
            // a miss has none to drop.
            memory_region_unref(s.mr);
        }
    }
    EXPECT_TRUE(memory_region_present(cont, 0x1000));
    EXPECT_FALSE(memory_region_present(cont, 0x3000));
    // The same offset in the root lies before the container at 0x4000, so offsets are taken
    // relative to the region that is passed in.
    EXPECT_FALSE(memory_region_present(root, 0x1000));
    address_space_destroy(as);
    // The region is still mapped below the root; it is the address space on top that is gone.
    EXPECT_EQ(memory_region_to_address_space(io), nullptr);
}

TEST_F(FlatViews, ReferenceOfAViewBeingFreedFails)
{
    FlatView view{};
    // A count of 0 means the last holder has let go and the view is about to be freed. Taking a
    // reference must then fail and not bring the count back to 1, whereas a live count of 2
    // becomes 3.
    view.ref.store(0);
    EXPECT_FALSE(flatview_ref(&view));
    view.ref.store(2);
    EXPECT_TRUE(flatview_ref(&view));
    EXPECT_EQ(view.ref.load(), 3u);
}

} // namespace
