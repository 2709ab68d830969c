// The virtio bus on test transports: plugging (features and the DMA
// address space) and the counted switch of kicks onto host notifiers.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "exec/address-spaces.h"
#include "sysemu/replay.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

using Assigned = std::vector<std::pair<int, bool>>;

class VirtioBusTest : public VirtioTest {
public:
    // The bus is looked up through the transport on each call, so make has to come first.
    VirtioBus *bus() { return m.transport->bus; }
};

// The log records each binding as queue number and on or off. The second start adds nothing to it,
// and stop goes through the queues in the same rising order as start.
TEST_F(VirtioBusTest, StartAndStopBindEveryExistingQueue)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 2));
    EXPECT_TRUE(virtio_bus_ioeventfd_enabled(bus()));
    EXPECT_EQ(virtio_bus_start_ioeventfd(bus()), 0);
    EXPECT_TRUE(bus()->ioeventfd_active);
    EXPECT_EQ(m.log.assigned, (Assigned{{0, true}, {1, true}}));
    EXPECT_GE(vq(0)->host_notifier.fd, 0);
    EXPECT_EQ(virtio_bus_start_ioeventfd(bus()), 0) << "already active";
    EXPECT_EQ(m.log.assigned.size(), 2u);

    virtio_bus_stop_ioeventfd(bus());
    EXPECT_FALSE(bus()->ioeventfd_active);
    EXPECT_EQ(m.log.assigned, (Assigned{{0, true}, {1, true}, {0, false}, {1, false}}));
    EXPECT_EQ(vq(0)->host_notifier.fd, -1);
}

// A kick through an event file would be handled by the main loop at
// another instruction in each run of a recording.
TEST_F(VirtioBusTest, UnderRecordReplayKicksStayOffEventFiles)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 1));
    for (ReplayMode mode : {REPLAY_MODE_RECORD, REPLAY_MODE_PLAY}) {
        replay_mode = mode;
        EXPECT_FALSE(virtio_bus_ioeventfd_enabled(bus()));
        EXPECT_EQ(virtio_bus_start_ioeventfd(bus()), -ENOSYS);
        EXPECT_FALSE(bus()->ioeventfd_active);
    }
    // The mode is a global, so it is put back for the tests that follow.
    replay_mode = REPLAY_MODE_NONE;
    EXPECT_TRUE(virtio_bus_ioeventfd_enabled(bus()));
}

// No main loop runs between start and stop, so the one handled kick is picked up by stop itself.
// Otherwise a request made just before the switch would wait for another kick.
TEST_F(VirtioBusTest, AKickPendingAtStopIsHandled)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 1));
    virtqueue_set_rings(m.vdev, 0, 0x1000, 0x1100, 0x2000);
    ASSERT_EQ(virtio_bus_start_ioeventfd(bus()), 0);
    // Start signals each notifier once for requests already in the ring.
    virtio_bus_stop_ioeventfd(bus());
    EXPECT_EQ(m.handled[0], 1);
}

// Grabs are counted. The first one unbinds the queue, and the release that brings the count back
// to 0 binds it again, because ioeventfd_active stays set in between.
TEST_F(VirtioBusTest, GrabsStopTheNotifiersUntilTheLastRelease)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 1));
    ASSERT_EQ(virtio_bus_start_ioeventfd(bus()), 0);
    m.log.assigned.clear();

    EXPECT_EQ(virtio_bus_grab_ioeventfd(bus()), 0);
    EXPECT_EQ(m.log.assigned, (Assigned{{0, false}}));
    EXPECT_TRUE(bus()->ioeventfd_active) << "remembered for the release";
    EXPECT_EQ(virtio_bus_grab_ioeventfd(bus()), 0);
    EXPECT_EQ(bus()->ioeventfd_grabbed, 2);

    virtio_bus_release_ioeventfd(bus());
    EXPECT_EQ(m.log.assigned.size(), 1u) << "one grab is still held";
    virtio_bus_release_ioeventfd(bus());
    EXPECT_EQ(m.log.assigned, (Assigned{{0, false}, {0, true}}));
    EXPECT_TRUE(bus()->ioeventfd_active);
    EXPECT_EQ(bus()->ioeventfd_grabbed, 0);
}

// A start during a grab returns 0 but binds nothing; the release then carries it out.
TEST_F(VirtioBusTest, GrabWhileInactiveStartsNothingAtRelease)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 1));
    EXPECT_EQ(virtio_bus_grab_ioeventfd(bus()), 0);
    EXPECT_EQ(virtio_bus_start_ioeventfd(bus()), 0);
    EXPECT_TRUE(m.log.assigned.empty()) << "the grab owner has the notifiers";
    virtio_bus_release_ioeventfd(bus());
    EXPECT_EQ(m.log.assigned, (Assigned{{0, true}}));
}

