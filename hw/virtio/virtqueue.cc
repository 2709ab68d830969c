// Split virtqueues: ring mapping, popping chains into elements, returning
// them through the used ring, notification suppression in both directions
// and the host and guest notifiers.  Every ring field read here is guest
// controlled; each index and length is checked before it is used, and a bad
// one breaks the device (virtio_device_error) rather than the host.
#include "util/osdep.h"

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "exec/dma-map.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/virtio/virtio.h"
#include "migration/zyva-file.h"
#include "trace/trace-hw_virtio.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "virtio-internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// One descriptor as it lies in guest memory. vring_read_desc copies straight into it, so the order
// and width of the fields are fixed by the ring format and must not change.
struct VringDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

// Result of following a chain: the last descriptor was already handled, another one has been
// loaded, or the device has been broken on the way.
enum class NextDesc { Done, More, Error };

constexpr MemTxAttrs ATTRS = MEMTXATTRS_UNSPECIFIED;

// Orders a store before a later load, which the release fence below does not do. Both notification
// handshakes need that: publish our index or flag, then look at what the guest wrote.
void full_barrier()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Keeps earlier stores ahead of later ones. virtqueue_flush uses it between the used entries and
// the index that publishes them.
void write_barrier()
{
    std::atomic_thread_fence(std::memory_order_release);
}

// With this feature each side names the index at which it wants the next signal, in place of a
// plain on/off flag. It also adds two bytes to the available and used rings.
bool event_idx(VirtioDevice *vdev)
{
    return virtio_guest_feature_test(vdev, VIRTIO_RING_F_EVENT_IDX);
}

constexpr const char *AVAIL_RING = "available";
constexpr const char *USED_RING = "used";
constexpr const char *DESC_RING = "descriptor";

// Reads slot i of the available ring, which holds the head descriptor of a chain. A failed read
// gives 0, which is also a valid head, so get_head looks at the broken flag before using it.
uint16_t vring_avail_ring(VirtQueue *vq, unsigned i)
{
    // Another thread may have released the rings since the caller looked.
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return 0;
    }
    MemTxResult r;
    auto head = uint16_t(
        address_space_lduw_le_cached(&c->avail, VRING_AVAIL_RING + 2 * hwaddr(i), ATTRS, &r));
    return vring_access_ok(vq, r, AVAIL_RING) ? head : 0;
}

// The guest's wanted interrupt index sits in the two bytes right after the last available entry,
// hence the offset computed with i equal to the queue size.
uint16_t vring_get_used_event(VirtQueue *vq)
{
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return 0;
    }
    MemTxResult r;
    auto event = uint16_t(address_space_lduw_le_cached(
        &c->avail, VRING_AVAIL_RING + 2 * hwaddr(vq->vring.num), ATTRS, &r));
    return vring_access_ok(vq, r, AVAIL_RING) ? event : 0;
}

// Writes the used entry in slot i: the chain's head at offset 0 and the number of bytes written at
// offset 4. The guest does not take notice of it until vring_used_idx_set moves the index past it.
void vring_used_write(VirtQueue *vq, uint32_t id, uint32_t len, unsigned i)
{
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return;
    }
    hwaddr pa = VRING_USED_RING + VRING_USED_ELEM_SIZE * hwaddr(i);
    MemTxResult r_id;
    MemTxResult r_len;
    address_space_stl_le_cached(&c->used, pa, id, ATTRS, &r_id);
    address_space_stl_le_cached(&c->used, pa + 4, len, ATTRS, &r_len);
    address_space_cache_invalidate(&c->used, pa, VRING_USED_ELEM_SIZE);
    // Both results are merged so that a failure of either store is reported, and reported once.
    vring_access_ok(vq, r_id | r_len, USED_RING);
}

// Publishes the used index to the guest and keeps vq->used_idx as the device's own copy. Later
// code computes from the copy, so a guest that overwrites the field in its memory does not steer
// the device.
void vring_used_idx_set(VirtQueue *vq, uint16_t val)
{
    VringCaches *c = vring_get_caches(vq);
    if (c) {
        MemTxResult r;
        address_space_stw_le_cached(&c->used, VRING_USED_IDX, val, ATTRS, &r);
        address_space_cache_invalidate(&c->used, VRING_USED_IDX, 2);
        vring_access_ok(vq, r, USED_RING);
    }
    // The copy moves on even when the rings are gone, so that it keeps counting the returned
    // elements.
    vq->used_idx = val;
}

// Sets or clears the mask bits by read, modify and write, leaving the other flag bits as they
// were. If the read fails nothing is written back, since the value would be made up.
void vring_used_flags_change(VirtQueue *vq, uint16_t mask, bool set)
{
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return;
    }
    MemTxResult r;
    uint16_t flags = uint16_t(address_space_lduw_le_cached(&c->used, VRING_USED_FLAGS, ATTRS, &r));
    if (!vring_access_ok(vq, r, USED_RING)) {
        return;
    }
    flags = set ? flags | mask : flags & ~mask;
    address_space_stw_le_cached(&c->used, VRING_USED_FLAGS, flags, ATTRS, &r);
    address_space_cache_invalidate(&c->used, VRING_USED_FLAGS, 2);
    vring_access_ok(vq, r, USED_RING);
}

// Tells the guest at which available index it should kick next. The field lies right after the
// last used entry, so its offset depends on the queue size.
void vring_set_avail_event(VirtQueue *vq, uint16_t val)
{
    // While notifications are off the old value stays in place. virtqueue_pop calls this for each
    // chain, and without the test it would ask for kicks again in the middle of a polling run.
    if (!vq->notification) {
        return;
    }
    VringCaches *c = vring_get_caches(vq);
    if (!c) {
        return;
    }
    hwaddr pa = VRING_USED_RING + VRING_USED_ELEM_SIZE * hwaddr(vq->vring.num);
    MemTxResult r;
    address_space_stw_le_cached(&c->used, pa, val, ATTRS, &r);
    address_space_cache_invalidate(&c->used, pa, 2);
    vring_access_ok(vq, r, USED_RING);
}

// One copy of the 16 bytes, a translation per descriptor rather than per
// field; the record has the ring's little-endian layout on this host.
static_assert(sizeof(VringDesc) == VRING_DESC_SIZE && offsetof(VringDesc, len) == 8 &&
              offsetof(VringDesc, flags) == 12 && offsetof(VringDesc, next) == 14);
// The descriptor is used as copied, without byte swapping, which holds on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// False, the device broken, when the table did not read from RAM.
bool vring_read_desc(VirtQueue *vq, MemoryRegionCache *cache, unsigned i, VringDesc *d)
{
    return vring_access_ok(
        vq, address_space_read_cached(cache, VRING_DESC_SIZE * hwaddr(i), d, VRING_DESC_SIZE),
        DESC_RING);
}

// RCU callback that ends a set of ring mappings. It runs after the readers that could still hold
// the pointer have left their critical sections, so the caches must not be destroyed directly by
// whoever replaces them.
void free_caches(RcuHead *head)
{
    VringCaches *c = container_of(head, VringCaches, rcu);
    address_space_cache_destroy(&c->desc);
    address_space_cache_destroy(&c->avail);
    address_space_cache_destroy(&c->used);
    g_free(c);
}

// Rings are read and written in place, from the main loop and from I/O
// threads alike: every byte of [addr, addr + size) must be RAM (ROM will do
// for reading).  Device memory would be dispatched under the big lock,
// which an I/O thread must never wait for while it holds its context.
bool ring_in_ram(VirtioDevice *vdev, uint64_t addr, uint64_t size, bool is_write)
{
    // Written with size - 1 so that a range ending exactly at 2^64 passes: addr 0xfffffffffffff000
    // with size 0x1000 compares 0xfff with 0xfff. Adding addr and size would wrap to 0 here.
    if (size && size - 1 > UINT64_MAX - addr) {
        return false;
    }
    // The range may span several memory regions, so it is walked one translated piece at a time.
    // The read section keeps each region alive while it is examined.
    rcu_read_lock();
    bool ok = true;
    while (size && ok) {
        hwaddr xlat;
        hwaddr len = size;
        MemoryRegion *mr = address_space_translate(vdev->dma_as, addr, &xlat, &len, is_write);
        ok = len && memory_access_is_direct(mr, is_write);
        len = std::min<uint64_t>(len, size);
        addr += len;
        size -= len;
    }
    rcu_read_unlock();
    return ok;
}

