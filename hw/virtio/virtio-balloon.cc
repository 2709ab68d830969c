// The virtio memory balloon.  Frame numbers and statistics entries come
// from the guest: a frame is released only when its whole page lies in
// RAM at a host address that the host can advise on.
#include "util/osdep.h"

#include "hw/virtio/virtio-balloon.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/mem/pc-dimm.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/balloon.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "trace/trace-hw_virtio.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/oslib.h"
#include "util/timer.h"
#include "zapi-gen/zapi-events-misc.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi/visitor.h"

#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Shrinks or grows a guest's memory on request. balloon_to_target turns a wanted RAM size into
// num_pages and signals a configuration change; the guest then lists frames on the inflate or
// deflate queue and reports its own count through set_config. Statistics go round in a loop on a
// third queue: stats_vq_elem holds the guest's buffer, stats_poll_cb pushes it back as the request
// for fresh numbers, and receive_stats takes the refilled buffer and arms the timer again. This
// table shares its index with the stats array and the guest's tags, so its order must not change.
constexpr const char *STAT_NAMES[VIRTIO_BALLOON_S_NR] = {
    "stat-swap-in",     "stat-swap-out",     "stat-major-faults",     "stat-minor-faults",
    "stat-free-memory", "stat-total-memory", "stat-available-memory", "stat-disk-caches",
};

// In seconds. At this limit the conversion to milliseconds in stats_rearm gives 4294967295000,
// which still fits int64_t with ample room for the clock value added to it.
constexpr int64_t MAX_POLL_INTERVAL = 0xFFFFFFFFll;

// Puts the value together byte by byte, so neither alignment nor host byte order matters: 78 56 34
// 12 gives 0x12345678. Each byte is widened to uint32_t first because shifting a promoted int by
// 24 could reach the sign bit.
uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// Callback for the walk in balloon_ram_size, with opaque as the running total. A DIMM that is not
// realized adds nothing.
int add_dimm_size(Object *obj, void *opaque)
{
    if (object_dynamic_cast(obj, TYPE_PC_DIMM) &&
        object_property_get_bool(obj, "realized", nullptr)) {
        *static_cast<uint64_t *>(opaque) += object_property_get_uint(obj, "size", nullptr);
    }
    return 0;
}

// Boot memory plus the realized DIMMs, counted anew on each call, so sizes worked out from it
// follow memory that is plugged in later.
uint64_t balloon_ram_size()
{
    uint64_t size = ram_size;
    if (Object *machine = zdev_get_machine()) {
        object_child_foreach_recursive(machine, add_dimm_size, &size);
    }
    return size;
}

// All ones stands for a value the guest has not reported; 0 would look like a real reading.
void stats_reset(VirtioBalloon *s)
{
    for (uint64_t &stat : s->stats) {
        stat = ~uint64_t(0);
    }
}

bool stats_supported(VirtioBalloon *s)
{
    return virtio_guest_feature_test(&s->parent_obj, VIRTIO_BALLOON_F_STATS_VQ);
}

// The interval doubles as the on switch. A positive value implies a live stats_timer, because the
// setter creates the timer before storing the interval and stats_stop_polling clears both.
bool stats_enabled(VirtioBalloon *s)
{
    return s->stats_poll_interval > 0;
}

// Sets one deadline, not a repeating tick: 5 seconds means now plus 5000 ms, and 0 means due at
// once. Whoever handles the expiry has to arm the timer again.
void stats_rearm(VirtioBalloon *s, int64_t secs)
{
    timer_mod(s->stats_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + secs * 1000);
}

void stats_stop_polling(VirtioBalloon *s)
{
    if (stats_enabled(s)) {
        timer_del(s->stats_timer);
        timer_free(s->stats_timer);
        s->stats_timer = nullptr;
        s->stats_poll_interval = 0;
    }
}

// With no buffer in hand, or the feature not accepted by the guest, it merely tries again one
// interval later. After a push it leaves the timer alone: receive_stats arms it when the guest
// answers, so a slow guest never has two requests outstanding.
void stats_poll_cb(void *opaque)
{
    VirtioBalloon *s = static_cast<VirtioBalloon *>(opaque);
    if (!s->stats_vq_elem || !stats_supported(s)) {
        stats_rearm(s, s->stats_poll_interval);
        return;
    }
    virtqueue_push(s->svq, s->stats_vq_elem, unsigned(s->stats_vq_offset));
    virtio_notify(&s->parent_obj, s->svq);
    g_free(s->stats_vq_elem);
    // A null pointer means the buffer is with the guest. device_reset and set_status test it, so
    // it must not outlive the element.
    s->stats_vq_elem = nullptr;
}

