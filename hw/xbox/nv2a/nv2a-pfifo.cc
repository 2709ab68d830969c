// The command FIFO: the USER block with each channel's put, get and
// reference registers, the PFIFO registers, the DMA pusher that decodes a
// channel's push buffer into method entries, and the puller thread that
// resolves object handles and hands the methods to the graphics engine.
//
// Hand-over: the pusher (vCPU thread or main-loop bottom half, big lock
// held) appends entries to `queue` under queue_mutex and signals
// queue_cond; the puller takes the whole queue at once and runs it under
// the engine lock without queue_mutex, so the guest can keep queueing
// while methods run.  Entries cycle free list -> queue -> pull_batch ->
// done_entries -> free list and are never freed while the device lives.
//
// The pusher is bounded: one run takes at most NV2A_PUSH_BUDGET words and
// stops while NV2A_QUEUE_LIMIT entries wait; a bottom half continues it
// (scheduled at once for the budget, by the puller once it has drained a
// full queue).  A push buffer that jumps to itself thus never holds the
// vCPU, and memory stays bounded while the puller waits for the guest.
//
// Under record/replay the puller would do its work (interrupts, guest RAM,
// the queue's state) at whatever instruction the host's timing gives, and
// a replay could not follow.  There it runs in lockstep: a turn is a
// bottom half that goes through the log, scheduled when the guest queues
// work or answers a wait; it wakes the puller and waits while the puller
// runs the queue up to its end or to a wait for the guest, and then
// raises what the turn raised.  The guest does not run meanwhile, so each
// turn's effects land at the same instruction in every run.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <cstring>
#include <span>
#include <vector>

#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "block/aio.h"
#include "sysemu/replay.h"
#include "util/coroutine.h"
#include "util/main-loop.h"

