// Test support: an event-loop context run by a thread of its own, an I/O
// thread made for the test.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "../zom/zom-test.h"
#include "block/aio.h"
#include "sysemu/iothread.h"
#include "util/error.h"
#include "util/thread.h"

class AioThread {
public:
    AioThread()
    {
        zom_test_init();
        static std::atomic<int> next_id;
        std::string id = "aio-thread" + std::to_string(next_id++);
        iothread = iothread_create(id.c_str(), &error_abort);
        ctx = iothread_get_aio_context(iothread);
        thread = iothread->thread;
    }

    // Stops and joins the thread.
    ~AioThread() { iothread_destroy(iothread); }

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

    IOThread *iothread = nullptr;
    AioContext *ctx = nullptr;
    ZyvaThread thread{};
};
