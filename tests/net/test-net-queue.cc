// Packet delivery: down links, flow control with blocked receivers, the
// run-state handler's flush and purge, the queue limit, purging by sender,
// sends from inside a delivery and the flat-buffer limit.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "machine-run-state.h"
#include "net/net.h"
#include "net/queue.h"
#include "util/error.h"

namespace {

// A client that records what it takes; while refusing it answers 0.
struct Recorder {
    // Must stay the first member: as_recorder turns a pointer to it into a pointer to the whole
    // Recorder.
    NetClientState nc;
    // Points at a vector of the fixture. net_client_new gets only a byte size and runs no C++
    // constructor, so a vector held here by value would never be set up.
    std::vector<std::string> *got;
    // SetUp does not assign this flag or the next; both rely on the client's memory starting as
    // zeros.
    bool refusing;
    // Sent back to its peer from inside the first delivery.
    bool echo_once;
};

Recorder *as_recorder(NetClientState *nc)
{
    return reinterpret_cast<Recorder *>(nc);
}

ssize_t recorder_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    Recorder *r = as_recorder(nc);
    if (r->refusing) {
        return 0;
    }
    // Built with an explicit length, since packet data has no terminator.
    r->got->emplace_back(reinterpret_cast<const char *>(buf), size);
    if (r->echo_once) {
        // Cleared before the send, so that a delivery coming back from it could not echo again.
        r->echo_once = false;
        // Into the peer's queue, which is not the one delivering.
        EXPECT_EQ(net_send_packet(&r->nc, reinterpret_cast<const uint8_t *>("inner"), 5), 5);
    }
    return size;
}

const NetClientInfo recorder_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Recorder),
    .receive = recorder_receive,
};

// Used for the sender. It differs only in driver type and still records, because the echo test
// delivers a packet back to it.
const NetClientInfo nic_like_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(Recorder),
    .receive = recorder_receive,
};

// Completions seen, as (sender, result).
std::vector<std::pair<NetClientState *, ssize_t>> completions;

// The callback gets no user pointer, hence the global list. A result of 0 means the packet was
// purged; otherwise it is what the receiver returned.
void record_completion(NetClientState *sender, ssize_t ret)
{
    completions.emplace_back(sender, ret);
}

class NetQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, because packets sent while the machine is stopped are queued and not
        // delivered.
        test_machine_set_running();
        completions.clear();
        // Installs the run-state handler; no option group exists.
        ASSERT_EQ(net_init_clients(&error_abort), 0);
        receiver = as_recorder(net_client_new(&recorder_info, nullptr, "rec", "receiver"));
        receiver->got = &received;
        sender = as_recorder(net_client_new(&nic_like_info, &receiver->nc, "rec", "sender"));
        sender->got = &sender_got;
    }
    void TearDown() override
    {
        // An ASSERT may leave a test early with the machine paused; the state is put back for the
        // next one.
        test_machine_set_running();
        net_cleanup();
    }

    // Returns the length if the packet was delivered or dropped at a down link, and 0 if it was
    // queued or lost to a full queue. The callback runs only for a packet that was queued.
    ssize_t send(const std::string &s, NetPacketSent *cb = nullptr)
    {
        return net_send_packet_async(&sender->nc, reinterpret_cast<const uint8_t *>(s.data()),
                                     s.size(), cb);
    }
    // Waiting packets sit in the receiver's incoming queue, not with the sender.
    uint32_t queued() { return net_queue_count(receiver->nc.incoming); }

    std::vector<std::string> received;
    std::vector<std::string> sender_got;
    Recorder *receiver = nullptr;
    Recorder *sender = nullptr;
};

// A link down at either end swallows the packet but reports its full length, so the sender carries
// on as if it had been sent.
TEST_F(NetQueueTest, DownLinksReportSentAndDrop)
{
    sender->nc.link_down = 1;
    EXPECT_EQ(send("abc"), 3);
    sender->nc.link_down = 0;
    receiver->nc.link_down = 1;
    EXPECT_EQ(send("abcd"), 4);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(queued(), 0u);
    receiver->nc.link_down = 0;
    EXPECT_EQ(send("x"), 1);
    EXPECT_EQ(received, std::vector<std::string>{"x"});
}

TEST_F(NetQueueTest, PacketsQueuedWhileStoppedAreDeliveredInOrderAtRun)
{
    test_machine_change(false, RUN_STATE_PAUSED);
    EXPECT_EQ(send("one"), 0);
    EXPECT_EQ(send("two", record_completion), 0);
    EXPECT_EQ(send("three"), 0);
    EXPECT_TRUE(received.empty());
    test_machine_change(true, RUN_STATE_RUNNING);
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));
    // Only "two" had a callback, and its result is its length, 3.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::make_pair(&sender->nc, ssize_t(3)));
}