// Gives the page back to the host (inflate) or takes it again (deflate).
void release_page(MemoryRegion *mr, hwaddr offset, bool deflate)
{
    auto *addr = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + offset;
    if (balloon_is_inhibited() || deflate) {
        // A deflated page comes back on first touch.
        return;
    }
    // The contents are dropped but the mapping stays. The caller must already have checked that
    // the range consists of whole host pages, since the advice works on nothing smaller.
    zyva_madvise(addr, VIRTIO_BALLOON_PAGE_SIZE, MADV_DONTNEED);
}

// Serves both the inflate and the deflate queue; only the comparison with dvq tells them apart. An
// element is a packed array of 4-byte frame numbers, and a tail of one to three bytes ends the
// loop unread. A bad frame is traced and skipped while the rest of the list is still worked
// through.
void handle_output(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioBalloon *s = VIRTIO_BALLOON(vdev);
    const size_t host_page = size_t(getpagesize());
    VirtQueueElement *elem;
    while ((elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement))))) {
        size_t offset = 0;
        uint8_t pfn_le[4];
        while (iov_to_buf(elem->out_sg, elem->out_num, offset, pfn_le, 4) == 4) {
            offset += 4;
            int64_t pfn = int32_t(get_le32(pfn_le));
            // Widened before the shift so that frames from 4 GiB up survive: with the standard
            // shift of 12, frame 0x100000 becomes address 0x100000000, which 32 bits could not
            // hold.
            hwaddr pa = hwaddr(pfn) << VIRTIO_BALLOON_PFN_SHIFT;
            // The lookup returns the region with a reference held, and each way out of this loop
            // body drops it again. Only the first byte is looked up here; whether the whole page
            // fits is tested below.
            MemoryRegionSection section = memory_region_find(get_system_memory(), pa, 1);
            MemoryRegion *mr = section.mr;
            if (!mr || !memory_region_is_ram(mr) || memory_region_is_rom(mr) ||
                memory_region_is_romd(mr)) {
                trace_virtio_balloon_bad_addr(pa);
                if (mr) {
                    memory_region_unref(mr);
                }
                continue;
            }
            // Advice covers whole host pages: a page running past the
            // region's end, or not on a host page boundary, would reach
            // memory that is not this frame's.
            hwaddr in_region = section.offset_within_region;
            auto host = reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(mr)) + in_region;
            // The last term depends on the host alone. With 4 KiB balloon pages on a 64 KiB host,
            // 4096 % 65536 is 4096, so every frame is refused; on a 4 KiB host it is 0. A page
            // that ends exactly at the region's end passes.
            if (in_region + VIRTIO_BALLOON_PAGE_SIZE > memory_region_size(mr) || host % host_page ||
                VIRTIO_BALLOON_PAGE_SIZE % host_page) {
                trace_virtio_balloon_bad_addr(pa);
                memory_region_unref(mr);
                continue;
            }
            trace_virtio_balloon_handle_output(memory_region_name(mr), pa);
            release_page(mr, in_region, vq == s->dvq);
            memory_region_unref(mr);
        }
        virtqueue_push(vq, elem, unsigned(offset));
        virtio_notify(vdev, vq);
        g_free(elem);
    }
}

// Runs on a guest kick and also from set_status. It takes one buffer at most and keeps it instead
// of completing it, since handing it back is how the next reading is requested.
void receive_stats(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioBalloon *s = VIRTIO_BALLOON(vdev);
    auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    if (elem) {
        if (s->stats_vq_elem) {
            // A driver that posts twice gets its older buffer back.
            virtqueue_push(vq, s->stats_vq_elem, 0);
            virtio_notify(vdev, vq);
            g_free(s->stats_vq_elem);
        }
        s->stats_vq_elem = elem;
        // Cleared before parsing, so a tag the guest leaves out this time does not keep its
        // previous value.
        stats_reset(s);
        size_t offset = 0;
        uint8_t entry[VIRTIO_BALLOON_STAT_SIZE];
        while (iov_to_buf(elem->out_sg, elem->out_num, offset, entry, sizeof(entry)) ==
               sizeof(entry)) {
            // An entry is a 2-byte tag followed directly by an 8-byte value, both little endian.
            // The bytes 04 00 00 10 00 00 00 00 00 00 give tag 4, stat-free-memory, with the value
            // 0x1000.
            uint16_t tag = uint16_t(entry[0] | entry[1] << 8);
            uint64_t val = get_le32(entry + 2) | uint64_t(get_le32(entry + 6)) << 32;
            offset += sizeof(entry);
            // The tag is a guest-chosen array index; unknown ones are passed over without
            // rejecting the entries that follow.
            if (tag < VIRTIO_BALLOON_S_NR) {
                s->stats[tag] = val;
            }
        }
        s->stats_vq_offset = offset;
        struct timeval tv;
        if (zyva_gettimeofday(&tv) < 0) {
            warn_report("%s: failed to get time of day", "virtio_balloon_receive_stats");
        } else {
            s->stats_last_update = tv.tv_sec;
        }
    }
    if (stats_enabled(s)) {
        stats_rearm(s, s->stats_poll_interval);
    }
}