namespace {

constexpr hwaddr PFIFO_INTR_0 = 0x100;
constexpr hwaddr PFIFO_INTR_EN_0 = 0x140;
constexpr hwaddr PFIFO_RUNOUT_STATUS = 0x400;
constexpr hwaddr PFIFO_MODE = 0x504;
constexpr hwaddr CACHE1_PUSH0 = 0x1200;
constexpr hwaddr CACHE1_PUSH1 = 0x1204;
constexpr hwaddr CACHE1_STATUS = 0x1214;
constexpr hwaddr CACHE1_DMA_PUSH = 0x1220;
constexpr hwaddr CACHE1_DMA_STATE = 0x1228;
constexpr hwaddr CACHE1_DMA_INSTANCE = 0x122C;
constexpr hwaddr CACHE1_DMA_PUT = 0x1240;
constexpr hwaddr CACHE1_DMA_GET = 0x1244;
constexpr hwaddr CACHE1_DMA_SUBROUTINE = 0x124C;
constexpr hwaddr CACHE1_PULL0 = 0x1250;
constexpr hwaddr CACHE1_ENGINE = 0x1280;
constexpr hwaddr CACHE1_DMA_DCOUNT = 0x12A0;
constexpr hwaddr CACHE1_DMA_GET_JMP_SHADOW = 0x12A4;
constexpr hwaddr CACHE1_DMA_RSVD_SHADOW = 0x12A8;
constexpr hwaddr CACHE1_DMA_DATA_SHADOW = 0x12AC;

constexpr uint32_t RUNOUT_STATUS_LOW_MARK = 0x10;
constexpr uint32_t CACHE1_STATUS_LOW_MARK = 0x10;
constexpr uint32_t PUSH1_CHID = 0x0000001F;
constexpr uint32_t PUSH1_MODE = 0x00000100;
constexpr uint32_t DMA_PUSH_ACCESS = 0x00000001;
constexpr uint32_t DMA_PUSH_STATE = 0x00000100;
constexpr uint32_t DMA_PUSH_STATUS = 0x00001000;
constexpr uint32_t DMA_STATE_METHOD_TYPE = 0x00000001;
constexpr uint32_t DMA_STATE_METHOD = 0x00001FFC;
constexpr uint32_t DMA_STATE_SUBCHANNEL = 0x0000E000;
constexpr uint32_t DMA_STATE_METHOD_COUNT = 0x1FFC0000;
constexpr uint32_t DMA_STATE_ERROR = 0xE0000000;

constexpr hwaddr USER_DMA_PUT = 0x40;
constexpr hwaddr USER_DMA_GET = 0x44;
constexpr hwaddr USER_REF = 0x48;

// Handle methods carry object handles that the puller resolves.
constexpr uint32_t METHOD_OBJECT_FIRST = 0x180;
constexpr uint32_t METHOD_OBJECT_LAST = 0x1FC;

NV2AState *dev_of(void *opaque)
{
    return static_cast<NV2AState *>(opaque);
}

// The queue mutex for a scope.
struct LockGuard {
    explicit LockGuard(ZyvaMutex *m) : m_(m) { nv2a_mutex_lock(m_, NV2A_LOCK_QUEUE); }
    ~LockGuard() { nv2a_mutex_unlock(m_, NV2A_LOCK_QUEUE); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    ZyvaMutex *m_;
};

FifoEntry *pfifo_take_entry(Cache1State *c)
{
    nv2a_spin_lock(&c->entry_lock);
    FifoEntry *e = c->free_entries.pop();
    nv2a_spin_unlock(&c->entry_lock);
    if (!e) {
        e = g_new0(FifoEntry, 1);
    }
    memset(e, 0, sizeof(*e));
    return e;
}

// One command word, with get already past it.  Returns false when it sets
// an error.
bool pfifo_command(Cache1State *c, ChannelPointers *ch, uint32_t w)
{
    c->command_shadow = w;
    if ((w & 0xE0000003) == 0x20000000) {
        c->jump_shadow = ch->get;
        ch->get = w & 0x1FFFFFFF;
        return true;
    }
    if ((w & 3) == 1) {
        c->jump_shadow = ch->get;
        ch->get = w & 0xFFFFFFFC;
        return true;
    }
    if ((w & 3) == 2) {
        if (c->in_subroutine) {
            c->error = NV_PFIFO_DMA_ERROR_CALL;
            return false;
        }
        c->return_get = ch->get;
        c->in_subroutine = true;
        ch->get = w & 0xFFFFFFFC;
        return true;
    }
    if (w == 0x00020000) {
        if (!c->in_subroutine) {
            c->error = NV_PFIFO_DMA_ERROR_RETURN;
            return false;
        }
        ch->get = c->return_get;
        c->in_subroutine = false;
        return true;
    }
    uint32_t kind = w & 0xE0030003;
    if (kind == 0 || kind == 0x40000000) {
        c->method = w & 0x1FFF;
        c->subchannel = (w >> 13) & 7;
        c->method_count = (w >> 18) & 0x7FF;
        c->nonincreasing = kind != 0;
        c->data_count = 0;
        return true;
    }
    c->error = NV_PFIFO_DMA_ERROR_RESERVED_CMD;
    return false;
}

void pfifo_push_bh(void *opaque)
{
    pfifo_push(dev_of(opaque));
}

// Continues the pusher: through the log, as its runs read the push buffer
// and move the channel's get.
void schedule_push(NV2AState *d)
{
    replay_bh_schedule_event(d->pfifo.push_bh);
}

// Ends the lockstep puller's turn; the caller holds queue_mutex.
void end_turn(Cache1State *c)
{
    c->turn = false;
    zyva_cond_broadcast(&c->turn_cond);
}

// One turn of the lockstep puller (see the top of the file), on the main
// loop with the big lock held.
void pfifo_turn_bh(void *opaque)
{
    NV2AState *d = dev_of(opaque);
    Cache1State *c = &d->pfifo.cache1;
    if (!d->pfifo.puller_started) {
        // The machine is stopped: its start asks for a turn.
        return;
    }
    {
        LockGuard q(&c->queue_mutex);
        c->turn = true;
        zyva_cond_broadcast(&c->queue_cond);
        // The puller ends the turn, also when it stops.
        while (c->turn) {
            zyva_cond_wait(&c->turn_cond, &c->queue_mutex);
        }
    }
    if (d->pfifo.irq_due) {
        d->pfifo.irq_due = false;
        nv2a_update_interrupts(d);
    }
    if (d->pfifo.push_due) {
        d->pfifo.push_due = false;
        schedule_push(d);
    }
}

// Runs the methods of one batch; the caller holds the engine lock.
void pfifo_run_entry(NV2AState *d, FifoEntry *e)
{
    Cache1State *c = &d->pfifo.cache1;
    uint32_t method = e->method;
    unsigned subch = e->subchannel;
    uint32_t parameter = e->parameter;

    auto lookup = [d, c](uint32_t handle, HashTableEntry *out) {
        *out = hash_table_find(d, handle);
        if (!out->valid) {
            nv2a_limit(d, NV2A_LIMIT_HASH_INVALID);
            return false;
        }
        if (out->channel_id != c->channel_id) {
            nv2a_limit(d, NV2A_LIMIT_HASH_CHANNEL);
            return false;
        }
        return true;
    };

    if (method == 0) {
        HashTableEntry entry;
        if (!lookup(parameter, &entry)) {
            return;
        }
        if (entry.engine != ENGINE_GRAPHICS) {
            nv2a_limit(d, NV2A_LIMIT_ENGINE);
            return;
        }
        GraphicsEngine *pg = &d->pgraph;
        // An entry run again after a pause does not ask for the switch the
        // guest already answered.
        if (pg->resume_phase != NV2A_RESUME_SWITCHED) {
            if (!pgraph_switch_channel(d, entry.channel_id)) {
                return;
            }
            pg->resume_phase = NV2A_RESUME_SWITCHED;
        }
        if (!pgraph_await_fifo_access(d)) {
            return;
        }
        pg->resume_phase = NV2A_RESUME_NONE;
        pgraph_dispatch_method(d, subch, 0, uint32_t(entry.instance));
        LockGuard q(&c->queue_mutex);
        c->subchannel_engine[subch] = entry.engine;
        c->current_engine = entry.engine;
        return;
    }
    if (method < 0x100) {
        return;
    }
    if (method >= METHOD_OBJECT_FIRST && method <= METHOD_OBJECT_LAST) {
        HashTableEntry entry;
        if (!lookup(parameter, &entry)) {
            return;
        }
        parameter = uint32_t(entry.instance);
    }
    uint32_t engine = c->subchannel_engine[subch];
    if (engine != ENGINE_GRAPHICS) {
        nv2a_limit(d, NV2A_LIMIT_ENGINE);
        return;
    }
    if (!pgraph_await_fifo_access(d)) {
        return;
    }
    pgraph_dispatch_method(d, subch, method, parameter);
    c->current_engine = engine;
}

// The entries the puller had not finished when it was asked to stop go
// back to the front of the queue, first the one it gave up; the caller
// holds the engine lock.
void give_back(Cache1State *c, FifoEntry *first)
{
    FifoList back{};
    int n = 0;
    if (first) {
        back.push(first);
        n++;
    }
    for (FifoEntry *e = c->pull_batch.head; e; e = e->next) {
        n++;
    }
    back.splice(&c->pull_batch);
    LockGuard q(&c->queue_mutex);
    back.splice(&c->queue);
    c->queue = back;
    c->queued += n;
}

void *pfifo_pull_loop(void *opaque)
{
    NV2AState *d = dev_of(opaque);
    Cache1State *c = &d->pfifo.cache1;
    glo_make_current(d->pgraph.gl_context);
    if (d->pgraph.reload_pending) {
        nv2a_mutex_lock(&d->pgraph.engine_lock, NV2A_LOCK_ENGINE);
        pgraph_reload_gl(d);
        nv2a_mutex_unlock(&d->pgraph.engine_lock, NV2A_LOCK_ENGINE);
    }

    for (;;) {
        nv2a_mutex_lock(&c->queue_mutex, NV2A_LOCK_QUEUE);
        nv2a_spin_lock(&c->entry_lock);
        c->free_entries.splice(&c->done_entries);
        nv2a_spin_unlock(&c->entry_lock);

        GraphicsEngine *pg = &d->pgraph;
        bool lockstep = d->pfifo.lockstep;
        auto has_work = [c, lockstep] {
            return lockstep ? c->turn : !c->queue.empty() && c->pull_enable;
        };
        while (!has_work() && !pg->gl_hook) {
            if (d->puller_stop) {
                break;
            }
            zyva_cond_wait(&c->queue_cond, &c->queue_mutex);
        }
        if (d->puller_stop) {
            end_turn(c);
            nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
            break;
        }
        if (pg->gl_hook && !pg->gl_hook_done) {
            auto fn = pg->gl_hook;
            void *opaque = pg->gl_hook_opaque;
            nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
            nv2a_mutex_lock(&pg->engine_lock, NV2A_LOCK_ENGINE);
            fn(d, opaque);
            pgraph_forget_gl_state(pg);
            nv2a_mutex_unlock(&pg->engine_lock, NV2A_LOCK_ENGINE);
            nv2a_mutex_lock(&c->queue_mutex, NV2A_LOCK_QUEUE);
            pg->gl_hook_done = true;
            zyva_cond_broadcast(&pg->gl_hook_cond);
            nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
            continue;
        }
        if (pg->gl_hook) {
            // Done, not yet collected by its caller.
            zyva_cond_wait(&c->queue_cond, &c->queue_mutex);
            nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
            continue;
        }
        if (c->queue.empty() || !c->pull_enable) {
            // A lockstep turn with nothing to pull.
            end_turn(c);
            nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
            continue;
        }
        c->pull_batch.splice(&c->queue);
        c->queued = 0;
        bool resume = c->push_paused;
        c->push_paused = false;
        nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
        if (resume && lockstep) {
            d->pfifo.push_due = true;
        } else if (resume) {
            bh_schedule(d->pfifo.push_bh);
        }

        nv2a_mutex_lock(&d->pgraph.engine_lock, NV2A_LOCK_ENGINE);
        uint64_t n = 0;
        while (FifoEntry *e = c->pull_batch.pop()) {
            if (d->puller_stop) {
                give_back(c, e);
                break;
            }
            pg->entry_abandoned = false;
            pfifo_run_entry(d, e);
            if (pg->entry_abandoned) {
                give_back(c, e);
                break;
            }
            c->done_entries.push(e);
            n++;
        }
        nv2a_mutex_unlock(&d->pgraph.engine_lock, NV2A_LOCK_ENGINE);
        c->pulled.fetch_add(n, std::memory_order_release);
        if (lockstep) {
            LockGuard q(&c->queue_mutex);
            end_turn(c);
        }
    }

    if (!d->shutting_down) {
        // A pause: what was drawn reaches guest memory, where a saved
        // state finds it, and the finished occlusion samples their count.
        GraphicsEngine *pg = &d->pgraph;
        nv2a_mutex_lock(&pg->engine_lock, NV2A_LOCK_ENGINE);
        pgraph_sync_surfaces(d, false, true, true);
        if (!pg->zpass_query_open) {
            pgraph_zpass_collect(d);
        }
        nv2a_mutex_unlock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    }
    glo_make_current(nullptr);
    return nullptr;
}

int list_length(const FifoList &l)
{
    int n = 0;
    for (FifoEntry *e = l.head; e; e = e->next) {
        n++;
    }
    return n;
}

} // namespace

void pfifo_init(NV2AState *d)
{
    Cache1State *c = &d->pfifo.cache1;
    zyva_spin_init(&c->entry_lock);
    zyva_mutex_init(&c->queue_mutex);
    zyva_cond_init(&c->queue_cond);
    zyva_cond_init(&c->turn_cond);
    zyva_cond_init(&d->pgraph.gl_hook_cond);
    c->queue = c->pull_batch = c->free_entries = c->done_entries = FifoList{};
    // One block, so that the free list walks memory in order.
    d->pfifo.entry_block = g_new0(FifoEntry, NV2A_PREALLOCATED_ENTRIES);
    for (int i = 0; i < NV2A_PREALLOCATED_ENTRIES; i++) {
        c->free_entries.push(&d->pfifo.entry_block[i]);
    }
    d->pfifo.push_bh = main_bh_new(pfifo_push_bh, d);
    d->pfifo.lockstep = replay_mode.load() != REPLAY_MODE_NONE;
    d->pfifo.turn_bh = main_bh_new(pfifo_turn_bh, d);
}

void pfifo_request_turn(NV2AState *d)
{
    if (d->pfifo.lockstep) {
        replay_bh_schedule_event(d->pfifo.turn_bh);
    }
}

void pfifo_wait_for_guest(NV2AState *d, ZyvaCond *cond)
{
    GraphicsEngine *pg = &d->pgraph;
    if (!d->pfifo.lockstep) {
        zyva_cond_wait(cond, &pg->engine_lock);
        return;
    }
    // The guest's answer asks for the next turn; the caller looks again
    // then.
    Cache1State *c = &d->pfifo.cache1;
    nv2a_mutex_unlock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    nv2a_mutex_lock(&c->queue_mutex, NV2A_LOCK_QUEUE);
    end_turn(c);
    while (!c->turn && !d->puller_stop) {
        zyva_cond_wait(&c->queue_cond, &c->queue_mutex);
    }
    if (d->puller_stop) {
        end_turn(c);
    }
    nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
    nv2a_mutex_lock(&pg->engine_lock, NV2A_LOCK_ENGINE);
}

bool pgraph_run_on_gl_thread(NV2AState *d, void (*fn)(NV2AState *d, void *opaque),
                             void *opaque)
{
    Cache1State *c = &d->pfifo.cache1;
    GraphicsEngine *pg = &d->pgraph;
    nv2a_mutex_lock(&c->queue_mutex, NV2A_LOCK_QUEUE);
    pg->gl_hook = fn;
    pg->gl_hook_opaque = opaque;
    pg->gl_hook_done = false;
    zyva_cond_broadcast(&c->queue_cond);
    while (!pg->gl_hook_done && !d->puller_stop && d->pfifo.puller_started) {
        zyva_cond_wait(&pg->gl_hook_cond, &c->queue_mutex);
    }
    bool ran = pg->gl_hook_done;
    pg->gl_hook = nullptr;
    zyva_cond_broadcast(&c->queue_cond);
    nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
    return ran;
}

void pfifo_start_puller(NV2AState *d)
{
    zyva_thread_create(&d->pfifo.puller, "nv2a.puller", pfifo_pull_loop, d,
                       ZYVA_THREAD_JOINABLE);
    d->pfifo.puller_started = true;
}

namespace {

// The caller may hold the big lock; the puller may be waiting for it to
// raise an interrupt, so it is released while the thread ends.
void end_puller(NV2AState *d)
{
    Cache1State *c = &d->pfifo.cache1;
    if (!d->pfifo.puller_started) {
        return;
    }
    d->puller_stop = true;
    GraphicsEngine *pg = &d->pgraph;
    nv2a_mutex_lock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    zyva_cond_broadcast(&pg->intr_cleared);
    zyva_cond_broadcast(&pg->access_changed);
    zyva_cond_broadcast(&pg->flip_advanced);
    nv2a_mutex_unlock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    nv2a_mutex_lock(&c->queue_mutex, NV2A_LOCK_QUEUE);
    zyva_cond_broadcast(&c->queue_cond);
    nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);

