// Close-all at exit: what is still running completes first, and no node
// is left.
#include "util/osdep.h"

#include "block-fixture.h"
#include "block/block-backend.h"
#include "util/coroutine.h"

namespace {

struct PendingRead {
    BlockBackend *blk;
    int ret;
    bool done;
};

void read_co(void *opaque)
{
    auto *p = static_cast<PendingRead *>(opaque);
    uint8_t buf[512];
    p->ret = blk_pread(p->blk, 0, buf, sizeof(buf));
    p->done = true;
}

TEST_F(BlockTest, ANullAioRequestPendingAtExitCompletesBeforeCloseAllReturns)
{
    BlockBackend *blk = blk_new_open("null-aio://", nullptr, nullptr, BDRV_O_RDWR, &error_abort);
    PendingRead p = {blk, 0, false};
    zyva_coroutine_enter(zyva_coroutine_create(read_co, &p));
    // Never inside the call that started it.
    ASSERT_FALSE(p.done);
    // Counted by the backend and by the request path.
    ASSERT_EQ(blk_bs(blk)->in_flight.load(), 2u);

    bdrv_close_all();
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.ret, 512);
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr);
    blk_unref(blk);
}

} // namespace
