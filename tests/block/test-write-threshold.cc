// The write threshold of a node: the amount a write exceeds it by, the
// one event per setting, the notifier kept once across settings, and the
// machine-protocol command.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "block-fixture.h"
#include "block/write-threshold.h"
#include "event-log.h"
#include "zmp-reply.h"

namespace {

// Each test gives a fresh recording node a threshold, then either asks how far a request exceeds
// it or writes through the child link and looks at the event log. The setting lives on the node
// along with a notifier in its before-write list, so the length of that list shows whether a
// threshold is armed. SetUp starts the log once the node is linked, and TearDown stops it before
// the link goes.
class WriteThresholdTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        bs_ = recording_open("wt0");
        child_ = link(bs_);
        event_log_start();
    }
    void TearDown() override
    {
        event_log_stop();
        unlink_child(child_);
    }
    void write(int64_t offset, int bytes)
    {
        std::vector<uint8_t> buf(bytes, 0x5a);
        ASSERT_EQ(bdrv_pwrite(child_, offset, buf.data(), bytes), bytes);
    }
    int notifiers() const
    {
        // The walk counts the whole before-write list, whoever added to it, so the expected 0 and
        // 1 hold while nothing else registers on the node.
        int n = 0;
        for (NotifierWithReturn *p = bs_->before_write_notifiers.head; p; p = p->next) {
            n++;
        }
        return n;
    }

    BlockNode *bs_ = nullptr;
    BlockChild *child_ = nullptr;
};

TEST_F(WriteThresholdTest, AmountExceededIsTheEndBeyondTheThreshold)
{
    struct Case {
        int64_t offset;
        unsigned bytes;
        uint64_t amount;
    };
    // The amount is offset + bytes - 1000, or 0 if that is not positive: 5000 + 10 gives 4010, and
    // an empty request at 1001 still exceeds by 1.
    constexpr Case cases[] = {
        {900, 100, 0}, {901, 100, 1}, {5000, 10, 4010}, {0, 1000, 0}, {1000, 0, 0}, {1001, 0, 1},
    };
    // A null request will do here, because without a threshold the answer is 0 whatever the
    // request.
    EXPECT_EQ(bdrv_write_threshold_exceeded(bs_, nullptr), 0u);
    bdrv_write_threshold_set(bs_, 1000);
    for (const Case &c : cases) {
        TrackedRequest req = {};
        req.bs = bs_;
        req.offset = c.offset;
        req.bytes = c.bytes;
        EXPECT_EQ(bdrv_write_threshold_exceeded(bs_, &req), c.amount) << c.offset << "+" << c.bytes;
    }
    bdrv_write_threshold_set(bs_, 0);
}

TEST_F(WriteThresholdTest, TheFirstWriteBeyondSendsOneEventAndClearsIt)
{
    bdrv_write_threshold_set(bs_, 1024);
    // This ends at 512 + 512 = 1024, on the threshold but not beyond it, so the setting stays
    // armed.
    write(512, 512);
    EXPECT_TRUE(event_log().empty());
    EXPECT_EQ(bdrv_write_threshold_get(bs_), 1024u);

    write(1024, 512);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0],
              "BLOCK_WRITE_THRESHOLD amount-exceeded=512 node-name=\"wt0\" write-threshold=1024");
    EXPECT_FALSE(bdrv_write_threshold_is_set(bs_));
    EXPECT_EQ(notifiers(), 0);

    write(4096, 512);
    EXPECT_EQ(event_log().size(), 1u);
}

TEST_F(WriteThresholdTest, SettingsShareOneNotifier)
{
    bdrv_write_threshold_set(bs_, 0);
    EXPECT_EQ(notifiers(), 0);
    bdrv_write_threshold_set(bs_, 1000);
    bdrv_write_threshold_set(bs_, 2048);
    EXPECT_EQ(notifiers(), 1);
    EXPECT_EQ(bdrv_write_threshold_get(bs_), 2048u);
    // The end, 1536, is beyond the replaced 1000 but short of 2048, so silence shows that the
    // later setting took over.
    write(1024, 512);
    EXPECT_TRUE(event_log().empty());
    bdrv_write_threshold_set(bs_, 0);
    EXPECT_EQ(notifiers(), 0);
    write(4096, 512);
    EXPECT_TRUE(event_log().empty());
}

TEST_F(WriteThresholdTest, TheCommandFindsNodesByNodeNameOnly)
{
    EXPECT_TRUE(zmp_reply_is("{'execute': 'block-set-write-threshold', "
                             "'arguments': {'node-name': 'wt0', 'write-threshold': 4096}}",
                             "{'return': {}}"));
    EXPECT_EQ(bdrv_write_threshold_get(bs_), 4096u);
    EXPECT_TRUE(zmp_reply_is(
        "{'execute': 'block-set-write-threshold', "
        "'arguments': {'node-name': 'nosuch', 'write-threshold': 1}}",
        "{'error': {'class': 'GenericError', 'desc': \"Device 'nosuch' not found\"}}"));
    // Setting 0 takes the notifier off the node before TearDown drops the link.
    bdrv_write_threshold_set(bs_, 0);
}

} // namespace
