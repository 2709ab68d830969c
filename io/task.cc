// I/O tasks and their worker threads.
//
// The hand-over: the worker thread attaches a one-shot source to the task's
// main context and touches nothing afterwards; its callback, in the
// context's thread, completes the task and then frees the thread record.
// The context reference taken at the start keeps the context alive until
// then.
#include "util/osdep.h"

#include "io/task.h"

#include "trace/trace-io.h"
#include "util/error.h"
#include "util/thread.h"
#include "util/tsan.h"
#include "zom/object.h"

struct ZIOTask {
    Object *source;
    ZIOTaskFunc *func;
    void *opaque;
    GDestroyNotify destroy;
    Error *err;
    void *result;
    GDestroyNotify destroy_result;
};

namespace {
struct ZIOTaskThreadData {
    ZIOTask *task;
    ZIOTaskWorker *worker;
    void *opaque;
    GDestroyNotify destroy;
    GMainContext *context;
};
} // namespace

ZIOTask *zio_task_new(Object *source, ZIOTaskFunc *func, void *opaque, GDestroyNotify destroy)
{
    ZIOTask *task = g_new0(ZIOTask, 1);

    task->source = source;
    object_ref(source);
    task->func = func;
    task->opaque = opaque;
    task->destroy = destroy;
    trace_zio_task_new(task, source, reinterpret_cast<void *>(func), opaque);
    return task;
}

static void zio_task_free(ZIOTask *task)
{
    if (task->destroy) {
        task->destroy(task->opaque);
    }
    if (task->destroy_result) {
        task->destroy_result(task->result);
    }
    if (task->err) {
        error_free(task->err);
    }
    object_unref(task->source);
    g_free(task);
}

static gboolean zio_task_thread_result(gpointer opaque)
{
    auto *data = static_cast<ZIOTaskThreadData *>(opaque);
    zyva_tsan_acquire(data);

    trace_zio_task_thread_result(data->task);
    // The callback may still look at what the worker's opaque holds.
    zio_task_complete(data->task);
    if (data->destroy) {
        data->destroy(data->opaque);
    }
    if (data->context) {
        g_main_context_unref(data->context);
    }
    g_free(data);
    return FALSE;
}

static void *zio_task_thread_worker(void *opaque)
{
    auto *data = static_cast<ZIOTaskThreadData *>(opaque);
    ZIOTask *task = data->task;
    GMainContext *context = data->context;

    trace_zio_task_thread_run(task);
    data->worker(task, data->opaque);
    trace_zio_task_thread_exit(task);

    // After the attach the main context owns `data`: it may be freed at any
    // moment.  The worker's result, and the source, reach the context's
    // thread through glib.
    //
    // At the default priority, not an idle one: glib dispatches only the
    // sources of the best ready priority, and a context whose own work is
    // ready on every pass (the main loop while a client keeps monitor
    // requests queued) would never run an idle source.
    GSource *done = g_idle_source_new();
    g_source_set_priority(done, G_PRIORITY_DEFAULT);
    g_source_set_callback(done, zio_task_thread_result, data, nullptr);
    zyva_tsan_release(data);
    zyva_source_attach_from_any_thread(done, context);
    g_source_unref(done);
    return nullptr;
}

void zio_task_run_in_thread(ZIOTask *task, ZIOTaskWorker *worker, void *opaque,
                            GDestroyNotify destroy, GMainContext *context)
{
    auto *data = g_new0(ZIOTaskThreadData, 1);
    ZyvaThread thread;

    if (context) {
        g_main_context_ref(context);
    }
    data->task = task;
    data->worker = worker;
    data->opaque = opaque;
    data->destroy = destroy;
    data->context = context;
    trace_zio_task_thread_start(task, reinterpret_cast<void *>(worker), opaque);
    zyva_thread_create(&thread, "io-task-worker", zio_task_thread_worker, data,
                       ZYVA_THREAD_DETACHED);
}

void zio_task_complete(ZIOTask *task)
{
    task->func(task, task->opaque);
    trace_zio_task_complete(task);
    zio_task_free(task);
}

void zio_task_set_error(ZIOTask *task, Error *err)
{
    error_propagate(&task->err, err);
}

bool zio_task_propagate_error(ZIOTask *task, Error **errp)
{
    if (!task->err) {
        return false;
    }
    error_propagate(errp, task->err);
    task->err = nullptr;
    return true;
}

void zio_task_set_result_pointer(ZIOTask *task, void *result, GDestroyNotify notify)
{
    task->result = result;
    task->destroy_result = notify;
}

void *zio_task_get_result_pointer(ZIOTask *task)
{
    return task->result;
}

Object *zio_task_get_source(ZIOTask *task)
{
    return task->source;
}
