// Clocks, timer lists and timers.
//
// A list's active chain is sorted by expiry and guarded by the list's mutex;
// its head is also read without the mutex, so empty lists cost no lock.
// Callbacks run without the mutex and may arm or delete any timer.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include <poll.h>

#include "sysemu/cpu-timers.h"
#include "sysemu/replay.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/thread.h"
#include "util/timer.h"

namespace {

// A host-clock reading more than this ahead of the previous one counts as
// a jump.
constexpr int64_t HOST_CLOCK_JUMP_NS = 60LL * 1000000000;

struct ZyvaClock {
    // Every list of this clock, newest first; guarded by clock_lists_lock.
    TimerList *timerlists = nullptr;
    NotifierList reset_notifiers;
    std::atomic<int64_t> last{INT64_MIN};
    ClockType type;
    std::atomic<bool> enabled;
};

// The records are valid from load time, so contexts made before the main
// loop exists still get working lists.
constinit ZyvaClock zyva_clocks[ZYVA_CLOCK_MAX] = {
    {.type = ZYVA_CLOCK_REALTIME, .enabled = true},
    {.type = ZYVA_CLOCK_VIRTUAL, .enabled = false},
    {.type = ZYVA_CLOCK_HOST, .enabled = true},
    {.type = ZYVA_CLOCK_VIRTUAL_RT, .enabled = true},
};

// Guards the clocks' lists of timer lists (not the timers).
constinit std::mutex clock_lists_lock;
// Signalled, with clock_lists_lock, when a list unlinked by timerlist_free
// loses its last pin.  Made on first use, as lists may be made and freed
// before this file's own initialisation.
std::condition_variable &list_unpinned()
{
    static std::condition_variable cv;
    return cv;
}

ZyvaClock *zyva_clock_ptr(ClockType type)
{
    assert(type >= 0 && type < ZYVA_CLOCK_MAX);
    return &zyva_clocks[type];
}

int64_t timespec_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The monotonic clock must work before anything reads a clock.
__attribute__((constructor)) void init_get_clock()
{
    timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
        fprintf(stderr, "Could not calibrate ticks\n");
        exit(1);
    }
}

} // namespace

struct TimerList {
    ZyvaClock *clock;
    ZyvaMutex active_timers_lock;
    // Armed timers by expiry; ties in arming order.
    std::atomic<Timer *> active_timers{nullptr};
    // Link in the clock's lists, guarded by clock_lists_lock.
    TimerList *next = nullptr;
    TimerList **pprev = nullptr;
    ZyvaTimerListNotifyCB *notify_cb;
    void *notify_opaque;
    // Reset while the list runs timers, so disabling the clock can wait
    // until no callback of it runs.
    ZyvaEvent timers_done_ev;
    // Disabling threads waiting on timers_done_ev without clock_lists_lock;
    // guarded by that lock.  timerlist_free waits until none is left.
    int pins = 0;
};

TimerListGroup main_loop_tlg;

// Clocks.

int64_t zyva_clock_get_ns(ClockType type)
{
    switch (type) {
    case ZYVA_CLOCK_REALTIME:
        return timespec_ns(CLOCK_MONOTONIC);
    default:
    case ZYVA_CLOCK_VIRTUAL:
        return use_icount.load() ? cpu_get_icount() : cpu_get_clock();
    case ZYVA_CLOCK_HOST: {
        int64_t now = timespec_ns(CLOCK_REALTIME);
        int mode = replay_mode.load();
        if (mode == REPLAY_MODE_PLAY) {
            now = replay_read_clock(REPLAY_CLOCK_HOST);
        } else if (mode == REPLAY_MODE_RECORD) {
            now = replay_save_clock(REPLAY_CLOCK_HOST, now);
        }
        ZyvaClock *clock = zyva_clock_ptr(ZYVA_CLOCK_HOST);
        int64_t last = clock->last.exchange(now);
        // last starts at INT64_MIN, so the first reading always notifies.
        if (now < last || now > last + HOST_CLOCK_JUMP_NS) {
            notifier_list_notify(&clock->reset_notifiers, &now);
        }
        return now;
    }
    case ZYVA_CLOCK_VIRTUAL_RT: {
        int mode = replay_mode.load();
        if (mode == REPLAY_MODE_PLAY) {
            return replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT);
        }
        if (mode == REPLAY_MODE_RECORD) {
            return replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, cpu_get_clock());
        }
        return cpu_get_clock();
    }
    }
}

