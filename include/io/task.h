// I/O tasks: the completion record of an asynchronous channel operation.
//
// A task carries its source object (one reference), the caller's callback
// and opaque, the first error stored and an optional result.  The callback
// runs exactly once, from zio_task_complete(), which then frees the task.
// zio_task_run_in_thread() runs a blocking worker on a detached
// "io-task-worker" thread and completes the task in a main context: the
// worker reports only through zio_task_set_error() and
// zio_task_set_result_pointer(), and touches nothing but the task, its
// opaque and the source.
#pragma once

#include "util/osdep.h"

#include <glib.h>

struct Error;
struct Object;
struct ZIOTask;

// Completion callback and worker: (task, opaque).
using ZIOTaskFunc = void(ZIOTask *task, void *opaque);
using ZIOTaskWorker = void(ZIOTask *task, void *opaque);

// Takes a reference to source.
ZIOTask *zio_task_new(Object *source, ZIOTaskFunc *func, void *opaque, GDestroyNotify destroy);
// Starts the worker on its own thread; completion runs in `context`
// (null: the default context), and only then is opaque released with
// destroy.
void zio_task_run_in_thread(ZIOTask *task, ZIOTaskWorker *worker, void *opaque,
                            GDestroyNotify destroy, GMainContext *context);
// Runs the callback and frees the task.
void zio_task_complete(ZIOTask *task);
// Keeps the first error; later ones are freed.
void zio_task_set_error(ZIOTask *task, Error *err);
// False when no error is stored; otherwise moves it into errp.
bool zio_task_propagate_error(ZIOTask *task, Error **errp);
void zio_task_set_result_pointer(ZIOTask *task, void *result, GDestroyNotify notify);
void *zio_task_get_result_pointer(ZIOTask *task);
// No new reference.
Object *zio_task_get_source(ZIOTask *task);
