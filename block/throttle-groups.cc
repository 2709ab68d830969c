// Throttle groups (see include/block/throttle-groups.h).
//
// Per direction a group has one token: the member whose turn it is, whose
// timer is armed or who sent last.  A request first asks whether the token
// (or the next member with waiting requests) must wait; a member's second
// request queues behind its first, so a member's requests keep their order.
// When a request goes, the turn passes on: to the next member with waiting
// requests whose timer the limits let fire now, or back to the sender when
// it can wake its own next request.
#include "util/osdep.h"

#include "block/throttle-groups.h"

#include <atomic>
#include <cassert>
#include <climits>

#include "block/aio.h"
#include "sysemu/ztest.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/thread.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zapi-gen/zapi-visit-block-core.h"
#include "zapi/visitor.h"
#include "zom/object-interfaces.h"
#include "zom/object.h"

namespace {

// One set of limits shared by its members. Each member holds a reference on the object, so the
// group outlives the last of them; the final unref runs the finalizer, which takes it off the
// list.
struct ThrottleGroup {
    Object parent_obj;

    // Completed: the individual limit properties are refused from then on.
    bool is_initialized;
    // Owned by the group. throttle_group_incref sets it before completion; for an object the user
    // made, completion takes it from the object's path.
    char *name;

    // Held wherever requests are scheduled: it covers ts, the member list, the tokens, the armed
    // flags and the changes to the members' pending_reqs.
    ZyvaMutex lock;
    // Must stay embedded: members keep only the address of this field, and group_of works back
    // from it to the group.
    ThrottleState ts;
    // Newest member first.
    IListHead<ThrottleGroupMember> head;
    // Indexed by is_write: 0 for reads, 1 for writes. The first member to register fills both, and
    // they become null again when the last one leaves.
    ThrottleGroupMember *tokens[2];
    // Set while some member's timer runs in that direction. At most one is armed at a time, and
    // until it fires the other members' requests wait behind it.
    bool any_timer_armed[2];
    ClockType clock_type;

