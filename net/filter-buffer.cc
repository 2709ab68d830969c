// The "filter-buffer" net filter: holds the packets passing a back-end and
// releases them together every "interval" microseconds of virtual time,
// so nothing moves while the machine is stopped.  Released packets go on
// through the filters after this one, then to their receiver.
#include "util/osdep.h"

#include "net/filter.h"
#include "net/queue.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zapi/visitor.h"

#define TYPE_FILTER_BUFFER "filter-buffer"

namespace {

struct FilterBufferState {
    NetFilterState parent_obj;

    NetQueue *incoming_queue;
    // Microseconds of virtual time; 0 until set.
    uint32_t interval;
    Timer release_timer;
    bool timer_initialised;
};

#define FILTER_BUFFER(obj) OBJECT_CHECK(FilterBufferState, (obj), TYPE_FILTER_BUFFER)

void filter_buffer_flush(NetFilterState *nf)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (!net_queue_flush(s->incoming_queue)) {
        // Only a packet that a later filter or the hand-on refused stays;
        // what the back-end itself sent goes with it.
        net_queue_purge(s->incoming_queue, nf->netdev);
    }
}

void filter_buffer_release_timer(void *opaque)
{
    auto *nf = static_cast<NetFilterState *>(opaque);
    FilterBufferState *s = FILTER_BUFFER(nf);
    filter_buffer_flush(nf);
    timer_mod(&s->release_timer, zyva_clock_get_us(ZYVA_CLOCK_VIRTUAL) + s->interval);
}

void filter_buffer_setup_timer(NetFilterState *nf)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (!s->interval) {
        return;
    }
    // A filter created off has a running timer already: it is re-armed,
    // never initialised again while pending.
    if (!s->timer_initialised) {
        timer_init(&s->release_timer, main_loop_tlg.tl[ZYVA_CLOCK_VIRTUAL], SCALE_US,
                   filter_buffer_release_timer, nf);
        s->timer_initialised = true;
    }
    timer_mod(&s->release_timer, zyva_clock_get_us(ZYVA_CLOCK_VIRTUAL) + s->interval);
}

ssize_t filter_buffer_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                  const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    size_t size = iov_size(iov, iovcnt);
    // A held empty packet would be refused at every release and so stop the
    // queue behind it for good: it passes unheld.
    if (size == 0) {
        return 0;
    }
    net_queue_append_iov(FILTER_BUFFER(nf)->incoming_queue, sender, flags, iov, iovcnt, nullptr);
    return size;
}

void filter_buffer_setup(NetFilterState *nf, Error **errp)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (!s->interval) {
        error_set_generic(errp, "Parameter '%s' expects %s", "interval", "a non-zero interval");
        return;
    }
    s->incoming_queue = net_queue_new(net_filter_pass_to_next, nf);
    filter_buffer_setup_timer(nf);
}

void filter_buffer_status_changed(NetFilterState *nf, Error **errp)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (nf->on) {
        filter_buffer_setup_timer(nf);
        return;
    }
    if (s->interval) {
        timer_del(&s->release_timer);
    }
    filter_buffer_flush(nf);
}

void filter_buffer_cleanup(NetFilterState *nf)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (!s->incoming_queue) {
        return;
    }
    if (s->interval) {
        timer_del(&s->release_timer);
    }
    filter_buffer_flush(nf);
    net_queue_free(s->incoming_queue);
    s->incoming_queue = nullptr;
}

void get_interval(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t value = FILTER_BUFFER(obj)->interval;
    visit_type_uint32(v, name, &value, errp);
}

void set_interval(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        error_set_generic(errp, "Property '%s.%s' requires a positive value",
                          object_get_type_name(obj), name);
        return;
    }
    FILTER_BUFFER(obj)->interval = value;
}

void filter_buffer_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add(klass, "interval", "uint32", get_interval, set_interval, nullptr,
                              nullptr, &error_abort);
    NetFilterClass *nfc = NETFILTER_CLASS(klass);
    nfc->setup = filter_buffer_setup;
    nfc->cleanup = filter_buffer_cleanup;
    nfc->receive_iov = filter_buffer_receive_iov;
    nfc->status_changed = filter_buffer_status_changed;
}

const TypeRegistration filter_buffer_info = {
    .name = TYPE_FILTER_BUFFER,
    .parent = TYPE_NETFILTER,
    .instance_size = sizeof(FilterBufferState),
    .class_init = filter_buffer_class_init,
};

void register_types()
{
    type_register_static(&filter_buffer_info);
}

} // namespace

type_init(register_types)