// The caller must be in an RCU read section. A queue without rings counts as empty, so callers
// that loop until empty stop.
bool is_empty_rcu(VirtQueue *vq)
{
    if (!vq->vring.avail || !vring_get_caches(vq)) {
        return true;
    }
    // The last available index read from the guest already shows unconsumed chains, so the guest's
    // memory need not be read again. Only when the two are equal is the ring itself consulted.
    if (vq->shadow_avail_idx != vq->last_avail_idx) {
        return false;
    }
    return vring_avail_idx(vq) == vq->last_avail_idx;
}

// New chains from idx on; -EINVAL after breaking the device.
int num_heads(VirtQueue *vq, unsigned idx)
{
    // The cast makes the difference right across the wrap at 65536: with idx 65534 and an
    // available index of 2 the result is 4.
    uint16_t num = uint16_t(vring_avail_idx(vq) - idx);
    if (vq->vdev->broken.load(std::memory_order_relaxed)) {
        return -EINVAL;
    }
    // The guest cannot have more chains outstanding than the ring has slots, so a larger distance
    // means that its index jumped or went backwards. Going back from 5 to 4, for example, gives
    // 65535.
    if (num > vq->vring.num) {
        virtio_device_error(vq->vdev, "Guest moved used index from %u to %u", idx,
                            vq->shadow_avail_idx);
        return -EINVAL;
    }
    return num;
}

// Fetches the chain head published at available index idx. The index runs freely, and the modulo
// turns it into a slot. On false the device has been broken and *head must not be used.
bool get_head(VirtQueue *vq, unsigned idx, unsigned *head)
{
    *head = vring_avail_ring(vq, idx % vq->vring.num);
    if (vq->vdev->broken.load(std::memory_order_relaxed)) {
        return false;
    }
    // The head indexes the descriptor table, so it has to be below the queue size before any
    // descriptor is read with it.
    if (*head >= vq->vring.num) {
        virtio_device_error(vq->vdev, "Guest says index %u is available", *head);
        return false;
    }
    return true;
}

// Replaces *d with the descriptor that follows it. max is the number of entries in the table being
// walked, which for an indirect table differs from the queue size. It does not detect loops: the
// callers count their steps for that.
NextDesc next_desc(VirtQueue *vq, VringDesc *d, MemoryRegionCache *cache, uint64_t max,
                   unsigned *next)
{
    if (!(d->flags & VRING_DESC_F_NEXT)) {
        return NextDesc::Done;
    }
    *next = d->next;
    if (*next >= max) {
        virtio_device_error(vq->vdev, "Desc next is %u", *next);
        return NextDesc::Error;
    }
    return vring_read_desc(vq, cache, *next, d) ? NextDesc::More : NextDesc::Error;
}

// The rule every bus master uses: a hole, a range an IOMMU refused and a
// region closed to DMA reach no memory.
bool reaches_memory(VirtioDevice *vdev, uint64_t pa, hwaddr len, bool is_write)
{
    return address_space_dma_reachable(vdev->dma_as, pa, len, is_write);
}

// What the pieces of a buffer that reach no memory, and that the memory
// system will not bounce (an IOMMU refused the address, or its one bounce
// buffer is taken), are mapped onto.  The request fails without its data
// being moved.  A piece the device reads is the shared zero area, which
// nobody writes: it reads zeros, never what another request left.  A piece
// the device writes goes to the element's own sink (*sink, made at its
// first such piece): devices on different threads, or two requests of one
// device served at once, never write the same bytes.  Bytes left there
// never reach the guest.
constexpr hwaddr UNBACKED_SINK_SIZE = 64 * 1024;
alignas(4096) const uint8_t unbacked_zeros[UNBACKED_SINK_SIZE] = {};

// Every written piece of one element shares the same sink, so pieces may overwrite each other.
// That does no harm, because the content is thrown away. The caller owns *sink and frees it with
// the element.
void *unbacked_piece(bool is_write, uint8_t **sink)
{
    if (!is_write) {
        return const_cast<uint8_t *>(unbacked_zeros);
    }
    if (!*sink) {
        *sink = static_cast<uint8_t *>(g_malloc(UNBACKED_SINK_SIZE));
    }
    return *sink;
}

// Compares as integers, since ordering pointers into unrelated objects is not defined. The null
// test on area matters for an element that has no sink yet.
bool in_area(const void *p, const uint8_t *area)
{
    auto b = reinterpret_cast<uintptr_t>(p);
    auto start = reinterpret_cast<uintptr_t>(area);
    return area && b >= start && b - start < UNBACKED_SINK_SIZE;
}

// Whether p lies in the zero area or in sink (a device may have moved an
// entry's start forward within the piece).
bool in_unbacked_sink(const void *p, const uint8_t *sink)
{
    return in_area(p, unbacked_zeros) || in_area(p, sink);
}

// The sink for the start of [pa, pa + *len) when that start reaches no
// memory; null (a bad descriptor, or memory the system cannot map now)
// otherwise.
void *map_unbacked(VirtioDevice *vdev, uint64_t pa, hwaddr *len, bool is_write, uint8_t **sink)
{
    // Capped at the size of the area the piece will point into. A longer hole is covered by
    // further entries, as map_desc calls again for the rest: 100 KiB becomes 64 KiB and then 36
    // KiB.
    hwaddr l = std::min(*len, UNBACKED_SINK_SIZE);
    if (reaches_memory(vdev, pa, l, is_write)) {
        return nullptr;
    }
    *len = l;
    return unbacked_piece(is_write, sink);
}

// Whether the start of [pa, pa + *len) is RAM; *len becomes the length of
// that first piece.
bool piece_in_ram(VirtioDevice *vdev, uint64_t pa, hwaddr *len, bool is_write)
{
    rcu_read_lock();
    hwaddr xlat;
    // The translation trims *len to the part that lies in one region, so a true result speaks for
    // that part and not for the whole buffer.
    MemoryRegion *mr = address_space_translate(vdev->dma_as, pa, &xlat, len, is_write);
    bool ram = *len && memory_access_is_direct(mr, is_write);
    rcu_read_unlock();
    return ram;
}

// Maps [pa, pa + sz) as I/O-vector entries from *num_sg on, at most
// max_num_sg in all.  A piece that reaches no memory (nothing there, or an
// IOMMU refused it) is mapped through the bounce buffer, or onto the sink
// when that cannot be, and sets *unbacked: the device fails the one request
// rather than report success, and the device itself goes on.  On an I/O
// thread every piece that is not RAM goes to the sink and fails the request
// so.  Written pieces that reach no memory go to *sink.
bool map_desc(VirtioDevice *vdev, unsigned *num_sg, uint64_t *addr, iovec *iov, unsigned max_num_sg,
              bool is_write, uint64_t pa, uint64_t sz, bool *unbacked, uint8_t **sink)
{
    if (!sz) {
        virtio_device_error(vdev, "virtio: zero sized buffers are not allowed");
        return false;
    }
    // A buffer may end at 2^64 but not wrap to page 0.
    if (sz - 1 > UINT64_MAX - pa) {
        virtio_device_error(vdev, "virtio: bogus descriptor or out of resources");
        return false;
    }
    // Works on a local count, so the caller's count covers whole descriptors.
    unsigned n = *num_sg;
    while (sz) {
        // Tested for each piece and not once per descriptor, because one descriptor can split into
        // several entries. The bound protects the fixed arrays that addr and iov point into.
        if (n == max_num_sg) {
            virtio_device_error(vdev, "virtio: too many write descriptors in indirect table");
            return false;
        }
        // Goes in as what is left and comes back as what could be mapped in one piece. A 6000-byte
        // buffer whose first 4096 bytes map together takes one entry of 4096 and a second of 1904.
        hwaddr len = sz;
        void *p = nullptr;
        // With the big lock held any kind of memory may be mapped, and len stays at the full
        // remainder. Without it piece_in_ram has first cut len down to a run of RAM, so the
        // mapping does not need the lock.
        if (zyva_mutex_iothread_locked() || piece_in_ram(vdev, pa, &len, is_write)) {
            p = address_space_map(vdev->dma_as, pa, &len, is_write);
        } else {
            // An I/O thread must not wait for the big lock, which device
            // memory and holes are dispatched under.
            len = std::min(len, UNBACKED_SINK_SIZE);
            p = unbacked_piece(is_write, sink);
        }
        if (!p) {
            p = map_unbacked(vdev, pa, &len, is_write, sink);
        }
        if (!p) {
            virtio_device_error(vdev, "virtio: bogus descriptor or out of resources");
            return false;
        }
        // The second test catches a piece that did get a mapping, through the bounce buffer,
        // although nothing lies behind the address.
        if (in_unbacked_sink(p, *sink) || !reaches_memory(vdev, pa, len, is_write)) {
            *unbacked = true;
        }
        iov[n].iov_base = p;
        iov[n].iov_len = len;
        addr[n] = pa;
        sz -= len;
        pa += len;
        n++;
    }
    *num_sg = n;
    return true;
}