void get_config(VirtioDevice *vdev, uint8_t *config)
{
    VirtioBalloon *s = VIRTIO_BALLOON(vdev);
    put_le32(config, s->num_pages);
    put_le32(config + 4, s->actual);
    trace_virtio_balloon_get_config(int(s->num_pages), int(s->actual));
}

// Only the second field is taken from the guest; the target in the first stays the host's. The
// event goes out only when the count really changed.
void set_config(VirtioDevice *vdev, const uint8_t *config)
{
    VirtioBalloon *s = VIRTIO_BALLOON(vdev);
    uint32_t oldactual = s->actual;
    s->actual = get_le32(config + 4);
    if (s->actual != oldactual) {
        // Reports the memory left to the guest, not the balloon's size: 1 GiB of RAM with 65536
        // pages of 4 KiB given up yields 768 MiB. The cast keeps the shift from overflowing 32
        // bits.
        zapi_event_send_balloon_change(
            int64_t(balloon_ram_size() - (uint64_t(s->actual) << VIRTIO_BALLOON_PFN_SHIFT)),
            &error_abort);
    }
    trace_virtio_balloon_set_config(int(s->actual), int(oldactual));
}

// Statistics are offered whatever the properties say; host_features adds the deflate-on-oom
// choice.
uint64_t get_features(VirtioDevice *vdev, uint64_t requested, Error **)
{
    VirtioBalloon *s = VIRTIO_BALLOON(vdev);
    uint64_t features = requested | s->host_features;
    virtio_feature_add(&features, VIRTIO_BALLOON_F_STATS_VQ);
    return features;
}

void balloon_stat(void *opaque, BalloonInfo *info)
{
    VirtioBalloon *s = static_cast<VirtioBalloon *>(opaque);
    info->actual = int64_t(balloon_ram_size() - (uint64_t(s->actual) << VIRTIO_BALLOON_PFN_SHIFT));
}

void balloon_to_target(void *opaque, uint64_t target)
{
    VirtioBalloon *s = static_cast<VirtioBalloon *>(opaque);
    uint64_t ram = balloon_ram_size();
    // Without this cap the unsigned subtraction below would wrap. A target above RAM therefore
    // asks for 0 pages, an empty balloon.
    if (target > ram) {
        target = ram;
    }
    // A target of 0 changes nothing. Otherwise 1 GiB of RAM and a target of 768 MiB give 256 MiB,
    // or 65536 pages of 4 KiB.
    if (target) {
        s->num_pages = uint32_t((ram - target) >> VIRTIO_BALLOON_PFN_SHIFT);
        virtio_notify_config_change(&s->parent_obj);
    }
    trace_virtio_balloon_to_target(target, int(s->num_pages));
}

void set_status(VirtioDevice *vdev, uint8_t status)
{
    VirtioBalloon *s = VIRTIO_BALLOON(vdev);
    // The element held before a stop or a load is in use in the queue
    // state: take it again.
    if (!s->stats_vq_elem && vdev->vm_running && (status & VIRTIO_CONFIG_S_DRIVER_OK) &&
        virtqueue_rewind(s->svq, 1)) {
        receive_stats(vdev, s->svq);
    }
}

void device_reset(VirtioDevice *vdev)
{
    VirtioBalloon *s = VIRTIO_BALLOON(vdev);
    if (s->stats_vq_elem) {
        // The buffer goes back to the queue without being completed towards the guest. Clearing
        // the pointer afterwards keeps a pending timer from pushing a freed element.
        virtqueue_unpop(s->svq, s->stats_vq_elem, 0);
        g_free(s->stats_vq_elem);
        s->stats_vq_elem = nullptr;
    }
}

// Neither timer nor interval is part of device_fields, so the interval configured on the loading
// side decides whether polling starts.
int post_load_device(void *opaque, int)
{
    VirtioBalloon *s = static_cast<VirtioBalloon *>(opaque);
    if (stats_enabled(s)) {
        stats_rearm(s, s->stats_poll_interval);
    }
    return 0;
}

