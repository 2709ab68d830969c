// filter-buffer on the ztest accelerator's virtual clock: the interval
// property, release of everything held at each interval in order, a
// stopped clock that releases nothing, status off, a dump after the
// buffer, an empty frame and a sender deleted while its packet was held.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/filter-fixture.h"
#include "program-run.h"
#include "util/main-loop.h"

namespace {

using zyva_test::FilterLink;
using Frames = std::vector<std::string>;

class FilterBuffer : public FilterLink {
protected:
    // A buffer on b0 releasing every interval microseconds, its timer
    // armed from now.
    std::string buffer(const std::string &id, uint32_t interval, const std::string &more = "")
    {
        return add("filter-buffer", id,
                   "'netdev': 'b0', 'interval': " + std::to_string(interval) + more);
    }
};

TEST_F(FilterBuffer, IntervalIsRequiredAndPositive)
{
    EXPECT_EQ(add("filter-buffer", "fb", "'netdev': 'b0'"),
              "Parameter 'interval' expects a non-zero interval");
    EXPECT_EQ(buffer("fb", 0), "Property 'filter-buffer.interval' requires a positive value");
    EXPECT_FALSE(exists("fb"));
    ASSERT_EQ(buffer("fb", 1000), "");
    EXPECT_EQ(zyva_test::zmp_get("/objects/fb", "interval"), "1000");
    EXPECT_EQ(set("fb", "interval", "0"),
              "Property 'filter-buffer.interval' requires a positive value");
    EXPECT_EQ(zyva_test::zmp_get("/objects/fb", "interval"), "1000");
}

TEST_F(FilterBuffer, PacketsOfOneIntervalArriveTogetherInOrderAtTheRelease)
{
    ASSERT_EQ(buffer("fb", 1000), "");
    // The sender counts each packet as sent at once.
    EXPECT_EQ(send(nic(), "in-1"), 4);
    EXPECT_EQ(send(backend(), "out-1"), 5);
    step_us(400);
    EXPECT_EQ(send(nic(), "in-2"), 4);
    EXPECT_EQ(send(nic(), "in-3"), 4);
    step_us(599);
    EXPECT_TRUE(backend_end.got.empty());
    EXPECT_TRUE(nic_end.got.empty());
    step_us(1);
    EXPECT_EQ(backend_end.got, (Frames{"in-1", "in-2", "in-3"}));
    EXPECT_EQ(nic_end.got, (Frames{"out-1"}));
    // The next interval starts at the release.
    send(nic(), "in-4");
    step_us(999);
    EXPECT_EQ(backend_end.got.size(), 3u);
    step_us(1);
    EXPECT_EQ(backend_end.got.back(), "in-4");
}

TEST_F(FilterBuffer, AStoppedMachineReleasesNothing)
{
    ASSERT_EQ(buffer("fb", 1000), "");
    send(nic(), "held");
    step_us(500);
    // Stopped, the virtual clock stands: the main loop runs its timers,
    // host time passes, nothing is due.
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, false);
    int64_t stopped_at = vclock();
    for (int i = 0; i < 20; i++) {
        zyva_mutex_lock_iothread();
        main_loop_wait(true);
        zyva_mutex_unlock_iothread();
        zyva_clock_run_all_timers();
        usleep(1000);
    }
    EXPECT_EQ(vclock(), stopped_at);
    EXPECT_TRUE(backend_end.got.empty());
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    step_us(500);
    EXPECT_EQ(backend_end.got, (Frames{"held"}));
}

TEST_F(FilterBuffer, StatusOffReleasesEverythingAndOnHoldsAgain)
{
    ASSERT_EQ(buffer("fb", 1000), "");
    send(nic(), "a");
    send(backend(), "b");
    EXPECT_EQ(set("fb", "status", "'off'"), "");
    EXPECT_EQ(backend_end.got, (Frames{"a"}));
    EXPECT_EQ(nic_end.got, (Frames{"b"}));
    // Off, packets pass untouched and no release comes.
    send(nic(), "c");
    EXPECT_EQ(backend_end.got, (Frames{"a", "c"}));
    step_us(5000);
    EXPECT_EQ(set("fb", "status", "'on'"), "");
    send(nic(), "d");
    step_us(999);
    EXPECT_EQ(backend_end.got.size(), 2u);
    step_us(1);
    EXPECT_EQ(backend_end.got, (Frames{"a", "c", "d"}));
}