    IListLink<ThrottleGroup> list;
};

// The completed groups, in order of completion; main thread only.
IListHead<ThrottleGroup> throttle_groups;

ThrottleGroup *throttle_group(void *obj)
{
    return OBJECT_CHECK(ThrottleGroup, obj, TYPE_THROTTLE_GROUP);
}

// Subtracts the field's offset, so ts must be the one inside a ThrottleGroup; a ThrottleState
// standing alone would give a wild pointer.
ThrottleGroup *group_of(ThrottleState *ts)
{
    return reinterpret_cast<ThrottleGroup *>(reinterpret_cast<char *>(ts) -
                                             offsetof(ThrottleGroup, ts));
}

ThrottleGroup *group_of(ThrottleGroupMember *tgm)
{
    return group_of(tgm->throttle_state);
}

// Finds completed groups only, since an object joins the list at the end of its completion.
ThrottleGroup *find_group(const char *name)
{
    for (ThrottleGroup *tg = throttle_groups.first; tg; tg = tg->list.next) {
        if (!strcmp(name, tg->name)) {
            return tg;
        }
    }
    return nullptr;
}

// The next member in the list, wrapping from the last to the first.
ThrottleGroupMember *rr_next(ThrottleGroupMember *tgm)
{
    ThrottleGroupMember *next = tgm->round_robin.next;
    return next ? next : group_of(tgm)->head.first;
}

// Under the group lock: the asking member, or a member with requests
// waiting in that direction, whose turn is next.
ThrottleGroupMember *next_throttle_token(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = group_of(tgm);
    ThrottleGroupMember *start = tg->tokens[is_write];
    // The search starts after the current holder, which comes last, so that no member is served
    // twice while another waits. With members A, B and C, the token at A and only C waiting, B is
    // skipped and C returned; with only A waiting the search comes round to A.
    ThrottleGroupMember *token = rr_next(start);
    while (token != start && !token->pending_reqs[is_write]) {
        token = rr_next(token);
    }
    // Nobody waits in this direction, so the asking member may take the turn itself.
    if (token == start && !start->pending_reqs[is_write]) {
        token = tgm;
    }
    assert(token == tgm || token->pending_reqs[is_write]);
    return token;
}

// Under the group lock: whether a request of tgm must wait; when the
// limits say so, tgm's timer is armed and tgm gets the turn.
bool throttle_group_schedule_timer(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = group_of(tgm);
    // A member whose limits are disabled never waits, not even for another member's armed timer,
    // so this test comes first.
    if (tgm->io_limits_disabled.load()) {
        return false;
    }
    // Another member's timer runs.
    if (tg->any_timer_armed[is_write]) {
        return true;
    }
    // When this returns true the timer of tgm has been armed, and the token and flag are set to
    // match it.
    bool must_wait = throttle_schedule_timer(&tg->ts, &tgm->throttle_timers, is_write);
    if (must_wait) {
        tg->tokens[is_write] = tgm;
        tg->any_timer_armed[is_write] = true;
    }
    return must_wait;
}

// Wakes tgm's first waiting request of the direction; from a coroutine.
bool co_restart_queue(ThrottleGroupMember *tgm, bool is_write)
{
    zyva_co_mutex_lock(&tgm->throttled_reqs_lock);
    // Returns false when nothing is queued, which the callers use to choose another way to go on.
    bool woke = zyva_co_queue_next(&tgm->throttled_reqs[is_write]);
    zyva_co_mutex_unlock(&tgm->throttled_reqs_lock);
    return woke;
}

// Under the group lock: passes the turn on after a request went.
void schedule_next_request(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = group_of(tgm);
    ThrottleGroupMember *token = next_throttle_token(tgm, is_write);
    // next_throttle_token falls back to tgm when nobody waits, so the count has to be checked
    // before a timer is armed for nothing.
    if (!token->pending_reqs[is_write]) {
        return;
    }
    // The token's request has to wait; its timer, or one already running, will carry on from here.
    if (throttle_group_schedule_timer(token, is_write)) {
        return;
    }
    // The sender's own next request is preferred because it can be woken directly, without a trip
    // through a timer; the turn then goes to tgm even if the search chose another member.
    if (zyva_in_coroutine() && co_restart_queue(tgm, is_write)) {
        token = tgm;
    } else {
        Timer *t = token->throttle_timers.timers[is_write];
        // A timer set to the present time fires as soon as the other member's context runs its
        // timers, so the wakeup happens in that context. The armed flag keeps further requests
        // waiting until then.
        timer_mod(t, zyva_clock_get_ns(tg->clock_type));
        tg->any_timer_armed[is_write] = true;
    }
    tg->tokens[is_write] = token;
}

// Carries the two arguments of restart_queue into the new coroutine, which frees it.
struct RestartData {
    ThrottleGroupMember *tgm;
    bool is_write;
};

void restart_queue_entry(void *opaque)
{
    auto *data = static_cast<RestartData *>(opaque);
    ThrottleGroupMember *tgm = data->tgm;
    bool is_write = data->is_write;
    g_free(data);

    // A woken request passes the turn on itself once it has gone. With an empty queue nobody
    // would, and since pending_reqs is raised before a request is in its queue, there may still be
    // one to serve, here or in another member; so the turn is passed on here.
    if (!co_restart_queue(tgm, is_write)) {
        ThrottleGroup *tg = group_of(tgm);
        zyva_mutex_lock(&tg->lock);
        schedule_next_request(tgm, is_write);
        zyva_mutex_unlock(&tg->lock);
    }
}

// Always in a new coroutine of the member's context.
void restart_queue(ThrottleGroupMember *tgm, bool is_write)
{
    auto *data = g_new(RestartData, 1);
    *data = {tgm, is_write};
    Coroutine *co = zyva_coroutine_create(restart_queue_entry, data);
    aio_co_enter(tgm->aio_context, co);
}

void timer_cb(ThrottleGroupMember *tgm, bool is_write)
{
    ThrottleGroup *tg = group_of(tgm);
    zyva_mutex_lock(&tg->lock);
    // Cleared before the restart: as long as it is set, throttle_group_schedule_timer makes the
    // others wait, and the request about to be woken could not arm the next timer.
    tg->any_timer_armed[is_write] = false;
    zyva_mutex_unlock(&tg->lock);
    restart_queue(tgm, is_write);
}

void read_timer_cb(void *opaque)
{
    timer_cb(static_cast<ThrottleGroupMember *>(opaque), false);
}

void write_timer_cb(void *opaque)
{
    timer_cb(static_cast<ThrottleGroupMember *>(opaque), true);
}

// ---- The object ----

enum ThrottleParamPart : int {
    PART_AVG,
    PART_MAX,
    PART_BURST_LENGTH,
    PART_IOPS_SIZE,
};

// One row for each property: which bucket it belongs to and which part of the configuration it
// sets. The getter and setter receive the row as their opaque pointer.
struct ThrottleParamInfo {
    const char *name;
    BucketType type;
    ThrottleParamPart part;
};

// The rows are used in place by the registered properties, so the table must last as long as the
// class. The last row's BUCKETS_COUNT is no valid bucket; PART_IOPS_SIZE never uses the type as an
// index.
constexpr ThrottleParamInfo properties[] = {
    {"x-iops-total", THROTTLE_OPS_TOTAL, PART_AVG},
    {"x-iops-total-max", THROTTLE_OPS_TOTAL, PART_MAX},
    {"x-iops-total-max-length", THROTTLE_OPS_TOTAL, PART_BURST_LENGTH},
    {"x-iops-read", THROTTLE_OPS_READ, PART_AVG},
    {"x-iops-read-max", THROTTLE_OPS_READ, PART_MAX},
    {"x-iops-read-max-length", THROTTLE_OPS_READ, PART_BURST_LENGTH},
    {"x-iops-write", THROTTLE_OPS_WRITE, PART_AVG},
    {"x-iops-write-max", THROTTLE_OPS_WRITE, PART_MAX},
    {"x-iops-write-max-length", THROTTLE_OPS_WRITE, PART_BURST_LENGTH},
    {"x-bps-total", THROTTLE_BPS_TOTAL, PART_AVG},
    {"x-bps-total-max", THROTTLE_BPS_TOTAL, PART_MAX},
    {"x-bps-total-max-length", THROTTLE_BPS_TOTAL, PART_BURST_LENGTH},
    {"x-bps-read", THROTTLE_BPS_READ, PART_AVG},
    {"x-bps-read-max", THROTTLE_BPS_READ, PART_MAX},
    {"x-bps-read-max-length", THROTTLE_BPS_READ, PART_BURST_LENGTH},
    {"x-bps-write", THROTTLE_BPS_WRITE, PART_AVG},
    {"x-bps-write-max", THROTTLE_BPS_WRITE, PART_MAX},
    {"x-bps-write-max-length", THROTTLE_BPS_WRITE, PART_BURST_LENGTH},
    {"x-iops-size", BUCKETS_COUNT, PART_IOPS_SIZE},
};

void throttle_group_obj_init(Object *obj)
{
    ThrottleGroup *tg = throttle_group(obj);
    // Under ztest the virtual clock is used, so that a test can control the time. The limits and
    // the members' timers must all use this one clock.
    tg->clock_type = ztest_enabled() ? ZYVA_CLOCK_VIRTUAL : ZYVA_CLOCK_REALTIME;
    tg->is_initialized = false;
    zyva_mutex_init(&tg->lock);
    throttle_init(&tg->ts);
    tg->head = {};
    tg->tokens[0] = tg->tokens[1] = nullptr;
}

// Turns a configured object into a usable group. If the name is taken or the limits are invalid it
// returns early, with the object neither listed nor marked as initialized.
void throttle_group_obj_complete(UserCreatable *obj, Error **errp)
{
    ThrottleGroup *tg = throttle_group(obj);
    // A name set beforehand is kept. An object without a name must have a parent to take one from,
    // or the assertion below fails.
    if (!tg->name && OBJECT(obj)->parent) {
        tg->name = object_get_canonical_path_component(OBJECT(obj));
    }
    assert(tg->name);
    if (find_group(tg->name)) {
        error_set_generic(errp, "A group with this name already exists");
        return;
    }
    ThrottleConfig cfg;
    throttle_config_copy(&tg->ts, &cfg);
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }
    throttle_config(&tg->ts, tg->clock_type, &cfg);
    ilist_insert_tail<&ThrottleGroup::list>(&throttle_groups, tg);
    tg->is_initialized = true;
}