void zyva_clock_enable(ClockType type, bool enabled)
{
    ZyvaClock *clock = zyva_clock_ptr(type);
    bool old = clock->enabled.exchange(enabled);
    if (enabled && !old) {
        zyva_clock_notify(type);
    } else if (!enabled && old) {
        // The wait is made without clock_lists_lock: a callback still
        // running may create, free or notify lists, which takes it.  The
        // pin keeps the list from being freed meanwhile; a list unlinked
        // during the wait sends the walk back to the head, where lists
        // already waited on (or made after the flag changed, which run no
        // callback of this clock) are passed at once.
        std::unique_lock guard(clock_lists_lock);
        TimerList *tl = clock->timerlists;
        while (tl) {
            tl->pins++;
            guard.unlock();
            zyva_event_wait(&tl->timers_done_ev);
            guard.lock();
            bool linked = tl->pprev != nullptr;
            if (--tl->pins == 0 && !linked) {
                list_unpinned().notify_all();
            }
            tl = linked ? tl->next : clock->timerlists;
        }
    }
}

void zyva_clock_notify(ClockType type)
{
    std::lock_guard guard(clock_lists_lock);
    for (TimerList *tl = zyva_clock_ptr(type)->timerlists; tl; tl = tl->next) {
        timerlist_notify(tl);
    }
}

void zyva_clock_notify_expired(ClockType type)
{
    std::lock_guard guard(clock_lists_lock);
    for (TimerList *tl = zyva_clock_ptr(type)->timerlists; tl; tl = tl->next) {
        if (timerlist_expired(tl)) {
            timerlist_notify(tl);
        }
    }
}

bool zyva_clock_use_for_deadline(ClockType type)
{
    return !(use_icount.load() && type == ZYVA_CLOCK_VIRTUAL);
}

void zyva_clock_register_reset_notifier(ClockType type, Notifier *notifier)
{
    notifier_list_add(&zyva_clock_ptr(type)->reset_notifiers, notifier);
}

void zyva_clock_unregister_reset_notifier(ClockType type, Notifier *notifier)
{
    notifier_remove(notifier);
}

int64_t zyva_clock_get_last(ClockType type)
{
    return zyva_clock_ptr(type)->last.load();
}

void zyva_clock_set_last(ClockType type, int64_t last)
{
    zyva_clock_ptr(type)->last.store(last);
}

int64_t zyva_clock_deadline_ns_all(ClockType type)
{
    // Compared as unsigned, so -1 (none) loses to every deadline.
    uint64_t deadline = UINT64_MAX;
    std::lock_guard guard(clock_lists_lock);
    for (TimerList *tl = zyva_clock_ptr(type)->timerlists; tl; tl = tl->next) {
        deadline = std::min(deadline, uint64_t(timerlist_deadline_ns(tl)));
    }
    return int64_t(deadline);
}

bool zyva_clock_expired(ClockType type)
{
    return timerlist_expired(main_loop_tlg.tl[type]);
}

bool zyva_clock_run_timers(ClockType type)
{
    return timerlist_run_timers(main_loop_tlg.tl[type]);
}

bool zyva_clock_run_all_timers()
{
    bool progress = false;
    for (int type = 0; type < ZYVA_CLOCK_MAX; type++) {
        if (zyva_clock_use_for_deadline(ClockType(type))) {
            progress |= zyva_clock_run_timers(ClockType(type));
        }
    }
    return progress;
}