void device_realize(Device *dev, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioBalloon *s = VIRTIO_BALLOON(dev);
    virtio_init(vdev, "virtio-balloon", VIRTIO_ID_BALLOON, VIRTIO_BALLOON_CONFIG_SIZE);
    if (balloon_handler_add(balloon_to_target, balloon_stat, s) < 0) {
        error_set_generic(errp, "Only one balloon device is supported");
        virtio_cleanup(vdev);
        return;
    }
    // The guest finds queues by index, so the order is fixed: 0 inflate, 1 deflate, 2 statistics.
    // device_unrealize deletes them by the same numbers.
    s->ivq = virtio_queue_add(vdev, 128, handle_output);
    s->dvq = virtio_queue_add(vdev, 128, handle_output);
    s->svq = virtio_queue_add(vdev, 128, receive_stats);
    stats_reset(s);
}

void device_unrealize(Device *dev, Error **)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioBalloon *s = VIRTIO_BALLOON(dev);
    // Polling stops first, so the timer cannot fire on queues and a buffer that are about to go.
    stats_stop_polling(s);
    balloon_handler_remove(s);
    for (int i = 2; i >= 0; i--) {
        virtio_queue_del(vdev, i);
    }
    g_free(s->stats_vq_elem);
    s->stats_vq_elem = nullptr;
    virtio_cleanup(vdev);
}

// Visits last-update and then a nested struct of the values. Once a step fails, ok skips the
// remaining visits, but each struct that was started is still ended.
void stats_get_all(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    VirtioBalloon *s = VIRTIO_BALLOON(obj);
    if (!visit_start_struct(v, name, nullptr, 0, errp)) {
        return;
    }
    bool ok = visit_type_int(v, "last-update", &s->stats_last_update, errp) &&
              visit_start_struct(v, "stats", nullptr, 0, errp);
    if (ok) {
        for (unsigned i = 0; ok && i < VIRTIO_BALLOON_S_NR; i++) {
            ok = visit_type_uint64(v, STAT_NAMES[i], &s->stats[i], errp);
        }
        ok = ok && visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
    }
    if (ok) {
        visit_check_struct(v, errp);
    }
    visit_end_struct(v, nullptr);
}

void stats_get_poll_interval(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_int(v, name, &VIRTIO_BALLOON(obj)->stats_poll_interval, errp);
}

void stats_set_poll_interval(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    VirtioBalloon *s = VIRTIO_BALLOON(obj);
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_set_generic(errp, "timer value must be greater than zero");
        return;
    }
    if (value > MAX_POLL_INTERVAL) {
        error_set_generic(errp, "timer value is too big");
        return;
    }
    // Setting the same value again leaves the running deadline as it is.
    if (value == s->stats_poll_interval) {
        return;
    }
    if (value == 0) {
        stats_stop_polling(s);
        return;
    }
    if (stats_enabled(s)) {
        s->stats_poll_interval = value;
        stats_rearm(s, value);
        return;
    }
    s->stats_timer = timer_new_ms(ZYVA_CLOCK_VIRTUAL, stats_poll_cb, s);
    s->stats_poll_interval = value;
    // The first round is due at once instead of after a full interval.
    stats_rearm(s, 0);
}

void instance_init(Object *obj)
{
    object_property_add(obj, "guest-stats", "guest statistics", stats_get_all, nullptr, nullptr,
                        nullptr, nullptr);
    object_property_add(obj, "guest-stats-polling-interval", "int", stats_get_poll_interval,
                        stats_set_poll_interval, nullptr, nullptr, nullptr);
}

// The held statistics buffer is not saved; set_status takes it from the queue again once the guest
// runs.
const VMStateField device_fields[] = {
    VMSTATE_UINT32(num_pages, VirtioBalloon),
    VMSTATE_UINT32(actual, VirtioBalloon),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_balloon_device = {
    .name = "virtio-balloon-device",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = post_load_device,
    .fields = device_fields,
};

const VMStateField balloon_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_balloon = {
    .name = "virtio-balloon",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = balloon_fields,
};

const DeviceProperty balloon_properties[] = {
    DEFINE_PROP_BIT("deflate-on-oom", VirtioBalloon, host_features, VIRTIO_BALLOON_F_DEFLATE_ON_OOM,
                    false),
    DEFINE_PROP_END_OF_LIST(),
};

void class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->props = balloon_properties;
    dc->vmsd = &vmstate_virtio_balloon;
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->reset = device_reset;
    vdc->get_config = get_config;
    vdc->set_config = set_config;
    vdc->get_features = get_features;
    vdc->set_status = set_status;
    vdc->vmsd = &vmstate_virtio_balloon_device;
}

const TypeRegistration balloon_info = {
    .name = TYPE_VIRTIO_BALLOON,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioBalloon),
    .instance_init = instance_init,
    .class_init = class_init,
};

void virtio_balloon_register_types()
{
    type_register_static(&balloon_info);
}

} // namespace

type_init(virtio_balloon_register_types)
