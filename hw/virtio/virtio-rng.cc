// The virtio entropy device.  Buffer lengths come from the guest: what is
// asked of the back-end is bounded by the quota, by what earlier requests
// already cover and by VIRTIO_RNG_MAX_REQUEST.
#include "util/osdep.h"

#include "hw/virtio/virtio-rng.h"

#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "trace/trace-hw_virtio.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zom/object-interfaces.h"

#include <algorithm>

namespace {

// Passes entropy from a back-end into buffers the guest has queued, at no more than max_bytes per
// period. A kick, a resumed machine, the period timer and a finished delivery all lead to
// request_entropy, which asks the back-end for bytes; the answer arrives in chr_read, which fills
// guest buffers and asks again while some remain. Two counters tie them together: requested holds
// bytes asked for but not yet delivered, quota_remaining what the current period still allows. The
// timer runs on demand: activate_timer tells the next request to arm it.
constexpr uint64_t MAX_BYTES_LIMIT = uint64_t(INT64_MAX);

// Callers test this before they count or pop buffers: a set-up queue is not enough until the
// driver has also set DRIVER_OK.
bool is_guest_ready(VirtioRng *vrng)
{
    VirtioDevice *vdev = &vrng->parent_obj;
    if (virtio_queue_ready(vrng->vq) && (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return true;
    }
    trace_virtio_rng_guest_not_ready(vrng);
    return false;
}

// Declared early because chr_read and request_entropy call each other.
void request_entropy(VirtioRng *vrng);

void chr_read(void *opaque, const void *buf, size_t size)
{
    VirtioRng *vrng = static_cast<VirtioRng *>(opaque);
    VirtioDevice *vdev = &vrng->parent_obj;
    // Done before the checks below, so that a delivery dropped there still frees its share;
    // otherwise later requests would look covered for good. The min keeps the unsigned counter
    // from wrapping below zero.
    vrng->requested -= std::min<uint64_t>(vrng->requested, size);
    if (!is_guest_ready(vrng)) {
        return;
    }
    // The queue must not change while the state may be saved.
    if (!runstate_check(RUN_STATE_RUNNING)) {
        // These bytes are lost, but the buffers stay queued and vm_state_change asks again when
        // the machine runs.
        trace_virtio_rng_cpu_is_stopped(vrng, int(size));
        return;
    }
    // The whole delivery is charged, even if the loop runs out of buffers before it has placed
    // every byte.
    vrng->quota_remaining -= int64_t(size);
    size_t offset = 0;
    while (offset < size) {
        auto *elem =
            static_cast<VirtQueueElement *>(virtqueue_pop(vrng->vq, sizeof(VirtQueueElement)));
        if (!elem) {
            break;
        }
        trace_virtio_rng_popped(vrng);
        // One delivery may span several elements: 64 bytes over 16-byte buffers take four rounds,
        // with offset at 16, 32, 48 and 64.
        size_t len = iov_from_buf(elem->in_sg, elem->in_num, 0,
                                  static_cast<const uint8_t *>(buf) + offset, size - offset);
        offset += len;
        virtqueue_push(vrng->vq, elem, unsigned(len));
        trace_virtio_rng_pushed(vrng, ssize_t(len));
        g_free(elem);
    }
    // One notification covers the whole batch of pushed elements.
    virtio_notify(vdev, vrng->vq);
    if (!virtqueue_is_empty(vrng->vq)) {
        request_entropy(vrng);
    }
}

void request_entropy(VirtioRng *vrng)
{
    if (!is_guest_ready(vrng)) {
        return;
    }
    // Armed before the quota is looked at: with the quota used up, only the timer can refill it.
    if (vrng->activate_timer) {
        timer_mod(vrng->rate_limit_timer,
                  zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + vrng->conf.period_ms);
        vrng->activate_timer = false;
    }
    uint64_t quota = vrng->quota_remaining < 0
                         ? 0
                         : std::min<uint64_t>(uint64_t(vrng->quota_remaining), UINT32_MAX);
    // Counting stops at what one more request may ask for.
    uint64_t limit = std::min<uint64_t>(quota, vrng->requested + VIRTIO_RNG_MAX_REQUEST);
    unsigned in_bytes = 0;
    virtqueue_count_avail_bytes(vrng->vq, &in_bytes, nullptr, unsigned(limit), 0);
    trace_virtio_rng_request(vrng, ssize_t(in_bytes), unsigned(quota));
    // With 300 bytes of buffers, a quota of 200 and 50 already requested, wanted is 200 and size
    // 150, unless the per-request cap is lower.
    uint64_t wanted = std::min<uint64_t>(in_bytes, quota);
    if (wanted <= vrng->requested) {
        return;
    }
    size_t size = size_t(std::min<uint64_t>(wanted - vrng->requested, VIRTIO_RNG_MAX_REQUEST));
    // Counted before the call, so that chr_read finds its bytes in requested however soon it runs.
    vrng->requested += size;
    rng_backend_request_entropy(vrng->rng, size, chr_read, vrng);
}

void handle_input(VirtioDevice *vdev, VirtQueue *)
{
    request_entropy(VIRTIO_RNG(vdev));
}

// The device adds no feature bits of its own and takes none away.
uint64_t get_features(VirtioDevice *, uint64_t requested, Error **)
{
    return requested;
}

void vm_state_change(void *opaque, int running, RunState state)
{
    VirtioRng *vrng = static_cast<VirtioRng *>(opaque);
    trace_virtio_rng_vm_state_change(vrng, running, int(state));
    // Makes up for data chr_read dropped while the machine was stopped.
    if (running && is_guest_ready(vrng)) {
        request_entropy(vrng);
    }
}

void check_rate_limit(void *opaque)
{
    VirtioRng *vrng = static_cast<VirtioRng *>(opaque);
    // The quota is set anew, not added to, so what one period leaves unused does not carry over.
    vrng->quota_remaining = int64_t(vrng->conf.max_bytes);
    request_entropy(vrng);
    // Set after the request, so that the refill does not rearm the timer itself; an idle guest
    // leaves it stopped until its next request.
    vrng->activate_timer = true;
}

void device_realize(Device *dev, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioRng *vrng = VIRTIO_RNG(dev);
    if (vrng->conf.period_ms == 0) {
        error_set_generic(errp, "'period' parameter expects a positive integer");
        return;
    }
    // Keeps the later casts to int64_t from giving a negative quota.
    if (vrng->conf.max_bytes > MAX_BYTES_LIMIT) {
        error_set_generic(errp, "'max-bytes' parameter must be non-negative, and less than 2^63");
        return;
    }
    if (!vrng->conf.rng) {
        Object *def = object_new(TYPE_RNG_RANDOM);
        Error *local_err = nullptr;
        user_creatable_complete(def, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            object_unref(def);
            return;
        }
        object_property_add_child(OBJECT(dev), "default-backend", def, &error_abort);
        // def is used once more below, so the child property has to keep it alive from here.
        object_unref(def);
        object_property_set_link(OBJECT(dev), def, "rng", &error_abort);
    }
    vrng->rng = vrng->conf.rng;
    if (!vrng->rng) {
        error_set_generic(errp, "'rng' parameter expects a valid object");
        return;
    }
    // The checks that can fail come before this, so an error return leaves no queue, timer or
    // handler behind.
    virtio_init(vdev, "virtio-rng", VIRTIO_ID_RNG, 0);
    vrng->vq = virtio_queue_add(vdev, 8, handle_input);
    vrng->quota_remaining = int64_t(vrng->conf.max_bytes);
    vrng->requested = 0;
    vrng->rate_limit_timer = timer_new_ms(ZYVA_CLOCK_VIRTUAL, check_rate_limit, vrng);
    vrng->activate_timer = true;
    vrng->vmstate_entry = zyva_add_vm_change_state_handler(vm_state_change, vrng);
}

void device_unrealize(Device *dev, Error **)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioRng *vrng = VIRTIO_RNG(dev);
    // The handler and the timer both lead to request_entropy, which uses the queue, so they go
    // before it.
    zyva_del_vm_change_state_handler(vrng->vmstate_entry);
    timer_del(vrng->rate_limit_timer);
    timer_free(vrng->rate_limit_timer);
    virtio_queue_del(vdev, 0);
    virtio_cleanup(vdev);
}

// The quota, requested and the timer are not saved; the loading side goes on with its own values.
const VMStateField virtio_rng_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_rng = {
    .name = "virtio-rng",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtio_rng_fields,
};

// By default the quota is practically unlimited and the period is 65536 ms, about 65 seconds.
const DeviceProperty virtio_rng_properties[] = {
    DEFINE_PROP_UINT64("max-bytes", VirtioRng, conf.max_bytes, INT64_MAX),
    DEFINE_PROP_UINT32("period", VirtioRng, conf.period_ms, 1 << 16),
    DEFINE_PROP_LINK("rng", VirtioRng, conf.rng, TYPE_RNG_BACKEND, RngBackend *),
    DEFINE_PROP_END_OF_LIST(),
};

void class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->props = virtio_rng_properties;
    dc->vmsd = &vmstate_virtio_rng;
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    // Set in the virtio class, not in DeviceClass, whose realize and unrealize belong to the
    // virtio core that calls these two.
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->get_features = get_features;
}

const TypeRegistration virtio_rng_info = {
    .name = TYPE_VIRTIO_RNG,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioRng),
    .class_init = class_init,
};

void virtio_rng_register_types()
{
    type_register_static(&virtio_rng_info);
}

} // namespace

type_init(virtio_rng_register_types)