    bool big_lock = zyva_mutex_iothread_locked();
    if (big_lock) {
        zyva_mutex_unlock_iothread();
    }
    zyva_thread_join(&d->pfifo.puller);
    if (big_lock) {
        nv2a_check_big_lock_order();
        zyva_mutex_lock_iothread();
    }
    nv2a_mutex_lock(&c->queue_mutex, NV2A_LOCK_QUEUE);
    d->pfifo.puller_started = false;
    d->puller_stop = false;
    // A caller waiting for the GL thread stops waiting.
    zyva_cond_broadcast(&d->pgraph.gl_hook_cond);
    nv2a_mutex_unlock(&c->queue_mutex, NV2A_LOCK_QUEUE);
}

} // namespace

void pfifo_stop_puller(NV2AState *d)
{
    d->shutting_down = true;
    end_puller(d);
}

namespace {

struct PauseRequest {
    NV2AState *d;
    Coroutine *co;
};

void pause_bh(void *opaque)
{
    auto *req = static_cast<PauseRequest *>(opaque);
    end_puller(req->d);
    aio_co_wake(req->co);
}

} // namespace

void pfifo_pause(NV2AState *d)
{
    // Ending the puller gives the big lock back while it joins the thread.
    // A coroutine (the incoming migration's load) runs on a stack of its
    // own, which lock tracking takes for a thread of its own: the lock the
    // main loop took would be released and taken again by another owner.
    // The join runs in a bottom half on the main loop's stack instead,
    // while the coroutine waits for it.
    if (zyva_in_coroutine() && d->pfifo.puller_started) {
        PauseRequest req{d, zyva_coroutine_self()};
        aio_bh_schedule_oneshot(zyva_get_aio_context(), pause_bh, &req);
        zyva_coroutine_yield();
        return;
    }
    end_puller(d);
}

