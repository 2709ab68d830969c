// I/O threads, and which event-loop context counts as the calling thread's.
#include "util/osdep.h"

#include "sysemu/iothread.h"

#include <atomic>
#include <climits>

#include <pthread.h>

#include "util/error.h"
#include "util/oslib.h"
#include "util/rcu.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi/visitor.h"
#include "zom/object-interfaces.h"

namespace {

// The I/O thread that the calling thread runs; null in every other thread.
thread_local IOThread *my_iothread;

void *iothread_run(void *opaque)
{
    auto *iothread = static_cast<IOThread *>(opaque);

    rcu_register_thread();
    my_iothread = iothread;

    zyva_mutex_lock(&iothread->init_done_lock);
    iothread->thread_id = zyva_get_thread_id();
    zyva_cond_signal(&iothread->init_done_cond);
    zyva_mutex_unlock(&iothread->init_done_lock);

    while (iothread->running) {
        aio_poll(iothread->ctx, true);

        GMainContext *worker = iothread->worker_context.load(std::memory_order_acquire);
        // A stop that ran in this poll must not be followed by a glib loop
        // that nothing would quit any more.
        if (worker && iothread->running) {
            g_main_context_push_thread_default(worker);
            iothread->main_loop = g_main_loop_new(worker, TRUE);
            g_main_loop_run(iothread->main_loop);
            GMainLoop *loop = iothread->main_loop;
            iothread->main_loop = nullptr;
            g_main_loop_unref(loop);
            g_main_context_pop_thread_default(worker);
        }
    }

    rcu_unregister_thread();
    return nullptr;
}

// Runs in the I/O thread, so running is only ever cleared there.
void iothread_stop_bh(void *opaque)
{
    auto *iothread = static_cast<IOThread *>(opaque);
    iothread->running = false;
    if (iothread->main_loop) {
        g_main_loop_quit(iothread->main_loop);
    }
}

void iothread_instance_init(Object *obj)
{
    IOThread *iothread = IOTHREAD(obj);
    iothread->poll_max_ns = 0;
    iothread->thread_id = -1;
    // Here rather than at completion, so that finalising an I/O thread
    // whose completion failed has them to destroy.
    zyva_mutex_init(&iothread->init_done_lock);
    zyva_cond_init(&iothread->init_done_cond);
}

void iothread_instance_finalize(Object *obj)
{
    IOThread *iothread = IOTHREAD(obj);

    iothread_stop(iothread);

    GMainContext *worker = iothread->worker_context.load(std::memory_order_acquire);
    if (iothread->ctx) {
        // The context's source goes before the glib context that holds it.
        if (worker) {
            g_source_destroy(&iothread->ctx->source);
        }
        aio_context_unref(iothread->ctx);
        iothread->ctx = nullptr;
    }
    if (worker) {
        g_main_context_unref(worker);
        iothread->worker_context.store(nullptr, std::memory_order_relaxed);
    }
    zyva_cond_destroy(&iothread->init_done_cond);
    zyva_mutex_destroy(&iothread->init_done_lock);
}

void iothread_complete(UserCreatable *uc, Error **errp)
{
    IOThread *iothread = IOTHREAD(uc);
    Error *local_err = nullptr;

    iothread->stopping = false;
    iothread->running = true;
    iothread->thread_id = -1;

    iothread->ctx = aio_context_new(&local_err);
    if (!iothread->ctx) {
        error_propagate(errp, local_err);
        return;
    }

    aio_context_set_poll_params(iothread->ctx, iothread->poll_max_ns, iothread->poll_grow,
                                iothread->poll_shrink, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        aio_context_unref(iothread->ctx);
        iothread->ctx = nullptr;
        return;
    }

    iothread->once = G_ONCE_INIT;

    char *name = object_get_canonical_path_component(OBJECT(iothread));
    char *thread_name = g_strdup_printf("IO %s", name);
    zyva_thread_create(&iothread->thread, thread_name, iothread_run, iothread,
                       ZYVA_THREAD_JOINABLE);
    // The thread layer does not name host threads; an I/O thread shows its
    // name in the host's thread lists all the same.
    zyva_set_host_thread_name(iothread->thread.thread, thread_name);
    g_free(thread_name);
    g_free(name);

    // Complete only once the thread runs and has said who it is.
    zyva_mutex_lock(&iothread->init_done_lock);
    while (iothread->thread_id == -1) {
        zyva_cond_wait(&iothread->init_done_cond, &iothread->init_done_lock);
    }
    zyva_mutex_unlock(&iothread->init_done_lock);
}

// The opaque of each polling property: its name and field.
struct PollParamInfo {
    const char *name;
    int64_t IOThread::*field;
};

constexpr PollParamInfo poll_params[] = {
    {"poll-max-ns", &IOThread::poll_max_ns},
    {"poll-grow", &IOThread::poll_grow},
    {"poll-shrink", &IOThread::poll_shrink},
};

void iothread_get_poll_param(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    IOThread *iothread = IOTHREAD(obj);
    const auto *info = static_cast<const PollParamInfo *>(opaque);
    int64_t value = iothread->*info->field;
    visit_type_int64(v, name, &value, errp);
}

// A refused value leaves the stored one as it was.
void iothread_set_poll_param(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    IOThread *iothread = IOTHREAD(obj);
    const auto *info = static_cast<const PollParamInfo *>(opaque);
    int64_t value;

    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_set_generic(errp, "%s value must be in range [0, %lld]", info->name, LLONG_MAX);
        return;
    }

