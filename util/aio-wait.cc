// Waiting in the main loop for work done in another context.
#include "util/osdep.h"

#include <cassert>

#include "block/aio.h"

namespace {

void dummy_bh_cb(void *opaque)
{
    // Only makes a waiting poll of the main context return.
}

struct AioWaitBHData {
    AioWait wait;
    std::atomic<bool> done;
    BottomHalfFunc *cb;
    void *opaque;
};

void aio_wait_bh(void *opaque)
{
    auto *data = static_cast<AioWaitBHData *>(opaque);
    data->cb(data->opaque);
    data->done.store(true);
    aio_wait_kick(&data->wait);
}

} // namespace

void aio_wait_kick(AioWait *wait)
{
    // Pairs with the waiter's increment before it tests its condition.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (wait->num_waiters.load()) {
        aio_bh_schedule_oneshot(zyva_get_aio_context(), dummy_bh_cb, nullptr);
    }
}

// The caller holds ctx once (it is released while the main context waits).
void aio_wait_bh_oneshot(AioContext *ctx, BottomHalfFunc *cb, void *opaque)
{
    AioWaitBHData data{.wait = {}, .done = false, .cb = cb, .opaque = opaque};
    assert(zyva_get_current_aio_context() == zyva_get_aio_context());
    aio_bh_schedule_oneshot(ctx, aio_wait_bh, &data);
    aio_wait_while(&data.wait, ctx, [&data] { return !data.done.load(); });
}