// Gives back num mapped entries. len is the number of bytes the device wrote, counted from the
// first entry, and tells which part of each mapping has been changed. Buffers the device read are
// released with 0.
void unmap_sg(VirtioDevice *vdev, const iovec *sg, unsigned num, bool is_write, uint64_t len,
              const uint8_t *sink)
{
    for (unsigned i = 0; i < num; i++) {
        // Spreads len over the entries in order: 1000 bytes over entries of 512 and 1024 give 512
        // and then 488. Once len is used up the rest are released as untouched.
        uint64_t part = std::min<uint64_t>(len, sg[i].iov_len);
        // Zero-area and sink entries did not come from address_space_map and must not be handed to
        // its counterpart. They still use up their share of len, so the entries behind them get
        // the right part.
        if (!in_unbacked_sink(sg[i].iov_base, sink)) {
            address_space_unmap(vdev->dma_as, sg[i].iov_base, sg[i].iov_len, is_write, part);
        }
        len -= part;
    }
}

// Ends the element's mappings and frees its sink, but not the element. It must run once per
// element: a second call would unmap and free the same things again.
void unmap_element(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    unmap_sg(vq->vdev, elem->in_sg, elem->in_num, true, len, elem->sink);
    unmap_sg(vq->vdev, elem->out_sg, elem->out_num, false, 0, elem->sink);
    g_free(elem->sink);
}

// Decides whether the guest wants an interrupt for what was flushed so far. With event indexes the
// call also records the current used index as signalled, so it must be made once per decision and
// a true answer must be acted on.
bool should_notify(VirtioDevice *vdev, VirtQueue *vq)
{
    // The new used index must be visible before the guest's flag or event index is read. Otherwise
    // the guest could re-enable interrupts, see no new entry and sleep, while the device still
    // reads the old setting and stays silent.
    full_barrier();
    // Such a driver wants an interrupt when the queue runs dry even if it has suppressed them, so
    // this comes before the suppression checks. Elements still in flight mean that the queue has
    // not run dry yet.
    if (virtio_guest_feature_test(vdev, VIRTIO_F_NOTIFY_ON_EMPTY) && !vq->inuse &&
        is_empty_rcu(vq)) {
        return true;
    }
    if (!event_idx(vdev)) {
        return !(vring_avail_flags(vq) & VRING_AVAIL_F_NO_INTERRUPT);
    }
    // Without a valid last signalled index there is no interval to test, and the guest is
    // interrupted to be on the safe side.
    bool v = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    uint16_t old = vq->signalled_used;
    uint16_t now = vq->signalled_used = vq->used_idx;
    uint16_t event = vring_get_used_event(vq);
    // True when the guest's event index lies among the entries added since the last signal, in
    // wrapping arithmetic. With old 10 and now 13, event 11 gives 1 < 3 and signals, while event
    // 13 gives 65535 < 3 and does not.
    return !v || uint16_t(now - event - 1) < uint16_t(now - old);
}

// Raises in this process an interrupt that was signalled through the notifier. Clearing it first
// means that a signal arriving during the delivery triggers another run.
void guest_notifier_read(EventNotifier *n)
{
    VirtQueue *vq = container_of(n, VirtQueue, guest_notifier);
    if (event_notifier_test_and_clear(n)) {
        virtqueue_raise_irq(vq);
    }
}

// Handles a kick in the AioContext that the queue was attached to. The notifier is cleared before
// the handler runs, so that a kick arriving while the handler works is seen afterwards.
void aio_notifier_read(EventNotifier *n)
{
    VirtQueue *vq = container_of(n, VirtQueue, host_notifier);
    if (!event_notifier_test_and_clear(n)) {
        return;
    }
    // The queue may have been reset, or its handler removed, between the kick and this call.
    if (vq->vring.desc && vq->handle_aio_output) {
        trace_virtio_queue_notify(vq->vdev, vq->queue_index, vq);
        vq->handle_aio_output(vq->vdev, vq);
    }
}

// Poll callback: looks at the ring itself and not at the notifier, so new chains are found without
// a kick. The return value tells the event loop whether anything was done.
bool aio_notifier_poll(void *opaque)
{
    VirtQueue *vq = container_of(static_cast<EventNotifier *>(opaque), VirtQueue, host_notifier);
    if (!vq->vring.desc || virtqueue_is_empty(vq) || !vq->handle_aio_output) {
        return false;
    }
    bool progress = vq->handle_aio_output(vq->vdev, vq);
    // The handler may have turned notifications back on for itself. While the loop keeps polling,
    // kicks are of no use, so they are turned off again.
    virtqueue_set_notification(vq, false);
    return progress;
}

// Polling runs between this call and aio_poll_end. In between the guest is told not to kick, which
// spares it the cost of an exit for each request.
void aio_poll_begin(EventNotifier *n)
{
    virtqueue_set_notification(container_of(n, VirtQueue, host_notifier), false);
}

void aio_poll_end(EventNotifier *n)
{
    virtqueue_set_notification(container_of(n, VirtQueue, host_notifier), true);
}

// Bounds check for queue numbers that come from the guest. Existence is a separate matter: a slot
// in range may still be unused, with a size of 0.
VirtQueue *queue_or_null(VirtioDevice *vdev, int n)
{
    return n >= 0 && n < int(VIRTIO_MAX_QUEUES) ? &vdev->vq[n] : nullptr;
}

} // namespace

// Breaks the device over a ring that cannot be accessed. One failure tends to cause more in the
// same request, so an already broken device is not reported again.
void virtqueue_ring_fault(VirtQueue *vq, const char *ring)
{
    VirtioDevice *vdev = vq->vdev;
    if (!vdev->broken.load(std::memory_order_relaxed)) {
        virtio_device_error(vdev, "virtio: cannot reach the %s ring of queue %d in RAM", ring,
                            vq->queue_index);
    }
}

// ---- Set-up ----

VirtQueue *virtio_queue_add(VirtioDevice *vdev, int queue_size, VirtIOHandleOutput *handle_output)
{
    // A size of 0 marks a free slot, and the first one is taken. Queue numbers therefore follow
    // the order in which a device adds its queues.
    unsigned i = 0;
    while (i < VIRTIO_MAX_QUEUES && vdev->vq[i].vring.num) {
        i++;
    }
    // These are mistakes in the device model and not something a guest can cause, so they stop the
    // process.
    if (i == VIRTIO_MAX_QUEUES || queue_size <= 0 || queue_size > int(VIRTQUEUE_MAX_ENTRIES)) {
        abort();
    }
    VirtQueue *vq = &vdev->vq[i];
    vq->vring.num = vq->vring.num_default = uint32_t(queue_size);
    vq->vring.align = VIRTIO_PCI_VRING_ALIGN;
    vq->handle_output = handle_output;
    vq->handle_aio_output = nullptr;
    return vq;
}