void pfifo_resume(NV2AState *d)
{
    if (d->pfifo.puller_started || d->shutting_down || !d->ram_bound) {
        return;
    }
    pfifo_start_puller(d);
    // A run that yielded goes on, and so does the puller's work; only
    // when there is some, as under record/replay each is an event of the
    // log.
    Cache1State *c = &d->pfifo.cache1;
    const ChannelPointers &ch = d->channel_pointers[c->channel_id];
    if (ch.get != ch.put) {
        schedule_push(d);
    }
    bool queued;
    {
        LockGuard q(&c->queue_mutex);
        queued = !c->queue.empty();
    }
    if (queued) {
        pfifo_request_turn(d);
    }
}

std::vector<uint32_t> pfifo_queued_words(NV2AState *d)
{
    Cache1State *c = &d->pfifo.cache1;
    std::vector<uint32_t> words;
    LockGuard q(&c->queue_mutex);
    for (FifoEntry *e = c->queue.head; e; e = e->next) {
        words.push_back(e->method | e->subchannel << 14 | uint32_t(e->nonincreasing) << 17);
        words.push_back(e->parameter);
    }
    return words;
}

bool pfifo_load_words(NV2AState *d, std::span<const uint32_t> words)
{
    Cache1State *c = &d->pfifo.cache1;
    // The puller gives back at most a batch and the queue, each at most a
    // run past the limit.
    constexpr size_t max_entries = 2 * size_t(NV2A_QUEUE_LIMIT + NV2A_PUSH_RUN);
    if (words.size() % 2 || words.size() / 2 > max_entries) {
        return false;
    }
    for (size_t i = 0; i < words.size(); i += 2) {
        if (words[i] >> 18) {
            return false;
        }
    }
    LockGuard q(&c->queue_mutex);
    nv2a_spin_lock(&c->entry_lock);
    c->free_entries.splice(&c->queue);
    nv2a_spin_unlock(&c->entry_lock);
    c->queued = 0;
    for (size_t i = 0; i < words.size(); i += 2) {
        FifoEntry *e = pfifo_take_entry(c);
        e->method = words[i] & 0x3FFF;
        e->subchannel = (words[i] >> 14) & 7;
        e->nonincreasing = (words[i] >> 17) & 1;
        e->parameter = words[i + 1];
        c->queue.push(e);
        c->queued++;
    }
    c->push_paused = c->queued >= NV2A_QUEUE_LIMIT;
    return true;
}