void init_clocks(ZyvaTimerListNotifyCB *notify_cb)
{
    for (int type = 0; type < ZYVA_CLOCK_MAX; type++) {
        assert(main_loop_tlg.tl[type] == NULL);
        ZyvaClock *clock = zyva_clock_ptr(ClockType(type));
        // The lists of contexts made before this call stay linked.
        clock->enabled.store(type != ZYVA_CLOCK_VIRTUAL);
        clock->last.store(INT64_MIN);
        main_loop_tlg.tl[type] = timerlist_new(ClockType(type), notify_cb, NULL);
    }
}

// Timer lists.

TimerList *timerlist_new(ClockType type, ZyvaTimerListNotifyCB *cb, void *opaque)
{
    ZyvaClock *clock = zyva_clock_ptr(type);
    TimerList *tl = new TimerList();
    tl->clock = clock;
    tl->notify_cb = cb;
    tl->notify_opaque = opaque;
    zyva_event_init(&tl->timers_done_ev, true);
    zyva_mutex_init(&tl->active_timers_lock);

    std::lock_guard guard(clock_lists_lock);
    tl->next = clock->timerlists;
    if (tl->next) {
        tl->next->pprev = &tl->next;
    }
    clock->timerlists = tl;
    tl->pprev = &clock->timerlists;
    return tl;
}

void timerlist_free(TimerList *timer_list)
{
    assert(!timerlist_has_timers(timer_list));
    {
        std::unique_lock guard(clock_lists_lock);
        *timer_list->pprev = timer_list->next;
        if (timer_list->next) {
            timer_list->next->pprev = timer_list->pprev;
        }
        timer_list->next = nullptr;
        timer_list->pprev = nullptr;
        // A disabling thread may still wait on the list's event.
        list_unpinned().wait(guard, [timer_list] { return timer_list->pins == 0; });
    }
    zyva_mutex_destroy(&timer_list->active_timers_lock);
    zyva_event_destroy(&timer_list->timers_done_ev);
    delete timer_list;
}

bool timerlist_has_timers(TimerList *timer_list)
{
    return timer_list->active_timers.load() != nullptr;
}

bool timerlist_expired(TimerList *timer_list)
{
    if (!timerlist_has_timers(timer_list)) {
        return false;
    }
    zyva_mutex_lock(&timer_list->active_timers_lock);
    Timer *head = timer_list->active_timers.load();
    if (!head) {
        zyva_mutex_unlock(&timer_list->active_timers_lock);
        return false;
    }
    int64_t expire_time = head->expire_time.load(std::memory_order_relaxed);
    zyva_mutex_unlock(&timer_list->active_timers_lock);
    return expire_time <= zyva_clock_get_ns(timer_list->clock->type);
}

int64_t timerlist_deadline_ns(TimerList *timer_list)
{
    if (!timerlist_has_timers(timer_list) || !timer_list->clock->enabled.load()) {
        return -1;
    }
    zyva_mutex_lock(&timer_list->active_timers_lock);
    Timer *head = timer_list->active_timers.load();
    if (!head) {
        zyva_mutex_unlock(&timer_list->active_timers_lock);
        return -1;
    }
    int64_t expire_time = head->expire_time.load(std::memory_order_relaxed);
    zyva_mutex_unlock(&timer_list->active_timers_lock);
    int64_t delta = expire_time - zyva_clock_get_ns(timer_list->clock->type);
    return delta <= 0 ? 0 : delta;
}

void timerlist_notify(TimerList *timer_list)
{
    if (timer_list->notify_cb) {
        timer_list->notify_cb(timer_list->notify_opaque, timer_list->clock->type);
    } else {
        zyva_notify_event();
    }
}