void virtio_queue_del(VirtioDevice *vdev, int n)
{
    if (n < 0 || n >= int(VIRTIO_MAX_QUEUES)) {
        abort();
    }
    vdev->vq[n].vring.num = 0;
    vdev->vq[n].vring.num_default = 0;
}

// Sets the size the guest chose. Refused requests are dropped without an error to the caller. The
// rings are not remapped here.
void virtqueue_set_num(VirtioDevice *vdev, int n, int num)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    // The last condition keeps a queue from being created or removed this way: a zero size means
    // that the slot is unused, so zero may not become nonzero or the reverse.
    if (!vq || virtio_change_after_driver_ok(vdev, "a queue's size") || num < 0 ||
        num > int(VIRTQUEUE_MAX_ENTRIES) || !!num != !!vq->vring.num) {
        return;
    }
    vq->vring.num = uint32_t(num);
}

int virtqueue_get_num(VirtioDevice *vdev, int n)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    return vq ? int(vq->vring.num) : 0;
}

int virtqueue_get_max_num(VirtioDevice *vdev, int n)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    return vq ? int(vq->vring.num_default) : 0;
}

// Legacy layout, where the guest gives one address and the other two rings follow from it. It has
// to run again when the address or the alignment changes, as its two callers here do.
void virtqueue_place_rings(VirtioDevice *vdev, int n)
{
    Vring *r = &vdev->vq[n].vring;
    if (!r->num || !r->desc || !r->align) {
        return;
    }
    r->avail = r->desc + uint64_t(r->num) * VRING_DESC_SIZE;
    uint64_t used = r->avail + VRING_AVAIL_RING + 2 * uint64_t(r->num);
    // Rounds up to the next multiple of the alignment. With 256 entries, alignment 4096 and desc
    // at 0x10000, avail is at 0x11000, its entries end at 0x11204 and used starts at 0x12000.
    // Division is used, so the alignment need not be a power of two.
    r->used = (used + r->align - 1) / r->align * r->align;
    virtqueue_map_rings(vdev, n);
}

void virtqueue_set_desc_addr(VirtioDevice *vdev, int n, uint64_t addr)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    if (!vq || !vq->vring.num || virtio_change_after_driver_ok(vdev, "a queue's rings")) {
        return;
    }
    vq->vring.desc = addr;
    virtqueue_place_rings(vdev, n);
}

uint64_t virtqueue_get_base(VirtioDevice *vdev, int n)
{
    return vdev->vq[n].vring.desc;
}

// Modern layout: the three rings may lie anywhere and are taken as given. virtqueue_map_rings
// decides whether they can be reached, and breaks the device if not.
void virtqueue_set_rings(VirtioDevice *vdev, int n, uint64_t desc, uint64_t avail, uint64_t used)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    if (!vq || !vq->vring.num || virtio_change_after_driver_ok(vdev, "a queue's rings")) {
        return;
    }
    vq->vring.desc = desc;
    vq->vring.avail = avail;
    vq->vring.used = used;
    virtqueue_map_rings(vdev, n);
}

void virtio_queue_set_align(VirtioDevice *vdev, int n, int align)
{
    if (virtio_guest_feature_test(vdev, VIRTIO_F_VERSION_1)) {
        error_report("tried to modify queue alignment for virtio-1 device");
        return;
    }
    VirtioBus *bus = virtio_device_bus(vdev);
    // A caller on a bus without variable alignment is a programming error, not a guest error.
    g_assert(bus && VIRTIO_BUS_GET_CLASS(bus)->has_variable_vring_alignment);
    if (!align || virtio_change_after_driver_ok(vdev, "a queue's alignment")) {
        return;
    }
    vdev->vq[n].vring.align = uint32_t(align);
    virtqueue_place_rings(vdev, n);
}

uint64_t virtqueue_get_desc_addr(VirtioDevice *vdev, int n)
{
    return vdev->vq[n].vring.desc;
}
uint64_t virtqueue_get_avail_addr(VirtioDevice *vdev, int n)
{
    return vdev->vq[n].vring.avail;
}
uint64_t virtqueue_get_used_addr(VirtioDevice *vdev, int n)
{
    return vdev->vq[n].vring.used;
}
uint64_t virtqueue_get_desc_size(VirtioDevice *vdev, int n)
{
    return uint64_t(VRING_DESC_SIZE) * vdev->vq[n].vring.num;
}
// Includes the guest's event index when that feature is on. The mapping is made with this size, so
// the features must be settled before the rings are mapped, or the field would lie outside the
// cache.
uint64_t virtqueue_get_avail_size(VirtioDevice *vdev, int n)
{
    uint64_t s = VRING_AVAIL_RING + 2 * uint64_t(vdev->vq[n].vring.num);
    return event_idx(vdev) ? s + 2 : s;
}
uint64_t virtqueue_get_used_size(VirtioDevice *vdev, int n)
{
    uint64_t s = VRING_USED_RING + uint64_t(VRING_USED_ELEM_SIZE) * vdev->vq[n].vring.num;
    return event_idx(vdev) ? s + 2 : s;
}

// Builds a complete new set of mappings and then swaps it in with one store, so a reader sees
// either the old set or the new one and no mixture. If any ring fails, the queue ends up with
// neither.
void virtqueue_map_rings(VirtioDevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (!vq->vring.desc) {
        return;
    }
    // The new set starts zeroed, so refuse can destroy all three caches even when some were not
    // initialised yet.
    VringCaches *old = vring_get_caches(vq);
    VringCaches *c = g_new0(VringCaches, 1);
    // A cache holds no translation: one left in place after a refusal
    // would go on reaching whatever now lies at the old range (a window
    // that stopped being RAM), so the queue is left without rings.
    auto refuse = [&](const char *what) {
        virtio_device_error(vdev, "%s", what);
        address_space_cache_destroy(&c->desc);
        address_space_cache_destroy(&c->used);
        address_space_cache_destroy(&c->avail);
        g_free(c);
        virtqueue_release_rings(vq);
    };
    uint64_t size = virtqueue_get_desc_size(vdev, n);
    // Both tests are needed: the cache may cover less than was asked for, and a range that is
    // covered in full may still not be RAM.
    if (address_space_cache_init(&c->desc, vdev->dma_as, vq->vring.desc, size, false) < size ||
        !ring_in_ram(vdev, vq->vring.desc, size, false)) {
        refuse("Cannot map desc");
        return;
    }
    size = virtqueue_get_used_size(vdev, n);
    if (address_space_cache_init(&c->used, vdev->dma_as, vq->vring.used, size, true) < size ||
        !ring_in_ram(vdev, vq->vring.used, size, true)) {
        refuse("Cannot map used");
        return;
    }
    size = virtqueue_get_avail_size(vdev, n);
    if (address_space_cache_init(&c->avail, vdev->dma_as, vq->vring.avail, size, false) < size ||
        !ring_in_ram(vdev, vq->vring.avail, size, false)) {
        refuse("Cannot map avail");
        return;
    }
    // The release store makes the filled-in caches visible before the pointer to them. The old set
    // is given up afterwards, when no new reader can pick it up.
    vq->vring.caches.store(c, std::memory_order_release);
    if (old) {
        call_rcu(&old->rcu, free_caches);
    }
}

// The exchange hands the pointer to one caller, so two releases at the same time do not queue the
// same set for freeing twice. Readers already inside an RCU section may finish with it.
void virtqueue_release_rings(VirtQueue *vq)
{
    VringCaches *c = vq->vring.caches.exchange(nullptr);
    if (c) {
        call_rcu(&c->rcu, free_caches);
    }
}

uint16_t virtqueue_get_vector(VirtioDevice *vdev, int n)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    return vq ? vq->vector : VIRTIO_VECTOR_NONE;
}