void pfifo_destroy(NV2AState *d)
{
    Cache1State *c = &d->pfifo.cache1;
    for (BottomHalf **bh : {&d->pfifo.push_bh, &d->pfifo.turn_bh}) {
        if (*bh) {
            bh_delete(*bh);
            *bh = nullptr;
        }
    }
    zyva_mutex_destroy(&c->queue_mutex);
    zyva_cond_destroy(&c->queue_cond);
    zyva_cond_destroy(&c->turn_cond);
    zyva_cond_destroy(&d->pgraph.gl_hook_cond);
    FifoEntry *block = d->pfifo.entry_block;
    for (FifoList *l : {&c->free_entries, &c->queue, &c->pull_batch, &c->done_entries}) {
        while (FifoEntry *e = l->pop()) {
            if (e < block || e >= block + NV2A_PREALLOCATED_ENTRIES) {
                g_free(e);
            }
        }
    }
    g_free(block);
    d->pfifo.entry_block = nullptr;
}

int pfifo_free_count(NV2AState *d)
{
    Cache1State *c = &d->pfifo.cache1;
    nv2a_spin_lock(&c->entry_lock);
    int n = list_length(c->free_entries);
    nv2a_spin_unlock(&c->entry_lock);
    return n;
}

void pfifo_push(NV2AState *d)
{
    Cache1State *c = &d->pfifo.cache1;
    if (!c->push_enable) {
        return;
    }
    uint32_t channel_modes = d->pfifo.regs[PFIFO_MODE];
    if (!(channel_modes & (1u << c->channel_id)) || c->mode != FIFO_DMA) {
        nv2a_limit(d, NV2A_LIMIT_PUSH_MODE);
        return;
    }
    if (!c->dma_fetch_enable || c->fetch_suspended) {
        return;
    }
    if (c->error != NV_PFIFO_DMA_ERROR_NONE) {
        nv2a_limit(d, NV2A_LIMIT_PUSH_ERROR);
        return;
    }

    {
        // A full queue: the puller restarts the pusher once it took it.
        LockGuard q(&c->queue_mutex);
        if (c->push_paused) {
            return;
        }
    }

    DmaWindow win = dma_object_map(d, c->pushbuf_object);
    ChannelPointers *ch = &d->channel_pointers[c->channel_id];
    int budget = NV2A_PUSH_BUDGET;
    bool yield = false;
    bool full = false;
    // Entries go to the queue in runs, one lock and at most one wake-up a
    // run: the puller sleeps only on an empty queue.
    FifoList run{};
    int run_length = 0;
    bool queued_any = false;
    bool lockstep = d->pfifo.lockstep;
    auto flush = [c, &run, &run_length, &queued_any, lockstep] {
        if (!run_length) {
            return false;
        }
        LockGuard q(&c->queue_mutex);
        bool was_empty = c->queue.empty();
        c->queue.splice(&run);
        c->queued += run_length;
        run_length = 0;
        queued_any = true;
        bool queue_full = c->queued >= NV2A_QUEUE_LIMIT;
        c->push_paused = queue_full;
        if (was_empty && !lockstep) {
            zyva_cond_signal(&c->queue_cond);
        }
        return queue_full;
    };

    while (ch->get != ch->put) {
        if (ch->get >= win.limit) {
            c->error = NV_PFIFO_DMA_ERROR_PROTECTION;
            break;
        }
        if (!win.covers(ch->get, 4)) {
            nv2a_limit(d, NV2A_LIMIT_PUSH_RAM);
            c->error = NV_PFIFO_DMA_ERROR_PROTECTION;
            break;
        }
        if (budget-- == 0) {
            yield = true;
            break;
        }
        uint32_t w;
        memcpy(&w, win.host + ch->get, 4);
        ch->get += 4;

        if (c->method_count) {
            c->last_data = w;
            FifoEntry *e = pfifo_take_entry(c);
            e->method = c->method;
            e->subchannel = c->subchannel;
            e->nonincreasing = c->nonincreasing;
            e->parameter = w;
            run.push(e);
            if (!c->nonincreasing) {
                c->method = (c->method + 4) & 0x3FFF;
            }
            c->method_count = (c->method_count - 1) & 0xFFFFFF;
            c->data_count++;
            if (++run_length == NV2A_PUSH_RUN && flush()) {
                // The puller restarts the pusher once it took the queue.
                full = true;
                break;
            }
            continue;
        }
        if (!pfifo_command(c, ch, w)) {
            break;
        }
    }
    full |= flush();
    if (queued_any) {
        pfifo_request_turn(d);
    }

    if (c->error != NV_PFIFO_DMA_ERROR_NONE) {
        c->fetch_suspended = true;
        d->pfifo.pending_interrupts |= NV_PFIFO_INTR_DMA_PUSHER;
        nv2a_update_interrupts(d);
        return;
    }
    if (yield && !full) {
        schedule_push(d);
    }
}