// Stopping first tries the receiver, which still refuses, and then drops what is left. Each sender
// is told with 0, so none waits for a completion that cannot come.
TEST_F(NetQueueTest, StoppingPurgesWhatABlockedReceiverHolds)
{
    receiver->refusing = true;
    EXPECT_EQ(send("a", record_completion), 0);
    EXPECT_EQ(send("b", record_completion), 0);
    EXPECT_EQ(queued(), 2u);
    test_machine_change(false, RUN_STATE_PAUSED);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(completions, (std::vector<std::pair<NetClientState *, ssize_t>>{{&sender->nc, 0},
                                                                              {&sender->nc, 0}}));
    receiver->refusing = false;
    test_machine_change(true, RUN_STATE_RUNNING);
    EXPECT_TRUE(received.empty());
}

// One refusal blocks the receiver until a flush, even once it would accept again; otherwise p2
// could overtake p1. The flush delivers all three, and p1 and p3, which had callbacks, complete
// with length 2.
TEST_F(NetQueueTest, ABlockedReceiverGetsEverythingInOrderFromOneFlush)
{
    receiver->refusing = true;
    EXPECT_EQ(send("p1", record_completion), 0);
    EXPECT_TRUE(receiver->nc.receive_blocked);
    EXPECT_FALSE(net_can_send_packet(&sender->nc));
    receiver->refusing = false;
    // Still blocked until flushed: later packets queue behind.
    EXPECT_EQ(send("p2"), 0);
    EXPECT_EQ(send("p3", record_completion), 0);
    EXPECT_TRUE(received.empty());
    net_flush_queued_packets(&receiver->nc);
    EXPECT_EQ(received, (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(completions, (std::vector<std::pair<NetClientState *, ssize_t>>{{&sender->nc, 2},
                                                                              {&sender->nc, 2}}));
    EXPECT_TRUE(net_can_send_packet(&sender->nc));
    // Delivered at once, so the flush has also lifted the block.
    EXPECT_EQ(send("p4"), 2);
}

TEST_F(NetQueueTest, AFullQueueDropsOnlyPacketsWithoutCallback)
{
    receiver->refusing = true;
    for (uint32_t i = 0; i < NET_QUEUE_MAX_LEN; i++) {
        ASSERT_EQ(send("x"), 0);
    }
    EXPECT_EQ(queued(), NET_QUEUE_MAX_LEN);
    // The result is 0 here as for a queued packet; only the unchanged count shows the drop.
    EXPECT_EQ(send("lost"), 0);
    EXPECT_EQ(queued(), NET_QUEUE_MAX_LEN);
    // A callback lets the packet past the limit: its sender waits for the completion and would
    // hang if it were dropped.
    EXPECT_EQ(send("kept", record_completion), 0);
    EXPECT_EQ(queued(), NET_QUEUE_MAX_LEN + 1);
    receiver->refusing = false;
    net_flush_queued_packets(&receiver->nc);
    ASSERT_EQ(received.size(), NET_QUEUE_MAX_LEN + 1);
    EXPECT_EQ(received.back(), "kept");
    EXPECT_EQ(completions.size(), 1u);
}

// Uses a queue of its own, with the two clients serving only as sender tags. Purging a completes
// its packets with 0 and leaves b1 and b2 in their order.
TEST_F(NetQueueTest, PurgeBySenderKeepsTheOthersInOrder)
{
    std::vector<std::string> order;
    NetQueue *queue = net_queue_new(
        [](NetClientState *from, unsigned, const struct iovec *iov, int, void *opaque) -> ssize_t {
            static_cast<std::vector<std::string> *>(opaque)->emplace_back(
                static_cast<const char *>(iov[0].iov_base), iov[0].iov_len);
            return iov[0].iov_len;
        },
        &order);
    NetClientState *a = &sender->nc;
    NetClientState *b = &receiver->nc;
    auto append = [&](NetClientState *from, const char *s) {
        net_queue_append(queue, from, NET_PACKET_FLAG_NONE, reinterpret_cast<const uint8_t *>(s),
                         strlen(s), record_completion);
    };
    append(a, "a1");
    append(b, "b1");
    append(a, "a2");
    append(b, "b2");
    net_queue_purge(queue, a);
    EXPECT_EQ(completions, (std::vector<std::pair<NetClientState *, ssize_t>>{{a, 0}, {a, 0}}));
    EXPECT_EQ(net_queue_count(queue), 2u);
    EXPECT_TRUE(net_queue_flush(queue));
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2"}));
    net_queue_free(queue);
}

// The receiver answers from inside a delivery; that packet goes to the
// other end at once, and a send into the delivering queue itself waits
// for the flush behind the current delivery.
TEST_F(NetQueueTest, ASendFromInsideADeliveryIsQueuedNotNested)
{
    std::vector<std::string> order;
    struct Ctx {
        std::vector<std::string> *order;
        NetQueue *queue;
        NetClientState *from;
        // Zero whenever a delivery starts; a nested one would find 1 and fail the check.
        int depth;
    } ctx = {&order, nullptr, &sender->nc, 0};
    // Set only now, because net_queue_new needs the address of ctx, and the callback needs the
    // queue for its inner send.
    ctx.queue = net_queue_new(
        [](NetClientState *from, unsigned, const struct iovec *iov, int, void *opaque) -> ssize_t {
            auto *c = static_cast<Ctx *>(opaque);
            EXPECT_EQ(c->depth, 0);
            c->depth++;
            std::string s(static_cast<const char *>(iov[0].iov_base), iov[0].iov_len);
            c->order->push_back(s);
            if (s == "outer") {
                EXPECT_EQ(net_queue_send(c->queue, c->from, NET_PACKET_FLAG_NONE,
                                         reinterpret_cast<const uint8_t *>("inner"), 5, nullptr),
                          0);
                // Recorded before "inner", which proves that the send returned without delivering.
                c->order->push_back("sent inner");
            }
            c->depth--;
            return iov[0].iov_len;
        },
        &ctx);
    EXPECT_EQ(net_queue_send(ctx.queue, &sender->nc, NET_PACKET_FLAG_NONE,
                             reinterpret_cast<const uint8_t *>("outer"), 5, nullptr),
              5);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "sent inner", "inner"}));
    EXPECT_EQ(net_queue_count(ctx.queue), 0u);
    net_queue_free(ctx.queue);

    // Through clients: the echo reaches the sender while the receiver's
    // queue delivers.
    receiver->echo_once = true;
    EXPECT_EQ(send("ping"), 4);
    EXPECT_EQ(received, std::vector<std::string>{"ping"});
    EXPECT_EQ(sender_got, std::vector<std::string>{"inner"});
}

