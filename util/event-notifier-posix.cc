// Event notifiers on eventfd: the counter is non-zero while signalled, so
// the descriptor polls readable until test-and-clear reads it back to 0.
#include "util/osdep.h"

#include <cassert>

#include <sys/eventfd.h>

#include "util/event-notifier.h"

int event_notifier_init(EventNotifier *e, int active)
{
    int fd = eventfd(active ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    e->fd = fd;
    return 0;
}

void event_notifier_cleanup(EventNotifier *e)
{
    assert(e->fd >= 0);
    close(e->fd);
    e->fd = -1;
}

int event_notifier_get_handle(const EventNotifier *e)
{
    return e->fd;
}

int event_notifier_set(EventNotifier *e)
{
    assert(e->fd >= 0);
    uint64_t value = 1;
    ssize_t ret;
    do {
        ret = write(e->fd, &value, sizeof(value));
    } while (ret < 0 && errno == EINTR);
    // EAGAIN means the counter is about to overflow: it is signalled
    // already, which is all a setter wants.
    assert(ret == sizeof(value) || errno == EAGAIN);
    return 0;
}

bool event_notifier_test_and_clear(EventNotifier *e)
{
    assert(e->fd >= 0);
    uint64_t value;
    ssize_t ret;
    do {
        ret = read(e->fd, &value, sizeof(value));
    } while (ret < 0 && errno == EINTR);
    return ret == sizeof(value);
}