TEST_F(VirtioBusTest, TransportWithoutBindingGivesEnosys)
{
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS_PLAIN, 1));
    EXPECT_FALSE(virtio_bus_ioeventfd_enabled(bus()));
    EXPECT_EQ(virtio_bus_start_ioeventfd(bus()), -ENOSYS);
    EXPECT_FALSE(bus()->ioeventfd_active);
    // Grabbing and setting a single notifier report the missing binding just as start does.
    EXPECT_EQ(virtio_bus_grab_ioeventfd(bus()), -ENOSYS);
    EXPECT_EQ(virtio_bus_set_host_notifier(bus(), 0, true), -ENOSYS);
}

TEST_F(VirtioBusTest, DisabledTransportGivesEnosys)
{
    // Unlike the plain transport, this one can bind, but it is switched off before make; start has
    // to give the same answer.
    m.log.ioeventfd_enabled = false;
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 1));
    EXPECT_EQ(virtio_bus_start_ioeventfd(bus()), -ENOSYS);
    EXPECT_FALSE(bus()->ioeventfd_active);
}

// Queues 0 and 1 are bound when queue 2 fails, and they are unbound in reverse, 1 and then 0. The
// failed call itself is not in the log. The -16 in the message is -EBUSY, and all three queues,
// also the one that failed, end without a descriptor.
TEST_F(VirtioBusTest, FailedStartUndoesEarlierQueues)
{
    m.log.assign_fail_at = 2;
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 3));
    testing::internal::CaptureStderr();
    int r = virtio_bus_start_ioeventfd(bus());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -EBUSY);
    EXPECT_FALSE(bus()->ioeventfd_active);
    EXPECT_EQ(m.log.assigned, (Assigned{{0, true}, {1, true}, {1, false}, {0, false}}));
    EXPECT_NE(err.find("virtio_bus_start_ioeventfd: failed. Fallback to userspace (slower)."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("unable to assign ioeventfd: -16"), std::string::npos) << err;
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(vq(n)->host_notifier.fd, -1);
    }
}

// The device drops the IOMMU bit from its features, so finding it offered shows that plugging put
// it back. The settings go in before make, since plugging happens there.
TEST_F(VirtioBusTest, PlugOffersTheIommuBitAgainOnATransportWithADmaSpace)
{
    m.log.with_dma_as = true;
    iommu_platform = true;
    drop_features = uint64_t(1) << VIRTIO_F_IOMMU_PLATFORM;
    ASSERT_TRUE(make());
    EXPECT_TRUE(virtio_host_feature_test(m.vdev, VIRTIO_F_IOMMU_PLATFORM));
    EXPECT_EQ(m.vdev->dma_as, &address_space_memory);
}

// A DMA space on the transport is not enough: without iommu_platform the bit stays off. The four
// features checked last are offered without being asked for.
TEST_F(VirtioBusTest, PlugWithoutTheIommuPropertyUsesSystemMemory)
{
    m.log.with_dma_as = true;
    ASSERT_TRUE(make());
    EXPECT_FALSE(virtio_host_feature_test(m.vdev, VIRTIO_F_IOMMU_PLATFORM));
    EXPECT_EQ(m.vdev->dma_as, &address_space_memory);
    EXPECT_TRUE(virtio_host_feature_test(m.vdev, VIRTIO_RING_F_INDIRECT_DESC));
    EXPECT_TRUE(virtio_host_feature_test(m.vdev, VIRTIO_RING_F_EVENT_IDX));
    EXPECT_TRUE(virtio_host_feature_test(m.vdev, VIRTIO_F_NOTIFY_ON_EMPTY));
    EXPECT_TRUE(virtio_host_feature_test(m.vdev, VIRTIO_F_ANY_LAYOUT));
}

// Three vectors give the numbers 0 to 2. A queue goes to the head of its vector's list, so queue
// 1, set last, comes before queue 0. Moving queue 1 to vector 0 leaves queue 0 alone on vector 2,
// and the reset empties both lists.
TEST_F(VirtioBusTest, DeviceQueriesReachThePluggedDevice)
{
    m.log.nvectors = 3;
    ASSERT_TRUE(make(TYPE_VIRTIO_TEST_BUS, 2));
    EXPECT_EQ(virtio_bus_get_device(bus()), m.vdev);
    EXPECT_EQ(virtio_bus_get_vdev_id(bus()), 0x7E);
    EXPECT_EQ(virtio_bus_get_vdev_config_len(bus()), 8u);
    EXPECT_EQ(virtio_bus_get_vdev_bad_features(bus()), 0u);
    // Vector lists follow the transport's vector count.
    virtqueue_set_vector(m.vdev, 0, 2);
    virtqueue_set_vector(m.vdev, 1, 2);
    EXPECT_EQ(virtio_vector_queue_first(m.vdev, 2), vq(1));
    EXPECT_EQ(virtio_vector_queue_next(vq(1)), vq(0));
    virtqueue_set_vector(m.vdev, 1, 0);
    EXPECT_EQ(virtio_vector_queue_first(m.vdev, 2), vq(0));
    EXPECT_EQ(virtio_vector_queue_next(vq(0)), nullptr);
    virtio_bus_reset(bus());
    EXPECT_EQ(virtio_vector_queue_first(m.vdev, 0), nullptr);
    EXPECT_EQ(virtio_vector_queue_first(m.vdev, 2), nullptr);
}

} // namespace
