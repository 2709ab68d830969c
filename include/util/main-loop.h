// The main loop and the big lock.
#pragma once

#include "util/osdep.h"

// The big lock serialises device emulation, the main loop and the vCPUs.
// The caller of lock must not hold it, the caller of unlock must.
void zyva_mutex_lock_iothread();
void zyva_mutex_unlock_iothread();
// Whether the calling thread holds the big lock.
bool zyva_mutex_iothread_locked();

// Holds the big lock for a scope unless the calling thread holds it already
// (or `wanted` is false).  Must not be live across a long jump.
class BigLockIfNeeded {
public:
    explicit BigLockIfNeeded(bool wanted = true) : taken_(wanted && !zyva_mutex_iothread_locked())
    {
        if (taken_) {
            zyva_mutex_lock_iothread();
        }
    }
    ~BigLockIfNeeded()
    {
        if (taken_) {
            zyva_mutex_unlock_iothread();
        }
    }
    BigLockIfNeeded(const BigLockIfNeeded &) = delete;
    BigLockIfNeeded &operator=(const BigLockIfNeeded &) = delete;

private:
    bool taken_;
};

// The main loop: the main thread repeats main_loop_wait after
// zyva_init_main_loop until an exit is requested.  One pass waits, with the
// big lock released, for the glib sources of the default main context (the
// main AioContext, the I/O-handler context and others), the wait
// descriptors, the network stack's sockets and the nearest main-loop timer,
// then dispatches what happened and runs the expired main-loop timers.

struct AioContext;
struct BottomHalf;
struct Error;
struct EventNotifier;

// Returns 0, or a negative errno with the error set.
int zyva_init_main_loop(Error **errp);
// The caller is the main thread and holds the big lock.
void main_loop_wait(int nonblocking);
// One host wait of at most `timeout` ns (-1 without limit).  Returns the
// polling callbacks' result when non-zero, else 1 when the poll reported
// descriptors or failed, else 0.
int os_host_main_loop_wait(int64_t timeout);

// Makes the main loop re-evaluate its wait; nothing before the main loop
// exists.  Any thread.
void zyva_notify_event();
BottomHalf *main_bh_new(void (*cb)(void *opaque), void *opaque);

// Polling callbacks run before every wait; a non-zero result ends the pass
// without waiting.
using PollingFunc = int(void *opaque);
int zyva_add_polling_cb(PollingFunc *func, void *opaque);
void zyva_del_polling_cb(PollingFunc *func, void *opaque);

// Wait descriptors: `func` runs in the main loop when `fd` is readable.
using WaitObjectFunc = void(void *opaque);
int zyva_add_wait_object(int fd, WaitObjectFunc *func, void *opaque);
// Removes the first registration of `fd`, keeping the others' order.
void zyva_del_wait_object(int fd, WaitObjectFunc *func, void *opaque);

// Makes activity on the socket wake the main loop.
void zyva_socket_register(int fd);

// The context of the main loop's descriptor handlers, created on first use.
AioContext *iohandler_get_aio_context();
GSource *iohandler_get_g_source();
// Both handlers null removes the descriptor.
void zyva_set_fd_handler(int fd, void (*fd_read)(void *opaque), void (*fd_write)(void *opaque),
                         void *opaque);
// A null handler removes the notifier.
void event_notifier_set_handler(EventNotifier *e, void (*handler)(EventNotifier *e));
