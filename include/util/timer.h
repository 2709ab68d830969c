// Clocks, timer lists and timers.
//
// Every delayed action is a Timer armed on the TimerList of one clock.  Each
// event loop owns a TimerListGroup, one list per clock: the main loop's
// group (main_loop_tlg) and one embedded in every AioContext.  The loops
// size their waits with timerlistgroup_deadline_ns and run the expired
// timers after each wait; callbacks run in the thread that runs the list,
// without the list's lock.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include <glib.h>

struct Notifier;

// Numbered as stored in arrays and in the replay log.
enum ClockType : int32_t {
    // Host monotonic time; runs while the machine is stopped.
    ZYVA_CLOCK_REALTIME = 0,
    // Guest time: the instruction-count clock under instruction counting,
    // else the virtual CPU clock; stops while the machine is stopped.
    ZYVA_CLOCK_VIRTUAL = 1,
    // Host wall-clock time (may jump), through record/replay.
    ZYVA_CLOCK_HOST = 2,
    // The virtual CPU clock, also under instruction counting, through
    // record/replay.
    ZYVA_CLOCK_VIRTUAL_RT = 3,
    ZYVA_CLOCK_MAX = 4,
};

// Nanoseconds per unit of a timer's user.
inline constexpr int32_t SCALE_NS = 1;
inline constexpr int32_t SCALE_US = 1000;
inline constexpr int32_t SCALE_MS = 1000000;

// Called when the first expiry of a list moved earlier, so the loop that
// runs the list re-evaluates its wait.
using ZyvaTimerListNotifyCB = void(void *opaque, ClockType type);
using ZyvaTimerCB = void(void *opaque);

struct TimerList;

struct TimerListGroup {
    TimerList *tl[ZYVA_CLOCK_MAX];
};

// Owned by its user (embedded or from timer_new_*); the list never
// allocates one.
struct Timer {
    // Nanoseconds of the clock; -1 while not armed, never negative while
    // armed.  Written under the list's lock.
    std::atomic<int64_t> expire_time{-1};
    TimerList *timer_list = nullptr;
    ZyvaTimerCB *cb = nullptr;
    void *opaque = nullptr;
    // Link of the list's active chain, guarded by the list's lock.
    Timer *next = nullptr;
    int32_t scale = SCALE_NS;
};

extern TimerListGroup main_loop_tlg;

// Clocks.
int64_t zyva_clock_get_ns(ClockType type);
static inline int64_t zyva_clock_get_ms(ClockType type)
{
    return zyva_clock_get_ns(type) / SCALE_MS;
}
static inline int64_t zyva_clock_get_us(ClockType type)
{
    return zyva_clock_get_ns(type) / SCALE_US;
}
// Enabling notifies every list of the clock.  Disabling returns once no
// timer callback of the clock runs in any loop; it must not be called from
// such a callback.
void zyva_clock_enable(ClockType type, bool enabled);
void zyva_clock_notify(ClockType type);
// Notifies only the lists of the clock that have a timer due.
void zyva_clock_notify_expired(ClockType type);
// False only for the virtual clock under instruction counting.
bool zyva_clock_use_for_deadline(ClockType type);
// Told, with a pointer to the new int64_t reading, when the host clock
// steps back or jumps forward by more than 60 s.
void zyva_clock_register_reset_notifier(ClockType type, Notifier *notifier);
void zyva_clock_unregister_reset_notifier(ClockType type, Notifier *notifier);
int64_t zyva_clock_get_last(ClockType type);
void zyva_clock_set_last(ClockType type, int64_t last);
// The nearest deadline over every list of the clock, or -1.
int64_t zyva_clock_deadline_ns_all(ClockType type);
// The main loop's list of the clock.
bool zyva_clock_expired(ClockType type);
bool zyva_clock_run_timers(ClockType type);
// Runs the main loop's lists of every clock that counts for deadlines.
bool zyva_clock_run_all_timers();
// Creates the main loop's lists; once per process.
void init_clocks(ZyvaTimerListNotifyCB *notify_cb);

// Timer lists.  A list without a notify callback wakes the main loop.
TimerList *timerlist_new(ClockType type, ZyvaTimerListNotifyCB *cb, void *opaque);
// The list must have no armed timers.
void timerlist_free(TimerList *timer_list);
bool timerlist_has_timers(TimerList *timer_list);
bool timerlist_expired(TimerList *timer_list);
// Nanoseconds until the first expiry (0 when due), or -1 when the list is
// empty or its clock is disabled.
int64_t timerlist_deadline_ns(TimerList *timer_list);
void timerlist_notify(TimerList *timer_list);
// Runs every due timer; true when a callback ran.
bool timerlist_run_timers(TimerList *timer_list);

void timerlistgroup_init(TimerListGroup *tlg, ZyvaTimerListNotifyCB *cb, void *opaque);
void timerlistgroup_deinit(TimerListGroup *tlg);
bool timerlistgroup_run_timers(TimerListGroup *tlg);
int64_t timerlistgroup_deadline_ns(TimerListGroup *tlg);

// Timers.
void timer_init(Timer *ts, TimerList *timer_list, int32_t scale, ZyvaTimerCB *cb, void *opaque);
// The timer must not be armed.
void timer_deinit(Timer *ts);
// Frees a timer made by timer_new_*; it must not be armed.
void timer_free(Timer *ts);
void timer_mod_ns(Timer *ts, int64_t expire_time);
// The expiry is in the timer's units.
void timer_mod(Timer *ts, int64_t expire_time);
// Arms only when that moves the expiry earlier or the timer is not armed.
void timer_mod_anticipate_ns(Timer *ts, int64_t expire_time);
void timer_mod_anticipate(Timer *ts, int64_t expire_time);
// Harmless on an unarmed timer and on one never attached to a list.
void timer_del(Timer *ts);

static inline bool timer_pending(Timer *ts)
{
    return ts->expire_time.load(std::memory_order_relaxed) >= 0;
}
// An unarmed timer counts as expired for any time from -1 on.
static inline bool timer_expired(Timer *ts, int64_t current_time)
{
    return ts->expire_time.load(std::memory_order_relaxed) <= current_time * ts->scale;
}
static inline int64_t timer_expire_time_ns(Timer *ts)
{
    return ts->expire_time.load(std::memory_order_relaxed);
}

static inline Timer *timer_new_tl(TimerList *timer_list, int32_t scale, ZyvaTimerCB *cb,
                                  void *opaque)
{
    Timer *ts = new Timer();
    timer_init(ts, timer_list, scale, cb, opaque);
    return ts;
}
static inline Timer *timer_new(ClockType type, int32_t scale, ZyvaTimerCB *cb, void *opaque)
{
    return timer_new_tl(main_loop_tlg.tl[type], scale, cb, opaque);
}
static inline Timer *timer_new_ns(ClockType type, ZyvaTimerCB *cb, void *opaque)
{
    return timer_new(type, SCALE_NS, cb, opaque);
}
static inline Timer *timer_new_ms(ClockType type, ZyvaTimerCB *cb, void *opaque)
{
    return timer_new(type, SCALE_MS, cb, opaque);
}

// Time-outs shared by every wait.  Negative means without limit (-1); a
// positive value is rounded up to whole milliseconds, capped at INT32_MAX,
// so a wait never ends before the timer it waits for is due.
int zyva_timeout_ns_to_ms(int64_t ns);
// One ppoll over the records; a negative time-out waits without limit.
int zyva_poll_ns(GPollFD *fds, guint nfds, int64_t timeout);