    if (iothread->ctx) {
        auto with_new = [&](int64_t IOThread::*field) {
            return field == info->field ? value : iothread->*field;
        };
        Error *local_err = nullptr;
        aio_context_set_poll_params(iothread->ctx, with_new(&IOThread::poll_max_ns),
                                    with_new(&IOThread::poll_grow),
                                    with_new(&IOThread::poll_shrink), &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    iothread->*info->field = value;
}

void iothread_class_init(ObjectClass *klass, void *data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = iothread_complete;

    for (const PollParamInfo &info : poll_params) {
        object_class_property_add(klass, info.name, "int", iothread_get_poll_param,
                                  iothread_set_poll_param, nullptr,
                                  const_cast<PollParamInfo *>(&info), &error_abort);
    }
}

const InterfaceRegistration iothread_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration iothread_info = {
    .name = TYPE_IOTHREAD,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(IOThread),
    .instance_init = iothread_instance_init,
    .instance_finalize = iothread_instance_finalize,
    .class_init = iothread_class_init,
    .interfaces = iothread_interfaces,
};

void iothread_register_types()
{
    type_register_static(&iothread_info);
}

gpointer iothread_g_main_context_init(gpointer opaque)
{
    auto *iothread = static_cast<IOThread *>(opaque);
    GMainContext *worker = g_main_context_new();

    GSource *source = aio_get_g_source(iothread->ctx);
    g_source_attach(source, worker);
    g_source_unref(source);

    iothread->worker_context.store(worker, std::memory_order_release);
    // Leaves the current wait, so the thread moves over to the glib loop.
    // A bare aio_notify is lost when the thread has looked at the worker
    // context but not yet started waiting; a scheduled bottom half is seen
    // by the wait either way.
    aio_bh_schedule_oneshot(iothread->ctx, [](void *) {}, nullptr);
    return worker;
}

struct QueryIothreads {
    IOThreadInfoList *head;
    IOThreadInfoList **tail;
};

int query_one_iothread(Object *object, void *opaque)
{
    auto *query = static_cast<QueryIothreads *>(opaque);
    auto *iothread = reinterpret_cast<IOThread *>(object_dynamic_cast(object, TYPE_IOTHREAD));
    if (!iothread) {
        return 0;
    }

    IOThreadInfo *info = g_new0(IOThreadInfo, 1);
    info->id = iothread_get_id(iothread);
    info->thread_id = iothread->thread_id;
    info->poll_max_ns = iothread->poll_max_ns;
    info->poll_grow = iothread->poll_grow;
    info->poll_shrink = iothread->poll_shrink;

    IOThreadInfoList *elem = g_new0(IOThreadInfoList, 1);
    elem->value = info;
    *query->tail = elem;
    query->tail = &elem->next;
    return 0;
}

} // namespace

type_init(iothread_register_types)

// Not inlined: a coroutine that moved to another thread must read its new
// thread's slot, not a cached address of the old one.
__attribute__((noinline)) AioContext *zyva_get_current_aio_context()
{
    IOThread *iothread = my_iothread;
    return iothread ? iothread->ctx : zyva_get_aio_context();
}

IOThread *iothread_create(const char *id, Error **errp)
{
    Object *obj = object_new_with_props(TYPE_IOTHREAD, object_get_internal_root(), id, errp,
                                        nullptr);
    return IOTHREAD(obj);
}

void iothread_destroy(IOThread *iothread)
{
    object_unparent(OBJECT(iothread));
}

IOThread *iothread_by_id(const char *id)
{
    return IOTHREAD(object_resolve_path_type(id, TYPE_IOTHREAD, nullptr));
}

char *iothread_get_id(IOThread *iothread)
{
    return object_get_canonical_path_component(OBJECT(iothread));
}

AioContext *iothread_get_aio_context(IOThread *iothread)
{
    return iothread->ctx;
}

GMainContext *iothread_get_g_main_context(IOThread *iothread)
{
    return static_cast<GMainContext *>(
        g_once(&iothread->once, iothread_g_main_context_init, iothread));
}

void iothread_stop(IOThread *iothread)
{
    if (!iothread->ctx || iothread->stopping) {
        return;
    }
    iothread->stopping = true;
    aio_bh_schedule_oneshot(iothread->ctx, iothread_stop_bh, iothread);
    zyva_thread_join(&iothread->thread);
}

IOThreadInfoList *zmp_query_iothreads(Error **errp)
{
    QueryIothreads query{nullptr, &query.head};
    object_child_foreach(object_get_objects_root(), query_one_iothread, &query);
    return query.head;
}
