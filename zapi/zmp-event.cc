// The common part of machine-protocol events and the emitter hook.
#include "util/osdep.h"

#include "util/oslib.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"

#include <atomic>
#include <sys/time.h>

namespace {

// Events may be raised on any thread, after the monitor set this once.
std::atomic<ZmpEventFuncEmit> zmp_emit{nullptr};

ZDict *timestamp_now()
{
    struct timeval tv;
    int64_t seconds = -1;
    int64_t microseconds = -1;

    if (zyva_gettimeofday(&tv) == 0) {
        seconds = tv.tv_sec;
        microseconds = tv.tv_usec;
    }
    ZObject *ts = zobject_from_jsonf("{ 'seconds': %lld, 'microseconds': %lld }",
                                     seconds, microseconds);
    return zobject_to<ZDict>(ts);
}

} // namespace

void zmp_event_set_emitter(ZmpEventFuncEmit emit)
{
    zmp_emit.store(emit, std::memory_order_release);
}

ZmpEventFuncEmit zmp_event_get_emitter()
{
    return zmp_emit.load(std::memory_order_acquire);
}

ZDict *zmp_event_build_dict(const char *event_name)
{
    ZDict *dict = zdict_new();
    zdict_put_str(dict, "event", event_name);
    zdict_put_obj(dict, "timestamp", timestamp_now());
    return dict;
}