void throttle_group_obj_finalize(Object *obj)
{
    ThrottleGroup *tg = throttle_group(obj);
    // An object that never completed was never put on the list and must not be removed from it.
    if (tg->is_initialized) {
        ilist_remove<&ThrottleGroup::list>(tg);
    }
    zyva_mutex_destroy(&tg->lock);
    g_free(tg->name);
}

// Serves all the single properties until completion, after which only "limits" can change the
// group. Values go straight into the configuration and are judged together at completion, so the
// properties may come in any order.
void throttle_group_set(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ThrottleGroup *tg = throttle_group(obj);
    auto *info = static_cast<const ThrottleParamInfo *>(opaque);
    if (tg->is_initialized) {
        error_set_generic(errp, "Property cannot be set after initialization");
        return;
    }
    int64_t value;
    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_set_generic(errp, "Property values cannot be negative");
        return;
    }
    ThrottleConfig *cfg = &tg->ts.cfg;
    switch (info->part) {
    case PART_AVG:
        cfg->buckets[info->type].avg = uint64_t(value);
        break;
    case PART_MAX:
        cfg->buckets[info->type].max = uint64_t(value);
        break;
    case PART_BURST_LENGTH:
        // 4294967295 is still accepted, 4294967296 is refused, on platforms with a 32-bit unsigned
        // int.
        if (value > UINT_MAX) {
            error_set_generic(errp, "%s value must be in therange [0, %u]", info->name, UINT_MAX);
            return;
        }
        cfg->buckets[info->type].burst_length = uint64_t(value);
        break;
    case PART_IOPS_SIZE:
        cfg->op_size = uint64_t(value);
        break;
    }
}