bool timerlist_run_timers(TimerList *timer_list)
{
    bool progress = false;
    if (!timerlist_has_timers(timer_list)) {
        return false;
    }
    zyva_event_reset(&timer_list->timers_done_ev);
    if (!timer_list->clock->enabled.load()) {
        goto out;
    }

    switch (timer_list->clock->type) {
    case ZYVA_CLOCK_REALTIME:
        break;
    default:
    case ZYVA_CLOCK_VIRTUAL:
        if (!replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL)) {
            goto out;
        }
        break;
    case ZYVA_CLOCK_HOST:
        if (!replay_checkpoint(CHECKPOINT_CLOCK_HOST)) {
            goto out;
        }
        break;
    case ZYVA_CLOCK_VIRTUAL_RT:
        if (!replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL_RT)) {
            goto out;
        }
        break;
    }

    {
        // One reading for the whole call: timers armed by callbacks for a
        // time at or before it run in this call too.
        int64_t now = zyva_clock_get_ns(timer_list->clock->type);
        for (;;) {
            zyva_mutex_lock(&timer_list->active_timers_lock);
            Timer *ts = timer_list->active_timers.load();
            if (!ts || ts->expire_time.load(std::memory_order_relaxed) > now) {
                zyva_mutex_unlock(&timer_list->active_timers_lock);
                break;
            }
            timer_list->active_timers.store(ts->next);
            ts->next = nullptr;
            ts->expire_time.store(-1, std::memory_order_relaxed);
            ZyvaTimerCB *cb = ts->cb;
            void *opaque = ts->opaque;
            zyva_mutex_unlock(&timer_list->active_timers_lock);

            // The callback may re-arm or free the timer.
            cb(opaque);
            progress = true;
        }
    }

out:
    zyva_event_set(&timer_list->timers_done_ev);
    return progress;
}

void timerlistgroup_init(TimerListGroup *tlg, ZyvaTimerListNotifyCB *cb, void *opaque)
{
    for (int type = 0; type < ZYVA_CLOCK_MAX; type++) {
        tlg->tl[type] = timerlist_new(ClockType(type), cb, opaque);
    }
}

void timerlistgroup_deinit(TimerListGroup *tlg)
{
    for (int type = 0; type < ZYVA_CLOCK_MAX; type++) {
        timerlist_free(tlg->tl[type]);
        tlg->tl[type] = nullptr;
    }
}

bool timerlistgroup_run_timers(TimerListGroup *tlg)
{
    bool progress = false;
    for (int type = 0; type < ZYVA_CLOCK_MAX; type++) {
        progress |= timerlist_run_timers(tlg->tl[type]);
    }
    return progress;
}

int64_t timerlistgroup_deadline_ns(TimerListGroup *tlg)
{
    uint64_t deadline = UINT64_MAX;
    bool play = replay_mode.load() == REPLAY_MODE_PLAY;
    for (int type = 0; type < ZYVA_CLOCK_MAX; type++) {
        ClockType t = ClockType(type);
        if (!zyva_clock_use_for_deadline(t)) {
            continue;
        }
        if (play && t != ZYVA_CLOCK_REALTIME) {
            // Replay drives these clocks from the log: reading one moves
            // the log on, and its timers never limit the wait.  Only the
            // holder of the replay lock may read the log; an I/O thread's
            // wait leaves it alone.
            if (replay_mutex_locked()) {
                zyva_clock_get_ns(t);
            }
            continue;
        }
        deadline = std::min(deadline, uint64_t(timerlist_deadline_ns(tlg->tl[type])));
    }
    return int64_t(deadline);
}

// Timers.

void timer_init(Timer *ts, TimerList *timer_list, int32_t scale, ZyvaTimerCB *cb, void *opaque)
{
    ts->timer_list = timer_list;
    ts->cb = cb;
    ts->opaque = opaque;
    ts->scale = scale;
    ts->next = nullptr;
    ts->expire_time.store(-1, std::memory_order_relaxed);
}

void timer_deinit(Timer *ts)
{
    assert(ts->expire_time == -1);
    ts->timer_list = nullptr;
}

void timer_free(Timer *ts)
{
    assert(ts->expire_time == -1);
    delete ts;
}

