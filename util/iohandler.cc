// The main loop's second context, for descriptor and notifier handlers of
// the program's own front ends (monitor, character devices).  It is a
// source of glib's default main context like the main context.
#include "util/osdep.h"

#include "block/aio.h"
#include "util/error.h"
#include "util/main-loop.h"

AioContext *iohandler_get_aio_context()
{
    // Created once on first use; a refusal ends the program.
    static AioContext *ctx = aio_context_new(&error_abort);
    return ctx;
}

GSource *iohandler_get_g_source()
{
    return aio_get_g_source(iohandler_get_aio_context());
}

void zyva_set_fd_handler(int fd, void (*fd_read)(void *opaque), void (*fd_write)(void *opaque),
                         void *opaque)
{
    aio_set_fd_handler(iohandler_get_aio_context(), fd, false, fd_read, fd_write, nullptr, opaque);
}

void event_notifier_set_handler(EventNotifier *e, void (*handler)(EventNotifier *e))
{
    aio_set_event_notifier(iohandler_get_aio_context(), e, false, handler, nullptr);
}