void throttle_group_get(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ThrottleGroup *tg = throttle_group(obj);
    auto *info = static_cast<const ThrottleParamInfo *>(opaque);
    ThrottleConfig cfg;
    throttle_config_copy(&tg->ts, &cfg);
    int64_t value = 0;
    switch (info->part) {
    case PART_AVG:
        value = int64_t(cfg.buckets[info->type].avg);
        break;
    case PART_MAX:
        value = int64_t(cfg.buckets[info->type].max);
        break;
    case PART_BURST_LENGTH:
        value = int64_t(cfg.buckets[info->type].burst_length);
        break;
    case PART_IOPS_SIZE:
        value = int64_t(cfg.op_size);
        break;
    }
    visit_type_int64(v, name, &value, errp);
}

// Works before and after completion, so it takes the lock against requests in flight. The new
// limits are built in a copy, and the group's configuration is replaced only if the conversion
// succeeds; a failure leaves it as it was.
void throttle_group_set_limits(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = throttle_group(obj);
    ThrottleLimits *argp = nullptr;
    if (!visit_type_ThrottleLimits(v, name, &argp, errp)) {
        return;
    }
    Error *local_err = nullptr;
    zyva_mutex_lock(&tg->lock);
    ThrottleConfig cfg;
    throttle_config_copy(&tg->ts, &cfg);
    throttle_limits_to_config(argp, &cfg, &local_err);
    if (!local_err) {
        throttle_config(&tg->ts, tg->clock_type, &cfg);
    }
    zyva_mutex_unlock(&tg->lock);
    error_propagate(errp, local_err);
    zapi_free_ThrottleLimits(argp);
}

void throttle_group_get_limits(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = throttle_group(obj);
    ThrottleConfig cfg;
    // The lock covers just the copy; converting and visiting work on local data.
    zyva_mutex_lock(&tg->lock);
    throttle_config_copy(&tg->ts, &cfg);
    zyva_mutex_unlock(&tg->lock);
    ThrottleLimits arg = {};
    throttle_config_to_limits(&cfg, &arg);
    ThrottleLimits *argp = &arg;
    visit_type_ThrottleLimits(v, name, &argp, errp);
}

// Only the user's reference is left: no member holds the group.
bool throttle_group_can_be_deleted(UserCreatable *uc)
{
    // Each registered member adds a reference, so a group in use counts at least 2.
    return std::atomic_ref<uint32_t>(OBJECT(uc)->ref).load() == 1;
}

