// The "timer" field type: a timer's expiry in nanoseconds of its clock,
// -1 when it is not armed.
#include "util/osdep.h"

#include "migration/vmstate.h"

#include "migration/zyva-file.h"
#include "util/timer.h"

void timer_put_expire(ZYVAFile *f, Timer *ts)
{
    int64_t expire_time = timer_pending(ts) ? timer_expire_time_ns(ts) : -1;
    zyva_file_put_be64(f, uint64_t(expire_time));
}

void timer_get_expire(ZYVAFile *f, Timer *ts)
{
    int64_t expire_time = int64_t(zyva_file_get_be64(f));
    if (expire_time != -1) {
        timer_mod_ns(ts, expire_time);
    } else {
        timer_del(ts);
    }
}

namespace {

int get_timer(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    timer_get_expire(f, static_cast<Timer *>(pv));
    return 0;
}

int put_timer(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    timer_put_expire(f, static_cast<Timer *>(pv));
    return 0;
}

} // namespace

const VMStateInfo vmstate_info_timer = {"timer", get_timer, put_timer};