// Each vector has a list of the queues that use it, and a queue is on at most one of them. It is
// therefore taken off the old list before vq->vector, which tells which list that is, changes.
void virtqueue_set_vector(VirtioDevice *vdev, int n, uint16_t vector)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    if (!vq) {
        return;
    }
    if (vdev->vector_queues && vq->vector != VIRTIO_VECTOR_NONE &&
        ilist_is_linked<&VirtQueue::node>(vq)) {
        ilist_remove<&VirtQueue::node>(vq);
    }
    vq->vector = vector;
    if (vdev->vector_queues && vector != VIRTIO_VECTOR_NONE) {
        // The vector indexes the array of list heads, so callers must have checked a guest's value
        // before passing it here.
        g_assert(vector < vdev->vector_queue_count);
        ilist_insert_head<&VirtQueue::node>(&vdev->vector_queues[vector], vq);
    }
}

// Starts a walk over the queues that share a vector, continued with virtio_vector_queue_next. An
// out-of-range vector gives an empty walk.
VirtQueue *virtio_vector_queue_first(VirtioDevice *vdev, uint16_t vector)
{
    if (!vdev->vector_queues || vector >= vdev->vector_queue_count) {
        return nullptr;
    }
    return vdev->vector_queues[vector].first;
}

VirtQueue *virtio_vector_queue_next(VirtQueue *vq)
{
    return vq->node.next;
}

VirtQueue *virtio_queue_at(VirtioDevice *vdev, int n)
{
    return &vdev->vq[n];
}

int virtqueue_get_index(VirtQueue *vq)
{
    return vq->queue_index;
}

// Stops at the first unused slot, so queues that lie behind a gap are not counted.
int virtio_count_queues(VirtioDevice *vdev)
{
    int n = 0;
    while (n < int(VIRTIO_MAX_QUEUES) && vdev->vq[n].vring.num) {
        n++;
    }
    return n;
}

uint16_t virtqueue_get_last_avail_idx(VirtioDevice *vdev, int n)
{
    return vdev->vq[n].last_avail_idx;
}

// Sets both indexes to the same value, so the next emptiness check finds them equal and reads the
// guest's index afresh instead of trusting a stale one.
void virtqueue_set_last_avail_idx(VirtioDevice *vdev, int n, uint16_t idx)
{
    vdev->vq[n].last_avail_idx = idx;
    vdev->vq[n].shadow_avail_idx = idx;
}

// Steps back to the point up to which elements were returned. Chains that were popped but not
// completed are then popped again: with 10 popped and 7 returned, the next pop takes the eighth.
void virtqueue_restore_last_avail_idx(VirtioDevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (!vq->vring.desc) {
        return;
    }
    rcu_read_lock();
    vq->last_avail_idx = vq->shadow_avail_idx = vring_used_idx(vq);
    rcu_read_unlock();
}

// Reloads the device's copy of the used index from guest memory, for use after something else has
// advanced the ring.
void virtqueue_update_used_idx(VirtioDevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (!vq->vring.desc) {
        return;
    }
    rcu_read_lock();
    vq->used_idx = vring_used_idx(vq);
    rcu_read_unlock();
}

// Forgets when the guest was last interrupted. With event indexes the next should_notify then
// answers yes, which at worst costs one spare interrupt.
void virtqueue_invalidate_signalled_used(VirtioDevice *vdev, int n)
{
    vdev->vq[n].signalled_used_valid = false;
}

// ---- Request path ----

void *virtqueue_alloc_element(size_t sz, unsigned out_num, unsigned in_num)
{
    // Devices embed the element at the start of a larger request and pass that size. The request
    // and its four arrays share one block, so a single g_free releases them all.
    g_assert(sz >= sizeof(VirtQueueElement));
    // Rounds up to 8 for the arrays behind the request. For sz 201, two writable and one readable
    // buffer and a 16-byte iovec, the arrays start at 208, 224, 232 and 264, and the block is 280
    // bytes long.
    size_t in_addr_ofs = (sz + 7) & ~size_t(7);
    size_t out_addr_ofs = in_addr_ofs + in_num * sizeof(uint64_t);
    size_t in_sg_ofs = out_addr_ofs + out_num * sizeof(uint64_t);
    size_t out_sg_ofs = in_sg_ofs + in_num * sizeof(iovec);
    size_t total = out_sg_ofs + out_num * sizeof(iovec);
    // The block is not zeroed. The fields set below are valid, while the index, the arrays and the
    // device's own part of the request are left for the caller to fill.
    uint8_t *block = static_cast<uint8_t *>(g_malloc(total));
    VirtQueueElement *elem = reinterpret_cast<VirtQueueElement *>(block);
    elem->out_num = out_num;
    elem->in_num = in_num;
    elem->unbacked = false;
    elem->sink = nullptr;
    elem->in_addr = reinterpret_cast<uint64_t *>(block + in_addr_ofs);
    elem->out_addr = reinterpret_cast<uint64_t *>(block + out_addr_ofs);
    elem->in_sg = reinterpret_cast<iovec *>(block + in_sg_ofs);
    elem->out_sg = reinterpret_cast<iovec *>(block + out_sg_ofs);
    trace_virtqueue_alloc_element(elem, sz, in_num, out_num);
    return elem;
}