void throttle_group_obj_class_init(ObjectClass *klass, void *class_data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = throttle_group_obj_complete;
    ucc->can_be_deleted = throttle_group_can_be_deleted;
    // The loop variable must be a reference: its address is kept as the opaque pointer and has to
    // be that of the table row, not of a copy that ends with the iteration.
    for (const ThrottleParamInfo &info : properties) {
        object_class_property_add(klass, info.name, "int", throttle_group_get, throttle_group_set,
                                  nullptr, const_cast<ThrottleParamInfo *>(&info), &error_abort);
    }
    object_class_property_add(klass, "limits", "ThrottleLimits", throttle_group_get_limits,
                              throttle_group_set_limits, nullptr, nullptr, &error_abort);
}

const InterfaceRegistration throttle_group_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration throttle_group_info = {
    .name = TYPE_THROTTLE_GROUP,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ThrottleGroup),
    .instance_init = throttle_group_obj_init,
    .instance_finalize = throttle_group_obj_finalize,
    .class_init = throttle_group_obj_class_init,
    .interfaces = throttle_group_interfaces,
};

void throttle_groups_register_types()
{
    type_register_static(&throttle_group_info);
}

} // namespace

// Finds the group or makes it, and returns its state with one reference that the caller gives back
// through throttle_group_unref. The new object has no parent, so this reference is its only one
// and the last unref destroys it.
ThrottleState *throttle_group_incref(const char *name)
{
    ThrottleGroup *tg = find_group(name);
    if (tg) {
        object_ref(OBJECT(tg));
        return &tg->ts;
    }
    tg = throttle_group(object_new(TYPE_THROTTLE_GROUP));
    tg->name = g_strdup(name);
    // A new group's configuration is valid.
    throttle_group_obj_complete(USER_CREATABLE(tg), &error_abort);
    return &tg->ts;
}

void throttle_group_unref(ThrottleState *ts)
{
    object_unref(OBJECT(group_of(ts)));
}

bool throttle_group_exists(const char *name)
{
    return find_group(name) != nullptr;
}

const char *throttle_group_get_name(ThrottleGroupMember *tgm)
{
    return group_of(tgm)->name;
}

// Joins the member to the group, creating the group if needed. The reference taken here belongs to
// the member until throttle_group_unregister_tgm.
void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname, AioContext *ctx)
{
    ThrottleState *ts = throttle_group_incref(groupname);
    ThrottleGroup *tg = group_of(ts);
    tgm->throttle_state = ts;
    tgm->aio_context = ctx;

    zyva_mutex_lock(&tg->lock);
    for (int i = 0; i < 2; i++) {
        // The token must never be null while the group has members, because next_throttle_token
        // starts its search from it. Later members leave it where it is.
        if (!tg->tokens[i]) {
            tg->tokens[i] = tgm;
        }
    }
    ilist_insert_head<&ThrottleGroupMember::round_robin>(&tg->head, tgm);
    throttle_timers_init(&tgm->throttle_timers, ctx, tg->clock_type, read_timer_cb, write_timer_cb,
                         tgm);
    zyva_co_mutex_init(&tgm->throttled_reqs_lock);
    zyva_co_queue_init(&tgm->throttled_reqs[0]);
    zyva_co_queue_init(&tgm->throttled_reqs[1]);
    zyva_mutex_unlock(&tg->lock);
}

// Does nothing for a member that is not registered, so a second call is harmless. The member must
// have no waiting requests.
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm)
{
    ThrottleState *ts = tgm->throttle_state;
    if (!ts) {
        return;
    }
    ThrottleGroup *tg = group_of(ts);
    for (int i = 0; i < 2; i++) {
        assert(tgm->pending_reqs[i] == 0);
        assert(zyva_co_queue_empty(&tgm->throttled_reqs[i]));
    }

    zyva_mutex_lock(&tg->lock);
    for (int i = 0; i < 2; i++) {
        if (tg->tokens[i] == tgm) {
            // A leaving member must not keep the turn. Its successor is looked up before the
            // removal, while its list link is still valid: with the list C, B, A and the token at
            // A, the turn wraps round to C.
            ThrottleGroupMember *token = rr_next(tgm);
            // It was the last member.
            if (token == tgm) {
                token = nullptr;
            }
            tg->tokens[i] = token;
        }
    }
    ilist_remove<&ThrottleGroupMember::round_robin>(tgm);
    throttle_timers_destroy(&tgm->throttle_timers);
    zyva_mutex_unlock(&tg->lock);

    // Comes after the unlock, since this may be the last reference and would destroy the group
    // together with its lock.
    throttle_group_unref(ts);
    tgm->throttle_state = nullptr;
}