uint64_t pfifo_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    Cache1State *c = &d->pfifo.cache1;
    switch (addr) {
    case PFIFO_INTR_0:
        return d->pfifo.pending_interrupts;
    case PFIFO_INTR_EN_0:
        return d->pfifo.interrupt_enable;
    case PFIFO_RUNOUT_STATUS:
        return RUNOUT_STATUS_LOW_MARK;
    case CACHE1_PUSH0:
        return c->push_enable;
    case CACHE1_PUSH1:
        return nv2a_set_field(nv2a_field(c->channel_id, PUSH1_CHID), PUSH1_MODE, c->mode);
    case CACHE1_STATUS: {
        LockGuard q(&c->queue_mutex);
        return c->queue.empty() ? CACHE1_STATUS_LOW_MARK : 0;
    }
    case CACHE1_DMA_PUSH:
        return (c->dma_fetch_enable ? DMA_PUSH_ACCESS : 0) | DMA_PUSH_STATE |
               (c->fetch_suspended ? DMA_PUSH_STATUS : 0);
    case CACHE1_DMA_STATE: {
        uint32_t r = c->nonincreasing ? DMA_STATE_METHOD_TYPE : 0;
        r = nv2a_set_field(r, DMA_STATE_METHOD, c->method >> 2);
        r = nv2a_set_field(r, DMA_STATE_SUBCHANNEL, c->subchannel);
        r = nv2a_set_field(r, DMA_STATE_METHOD_COUNT, c->method_count);
        return nv2a_set_field(r, DMA_STATE_ERROR, c->error);
    }
    case CACHE1_DMA_INSTANCE:
        return (c->pushbuf_object >> 4) & 0xFFFF;
    case CACHE1_DMA_PUT:
        return d->channel_pointers[c->channel_id].put;
    case CACHE1_DMA_GET:
        return d->channel_pointers[c->channel_id].get;
    case CACHE1_DMA_SUBROUTINE:
        return c->return_get | (c->in_subroutine ? 1 : 0);
    case CACHE1_PULL0: {
        LockGuard q(&c->queue_mutex);
        return c->pull_enable;
    }
    case CACHE1_ENGINE: {
        LockGuard q(&c->queue_mutex);
        uint32_t r = 0;
        for (int i = 0; i < NV2A_NUM_SUBCHANNELS; i++) {
            r |= (c->subchannel_engine[i] & 3) << (2 * i);
        }
        return r;
    }
    case CACHE1_DMA_DCOUNT:
        return c->data_count;
    case CACHE1_DMA_GET_JMP_SHADOW:
        return c->jump_shadow;
    case CACHE1_DMA_RSVD_SHADOW:
        return c->command_shadow;
    case CACHE1_DMA_DATA_SHADOW:
        return c->last_data;
    default:
        return d->pfifo.regs[addr];
    }
}