TEST_F(FilterBuffer, CreatedOffItPassesEverythingUntilSwitchedOn)
{
    ASSERT_EQ(buffer("fb", 1000, ", 'status': 'off'"), "");
    send(nic(), "a");
    EXPECT_EQ(backend_end.got, (Frames{"a"}));
    step_us(300);
    EXPECT_EQ(set("fb", "status", "'on'"), "");
    send(nic(), "b");
    step_us(999);
    EXPECT_EQ(backend_end.got, (Frames{"a"}));
    step_us(1);
    EXPECT_EQ(backend_end.got, (Frames{"a", "b"}));
    // Off and on again, one timer still runs.
    EXPECT_EQ(set("fb", "status", "'off'"), "");
    EXPECT_EQ(set("fb", "status", "'on'"), "");
    send(nic(), "c");
    step_us(1000);
    EXPECT_EQ(backend_end.got, (Frames{"a", "b", "c"}));
}

TEST_F(FilterBuffer, SwitchingOnKeepsEveryOtherTimerRunning)
{
    // The later release is behind this filter's on the clock's list.
    ASSERT_EQ(buffer("late", 5000), "");
    ASSERT_EQ(buffer("fb", 1000, ", 'status': 'off'"), "");
    send(nic(), "held-late");
    EXPECT_EQ(set("fb", "status", "'on'"), "");
    step_us(5000);
    EXPECT_EQ(backend_end.got, (Frames{"held-late"}));
}

TEST_F(FilterBuffer, ADumpAfterTheBufferSeesPacketsAtTheRelease)
{
    zyva_test::TempDir dir("buffer");
    const std::string file = dir.path("b.pcap");
    ASSERT_EQ(buffer("fb", 1000, ", 'queue': 'tx'"), "");
    ASSERT_EQ(add("filter-dump", "d", "'netdev': 'b0', 'file': '" + file + "'"), "");
    send(backend(), std::string(60, 'x'));
    EXPECT_EQ(zyva_test::read_file(file).size(), 24u);
    int64_t release_us = (vclock() / 1000) + 1000;
    step_us(1000);
    std::string cap = zyva_test::read_file(file);
    ASSERT_EQ(cap.size(), 24u + 16 + 60);
    // Stamped at the release.
    uint32_t usec = uint8_t(cap[28]) | uint8_t(cap[29]) << 8 | uint8_t(cap[30]) << 16 |
                    uint32_t(uint8_t(cap[31])) << 24;
    EXPECT_EQ(int64_t(usec), release_us % 1000000);
    EXPECT_EQ(nic_end.got, (Frames{std::string(60, 'x')}));
    ASSERT_EQ(del("d"), "");
}

TEST_F(FilterBuffer, AnEmptyFrameDoesNotStallTheTrafficBehindIt)
{
    ASSERT_EQ(buffer("fb", 1000), "");
    send(nic(), "");
    send(nic(), "behind");
    step_us(1000);
    EXPECT_EQ(backend_end.got, (Frames{"behind"}));
    send(nic(), "later");
    step_us(1000);
    EXPECT_EQ(backend_end.got, (Frames{"behind", "later"}));
}

TEST_F(FilterBuffer, AHeldPacketWhoseSenderWasDeletedIsDropped)
{
    ASSERT_EQ(buffer("fb", 1000), "");
    send(nic(), "from-the-nic");
    send(backend(), "to-the-nic");
    delete_nic();
    step_us(1000);
    EXPECT_TRUE(backend_end.got.empty());
    // The back-end still works without a peer.
    EXPECT_EQ(send(backend(), "alone"), 5);
    step_us(1000);
    EXPECT_TRUE(backend_end.got.empty());
}

TEST_F(FilterBuffer, DeletingTheFilterReleasesWhatItHeld)
{
    ASSERT_EQ(buffer("fb", 1000), "");
    send(nic(), "held");
    ASSERT_EQ(del("fb"), "");
    EXPECT_EQ(backend_end.got, (Frames{"held"}));
    send(nic(), "direct");
    EXPECT_EQ(backend_end.got, (Frames{"held", "direct"}));
}

} // namespace