// Replaces the limits for the whole group, not for this member alone. The restart that follows
// gives the requests already waiting a chance under the new limits; it takes the group lock
// itself, so it comes after the unlock.
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = group_of(tgm);
    zyva_mutex_lock(&tg->lock);
    throttle_config(&tg->ts, tg->clock_type, cfg);
    zyva_mutex_unlock(&tg->lock);
    throttle_group_restart_tgm(tgm);
}

void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = group_of(tgm);
    zyva_mutex_lock(&tg->lock);
    throttle_config_copy(&tg->ts, cfg);
    zyva_mutex_unlock(&tg->lock);
}

// Called from a coroutine before the request is sent; it returns once the request may go and has
// been counted against the limits.
void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, unsigned int bytes,
                                           bool is_write)
{
    ThrottleGroup *tg = group_of(tgm);
    zyva_mutex_lock(&tg->lock);
    ThrottleGroupMember *token = next_throttle_token(tgm, is_write);
    // The question is put for the token, not for tgm: if another member's requests are waiting,
    // their turn decides whether this one may go.
    bool must_wait = throttle_group_schedule_timer(token, is_write);

    if (must_wait || tgm->pending_reqs[is_write]) {
        // Raised under the group lock before the request is queued, so that other members see it
        // waiting from now on and can pass it the turn.
        tgm->pending_reqs[is_write]++;
        // The group lock must not be held while the coroutine sleeps, or no other member could
        // send or wake it.
        zyva_mutex_unlock(&tg->lock);
        zyva_co_mutex_lock(&tgm->throttled_reqs_lock);
        ZyvaLockable lock = zyva_make_lockable(&tgm->throttled_reqs_lock);
        zyva_co_queue_wait(&tgm->throttled_reqs[is_write], &lock);
        zyva_co_mutex_unlock(&tgm->throttled_reqs_lock);
        // The limits are not asked again after the wakeup; whoever woke this request has settled
        // that it may go.
        zyva_mutex_lock(&tg->lock);
        tgm->pending_reqs[is_write]--;
    }

    // Counted before the turn is passed on, so that the next request is judged with this one's
    // cost included.
    throttle_account(&tg->ts, is_write, bytes);
    schedule_next_request(tgm, is_write);
    zyva_mutex_unlock(&tg->lock);
}

// Wakes at most one request in each direction, without asking the limits. Each of them then passes
// the turn on as usual, and an empty queue leads to a fresh scheduling in restart_queue_entry.
void throttle_group_restart_tgm(ThrottleGroupMember *tgm)
{
    if (!tgm->throttle_state) {
        return;
    }
    restart_queue(tgm, false);
    restart_queue(tgm, true);
}

// Timers and restarted coroutines run in this context from now on, so both are moved together.
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context)
{
    throttle_timers_attach_aio_context(&tgm->throttle_timers, new_context);
    tgm->aio_context = new_context;
}

// Needs a member without waiting requests. A timer may still be armed for it, and the rest of the
// group may be relying on that timer.
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm)
{
    ThrottleGroup *tg = group_of(tgm);
    for (int i = 0; i < 2; i++) {
        assert(tgm->pending_reqs[i] == 0);
        assert(zyva_co_queue_empty(&tgm->throttled_reqs[i]));
    }
    zyva_mutex_lock(&tg->lock);
    for (int i = 0; i < 2; i++) {
        if (timer_pending(tgm->throttle_timers.timers[i])) {
            // The timer will not fire once it is detached. If the flag stayed set, the other
            // members would wait for it without end, so the flag is cleared and the turn is passed
            // to a member that still has requests waiting.
            tg->any_timer_armed[i] = false;
            schedule_next_request(tgm, i);
        }
    }
    zyva_mutex_unlock(&tg->lock);
    throttle_timers_detach_aio_context(&tgm->throttle_timers);
    tgm->aio_context = nullptr;
}

type_init(throttle_groups_register_types)
