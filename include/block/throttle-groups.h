// Throttle groups: one set of I/O limits shared by several members.
//
// A group ("throttle-group" object) holds a leaky-bucket state; every read
// and write of every member is accounted in it.  Per direction (reads,
// writes) the members with waiting requests take turns in round-robin
// order, and only the member whose turn it is (the token) has its timer
// armed.  Members are block backends (their ThrottleGroupMember) and nodes
// of the "throttle" filter driver.
//
// The group lock is a host mutex: members may run in different contexts.
// It guards the state, the member list, the tokens, the armed flags and
// every member's pending counts, and is never held while a coroutine
// waits.  Each member's queues are guarded by its coroutine mutex.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/coroutine-lock.h"
#include "util/intrusive-list.h"
#include "util/throttle.h"

struct AioContext;

#define TYPE_THROTTLE_GROUP "throttle-group"

struct ThrottleGroupMember {
    AioContext *aio_context;
    CoMutex throttled_reqs_lock;
    // Index 0 for reads, 1 for writes.
    CoQueue throttled_reqs[2];
    // Non-zero while the member is drained: its requests are not delayed.
    std::atomic<uint32_t> io_limits_disabled;
    // The group's state; null while not a member.
    ThrottleState *throttle_state;
    ThrottleTimers throttle_timers;
    // Requests waiting in the queues; guarded by the group lock.
    unsigned pending_reqs[2];
    IListLink<ThrottleGroupMember> round_robin;
};

// Finds the completed group of that name and takes a reference, or makes
// one with no limits.
ThrottleState *throttle_group_incref(const char *name);
void throttle_group_unref(ThrottleState *ts);
bool throttle_group_exists(const char *name);
const char *throttle_group_get_name(ThrottleGroupMember *tgm);

void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname, AioContext *ctx);
// Nothing for a member of no group; nothing may wait in its queues.
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm);
// Installs new limits in the member's group and restarts its queues.
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
// Waits until the group lets a request of that size and direction go, and
// accounts it; in a coroutine of the member's context.
void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, unsigned int bytes,
                                           bool is_write);
// Runs the member's waiting requests again (limits changed or disabled).
void throttle_group_restart_tgm(ThrottleGroupMember *tgm);
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context);
// Hands an armed turn on, then frees the timers; nothing may be waiting.
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm);
