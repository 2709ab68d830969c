// Waiting in the main loop for work done in another context.
#include "util/osdep.h"

#include <atomic>
#include <cassert>

#include "block/aio.h"

namespace {

void dummy_bh_cb(void *opaque)
{
    // Only makes a waiting poll of the main context return.
}

// The waiter count of every one-shot wait.  It lives as long as the
// program: the other context kicks through it after publishing `done`, and
// by then the waiter may have seen `done` and left the record on its stack.
// Kicking first would not do: a waiter that tests `done` between the kick
// and the store would block with nobody left to wake it.
constinit AioWait oneshot_wait{};

// On the waiter's stack; untouched by the other context once `done` is set.
struct AioWaitBHData {
    std::atomic<bool> done;
    BottomHalfFunc *cb;
    void *opaque;
};

void aio_wait_bh(void *opaque)
{
    auto *data = static_cast<AioWaitBHData *>(opaque);
    data->cb(data->opaque);
    data->done.store(true);
    aio_wait_kick(&oneshot_wait);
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
    AioWaitBHData data{.done = false, .cb = cb, .opaque = opaque};
    assert(zyva_get_current_aio_context() == zyva_get_aio_context());
    aio_bh_schedule_oneshot(ctx, aio_wait_bh, &data);
    aio_wait_while(&oneshot_wait, ctx, [&data] { return !data.done.load(); });
}
