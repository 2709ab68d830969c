// Memory balloon front end: the registration of the balloon device and the
// "balloon" and "query-balloon" commands.
#include "util/osdep.h"
#include "sysemu/balloon.h"

#include "trace/trace-root.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

// Set and cleared together, by the device's realize and unrealize; the big
// lock guards them.
BalloonEventFunc *balloon_event_fn;
BalloonStatusFunc *balloon_stat_fn;
void *balloon_opaque;

bool balloon_inhibited;

} // namespace

bool balloon_is_inhibited()
{
    return balloon_inhibited;
}

void balloon_inhibit(bool state)
{
    balloon_inhibited = state;
}

bool have_balloon(Error **errp)
{
    if (!balloon_event_fn) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "No balloon device has been activated");
        return false;
    }
    return true;
}

int balloon_handler_add(BalloonEventFunc *event_func, BalloonStatusFunc *stat_func, void *opaque)
{
    if (balloon_event_fn || balloon_stat_fn || balloon_opaque) {
        // At most one balloon device.
        return -1;
    }
    balloon_event_fn = event_func;
    balloon_stat_fn = stat_func;
    balloon_opaque = opaque;
    return 0;
}

void balloon_handler_remove(void *opaque)
{
    if (opaque != balloon_opaque) {
        return;
    }
    balloon_event_fn = nullptr;
    balloon_stat_fn = nullptr;
    balloon_opaque = nullptr;
}

BalloonInfo *zmp_query_balloon(Error **errp)
{
    if (!have_balloon(errp)) {
        return nullptr;
    }
    auto *info = g_new0(BalloonInfo, 1);
    if (balloon_stat_fn) {
        balloon_stat_fn(balloon_opaque, info);
    }
    return info;
}

void zmp_balloon(int64_t target, Error **errp)
{
    if (!have_balloon(errp)) {
        return;
    }
    if (target <= 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", "target", "a size");
        return;
    }
    // The trace line shows the low 32 bits of the target.
    trace_balloon_event(balloon_opaque, static_cast<uint32_t>(target));
    balloon_event_fn(balloon_opaque, target);
}