void pfifo_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    Cache1State *c = &d->pfifo.cache1;
    auto v = uint32_t(val);
    switch (addr) {
    case PFIFO_INTR_0:
        d->pfifo.pending_interrupts &= ~v;
        nv2a_update_interrupts(d);
        break;
    case PFIFO_INTR_EN_0:
        d->pfifo.interrupt_enable = v;
        nv2a_update_interrupts(d);
        break;
    case CACHE1_PUSH0:
        c->push_enable = v & 1;
        break;
    case CACHE1_PUSH1:
        c->channel_id = nv2a_field(v, PUSH1_CHID);
        c->mode = nv2a_field(v, PUSH1_MODE);
        break;
    case CACHE1_DMA_PUSH:
        c->dma_fetch_enable = v & DMA_PUSH_ACCESS;
        if (c->fetch_suspended && !(v & DMA_PUSH_STATUS)) {
            c->fetch_suspended = false;
            pfifo_push(d);
        }
        c->fetch_suspended = v & DMA_PUSH_STATUS;
        break;
    case CACHE1_DMA_STATE:
        c->nonincreasing = v & DMA_STATE_METHOD_TYPE;
        c->method = nv2a_field(v, DMA_STATE_METHOD) << 2;
        c->subchannel = nv2a_field(v, DMA_STATE_SUBCHANNEL);
        c->method_count = nv2a_field(v, DMA_STATE_METHOD_COUNT);
        c->error = nv2a_field(v, DMA_STATE_ERROR);
        break;
    case CACHE1_DMA_INSTANCE:
        c->pushbuf_object = (uint64_t(v) << 4) & 0xFFFF0;
        break;
    case CACHE1_DMA_PUT:
        d->channel_pointers[c->channel_id].put = v;
        break;
    case CACHE1_DMA_GET:
        d->channel_pointers[c->channel_id].get = v;
        break;
    case CACHE1_DMA_SUBROUTINE:
        c->return_get = v & 0x1FFFFFFC;
        c->in_subroutine = v & 1;
        break;
    case CACHE1_PULL0: {
        LockGuard q(&c->queue_mutex);
        if ((v & 1) && !c->pull_enable) {
            c->pull_enable = true;
            zyva_cond_signal(&c->queue_cond);
            pfifo_request_turn(d);
        } else if (!(v & 1) && c->pull_enable) {
            c->pull_enable = false;
        }
        break;
    }
    case CACHE1_ENGINE: {
        LockGuard q(&c->queue_mutex);
        for (int i = 0; i < NV2A_NUM_SUBCHANNELS; i++) {
            c->subchannel_engine[i] = (v >> (2 * i)) & 3;
        }
        break;
    }
    case CACHE1_DMA_DCOUNT:
        c->data_count = v & 0x1FFC;
        break;
    case CACHE1_DMA_GET_JMP_SHADOW:
        c->jump_shadow = v & 0x1FFFFFFC;
        break;
    case CACHE1_DMA_RSVD_SHADOW:
        c->command_shadow = v;
        break;
    case CACHE1_DMA_DATA_SHADOW:
        c->last_data = v;
        break;
    default:
        d->pfifo.regs[addr] = v;
        break;
    }
}

