// One-shot thread events.  The state word decides everything; the kernel is
// entered only to sleep on a busy event and to wake its sleepers, so setting
// an event nobody waits for, and waiting for one already set, cost no system
// call.
#include "util/osdep.h"

#include "util/thread.h"

#include <atomic>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>

#include "thread-internal.h"

namespace {

constexpr int32_t EV_SET = 0;
constexpr int32_t EV_FREE = 1;
// A waiter sleeps, or is about to: a set must wake it.
constexpr int32_t EV_BUSY = -1;

std::atomic_ref<int32_t> state(ZyvaEvent *ev)
{
    return std::atomic_ref<int32_t>(ev->value);
}

void futex_wait(int32_t *addr, int32_t val)
{
    if (syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0) < 0) {
        // EAGAIN: the word no longer held val; EINTR: a signal.  Either way
        // the caller looks at the word again.
        if (errno != EAGAIN && errno != EINTR) {
            zyva_thread_fatal(errno, "zyva_event_wait");
        }
    }
}

void futex_wake_all(int32_t *addr)
{
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(alignof(int32_t) >= std::atomic_ref<int32_t>::required_alignment);

void zyva_event_init(ZyvaEvent *ev, bool init)
{
    state(ev).store(init ? EV_SET : EV_FREE, std::memory_order_relaxed);
    ev->initialized = true;
}

void zyva_event_destroy(ZyvaEvent *ev)
{
    g_assert(ev->initialized);
    ev->initialized = false;
}

void zyva_event_set(ZyvaEvent *ev)
{
    g_assert(ev->initialized);
    // Orders the setter's earlier writes before a waiter's return, also on
    // the path that finds the event already set and does nothing.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (state(ev).load(std::memory_order_relaxed) != EV_SET) {
        if (state(ev).exchange(EV_SET) == EV_BUSY) {
            futex_wake_all(&ev->value);
        }
    }
}

void zyva_event_reset(ZyvaEvent *ev)
{
    g_assert(ev->initialized);
    // OR rather than store: a waiter may turn free into busy at any moment,
    // and busy (all ones) must stay busy.
    if (state(ev).load(std::memory_order_relaxed) == EV_SET) {
        state(ev).fetch_or(EV_FREE);
    }
}

void zyva_event_wait(ZyvaEvent *ev)
{
    g_assert(ev->initialized);
    int32_t value = state(ev).load(std::memory_order_acquire);
    if (value == EV_SET) {
        return;
    }
    if (value == EV_FREE) {
        // Announce the waiter; a set that came in between wins.
        if (!state(ev).compare_exchange_strong(value, EV_BUSY) && value == EV_SET) {
            return;
        }
    }
    while (state(ev).load(std::memory_order_acquire) == EV_BUSY) {
        futex_wait(&ev->value, EV_BUSY);
    }
}