namespace {

// Collects a chain's buffers before their number is known, so that the element can be allocated at
// its exact size. Readable buffers come first and writable ones directly behind them.
struct PopScratch {
    uint64_t addr[VIRTQUEUE_MAX_ENTRIES];
    iovec iov[VIRTQUEUE_MAX_ENTRIES];
};

// Takes the next chain: fetch the head, switch to an indirect table if there is one, map each
// descriptor into the scratch arrays, then copy them into a new element. Null means either an
// empty queue or a broken device.
void *pop_rcu(VirtQueue *vq, size_t sz)
{
    VirtioDevice *vdev = vq->vdev;
    VringCaches *caches = vring_get_caches(vq);
    if (!caches || is_empty_rcu(vq)) {
        return nullptr;
    }
    uint64_t max = vq->vring.num;
    // Each element in flight holds at least one descriptor, so a guest that keeps to the ring size
    // cannot have more of them than entries.
    if (vq->inuse >= max) {
        virtio_device_error(vdev, "Virtqueue size exceeded");
        return nullptr;
    }
    if (num_heads(vq, vq->last_avail_idx) < 0) {
        return nullptr;
    }
    unsigned head;
    bool head_ok = get_head(vq, vq->last_avail_idx++, &head);
    if (!head_ok) {
        return nullptr;
    }
    // Asks for a kick at the first chain after this one, so that the guest's next addition signals
    // the device.
    if (event_idx(vdev)) {
        vring_set_avail_event(vq, vq->last_avail_idx);
    }
    unsigned i = head;
    MemoryRegionCache *desc_cache = &caches->desc;
    // virtqueue_set_num can change the size without remapping, so the cache may be shorter than
    // the present size calls for.
    if (desc_cache->len < max * VRING_DESC_SIZE) {
        virtio_device_error(vdev, "Cannot map descriptor ring");
        return nullptr;
    }
    MemoryRegionCache indirect{};
    bool have_indirect = false;
    VringDesc desc;
    if (!vring_read_desc(vq, desc_cache, i, &desc)) {
        return nullptr;
    }
    // The chain lives in a table of its own, and the ring's descriptor merely points to it. From
    // here on the table's cache, its entry count and index 0 take the place of the ring's.
    if (desc.flags & VRING_DESC_F_INDIRECT) {
        if (!desc.len || desc.len % VRING_DESC_SIZE) {
            virtio_device_error(vdev, "Invalid size for indirect buffer table");
            return nullptr;
        }
        // The cache must be destroyed on each way out from here, also when it came out too short.
        hwaddr len = address_space_cache_init(&indirect, vdev->dma_as, desc.addr, desc.len, false);
        have_indirect = true;
        if (len < desc.len || !ring_in_ram(vdev, desc.addr, desc.len, false)) {
            virtio_device_error(vdev, "Cannot map indirect buffer");
            address_space_cache_destroy(&indirect);
            return nullptr;
        }
        desc_cache = &indirect;
        // Indexes in the table are checked against its own length: a desc.len of 128 holds 8
        // descriptors, so a next of 8 is refused whatever the queue size is.
        max = desc.len / VRING_DESC_SIZE;
        i = 0;
        if (!vring_read_desc(vq, desc_cache, i, &desc)) {
            address_space_cache_destroy(&indirect);
            return nullptr;
        }
    }

    // One per thread, which is enough because a pop runs to its end without starting another on
    // the same thread. Old contents remain, so just the first out_num + in_num entries mean
    // anything.
    static thread_local PopScratch scratch;
    unsigned out_num = 0;
    unsigned in_num = 0;
    uint64_t seen = 0;
    NextDesc rc;
    bool ok = true;
    bool unbacked = false;
    uint8_t *sink = nullptr;
    do {
        bool map_ok;
        if (desc.flags & VRING_DESC_F_WRITE) {
            // Writable entries go behind the readable ones, so the running index is the sum of
            // both counts, and in_num is recovered from it afterwards.
            unsigned num_sg = out_num + in_num;
            map_ok = map_desc(vdev, &num_sg, scratch.addr, scratch.iov, VIRTQUEUE_MAX_ENTRIES, true,
                              desc.addr, desc.len, &unbacked, &sink);
            in_num = num_sg - out_num;
        } else if (in_num) {
            // A readable buffer after a writable one would break the split of the scratch arrays
            // into two runs, and the ring format does not allow it.
            virtio_device_error(vdev, "Incorrect order for descriptors");
            map_ok = false;
        } else {
            map_ok = map_desc(vdev, &out_num, scratch.addr, scratch.iov, VIRTQUEUE_MAX_ENTRIES,
                              false, desc.addr, desc.len, &unbacked, &sink);
        }
        if (!map_ok) {
            ok = false;
            break;
        }
        // A chain without a loop visits each table entry at most once. In a table of 4 a fifth
        // step proves that one was visited twice. This ends a walk that the guest could otherwise
        // keep going for ever.
        if (++seen > max) {
            virtio_device_error(vdev, "Looped descriptor");
            ok = false;
            break;
        }
        rc = next_desc(vq, &desc, desc_cache, max, &i);
    } while (rc == NextDesc::More);
    if (ok && rc == NextDesc::Error) {
        ok = false;
    }
    if (have_indirect) {
        address_space_cache_destroy(&indirect);
    }
    if (!ok) {
        unmap_sg(vdev, scratch.iov, out_num, false, 0, sink);
        unmap_sg(vdev, scratch.iov + out_num, in_num, true, 0, sink);
        g_free(sink);
        return nullptr;
    }
    VirtQueueElement *elem =
        static_cast<VirtQueueElement *>(virtqueue_alloc_element(sz, out_num, in_num));
    // The head in the ring, not an index in an indirect table: it is the id by which the guest
    // recognises the chain when it comes back.
    elem->index = head;
    elem->unbacked = unbacked;
    // Ownership of the sink passes to the element, and unmap_element frees it.
    elem->sink = sink;
    std::copy_n(scratch.addr, out_num, elem->out_addr);
    std::copy_n(scratch.iov, out_num, elem->out_sg);
    std::copy_n(scratch.addr + out_num, in_num, elem->in_addr);
    std::copy_n(scratch.iov + out_num, in_num, elem->in_sg);
    vq->inuse++;
    trace_virtqueue_pop(vq, elem, in_num, out_num);
    return elem;
}

} // namespace

// Returns a block of sz bytes that starts with a VirtQueueElement, or null. The caller owns it: it
// returns it with virtqueue_push, or with fill and flush, and then frees the block itself.
void *virtqueue_pop(VirtQueue *vq, size_t sz)
{
    if (vq->vdev->broken.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    rcu_read_lock();
    void *elem = pop_rcu(vq, sz);
    rcu_read_unlock();
    return elem;
}

// First half of returning an element: writes its used entry idx places beyond the current index. A
// batch fills idx 0, 1, 2 and so on and then calls virtqueue_flush once with the count.
void virtqueue_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned len, unsigned idx)
{
    trace_virtqueue_fill(vq, elem, len, idx);
    // Done before the broken check, so that the mappings and the sink are released even when the
    // ring can no longer be written.
    unmap_element(vq, elem, len);
    if (vq->vdev->broken.load(std::memory_order_relaxed) || !vq->vring.used) {
        return;
    }
    rcu_read_lock();
    // used_idx runs freely and the sum is reduced to a slot: with used_idx 254, idx 3 and 256
    // entries the entry goes to slot 1.
    vring_used_write(vq, elem->index, len, (vq->used_idx + idx) % vq->vring.num);
    rcu_read_unlock();
}

// Second half: publishes count filled entries at once. The entries from 0 to count - 1 must all
// have been filled, since the guest will read every one of them.
void virtqueue_flush(VirtQueue *vq, unsigned count)
{
    if (vq->vdev->broken.load(std::memory_order_relaxed)) {
        // The elements were still given back by the device, so the in-flight count has to fall
        // although the guest is not told.
        vq->inuse -= count;
        return;
    }
    if (!vq->vring.used) {
        return;
    }
    trace_virtqueue_flush(vq, count);
    uint16_t old = vq->used_idx;
    uint16_t now = uint16_t(old + count);
    // The entries must reach memory before the index that covers them, or the guest could read a
    // slot that has not been written yet.
    write_barrier();
    rcu_read_lock();
    vring_used_idx_set(vq, now);
    rcu_read_unlock();
    vq->inuse -= count;
    // Drops the last signalled index once used_idx has moved over it or too far from it to
    // compare. With old 10 and now 12, signalled 11 gives 1 < 2 and is dropped, while signalled 5
    // gives 7 and stays valid.
    if (int16_t(now - vq->signalled_used) < uint16_t(now - old)) {
        vq->signalled_used_valid = false;
    }
}

// Returns a single element. It does not interrupt the guest: the caller follows up with
// virtio_notify, once for several pushes if it likes.
void virtqueue_push(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    rcu_read_lock();
    virtqueue_fill(vq, elem, len, 0);
    virtqueue_flush(vq, 1);
    rcu_read_unlock();
}

// Gives up an element without a used entry, so the guest does not get the chain back through this
// call. The available index stays where it is.
void virtqueue_detach(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    vq->inuse--;
    unmap_element(vq, elem, len);
}

// Undoes the latest pop, so the next one yields the same chain again. Elements have to be put back
// in reverse order of popping, because only the index is stepped back.
void virtqueue_unpop(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    vq->last_avail_idx--;
    virtqueue_detach(vq, elem, len);
}

// Steps back over num popped elements at once without unmapping them. More than are in flight is
// refused, as it would reach chains already returned and make the count wrap.
bool virtqueue_rewind(VirtQueue *vq, unsigned num)
{
    if (num > vq->inuse) {
        return false;
    }
    vq->last_avail_idx -= num;
    vq->inuse -= num;
    return true;
}

// Returns the waiting chains unprocessed, with a length of 0, and gives their number. It does not
// interrupt the guest, which is left to the caller.
unsigned virtqueue_discard_all(VirtQueue *vq)
{
    if (vq->vdev->broken.load(std::memory_order_relaxed)) {
        return 0;
    }
    unsigned count = 0;
    // With no buffers and no sink the unmapping in virtqueue_push has nothing to do, so the
    // descriptors themselves need not be read.
    VirtQueueElement elem{};
    while (!virtqueue_is_empty(vq) && vq->inuse < vq->vring.num) {
        unsigned head;
        rcu_read_lock();
        // Looks at the head before any counter moves, so a bad one leaves both counters as they
        // were.
        bool ok = get_head(vq, vq->last_avail_idx, &head);
        rcu_read_unlock();
        if (!ok) {
            break;
        }
        vq->inuse++;
        vq->last_avail_idx++;
        if (event_idx(vq->vdev)) {
            rcu_read_lock();
            vring_set_avail_event(vq, vq->last_avail_idx);
            rcu_read_unlock();
        }
        elem.index = head;
        // Lowers inuse again, which balances the increment above. Elements the device holds from
        // earlier pops stay counted.
        virtqueue_push(vq, &elem, 0);
        count++;
    }
    return count;
}