uint64_t user_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    unsigned channel = (addr >> 16) & 0x7F;
    if (channel >= NV2A_NUM_CHANNELS) {
        nv2a_limit(d, NV2A_LIMIT_USER_CHANNEL);
        return 0;
    }
    ChannelPointers *ch = &d->channel_pointers[channel];
    switch (addr & 0xFFFF) {
    case USER_DMA_PUT:
        return ch->put;
    case USER_DMA_GET:
        return ch->get;
    case USER_REF:
        return ch->reference;
    default:
        return 0;
    }
}

void user_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    unsigned channel = (addr >> 16) & 0x7F;
    if (channel >= NV2A_NUM_CHANNELS) {
        nv2a_limit(d, NV2A_LIMIT_USER_CHANNEL);
        return;
    }
    ChannelPointers *ch = &d->channel_pointers[channel];
    switch (addr & 0xFFFF) {
    case USER_DMA_PUT:
        if (!(d->pfifo.regs[PFIFO_MODE] & (1u << channel))) {
            nv2a_limit(d, NV2A_LIMIT_USER_PIO);
            return;
        }
        ch->put = val;
        if (d->pfifo.cache1.push_enable) {
            pfifo_push(d);
        }
        break;
    case USER_DMA_GET:
        ch->get = val;
        break;
    case USER_REF:
        ch->reference = uint32_t(val);
        break;
    default:
        break;
    }
}
