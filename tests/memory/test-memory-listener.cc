// Memory listeners: call sequences for registration, map changes inside
// and across transactions, dirty-log masks, ioeventfds, coalesced MMIO and
// the global dirty log.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "region-fixture.h"
#include "machine-run-state.h"
#include "sysemu/runstate.h"
#include "util/event-notifier.h"

namespace {

using Strings = std::vector<std::string>;

// All recording listeners of a test append to the one log vector, so a comparison checks the order
// of calls across listeners as well as within one. A test usually builds a map under root, calls
// listen(), throws the registration's own calls away with take(), then changes the map and
// compares what take() returns.
class Listeners : public RegionTest {
protected:
    void SetUp() override
    {
        RegionTest::SetUp();
        root = make_container("root", 0x100000);
        as = make_address_space(root, "listened");
    }
    void TearDown() override
    {
        // The listeners go before the address space they are registered on. A listener that a test
        // has already unregistered passes through here again, which is harmless because a second
        // unregistration makes no calls.
        for (RecordingListener *rl : registered) {
            memory_listener_unregister(&rl->listener);
            delete rl;
        }
        address_space_destroy(as);
        RegionTest::TearDown();
    }
    // The fixture keeps ownership: a test may unregister the result but must not delete it.
    // Registration writes the replay of the current view to the log, so callers that care only
    // about later changes call take() next.
    RecordingListener *listen(const char *tag, int priority = 0)
    {
        auto *rl = new RecordingListener;
        recording_listener_init(rl, tag, &log, priority);
        memory_listener_register(&rl->listener, as);
        registered.push_back(rl);
        return rl;
    }
    // The log since the last call.
    Strings take()
    {
        Strings out;
        // Swapping empties the vector but leaves the object in place, which matters because the
        // listeners were given its address.
        out.swap(log);
        return out;
    }
    // Turns client 0's log on or off for the region in one rebuild.
    void set_mask(MemoryRegion *mr, uint8_t mask)
    {
        // The mask is written straight into the field, so the map has to be marked as changed by
        // hand. Without that mark the commit would have no reason to rebuild the view and report
        // the new mask.
        memory_region_transaction_begin();
        mr->dirty_log_mask = mask;
        memory_region_mark_map_changed();
        memory_region_transaction_commit();
    }

