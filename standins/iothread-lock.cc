// The big lock, until the vCPU layer that owns it exists.  It is set up at
// load time so that it is usable from the first line of main.
#include "util/osdep.h"

#include "util/main-loop.h"
#include "util/thread.h"

namespace {

constinit ZyvaMutex big_lock{};
thread_local constinit bool iothread_locked = false;

__attribute__((constructor)) void big_lock_init()
{
    zyva_mutex_init(&big_lock);
}

} // namespace

void zyva_mutex_lock_iothread()
{
    g_assert(!iothread_locked);
    zyva_mutex_lock(&big_lock);
    iothread_locked = true;
}

void zyva_mutex_unlock_iothread()
{
    g_assert(iothread_locked);
    iothread_locked = false;
    zyva_mutex_unlock(&big_lock);
}

bool zyva_mutex_iothread_locked()
{
    return iothread_locked;
}