namespace {

// The caller holds the list's lock.
void timer_del_locked(TimerList *timer_list, Timer *ts)
{
    ts->expire_time.store(-1, std::memory_order_relaxed);
    Timer *prev = nullptr;
    for (Timer *t = timer_list->active_timers.load(); t; prev = t, t = t->next) {
        if (t != ts) {
            continue;
        }
        if (prev) {
            prev->next = t->next;
        } else {
            timer_list->active_timers.store(t->next);
        }
        t->next = nullptr;
        return;
    }
}

// Inserts after every timer due at or before `expire_time`.  The caller
// holds the list's lock; true when the timer became the head.
bool timer_mod_ns_locked(TimerList *timer_list, Timer *ts, int64_t expire_time)
{
    expire_time = std::max<int64_t>(expire_time, 0);
    Timer *prev = nullptr;
    Timer *t = timer_list->active_timers.load();
    while (t && t->expire_time.load(std::memory_order_relaxed) <= expire_time) {
        prev = t;
        t = t->next;
    }
    ts->expire_time.store(expire_time, std::memory_order_relaxed);
    ts->next = t;
    if (prev) {
        prev->next = ts;
        return false;
    }
    timer_list->active_timers.store(ts);
    return true;
}

void timerlist_rearm(TimerList *timer_list)
{
    if (timer_list->clock->type == ZYVA_CLOCK_VIRTUAL) {
        zyva_start_warp_timer();
    }
    timerlist_notify(timer_list);
}

} // namespace

void timer_mod_ns(Timer *ts, int64_t expire_time)
{
    TimerList *timer_list = ts->timer_list;
    zyva_mutex_lock(&timer_list->active_timers_lock);
    timer_del_locked(timer_list, ts);
    bool rearm = timer_mod_ns_locked(timer_list, ts, expire_time);
    zyva_mutex_unlock(&timer_list->active_timers_lock);
    if (rearm) {
        timerlist_rearm(timer_list);
    }
}

void timer_mod(Timer *ts, int64_t expire_time)
{
    timer_mod_ns(ts, expire_time * ts->scale);
}

void timer_mod_anticipate_ns(Timer *ts, int64_t expire_time)
{
    TimerList *timer_list = ts->timer_list;
    bool rearm = false;
    zyva_mutex_lock(&timer_list->active_timers_lock);
    int64_t old = ts->expire_time.load(std::memory_order_relaxed);
    if (old == -1 || old > expire_time) {
        if (old != -1) {
            timer_del_locked(timer_list, ts);
        }
        rearm = timer_mod_ns_locked(timer_list, ts, expire_time);
    }
    zyva_mutex_unlock(&timer_list->active_timers_lock);
    if (rearm) {
        timerlist_rearm(timer_list);
    }
}

void timer_mod_anticipate(Timer *ts, int64_t expire_time)
{
    timer_mod_anticipate_ns(ts, expire_time * ts->scale);
}

void timer_del(Timer *ts)
{
    TimerList *timer_list = ts->timer_list;
    if (!timer_list) {
        return;
    }
    zyva_mutex_lock(&timer_list->active_timers_lock);
    timer_del_locked(timer_list, ts);
    zyva_mutex_unlock(&timer_list->active_timers_lock);
}

// Time-outs.

int zyva_timeout_ns_to_ms(int64_t ns)
{
    if (ns < 0) {
        return -1;
    }
    if (!ns) {
        return 0;
    }
    // Round up, so the wait does not end just before the timer is due.
    int64_t ms = ns / SCALE_MS + (ns % SCALE_MS != 0);
    return ms > INT_MAX ? INT_MAX : int(ms);
}

static_assert(sizeof(GPollFD) == sizeof(pollfd) && offsetof(GPollFD, fd) == offsetof(pollfd, fd) &&
                  offsetof(GPollFD, events) == offsetof(pollfd, events) &&
                  offsetof(GPollFD, revents) == offsetof(pollfd, revents),
              "GPollFD records are passed to ppoll as they are");

int zyva_poll_ns(GPollFD *fds, guint nfds, int64_t timeout)
{
    if (timeout < 0) {
        return ppoll(reinterpret_cast<pollfd *>(fds), nfds, nullptr, nullptr);
    }
    timespec ts;
    ts.tv_sec = timeout / 1000000000LL;
    ts.tv_nsec = timeout % 1000000000LL;
    return ppoll(reinterpret_cast<pollfd *>(fds), nfds, &ts, nullptr);
}