// Adds up the buffer space in the waiting chains without consuming them. It stops once both limits
// are reached, so the totals are enough to answer whether that much is there but may be below the
// true sum. After an error both are 0.
void virtqueue_count_avail_bytes(VirtQueue *vq, unsigned *in_bytes, unsigned *out_bytes,
                                 unsigned max_in_bytes, unsigned max_out_bytes)
{
    VirtioDevice *vdev = vq->vdev;
    uint64_t in_total = 0;
    uint64_t out_total = 0;
    if (!vq->vring.desc) {
        goto done;
    }
    rcu_read_lock();
    {
        VringCaches *caches = vring_get_caches(vq);
        if (!caches) {
            rcu_read_unlock();
            goto done;
        }
        uint64_t ring_bound = vq->vring.num;
        if (caches->desc.len < ring_bound * VRING_DESC_SIZE) {
            virtio_device_error(vdev, "Cannot map descriptor ring");
            rcu_read_unlock();
            in_total = out_total = 0;
            goto done;
        }
        // A private index walks ahead, so a later pop still starts at the first waiting chain.
        unsigned idx = vq->last_avail_idx;
        uint64_t total = 0;
        bool error = false;
        bool full = false;
        int rc;
        while ((rc = num_heads(vq, idx)) > 0) {
            unsigned i;
            if (!get_head(vq, idx++, &i)) {
                error = true;
                break;
            }
            MemoryRegionCache *cache = &caches->desc;
            MemoryRegionCache indirect{};
            bool have_indirect = false;
            uint64_t bound = ring_bound;
            // Direct chains share the ring's descriptors, so the count carries on from one chain
            // to the next: together they cannot use more than the ring has.
            uint64_t count = total;
            VringDesc desc;
            if (!vring_read_desc(vq, cache, i, &desc)) {
                error = true;
                break;
            }
            if (desc.flags & VRING_DESC_F_INDIRECT) {
                if (!desc.len || desc.len % VRING_DESC_SIZE) {
                    virtio_device_error(vdev, "Invalid size for indirect buffer table");
                    error = true;
                    break;
                }
                if (count >= bound) {
                    virtio_device_error(vdev, "Looped descriptor");
                    error = true;
                    break;
                }
                hwaddr len =
                    address_space_cache_init(&indirect, vdev->dma_as, desc.addr, desc.len, false);
                have_indirect = true;
                if (len < desc.len || !ring_in_ram(vdev, desc.addr, desc.len, false)) {
                    virtio_device_error(vdev, "Cannot map indirect buffer");
                    address_space_cache_destroy(&indirect);
                    error = true;
                    break;
                }
                cache = &indirect;
                bound = desc.len / VRING_DESC_SIZE;
                // An indirect table has its own entries and therefore its own count, starting
                // again from 0 and bounded by the table's length.
                count = 0;
                i = 0;
                if (!vring_read_desc(vq, cache, i, &desc)) {
                    address_space_cache_destroy(&indirect);
                    error = true;
                    break;
                }
            }
            // No chain can pop with more descriptors than a request has
            // buffers: counting further only holds the lock.
            uint64_t chain_start = count;
            NextDesc nd;
            do {
                if (++count > bound) {
                    virtio_device_error(vdev, "Looped descriptor");
                    error = true;
                    break;
                }
                if (desc.flags & VRING_DESC_F_WRITE) {
                    in_total += desc.len;
                } else {
                    out_total += desc.len;
                }
                // Both limits must be met. Plenty of writable space does not end the walk while
                // readable bytes are still wanted.
                if (in_total >= max_in_bytes && out_total >= max_out_bytes) {
                    full = true;
                    break;
                }
                if (count - chain_start >= VIRTQUEUE_MAX_ENTRIES) {
                    full = true;
                    break;
                }
                nd = next_desc(vq, &desc, cache, bound, &i);
                if (nd == NextDesc::Error) {
                    error = true;
                }
            } while (nd == NextDesc::More);
            if (have_indirect) {
                address_space_cache_destroy(&indirect);
                // However long its table, an indirect chain takes one ring descriptor. A direct
                // chain of 3 followed by an indirect one of 8 leaves total at 4.
                total++;
            } else {
                total = count;
            }
            if (error || full) {
                break;
            }
        }
        // num_heads reports a bad index through its result and so ends the loop without setting
        // error.
        if (rc < 0) {
            error = true;
        }
        rcu_read_unlock();
        if (error) {
            in_total = out_total = 0;
        }
    }
done:
    // Either pointer may be null if the caller does not want that total. The sums are kept in 64
    // bits and clamped here, so a large sum does not wrap to a small one.
    if (in_bytes) {
        *in_bytes = unsigned(std::min<uint64_t>(in_total, UINT32_MAX));
    }
    if (out_bytes) {
        *out_bytes = unsigned(std::min<uint64_t>(out_total, UINT32_MAX));
    }
}

// The wanted amounts serve as the limits, so the walk ends as soon as the answer is yes. Buffers
// from several chains count together: the space need not be in one chain.
bool virtqueue_has_avail_bytes(VirtQueue *vq, unsigned in_bytes, unsigned out_bytes)
{
    unsigned in_total;
    unsigned out_total;
    virtqueue_count_avail_bytes(vq, &in_total, &out_total, in_bytes, out_bytes);
    return in_bytes <= in_total && out_bytes <= out_total;
}

bool virtqueue_is_empty(VirtQueue *vq)
{
    // Pops nothing either: a loop until empty must end.
    if (vq->vdev->broken.load(std::memory_order_relaxed)) {
        return true;
    }
    rcu_read_lock();
    bool empty = is_empty_rcu(vq);
    rcu_read_unlock();
    return empty;
}

bool virtio_queue_ready(VirtQueue *vq)
{
    return vq->vring.avail != 0;
}

// Turns the guest's kicks on or off. After turning them on the caller must check the queue again,
// because a chain added just before gave no kick.
void virtqueue_set_notification(VirtQueue *vq, bool enable)
{
    // Stored before anything is written to the ring, since vring_set_avail_event consults it. With
    // event indexes, turning off therefore leaves the guest's old target in place, and turning on
    // moves it to the current index.
    vq->notification = enable;
    if (!vq->vring.desc) {
        return;
    }
    rcu_read_lock();
    if (event_idx(vq->vdev)) {
        vring_set_avail_event(vq, vring_avail_idx(vq));
    } else {
        vring_used_flags_change(vq, VRING_USED_F_NO_NOTIFY, !enable);
    }
    // The request for kicks must be visible before the caller's next look at the available index.
    // Otherwise the guest could add a chain under the old setting while the device still sees an
    // empty queue, and both would wait.
    if (enable) {
        full_barrier();
    }
    rcu_read_unlock();
}

// ---- Interrupts and kicks ----

void virtqueue_raise_irq(VirtQueue *vq)
{
    // The status bit is set first, so that a guest that reacts to the interrupt at once finds its
    // cause.
    virtio_isr_set(vq->vdev, VIRTIO_ISR_QUEUE);
    virtio_notify_vector(vq->vdev, vq->vector);
}

// Interrupts the guest if it asked for that. The decision needs the rings and so an RCU section,
// while the delivery happens outside it.
void virtio_notify(VirtioDevice *vdev, VirtQueue *vq)
{
    rcu_read_lock();
    bool yes = should_notify(vdev, vq);
    rcu_read_unlock();
    if (!yes) {
        return;
    }
    trace_virtio_notify(vdev, vq);
    virtqueue_raise_irq(vq);
}

// Same decision as virtio_notify, but the interrupt is signalled through the guest notifier, and
// whoever listens on that delivers it.
void virtio_notify_irqfd(VirtioDevice *vdev, VirtQueue *vq)
{
    rcu_read_lock();
    bool yes = should_notify(vdev, vq);
    rcu_read_unlock();
    if (!yes) {
        return;
    }
    trace_virtio_notify_irqfd(vdev, vq);
    // Some drivers poll ISR bit 0 even with vectors.
    virtio_isr_set(vdev, VIRTIO_ISR_QUEUE);
    event_notifier_set(&vq->guest_notifier);
}

