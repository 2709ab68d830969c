// Test support: an event-loop context run by a thread of its own, as an
// I/O thread runs one.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <functional>

#include "block/aio.h"
#include "standins/current-aio-context.h"
#include "util/error.h"
#include "util/thread.h"

class AioThread {
public:
    AioThread()
    {
        ctx = aio_context_new(&error_abort);
        zyva_thread_create(&thread, "aio-thread", run, this, ZYVA_THREAD_JOINABLE);
    }

    ~AioThread()
    {
        // A bottom half is never lost between two polls, a plain flag could be.
        aio_bh_schedule_oneshot(ctx, [](void *opaque) {
            static_cast<AioThread *>(opaque)->stopping.store(true);
        }, this);
        zyva_thread_join(&thread);
        aio_context_unref(ctx);
    }

    AioThread(const AioThread &) = delete;
    AioThread &operator=(const AioThread &) = delete;

    // Runs fn in the thread and returns once it has run.
    void run_sync(std::function<void()> fn)
    {
        struct Call {
            std::function<void()> fn;
            ZyvaEvent done;
        } call{std::move(fn), {}};
        zyva_event_init(&call.done, false);
        aio_bh_schedule_oneshot(ctx, [](void *opaque) {
            auto *c = static_cast<Call *>(opaque);
            c->fn();
            zyva_event_set(&c->done);
        }, &call);
        zyva_event_wait(&call.done);
        zyva_event_destroy(&call.done);
    }

    AioContext *ctx = nullptr;
    ZyvaThread thread{};

private:
    static void *run(void *opaque)
    {
        auto *self = static_cast<AioThread *>(opaque);
        standin_set_current_aio_context(self->ctx);
        while (!self->stopping.load()) {
            aio_poll(self->ctx, true);
        }
        standin_set_current_aio_context(nullptr);
        return nullptr;
    }

    std::atomic<bool> stopping{false};
};