// The parts add up to NET_BUFSIZE in the first row and pass; one byte more, 100 short plus 101,
// gives -1. A single element needs no gathering, so the limit does not apply.
TEST_F(NetQueueTest, GatheringIsLimitedToTheFlatBufferSize)
{
    std::vector<uint8_t> big(NET_BUFSIZE + 1, 0x5a);
    struct Case {
        std::vector<size_t> parts;
        ssize_t result;
    } cases[] = {
        {{NET_BUFSIZE - 100, 100}, ssize_t(NET_BUFSIZE)},
        {{NET_BUFSIZE - 100, 101}, -1},
        // One element is passed as it is, whatever its size.
        {{NET_BUFSIZE + 1}, ssize_t(NET_BUFSIZE + 1)},
    };
    for (const Case &c : cases) {
        std::vector<struct iovec> iov;
        size_t off = 0;
        for (size_t len : c.parts) {
            // Elements lie end to end in big, whose NET_BUFSIZE + 1 bytes cover the largest row.
            iov.push_back({big.data() + off, len});
            off += len;
        }
        EXPECT_EQ(net_sendv_packet(&sender->nc, iov.data(), iov.size()), c.result);
        // An error does not block the receiver.
        EXPECT_FALSE(receiver->nc.receive_blocked);
    }
    // Three sends, of which the refused one never reached the receiver.
    EXPECT_EQ(received.size(), 2u);
}

// Odd numbers carry a callback, which makes 5000 completions. Even ones would be dropped at a full
// queue, and the last of them, 9998, finds 9998 packets waiting, so the test needs
// NET_QUEUE_MAX_LEN to be above 9998.
TEST_F(NetQueueTest, ManyPacketsPassInOrderWithAndWithoutCallback)
{
    receiver->refusing = true;
    for (int i = 0; i < 10000; i++) {
        ASSERT_EQ(send(std::to_string(i), i % 2 ? record_completion : nullptr), 0);
    }
    receiver->refusing = false;
    net_flush_queued_packets(&receiver->nc);
    ASSERT_EQ(received.size(), 10000u);
    for (int i = 0; i < 10000; i++) {
        ASSERT_EQ(received[i], std::to_string(i));
    }
    EXPECT_EQ(completions.size(), 5000u);
}

} // namespace