// Entry point for a guest's kick with a queue number from the guest. Kicks for unknown queues, for
// queues without rings and on a broken device are ignored.
void virtio_queue_notify(VirtioDevice *vdev, int n)
{
    VirtQueue *vq = queue_or_null(vdev, n);
    if (!vq || !vq->vring.desc || vdev->broken.load(std::memory_order_relaxed)) {
        return;
    }
    trace_virtio_queue_notify(vdev, n, vq);
    // The queue is served in another context, so the kick is passed on through the notifier and
    // the handler does not run on this thread.
    if (vq->handle_aio_output) {
        event_notifier_set(&vq->host_notifier);
    } else if (vq->handle_output) {
        vq->handle_output(vdev, vq);
    }
}

EventNotifier *virtqueue_get_host_notifier(VirtQueue *vq)
{
    return &vq->host_notifier;
}

EventNotifier *virtqueue_get_guest_notifier(VirtQueue *vq)
{
    return &vq->guest_notifier;
}

// Counterpart of aio_notifier_read for queues served by handle_output. The kick is cleared even
// when the queue cannot be served, so the event does not keep firing.
void virtqueue_host_notifier_read(EventNotifier *n)
{
    VirtQueue *vq = container_of(n, VirtQueue, host_notifier);
    if (!event_notifier_test_and_clear(n)) {
        return;
    }
    if (vq->vring.desc && vq->handle_output && !vq->vdev->broken.load(std::memory_order_relaxed)) {
        trace_virtio_queue_notify(vq->vdev, vq->queue_index, vq);
        vq->handle_output(vq->vdev, vq);
    }
}

// With an irqfd the notifier is consumed elsewhere, so no handler is installed here: two readers
// would take signals from each other.
void virtqueue_set_guest_notifier_handler(VirtQueue *vq, bool assign, bool with_irqfd)
{
    if (assign && !with_irqfd) {
        event_notifier_set_handler(&vq->guest_notifier, guest_notifier_read);
        return;
    }
    event_notifier_set_handler(&vq->guest_notifier, nullptr);
    if (!assign) {
        // A pending interrupt is delivered before the notifier goes away.
        guest_notifier_read(&vq->guest_notifier);
    }
}

// Creates the notifier before its handler is attached, and detaches the handler before closing it,
// so no handler is left on a closed notifier. Returns 0 or the negative error from the creation.
int virtqueue_assign_guest_notifier(VirtQueue *vq, bool assign, bool with_irqfd)
{
    EventNotifier *notifier = virtqueue_get_guest_notifier(vq);
    if (!assign) {
        virtqueue_set_guest_notifier_handler(vq, false, with_irqfd);
        event_notifier_cleanup(notifier);
        return 0;
    }
    int r = event_notifier_init(notifier, 0);
    if (r < 0) {
        return r;
    }
    virtqueue_set_guest_notifier_handler(vq, true, with_irqfd);
    return 0;
}

// Attaches the queue to ctx, or detaches it when handle_output is null. The handler is stored
// before the notifier is registered, because the callbacks may run as soon as that is done.
void virtqueue_set_aio_host_notifier_handler(VirtQueue *vq, AioContext *ctx,
                                             VirtIOHandleAIOOutput *handle_output)
{
    if (handle_output) {
        vq->handle_aio_output = handle_output;
        aio_set_event_notifier(ctx, &vq->host_notifier, true, aio_notifier_read, aio_notifier_poll);
        aio_set_event_notifier_poll(ctx, &vq->host_notifier, aio_poll_begin, aio_poll_end);
        return;
    }
    aio_set_event_notifier(ctx, &vq->host_notifier, true, nullptr, nullptr);
    // A kick that arrived meanwhile is not lost.
    aio_notifier_read(&vq->host_notifier);
    vq->handle_aio_output = nullptr;
}

// ---- Saved elements ----

void virtqueue_element_save(ZYVAFile *f, const VirtQueueElement *elem)
{
    auto *rec = static_cast<VirtQueueElementRecord *>(g_malloc0(sizeof(VirtQueueElementRecord)));
    rec->index = elem->index;
    rec->out_num = elem->out_num;
    rec->in_num = elem->in_num;
    // Guest addresses and lengths are saved but no host pointers, which mean nothing in another
    // process. Unused slots go out as zeros from g_malloc0, and the record has the same size for
    // every element.
    for (unsigned i = 0; i < elem->in_num; i++) {
        rec->in_addr[i] = elem->in_addr[i];
        rec->in_sg[i].iov_len = elem->in_sg[i].iov_len;
    }
    for (unsigned i = 0; i < elem->out_num; i++) {
        rec->out_addr[i] = elem->out_addr[i];
        rec->out_sg[i].iov_len = elem->out_sg[i].iov_len;
    }
    zyva_file_put_buffer(f, reinterpret_cast<const uint8_t *>(rec), sizeof(*rec));
    g_free(rec);
}

namespace {

// True when a buffer reaches no memory, as at the pop.
bool map_loaded_sg(VirtioDevice *vdev, iovec *sg, const uint64_t *addr, unsigned num, bool is_write,
                   uint8_t **sink)
{
    bool unbacked = false;
    for (unsigned i = 0; i < num; i++) {
        // Unlike at the pop an entry may not split here, as the arrays were allocated for the
        // saved number of entries. A piece that went to the sink was at most 64 KiB long when it
        // was saved, so it fits there again.
        hwaddr len = sg[i].iov_len;
        sg[i].iov_base = address_space_map(vdev->dma_as, addr[i], &len, is_write);
        if (!sg[i].iov_base) {
            sg[i].iov_base = map_unbacked(vdev, addr[i], &len, is_write, sink);
        }
        if (!sg[i].iov_base) {
            error_report("virtio: error trying to map MMIO memory");
            exit(1);
        }
        if (len != sg[i].iov_len) {
            error_report("virtio: unexpected memory split");
            exit(1);
        }
        if (in_unbacked_sink(sg[i].iov_base, *sink) ||
            !reaches_memory(vdev, addr[i], len, is_write)) {
            unbacked = true;
        }
    }
    return unbacked;
}

} // namespace

// Rebuilds an element written by virtqueue_element_save and maps its buffers again. The caller
// owns the result, and gets null if the record is out of bounds. The queue's in-flight count is
// not touched here.
void *virtqueue_element_load(VirtioDevice *vdev, ZYVAFile *f, size_t sz)
{
    auto *rec = static_cast<VirtQueueElementRecord *>(g_malloc0(sizeof(VirtQueueElementRecord)));
    zyva_file_get_buffer(f, reinterpret_cast<uint8_t *>(rec), sizeof(*rec));
    // The counts come from the stream and bound the loops over the record's arrays, so they are
    // checked before anything is allocated or copied.
    if (rec->in_num > VIRTQUEUE_MAX_ENTRIES || rec->out_num > VIRTQUEUE_MAX_ENTRIES) {
        error_report("virtio: saved element has %u readable and %u writable buffers", rec->out_num,
                     rec->in_num);
        g_free(rec);
        return nullptr;
    }
    auto *elem =
        static_cast<VirtQueueElement *>(virtqueue_alloc_element(sz, rec->out_num, rec->in_num));
    elem->index = rec->index;
    for (unsigned i = 0; i < elem->in_num; i++) {
        elem->in_addr[i] = rec->in_addr[i];
        elem->in_sg[i].iov_len = rec->in_sg[i].iov_len;
    }
    for (unsigned i = 0; i < elem->out_num; i++) {
        elem->out_addr[i] = rec->out_addr[i];
        elem->out_sg[i].iov_len = rec->out_sg[i].iov_len;
    }
    g_free(rec);
    bool unbacked =
        map_loaded_sg(vdev, elem->in_sg, elem->in_addr, elem->in_num, true, &elem->sink);
    // The call stands on the left of the || on purpose: with unbacked first, a bad writable buffer
    // would skip it and leave the readable buffers unmapped.
    elem->unbacked =
        map_loaded_sg(vdev, elem->out_sg, elem->out_addr, elem->out_num, false, &elem->sink) ||
        unbacked;
    return elem;
}