    MemoryRegion *root;
    AddressSpace *as;
    Strings log;
    std::vector<RecordingListener *> registered;
};

TEST_F(Listeners, EqualPrioritiesKeepRegistrationOrderBothWays)
{
    listen("first10", 10);
    listen("zero", 0);
    listen("second10", 10);
    take();

    MemoryRegion *io = make_io("io", 0x1000);
    memory_region_add_subregion(root, 0x1000, io);
    // Additions, begin and commit run from low to high priority, and in registration order between
    // the two listeners of priority 10.
    EXPECT_EQ(take(),
              (Strings{"zero:begin", "first10:begin", "second10:begin", "zero:add io 1000+1000",
                       "first10:add io 1000+1000", "second10:add io 1000+1000", "zero:commit",
                       "first10:commit", "second10:commit"}));
    memory_region_del_subregion(root, io);
    // Only the removals run backwards: second10 comes before first10, and zero is last. A listener
    // that stacks on another is thus taken down before the one beneath it.
    EXPECT_EQ(take(),
              (Strings{"zero:begin", "first10:begin", "second10:begin", "second10:del io 1000+1000",
                       "first10:del io 1000+1000", "zero:del io 1000+1000", "zero:commit",
                       "first10:commit", "second10:commit"}));
}

TEST_F(Listeners, RegistrationReplaysTheViewAndUnregistrationItsRemoval)
{
    MemoryRegion *logged = make_io("logged", 0x1000);
    logged->dirty_log_mask = 1;
    memory_region_add_subregion(root, 0, make_io("a", 0x1000));
    memory_region_add_subregion(root, 0x2000, logged);
    memory_region_add_subregion(root, 0x4000, make_io("c", 0x1000));

    // The map was complete before anyone listened, so these calls come from the replay alone. A
    // range that is already logged is first added, then announced with log_start from mask 0 to
    // its mask 1.
    RecordingListener *rl = listen("L");
    EXPECT_EQ(take(),
              (Strings{"L:begin", "L:add a 0+1000", "L:add logged 2000+1000",
                       "L:log_start logged 2000+1000 0->1", "L:add c 4000+1000", "L:commit"}));
    memory_listener_unregister(&rl->listener);
    // Removal mirrors the replay within a range: log_stop comes before del, so a listener never
    // sees logging end on a range it has dropped. The ranges themselves still go in ascending
    // address order.
    EXPECT_EQ(take(), (Strings{"L:begin", "L:del a 0+1000", "L:log_stop logged 2000+1000 1->0",
                               "L:del logged 2000+1000", "L:del c 4000+1000", "L:commit"}));
    // The cleared pointer marks the listener as unregistered, a state that TearDown() meets again
    // for this one.
    EXPECT_EQ(rl->listener.address_space, nullptr);
    // A second unregistration does nothing.
    memory_listener_unregister(&rl->listener);
    EXPECT_TRUE(take().empty());
}

TEST_F(Listeners, ChangesInsideTransactionsArriveAsOneBatch)
{
    MemoryRegion *a = make_io("a", 0x1000);
    MemoryRegion *b = make_io("b", 0x1000);
    MemoryRegion *c = make_io("c", 0x1000);
    memory_region_add_subregion(root, 0, a);
    listen("L");
    take();

    memory_region_add_subregion(root, 0x1000, b);
    // A rebuild reports unchanged ranges too, as nop. A listener that rebuilds its own table
    // between begin and commit therefore gets the whole view.
    EXPECT_EQ(take(), (Strings{"L:begin", "L:nop a 0+1000", "L:add b 1000+1000", "L:commit"}));

    // Removals come first, in the removal pass.
    memory_region_transaction_begin();
    // The addition is made before the removal on purpose: the log below still shows del first, so
    // the order inside a transaction does not carry over to the calls.
    memory_region_add_subregion(root, 0x2000, c);
    memory_region_del_subregion(root, a);
    memory_region_transaction_commit();
    EXPECT_EQ(take(), (Strings{"L:begin", "L:del a 0+1000", "L:nop b 1000+1000",
                               "L:add c 2000+1000", "L:commit"}));

    // Undone inside nested transactions: nothing changed.
    memory_region_transaction_begin();
    memory_region_transaction_begin();
    memory_region_del_subregion(root, b);
    memory_region_transaction_commit();
    // The inner commit only lowers the nesting depth. Listeners hear nothing until the outermost
    // commit.
    EXPECT_TRUE(take().empty());
    memory_region_add_subregion(root, 0x1000, b);
    memory_region_set_enabled(c, false);
    memory_region_set_enabled(c, true);
    memory_region_transaction_commit();
    // The map was touched, so begin and commit still come, but the new view is compared with the
    // old one range by range. As b and c ended up where they were, both are nop instead of a del
    // and an add.
    EXPECT_EQ(take(), (Strings{"L:begin", "L:nop b 1000+1000", "L:nop c 2000+1000", "L:commit"}));

    // Moving is leaving and coming.
    memory_region_set_address(c, 0x8000);
    // The nop of b stands between the two calls for c because the second pass goes by address in
    // the new view: 0x1000 comes before 0x8000.
    EXPECT_EQ(take(), (Strings{"L:begin", "L:del c 2000+1000", "L:nop b 1000+1000",
                               "L:add c 8000+1000", "L:commit"}));
}

TEST_F(Listeners, SectionsNameTheViewInstalledDuringTheCalls)
{
    // The callback must convert to a plain function pointer, so the lambda can't capture anything.
    // Static locals are reachable without a capture.
    static FlatView *seen;
    static AddressSpace *listened;
    listened = as;
    MemoryListener l = {};
    l.region_add = [](MemoryListener *, MemoryRegionSection *s) {
        seen = s->fv;
        EXPECT_EQ(s->fv, address_space_to_flatview(listened));
    };
    memory_listener_register(&l, as);
    FlatView *before = address_space_to_flatview(as);
    memory_region_add_subregion(root, 0, make_io("fv-io", 0x100));
    // During region_add the address space still shows the old view, and the section names that
    // one. The new view is in place only once the change has returned, as the next check shows.
    EXPECT_EQ(seen, before);
    EXPECT_NE(address_space_to_flatview(as), before);
    // The listener lives on the stack and isn't in the fixture's list, so it must leave the
    // address space before the test returns.
    memory_listener_unregister(&l);
}

TEST_F(Listeners, DirtyMaskChangeIsNopAndLogCalls)
{
    // The cover at 0x1000 has the higher priority and cuts this region into two flat ranges,
    // 0x0000 to 0x0fff and 0x2000 to 0x2fff. Each gets its own log call although the mask belongs
    // to one region.
    MemoryRegion *split = make_io("split", 0x3000);
    memory_region_add_subregion(root, 0, split);
    memory_region_add_subregion_overlap(root, 0x1000, make_io("cover", 0x1000), 1);
    listen("L");
    take();

    set_mask(split, 1);
    EXPECT_EQ(take(), (Strings{"L:begin", "L:nop split 0+1000", "L:log_start split 0+1000 0->1",
                               "L:nop cover 1000+1000", "L:nop split 2000+1000",
                               "L:log_start split 2000+1000 0->1", "L:commit"}));
    set_mask(split, 0);
    // With the range staying in the map, log_stop follows its nop, whereas on removal it comes
    // before del.
    EXPECT_EQ(take(), (Strings{"L:begin", "L:nop split 0+1000", "L:log_stop split 0+1000 1->0",
                               "L:nop cover 1000+1000", "L:nop split 2000+1000",
                               "L:log_stop split 2000+1000 1->0", "L:commit"}));
}

TEST_F(Listeners, IoeventfdOfARegionMappedTwice)
{
    MemoryRegion *dev = make_io("dev", 0x100);
    MemoryRegion *a1 = make_alias("a1", dev, 0, 0x100);
    MemoryRegion *a2 = make_alias("a2", dev, 0, 0x100);
    memory_region_add_subregion(root, 0x1000, a1);
    memory_region_add_subregion(root, 0x3000, a2);
    listen("L");
    take();

    EventNotifier e;
    memory_region_add_eventfd(dev, 0x10, 4, true, 7, &e);
    // Each mapping yields its own entry: 0x1000 + 0x10 and 0x3000 + 0x10. Adding an eventfd leaves
    // the flat ranges alone, so no begin or commit surrounds the calls.
    EXPECT_EQ(take(), (Strings{"L:eventfd_add - 1010+4 =7", "L:eventfd_add - 3010+4 =7"}));
    ASSERT_EQ(as->ioeventfd_nb, 2);

    memory_region_del_subregion(root, a2);
    // When the map does change, the eventfds are compared after the region passes and before
    // commit. Only the entry seen through a2 goes.
    EXPECT_EQ(take(), (Strings{"L:begin", "L:del dev 3000+100", "L:nop dev 1000+100",
                               "L:eventfd_del - 3010+4 =7", "L:commit"}));
    memory_region_del_eventfd(dev, 0x10, 4, true, 7, &e);
    EXPECT_EQ(take(), (Strings{"L:eventfd_del - 1010+4 =7"}));
    EXPECT_EQ(as->ioeventfd_nb, 0);
}

TEST_F(Listeners, CoalescedRangesAreClippedToEachFlatRange)
{
    MemoryRegion *dev = make_io("dev", 0x1000);
    memory_region_add_subregion(root, 0x4000, dev);
    // The cover hides 0x4180 to 0x427f, leaving dev visible as 0x4000+0x180 and 0x4280+0xd80.
    memory_region_add_subregion_overlap(root, 0x4180, make_io("cover", 0x100), 1);
    listen("L");
    take();

    memory_region_add_coalescing(dev, 0x100, 0x200);
    EXPECT_TRUE(dev->flush_coalesced_mmio);
    // The coalesced range is 0x4100 to 0x42ff in the address space. Cut to the first flat range it
    // is 0x4100+0x80, cut to the second 0x4280+0x80, and the 0x100 bytes under the cover drop out.
    // Each flat range is first cleared over its full length.
    EXPECT_EQ(take(), (Strings{"L:coalesced_del dev 4000+180 @4000+180",
                               "L:coalesced_add dev 4000+180 @4100+80",
                               "L:coalesced_del dev 4280+d80 @4280+d80",
                               "L:coalesced_add dev 4280+d80 @4280+80"}));

    memory_region_clear_coalescing(dev);
    EXPECT_FALSE(dev->flush_coalesced_mmio);
    EXPECT_EQ(take(), (Strings{"L:coalesced_del dev 4000+180 @4000+180",
                               "L:coalesced_del dev 4280+d80 @4280+d80"}));
    // Nothing to drop: no listener call.
    memory_region_clear_coalescing(dev);
    EXPECT_TRUE(take().empty());
}

TEST_F(Listeners, GlobalDirtyLogStopWaitsForTheMachineToRun)
{
    listen("L");
    take();

    memory_global_dirty_log_start();
    // The start is announced before the rebuild and the stop after it, so the rebuild that changes
    // the masks falls inside the logged period in both directions.
    EXPECT_EQ(take(), (Strings{"L:log_global_start", "L:begin", "L:commit"}));
    EXPECT_TRUE(global_dirty_log.load());
    memory_global_dirty_log_stop();
    EXPECT_EQ(take(), (Strings{"L:begin", "L:commit", "L:log_global_stop"}));
    EXPECT_FALSE(global_dirty_log.load());

    // Paused: the stop waits for the machine to run.
    memory_global_dirty_log_start();
    take();
    test_machine_change(false, RUN_STATE_PAUSED);
    memory_global_dirty_log_stop();
    // A repeated stop while one is pending must not queue another: a single log_global_stop
    // appears once the machine runs.
    memory_global_dirty_log_stop();
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(global_dirty_log.load());
    test_machine_change(true, RUN_STATE_RUNNING);
    EXPECT_EQ(take(), (Strings{"L:begin", "L:commit", "L:log_global_stop"}));

    // A start before the machine runs cancels the pending stop.
    memory_global_dirty_log_start();
    test_machine_change(false, RUN_STATE_PAUSED);
    memory_global_dirty_log_stop();
    memory_global_dirty_log_start();
    // Drops the calls up to here, so the next check covers the change to running alone.
    take();
    test_machine_change(true, RUN_STATE_RUNNING);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(global_dirty_log.load());

    // A listener registered meanwhile hears of it.
    listen("M");
    // The late listener gets the announcement inside its replay, between begin and commit. L,
    // already informed, hears nothing.
    EXPECT_EQ(take(), (Strings{"M:begin", "M:log_global_start", "M:commit"}));
    // The flag is shared by the whole program, so it is switched off for the tests that follow.
    memory_global_dirty_log_stop();
    take();
}

TEST_F(Listeners, SyncVisitsLoggedRangesOnly)
{
    MemoryRegion *logged = make_io("logged", 0x1000);
    MemoryRegion *other = make_io("other", 0x1000);
    logged->dirty_log_mask = 1;
    // A different bit from the region above: a nonzero mask is enough for a sync, whichever client
    // set it. The quiet region keeps mask 0 and is passed over.
    other->dirty_log_mask = 4;
    memory_region_add_subregion(root, 0, make_io("quiet", 0x1000));
    memory_region_add_subregion(root, 0x1000, logged);
    memory_region_add_subregion(root, 0x2000, other);
    listen("L");
    take();

    memory_global_dirty_log_sync();
    EXPECT_EQ(take(), (Strings{"L:log_sync logged 1000+1000", "L:log_sync other 2000+1000"}));
    memory_region_sync_dirty_bitmap(other);
    // The per-region sync narrows the visit to the ranges of that region, so the logged one isn't
    // called again.
    EXPECT_EQ(take(), (Strings{"L:log_sync other 2000+1000"}));
}

} // namespace
