// I/O threads: user-creatable objects of type "iothread", each owning an
// event-loop context and a host thread ("IO <id>") that runs it, so that
// request processing moved into that context runs beside the main loop.
//
// Created with "-object iothread,id=...", by object-add, or internally with
// iothread_create().  Other threads use the context by acquiring it,
// scheduling bottom halves or coroutines in it and waking it with
// aio_notify.  Creation, stop and destruction run on the main thread (or
// with the big lock held), like every object-model operation.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include <glib.h>

#include "block/aio.h"
#include "util/thread.h"
#include "zom/object.h"

struct Error;

#define TYPE_IOTHREAD "iothread"

struct IOThread {
    Object parent_obj;

    ZyvaThread thread;
    // Null before completion, after a failed completion and after
    // finalisation.
    AioContext *ctx;
    // Null until iothread_get_g_main_context() asks for it; then the
    // thread runs a glib loop on it instead of polling ctx directly.
    std::atomic<GMainContext *> worker_context;
    // The glib loop the thread runs on worker_context, or null; touched
    // only by the I/O thread itself.
    GMainLoop *main_loop;
    // Guards the creation of worker_context.
    GOnce once;
    // The start-up handshake: the thread stores thread_id under the lock
    // and signals; completion waits for it.
    ZyvaMutex init_done_lock;
    ZyvaCond init_done_cond;
    // Set once by iothread_stop() (main thread).
    bool stopping;
    // Cleared only by the stop bottom half, in the I/O thread.
    bool running;
    // The host thread id; -1 until the thread has reported it.
    int thread_id;

    int64_t poll_max_ns;
    int64_t poll_grow;
    int64_t poll_shrink;
};

#define IOTHREAD(obj) OBJECT_CHECK(IOThread, (obj), TYPE_IOTHREAD)

// An I/O thread named id, running when this returns, hung below the
// internal root so that it is neither listed under "/objects" nor found by
// iothread_by_id().  Null with the error set on failure.
IOThread *iothread_create(const char *id, Error **errp);
// Unparents it, which stops and frees it unless someone else holds a
// reference.
void iothread_destroy(IOThread *iothread);
// The user-created I/O thread with that id, or null.
IOThread *iothread_by_id(const char *id);
// Its id (new text).
char *iothread_get_id(IOThread *iothread);
AioContext *iothread_get_aio_context(IOThread *iothread);
// The glib context the thread runs, created (once) on the first call; the
// thread switches over to it at once.  Any thread.
GMainContext *iothread_get_g_main_context(IOThread *iothread);
// Stops the thread and joins it; later calls and calls on an I/O thread
// that never started do nothing.  Not from the I/O thread itself.
void iothread_stop(IOThread *iothread);
