// The UHCI controller.  Every millisecond of virtual time the frame timer
// walks the frame list: each active TD becomes a packet for the addressed
// device and its result is written back into the TD.  Transfers a device
// finishes later are kept per endpoint in queues, with the following TDs
// of the same endpoint submitted behind them.
#include "util/osdep.h"

#include "hw/usb/hcd-uhci.h"

#include "block/aio.h"
#include "block/dma-helpers.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_usb.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

// Emulates a two-port USB 1.x host controller as a PCI device. Register writes by the guest start
// the frame timer, which calls uhci_process_frame; that follows links through guest memory and
// hands the TDs it reaches to uhci_handle_td. A transfer either completes there and then or
// becomes a UHCIAsync on its endpoint's UHCIQueue. When the device finishes it,
// uhci_async_complete marks it done and schedules a bottom half that walks again just to write
// back results. Transfer interrupt causes gather in pending_int_mask and reach the guest at the
// end of a timer tick. A failed memory access clears the run bit, which the walk and the timer
// both test.
struct UHCIAsync;

// Transfers pending on one endpoint, kept on the controller's queues list. uhci_handle_td creates
// it for the first active TD of an endpoint; uhci_queue_free cancels and frees whatever it still
// holds.
struct UHCIQueue {
    // Link value of the queue head the TDs were reached through, flag bits included, or 0 for TDs
    // hanging directly from the frame list. uhci_queue_verify compares it unmasked.
    uint32_t qh_addr;
    // Key made by uhci_queue_token from the pid, device address and endpoint number.
    int32_t token;
    UHCIState *uhci;
    USBEndpoint *ep;
    ITailLink<UHCIQueue> next;
    // Oldest first.
    ITailHead<UHCIAsync> asyncs;
    // Frames left before a queue no TD refers to any more is freed.
    int valid;
};

// One TD handed to a device, from submission until its result is written back or it is cancelled.
struct UHCIAsync {
    // Must stay the first member: uhci_async_complete gets a USBPacket pointer and casts it to
    // UHCIAsync.
    USBPacket packet;
    uint8_t static_buf[64];
    // Points at static_buf for transfers of up to 64 bytes and at a heap block for longer ones.
    // uhci_async_free compares the two pointers to know whether to free it.
    uint8_t *buf;
    UHCIQueue *queue;
    ITailLink<UHCIAsync> next;
    // The link as it was followed, flag bits included. Lookups compare it with other unmasked
    // links.
    uint32_t td_addr;
    // Set once the device has finished. The next walk that reaches the TD then completes it
    // instead of leaving it pending.
    bool done;
};

namespace {

constexpr int64_t FRAME_NS = 1000000;
// Bounds the work of one timer callback. Frames beyond it are not lost: expire_time advances just
// by the frames run, so the next tick sees the remaining lag.
constexpr int MAX_FRAMES_PER_TICK = 16;
// Limit on links followed in one walk, queue heads and TDs together, so that a circular schedule
// ends.
constexpr int FRAME_MAX_LOOPS = 256;
constexpr int UHCI_MAX_QUEUES = 128;
// Frames a queue survives without being seen. Seen in frame N it is set to 32, and if no TD refers
// to it again it reaches 0 and is freed in frame N+32.
constexpr int QUEUE_VALID = 32;

// Tells the caller of uhci_handle_td how to go on. COMPLETE advances the queue to the next TD,
// NEXT_QH and ASYNC_CONT leave the TD in place and move sideways, ASYNC_START means newly
// submitted, and STOP_FRAME ends the walk.
enum TDResult {
    TD_RESULT_STOP_FRAME = 10,
    TD_RESULT_COMPLETE = 11,
    TD_RESULT_NEXT_QH = 12,
    TD_RESULT_ASYNC_START = 13,
    TD_RESULT_ASYNC_CONT = 14,
};

// Host-order copy of the 16-byte descriptor in guest memory. Changes to it stay local until
// uhci_process_frame writes ctrl back.
struct UHCI_TD {
    uint32_t link;
    uint32_t ctrl;
    uint32_t token;
    uint32_t buffer;
};

// Host-order copy of a queue head: link leads sideways to the next entry of the schedule, el_link
// down to the queue's current TD.
struct UHCI_QH {
    uint32_t link;
    uint32_t el_link;
};

// Per-model constants. A null realize selects the common one, irq_pin counts from 0, and unplug
// also decides which property list the model gets.
struct UHCIInfo {
    const char *name;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    uint8_t irq_pin;
    void (*realize)(PCIDevice *dev, Error **errp);
    bool unplug;
};

struct UHCIPCIDeviceClass {
    // First member, because class pointers are cast between this type and its parents.
    PCIDeviceClass parent_class;
    UHCIInfo info;
};

UHCIPCIDeviceClass *uhci_class(UHCIState *s)
{
    return OBJECT_GET_CLASS(UHCIPCIDeviceClass, s, TYPE_UHCI);
}

// ---- Guest memory ----

void uhci_update_irq(UHCIState *s);

// An access of the controller that reached no memory (nothing there, or an
// IOMMU refused it), as a master abort: Host System Error, which always
// interrupts, and the controller stops.
void uhci_host_error(UHCIState *s, uint32_t addr)
{
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("uhci: DMA at 0x%x reached no memory\n", addr);
    }
    s->status |= UHCI_STS_HSERR | UHCI_STS_HCHALTED;
    // With the run bit clear, the walk stops at its next step, and the next timer tick cancels the
    // pending transfers and does not re-arm itself.
    s->cmd &= ~UHCI_CMD_RS;
    uhci_update_irq(s);
}

// True when the access failed: a read then gives all ones, a write lands
// nowhere, and the controller has stopped with Host System Error.
bool dma_rw(UHCIState *s, uint32_t addr, void *buf, size_t len, DMADirection dir)
{
    if (!dma_memory_copy(pci_get_address_space(&s->dev), addr, buf, int32_t(len), dir)) {
        return false;
    }
    if (dir == DMA_TO_DEVICE) {
        // Callers without an error check still see defined data. A link read this way has every
        // bit set, the terminate bit among them, so a walk does not follow it.
        memset(buf, 0xff, len);
    }
    uhci_host_error(s, addr);
    return true;
}

uint32_t read_le32(UHCIState *s, uint32_t addr)
{
    // Built byte by byte so the result does not depend on host byte order. Failure is not reported
    // here: the caller gets 0xffffffff and a stopped controller.
    uint8_t b[4];
    dma_rw(s, addr, b, 4, DMA_TO_DEVICE);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void write_le32(UHCIState *s, uint32_t addr, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    dma_rw(s, addr, b, 4, DMA_FROM_DEVICE);
}

// False when the TD could not be read (the controller has stopped).
bool read_td(UHCIState *s, UHCI_TD *td, uint32_t link)
{
    // Descriptors are 16-byte aligned and the low four link bits are flags: link 0x12345004 reads
    // the TD at 0x12345000.
    uint32_t a = link & ~0xfu;
    uint8_t b[16];
    if (dma_rw(s, a, b, sizeof(b), DMA_TO_DEVICE)) {
        return false;
    }
    auto word = [&b](int i) {
        return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 |
               uint32_t(b[i + 3]) << 24;
    };
    td->link = word(0);
    td->ctrl = word(4);
    td->token = word(8);
    td->buffer = word(12);
    return true;
}

bool is_valid(uint32_t link)
{
    return (link & UHCI_LINK_TERM) == 0;
}

bool is_qh(uint32_t link)
{
    // Tells whether the link points to a queue head; otherwise it points to a TD. The two have
    // different layouts, so this must be tested before reading the target.
    return (link & UHCI_LINK_QH) != 0;
}

bool depth_first(uint32_t link)
{
    // A set bit asks the walk to go straight on with the next TD of the same queue instead of
    // moving to the next queue head.
    return (link & UHCI_LINK_DEPTH) != 0;
}

// ---- Queues and transfers ----

int32_t uhci_queue_token(const UHCI_TD *td)
{
    // Bits 0-7 hold the pid, 8-14 the device address and 15-18 the endpoint. An IN (0x69) to
    // address 5, endpoint 2 gives 0x10569. A SETUP (0x2d) to address 5, endpoint 0 gives 0x500:
    // the pid is dropped because a control transfer mixes SETUP, IN and OUT. Higher bits, such as
    // the length, differ between TDs of one endpoint and are left out.
    if ((td->token & (0xf << 15)) == 0) {
        // Endpoint 0: one queue for every pid.
        return int32_t(td->token & 0x7ff00);
    }
    return int32_t(td->token & 0x7ffff);
}

UHCIQueue *uhci_queue_new(UHCIState *s, uint32_t qh_addr, const UHCI_TD *td, USBEndpoint *ep)
{
    // Zeroed memory serves as the empty list of transfers, so asyncs needs no further setup.
    auto *q = g_new0(UHCIQueue, 1);
    q->uhci = s;
    q->qh_addr = qh_addr;
    q->token = uhci_queue_token(td);
    q->ep = ep;
    q->valid = QUEUE_VALID;
    itailq_insert_head<&UHCIQueue::next>(&s->queues, q);
    trace_usb_uhci_queue_add(uint32_t(q->token));
    return q;
}

UHCIAsync *uhci_async_alloc(UHCIQueue *queue, uint32_t td_addr)
{
    // The result belongs to the caller and is on no list yet. buf is still null and must be set
    // before the packet is submitted.
    auto *async = g_new0(UHCIAsync, 1);
    async->queue = queue;
    async->td_addr = td_addr;
    usb_packet_init(&async->packet);
    trace_usb_uhci_packet_add(uint32_t(queue->token), td_addr);
    return async;
}

void uhci_async_free(UHCIAsync *async)
{
    // The queue must still exist here, as its token is read, and the transfer must already be off
    // the queue's list.
    trace_usb_uhci_packet_del(uint32_t(async->queue->token), async->td_addr);
    usb_packet_cleanup(&async->packet);
    if (async->buf != async->static_buf) {
        g_free(async->buf);
    }
    g_free(async);
}

void uhci_async_link(UHCIAsync *async)
{
    UHCIQueue *queue = async->queue;
    // Appending keeps submission order: uhci_queue_verify relies on first being the oldest, and
    // uhci_handle_td resumes filling after last.
    itailq_insert_tail<&UHCIAsync::next>(&queue->asyncs, async);
    trace_usb_uhci_packet_link_async(uint32_t(queue->token), async->td_addr);
}

void uhci_async_unlink(UHCIAsync *async)
{
    UHCIQueue *queue = async->queue;
    itailq_remove<&UHCIAsync::next>(&queue->asyncs, async);
    trace_usb_uhci_packet_unlink_async(uint32_t(queue->token), async->td_addr);
}

void uhci_async_cancel(UHCIAsync *async)
{
    uhci_async_unlink(async);
    trace_usb_uhci_packet_cancel(uint32_t(async->queue->token), async->td_addr, async->done);
    // A finished packet is no longer with the device, so just one still in flight is cancelled
    // there.
    if (!async->done) {
        usb_cancel_packet(&async->packet);
    }
    uhci_async_free(async);
}

void uhci_queue_free(UHCIQueue *queue, const char *reason)
{
    UHCIState *s = queue->uhci;
    // Each cancel unlinks the head, so the loop ends with an empty list. This has to precede
    // freeing the queue, because the transfers point back to it. Pointers to the queue or its
    // transfers are invalid after the call.
    while (!itailq_empty(&queue->asyncs)) {
        uhci_async_cancel(queue->asyncs.first);
    }
    usb_device_ep_stopped(queue->ep->dev, queue->ep);
    trace_usb_uhci_queue_del(uint32_t(queue->token), reason);
    itailq_remove<&UHCIQueue::next>(&s->queues, queue);
    g_free(queue);
}

UHCIQueue *uhci_queue_find(UHCIState *s, const UHCI_TD *td)
{
    // Matches on the token alone; the caller runs uhci_queue_verify to learn whether the queue
    // still fits the schedule.
    int32_t token = uhci_queue_token(td);
    for (UHCIQueue *q = s->queues.first; q; q = q->next.next) {
        if (q->token == token) {
            return q;
        }
    }
    return nullptr;
}

bool uhci_queue_verify(UHCIQueue *queue, uint32_t qh_addr, const UHCI_TD *td, uint32_t td_addr,
                       bool queuing)
{
    UHCIAsync *first = queue->asyncs.first;
    // Address part of the token: 0x10569 gives 5. If the device has since been given another
    // address, the comparison below fails and the queue counts as stale.
    uint32_t queue_token_addr = (uint32_t(queue->token) >> 8) & 0x7f;
    // The queue must have been reached through the same queue head and serve the same endpoint. In
    // the frame walk an active TD must also be the oldest pending one, since otherwise the guest
    // has rearranged the queue. During filling that last test is waived, because TDs behind the
    // oldest are expected.
    return queue->qh_addr == qh_addr && queue->token == uhci_queue_token(td) &&
           queue_token_addr == queue->ep->dev->addr &&
           (queuing || !(td->ctrl & UHCI_TD_ACTIVE) || first == nullptr ||
            first->td_addr == td_addr);
}

UHCIAsync *uhci_async_find_td(UHCIState *s, uint32_t td_addr)
{
    // Searches every queue rather than the one for the TD's token: the guest may have reused the
    // descriptor for another endpoint, and the old transfer must still be found.
    for (UHCIQueue *q = s->queues.first; q; q = q->next.next) {
        for (UHCIAsync *a = q->asyncs.first; a; a = a->next.next) {
            if (a->td_addr == td_addr) {
                return a;
            }
        }
    }
    return nullptr;
}

void uhci_free_queues_if(UHCIState *s, const char *reason, auto pred)
{
    UHCIQueue *next;
    for (UHCIQueue *q = s->queues.first; q; q = next) {
        // Fetched first, because uhci_queue_free releases q.
        next = q->next.next;
        if (pred(q)) {
            uhci_queue_free(q, reason);
        }
    }
}

void uhci_async_cancel_device(UHCIState *s, USBDevice *dev)
{
    uhci_free_queues_if(s, "cancel-device", [dev](UHCIQueue *q) { return q->ep->dev == dev; });
}

void uhci_async_cancel_all(UHCIState *s)
{
    uhci_free_queues_if(s, "cancel-all", [](UHCIQueue *) { return true; });
}

void uhci_async_validate_begin(UHCIState *s)
{
    // First half of the ageing done around each frame: all queues lose one, uhci_handle_td
    // restores those it meets, and uhci_async_validate_end frees the ones at zero.
    for (UHCIQueue *q = s->queues.first; q; q = q->next.next) {
        q->valid--;
    }
}

void uhci_async_validate_end(UHCIState *s)
{
    uhci_free_queues_if(s, "validate-end", [](UHCIQueue *q) { return q->valid <= 0; });
}

// ---- Interrupts, reset, resume ----

void uhci_update_irq(UHCIState *s)
{
    // The level is recomputed from scratch, so code that changes one of these bits must call this
    // afterwards. status2 remembers which cause lies behind USBINT, bit 0 for interrupt on
    // completion and bit 1 for a short packet, since each has its own enable bit. The two host
    // errors have no enable bit.
    int level = ((s->status2 & 1) && (s->intr & UHCI_INTR_IOC)) ||
                ((s->status2 & 2) && (s->intr & UHCI_INTR_SPD)) ||
                ((s->status & UHCI_STS_USBERR) && (s->intr & UHCI_INTR_TIMEOUT_CRC)) ||
                ((s->status & UHCI_STS_RD) && (s->intr & UHCI_INTR_RESUME)) ||
                (s->status & UHCI_STS_HSERR) || (s->status & UHCI_STS_HCPERR);
    pci_set_irq(&s->dev, level);
}

void uhci_reset(Device *dev)
{
    UHCIState *s = UHCI(dev);
    trace_usb_uhci_reset();
    uint8_t *pci_conf = s->dev.config;
    pci_conf[0x6a] = 0x01; // USB legacy support
    pci_conf[0x6b] = 0x00;
    // The frame timer is left alone. If it is pending, its next tick finds the run bit clear and
    // stops.
    s->cmd = 0;
    s->status = UHCI_STS_HCHALTED;
    s->status2 = 0;
    s->intr = 0;
    s->fl_base_addr = 0;
    s->sof_timing = 64;
    for (UHCIPort &port : s->ports) {
        // Wiped before the port reset, so that bits set by port callbacks during the reset are
        // kept.
        port.ctrl = UHCI_PORT_RSVD1;
        if (port.port.dev && port.port.dev->attached) {
            usb_port_reset(&port.port);
        }
    }
    uhci_async_cancel_all(s);
    // Drops a walk scheduled for a completion whose transfer has just been cancelled.
    bh_cancel(s->bh);
    uhci_update_irq(s);
}

void uhci_resume(UHCIState *s)
{
    // Connects, disconnects and wakeups count as a resume event just while the guest holds the bus
    // in global suspend; at other times this does nothing.
    if (s->cmd & UHCI_CMD_EGSM) {
        s->cmd |= UHCI_CMD_FGR;
        s->status |= UHCI_STS_RD;
        uhci_update_irq(s);
    }
}

// ---- Registers ----

void uhci_port_write(UHCIState *s, int n, uint16_t val)
{
    UHCIPort *port = &s->ports[n];
    USBDevice *dev = port->port.dev;
    if (dev && dev->attached) {
        // A port reset resets the device.
        if ((val & UHCI_PORT_RESET) && !(port->ctrl & UHCI_PORT_RESET)) {
            usb_device_reset(dev);
        }
    }
    // 0x01bb and 0xfe44 are complements: the first selects bits the guest cannot set, the second
    // bits taken from the write. With ctrl 0x0083 (connected, connect changed) and a write of
    // 0x0006, the mask keeps 0x0083, the enable bit makes it 0x0087, and the change bit written as
    // one is cleared, leaving 0x0085.
    port->ctrl &= UHCI_PORT_RSVD1 | 0x01bb;
    // Enabling needs a device.
    if (!(port->ctrl & UHCI_PORT_CCS)) {
        val &= ~UHCI_PORT_EN;
    }
    port->ctrl |= val & 0xfe44;
    // Write one to clear the change bits.
    port->ctrl &= ~(val & 0x000a);
}

void uhci_cmd_write(UHCIState *s, uint16_t val)
{
    // Acts on the change from stopped to running. Writing the register again while running must
    // not move expire_time, or frames already due would be lost.
    if ((val & UHCI_CMD_RS) && !(s->cmd & UHCI_CMD_RS)) {
        trace_usb_uhci_schedule_start();
        s->expire_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + FRAME_NS;
        timer_mod(s->frame_timer, s->expire_time);
        s->status &= ~UHCI_STS_HCHALTED;
    } else if (!(val & UHCI_CMD_RS)) {
        // The guest sees the halt at once, while pending transfers are cancelled by the next timer
        // tick.
        s->status |= UHCI_STS_HCHALTED;
    }
    if (val & UHCI_CMD_GRESET) {
        for (UHCIPort &port : s->ports) {
            usb_device_reset(port.port.dev);
        }
        // uhci_reset has cleared cmd, so returning without storing val makes the reset bit read
        // back as zero.
        uhci_reset(DEVICE(s));
        return;
    }
    if (val & UHCI_CMD_HCRESET) {
        uhci_reset(DEVICE(s));
        return;
    }
    s->cmd = val;
    // A port may have signalled resume before the guest entered global suspend. cmd must already
    // hold the new value, as uhci_resume tests it.
    if (val & UHCI_CMD_EGSM) {
        if ((s->ports[0].ctrl & UHCI_PORT_RD) || (s->ports[1].ctrl & UHCI_PORT_RD)) {
            uhci_resume(s);
        }
    }
}

void uhci_port_write_reg(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    (void)size;
    UHCIState *s = static_cast<UHCIState *>(opaque);
    uint16_t val = uint16_t(data);
    trace_usb_uhci_mmio_writew(uint32_t(addr), val);
    switch (addr) {
    case UHCI_USBCMD:
        uhci_cmd_write(s, val);
        break;
    case UHCI_USBSTS:
        // Status bits are cleared by writing ones to them.
        s->status &= ~val;
        // The causes behind USBINT go with it.
        if (val & UHCI_STS_USBINT) {
            s->status2 = 0;
        }
        uhci_update_irq(s);
        break;
    case UHCI_USBINTR:
        s->intr = val;
        uhci_update_irq(s);
        break;
    case UHCI_FRNUM:
        // The frame number can be changed just while halted; a running schedule advances it
        // itself.
        if (s->status & UHCI_STS_HCHALTED) {
            s->frnum = val & 0x7ff;
        }
        break;
    case UHCI_FLBASEADD:
        // The base arrives in two halves, each leaving the other intact. The low 12 bits are
        // dropped to keep the frame list 4 KiB aligned: writing 0x5678 stores 0x5000.
        s->fl_base_addr &= 0xffff0000;
        s->fl_base_addr |= val & ~0xfffu;
        break;
    case UHCI_FLBASEADD + 2:
        s->fl_base_addr &= 0x0000ffff;
        s->fl_base_addr |= uint32_t(val) << 16;
        break;
    case UHCI_SOFMOD:
        s->sof_timing = uint8_t(val);
        break;
    case UHCI_PORTSC1:
    case UHCI_PORTSC1 + 2:
        // The port registers are two bytes apart, so the offset halves to index 0 or 1.
        uhci_port_write(s, int(addr - UHCI_PORTSC1) >> 1, val);
        break;
    default:
        break;
    }
}

uint64_t uhci_port_read_reg(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    UHCIState *s = static_cast<UHCIState *>(opaque);
    uint32_t val;
    switch (addr) {
    case UHCI_USBCMD:
        val = s->cmd;
        break;
    case UHCI_USBSTS:
        val = s->status;
        break;
    case UHCI_USBINTR:
        val = s->intr;
        break;
    case UHCI_FRNUM:
        val = s->frnum;
        break;
    case UHCI_FLBASEADD:
        val = s->fl_base_addr & 0xffff;
        break;
    case UHCI_FLBASEADD + 2:
        val = (s->fl_base_addr >> 16) & 0xffff;
        break;
    case UHCI_SOFMOD:
        val = s->sof_timing;
        break;
    case UHCI_PORTSC1:
    case UHCI_PORTSC1 + 2:
        val = s->ports[(addr - UHCI_PORTSC1) >> 1].ctrl;
        break;
    default:
        val = 0xff7f; // disabled port
        break;
    }
    trace_usb_uhci_mmio_readw(uint32_t(addr), val);
    return val;
}

// The handlers work on 16-bit units, which is why the 32-bit frame list base has two cases in each
// of them.
const MemoryRegionOps uhci_ioport_ops = {
    .read = uhci_port_read_reg,
    .write = uhci_port_write_reg,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

// ---- Root ports ----

UHCIState *port_uhci(USBPort *port)
{
    // Both ways of registering ports in usb_uhci_common_realize pass the controller as opaque, so
    // this also holds for ports on another controller's bus.
    return static_cast<UHCIState *>(port->opaque);
}

void uhci_attach(USBPort *port1)
{
    UHCIState *s = port_uhci(port1);
    UHCIPort *port = &s->ports[port1->index];
    // The change bit goes with the connect bit so that the guest notices. The port is not enabled
    // here; the guest does that by writing the port register.
    port->ctrl |= UHCI_PORT_CCS | UHCI_PORT_CSC;
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->ctrl |= UHCI_PORT_LSDA;
    } else {
        port->ctrl &= ~UHCI_PORT_LSDA;
    }
    uhci_resume(s);
}

void uhci_detach(USBPort *port1)
{
    UHCIState *s = port_uhci(port1);
    UHCIPort *port = &s->ports[port1->index];
    // Pending transfers refer to endpoints of the device, so they go before the port's state
    // changes.
    uhci_async_cancel_device(s, port1->dev);
    if (port->ctrl & UHCI_PORT_CCS) {
        port->ctrl &= ~UHCI_PORT_CCS;
        port->ctrl |= UHCI_PORT_CSC;
    }
    // The enable change bit is set just when the port really was enabled.
    if (port->ctrl & UHCI_PORT_EN) {
        port->ctrl &= ~UHCI_PORT_EN;
        port->ctrl |= UHCI_PORT_ENC;
    }
    uhci_resume(s);
}

void uhci_child_detach(USBPort *port1, USBDevice *child)
{
    // The device left from further down, not from the root port itself, so the port's status bits
    // stay as they are.
    uhci_async_cancel_device(port_uhci(port1), child);
}

void uhci_wakeup(USBPort *port1)
{
    UHCIState *s = port_uhci(port1);
    UHCIPort *port = &s->ports[port1->index];
    // A port that is not suspended, or has already signalled resume, is ignored, so repeated
    // wakeups raise one event.
    if ((port->ctrl & UHCI_PORT_SUSPEND) && !(port->ctrl & UHCI_PORT_RD)) {
        port->ctrl |= UHCI_PORT_RD;
        uhci_resume(s);
    }
}

void uhci_async_complete(USBPort *port, USBPacket *packet)
{
    // Valid because packet is the first member of UHCIAsync.
    auto *async = reinterpret_cast<UHCIAsync *>(packet);
    UHCIState *s = async->queue->uhci;
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        uhci_async_cancel(async);
        return;
    }
    (void)port;
    async->done = true;
    // Only finished transfers are written back before the next frame.
    s->completions_only = true;
    // The write-back runs later from the bottom half rather than inside the device's completion
    // call. In completions_only mode that walk skips TDs that have not been submitted, so no new
    // transfer starts between frames.
    bh_schedule(s->bh);
}

const USBPortOps uhci_port_ops = {
    .attach = uhci_attach,
    .detach = uhci_detach,
    .child_detach = uhci_child_detach,
    .wakeup = uhci_wakeup,
    .complete = uhci_async_complete,
};

const USBBusOps uhci_bus_ops = {};

USBDevice *uhci_find_device(UHCIState *s, uint8_t addr)
{
    for (UHCIPort &port : s->ports) {
        // Devices behind a port that is not enabled are not found, and TDs for them are answered
        // as if nobody were there.
        if (!(port.ctrl & UHCI_PORT_EN)) {
            continue;
        }
        if (USBDevice *dev = usb_find_device(&port.port, addr)) {
            return dev;
        }
    }
    return nullptr;
}

// ---- Transfer descriptors ----

int uhci_handle_td_error(UHCIState *s, UHCI_TD *td, uint32_t td_addr, int status,
                         uint32_t *int_mask)
{
    uint32_t queue_token = uint32_t(uhci_queue_token(td));
    int ret;
    switch (status) {
    case USB_RET_NAK:
        // A NAK is not an error: the TD stays active and a later frame tries it again. Returning
        // here skips the deactivation and error status below.
        td->ctrl |= UHCI_TD_NAK;
        return TD_RESULT_NEXT_QH;
    case USB_RET_STALL:
        td->ctrl |= UHCI_TD_STALL;
        trace_usb_uhci_packet_complete_stall(queue_token, td_addr);
        ret = TD_RESULT_NEXT_QH;
        break;
    case USB_RET_BABBLE:
        td->ctrl |= UHCI_TD_BABBLE | UHCI_TD_STALL;
        trace_usb_uhci_packet_complete_babble(queue_token, td_addr);
        // Frame-wide error: nothing more in this frame.
        ret = TD_RESULT_STOP_FRAME;
        break;
    default:
        td->ctrl |= UHCI_TD_TIMEOUT;
        // Zeroes the two-bit error counter, as if all retries had been used up. A missing device
        // ends here too, through USB_RET_NODEV.
        td->ctrl &= ~(3u << UHCI_TD_ERROR_SHIFT);
        trace_usb_uhci_packet_complete_error(queue_token, td_addr);
        ret = TD_RESULT_NEXT_QH;
        break;
    }
    td->ctrl &= ~UHCI_TD_ACTIVE;
    s->status |= UHCI_STS_USBERR;
    if (td->ctrl & UHCI_TD_IOC) {
        *int_mask |= 0x01;
    }
    // The error status takes effect at once, whereas an interrupt on completion waits in int_mask
    // for the end of the timer tick.
    uhci_update_irq(s);
    return ret;
}

int uhci_complete_td(UHCIState *s, UHCI_TD *td, UHCIAsync *async, uint32_t *int_mask)
{
    // An isochronous TD gets one attempt. Clearing the active bit before the status is examined
    // keeps even a NAK from being retried.
    if (td->ctrl & UHCI_TD_IOS) {
        td->ctrl &= ~UHCI_TD_ACTIVE;
    }
    if (async->packet.status != USB_RET_SUCCESS) {
        return uhci_handle_td_error(s, td, async->td_addr, async->packet.status, int_mask);
    }
    int len = async->packet.actual_length;
    // The TD stores lengths minus one in 11 bits: 0x007 means 8 bytes and 0x7ff wraps to 0. ActLen
    // below is encoded the same way, so 8 received bytes are stored as 7 and none as 0x7ff.
    uint32_t max_len = ((td->token >> 21) + 1) & 0x7ff;
    if ((td->token & 0xff) == USB_TOKEN_IN &&
        dma_rw(s, td->buffer, async->buf, size_t(len), DMA_FROM_DEVICE)) {
        // The data has not landed: the TD stays active and the frame ends.
        return TD_RESULT_STOP_FRAME;
    }
    // The TD's ActLen counts bytes minus one.
    td->ctrl = (td->ctrl & ~0x7ffu) | (uint32_t(len - 1) & 0x7ff);
    td->ctrl &= ~(UHCI_TD_ACTIVE | UHCI_TD_NAK);
    if (td->ctrl & UHCI_TD_IOC) {
        *int_mask |= 0x01;
    }
    uint32_t queue_token = uint32_t(uhci_queue_token(td));
    if ((td->token & 0xff) == USB_TOKEN_IN) {
        // With short packet detection on, 18 bytes received for a 64-byte TD report cause 2 and
        // stop the queue at this TD, so that the guest can decide how to go on. Without it a short
        // packet counts as ordinary completion.
        if ((td->ctrl & UHCI_TD_SPD) && uint32_t(len) < max_len) {
            *int_mask |= 0x02;
            trace_usb_uhci_packet_complete_shortxfer(queue_token, async->td_addr);
            // The element link stays on this TD.
            return TD_RESULT_NEXT_QH;
        }
    }
    trace_usb_uhci_packet_complete_success(queue_token, async->td_addr);
    return TD_RESULT_COMPLETE;
}

// Needed early because the two functions call each other. The recursion is one level deep:
// uhci_handle_td does not fill when it is itself called from a fill.
void uhci_queue_fill(UHCIQueue *q, UHCI_TD *td);

// Carries one TD as far as it can go now: match it to a pending transfer or queue, then submit it,
// leave it pending or complete it. The frame walk passes a null q and uhci_queue_fill passes its
// own. ctrl is changed in the caller's copy, and interrupt causes are added to int_mask.
int uhci_handle_td(UHCIState *s, UHCIQueue *q, uint32_t qh_addr, UHCI_TD *td, uint32_t td_addr,
                   uint32_t *int_mask)
{
    bool queuing = q != nullptr;
    int pid = int(td->token & 0xff);

    UHCIAsync *async = uhci_async_find_td(s, td_addr);
    if (async) {
        if (uhci_queue_verify(async->queue, qh_addr, td, td_addr, queuing)) {
            q = async->queue;
        } else {
            // Frees the whole queue, this transfer included, so async must be forgotten; the TD is
            // then treated as new.
            uhci_queue_free(async->queue, "guest re-used pending td");
            async = nullptr;
        }
    }
    if (q == nullptr) {
        q = uhci_queue_find(s, td);
        // No transfer is pending for this TD, but its endpoint may have a queue. One that no
        // longer fits the schedule is dropped and a new one made below.
        if (q && !uhci_queue_verify(q, qh_addr, td, td_addr, queuing)) {
            uhci_queue_free(q, "guest re-used qh");
            q = nullptr;
        }
    }
    if (q) {
        // The endpoint is still in use, so its ageing starts over.
        q->valid = QUEUE_VALID;
    }

    // An inactive TD is not executed, but its interrupt request still counts, and the walk moves
    // on sideways.
    if (!(td->ctrl & UHCI_TD_ACTIVE)) {
        if (async) {
            // The guest took back a TD still in flight.
            uhci_queue_free(async->queue, "pending td non-active");
        }
        if (td->ctrl & UHCI_TD_IOC) {
            *int_mask |= 0x01;
        }
        return TD_RESULT_NEXT_QH;
    }

    switch (pid) {
    case USB_TOKEN_OUT:
    case USB_TOKEN_SETUP:
    case USB_TOKEN_IN:
        break;
    default:
        // The controller halts on a pid it cannot send.
        s->status |= UHCI_STS_HCPERR;
        s->cmd &= ~UHCI_CMD_RS;
        uhci_update_irq(s);
        return TD_RESULT_STOP_FRAME;
    }

    if (async) {
        if (queuing) {
            // Already submitted: the queue is filled up to here.
            return TD_RESULT_ASYNC_CONT;
        }
        // Still with the device. The guest may have appended TDs meanwhile, so the last pending
        // one is read again from guest memory for its current link, and filling resumes behind it.
        if (!async->done) {
            UHCI_TD last_td;
            UHCIAsync *last = async->queue->asyncs.last;
            if (!read_td(s, &last_td, last->td_addr)) {
                return TD_RESULT_STOP_FRAME;
            }
            uhci_queue_fill(async->queue, &last_td);
            return TD_RESULT_ASYNC_CONT;
        }
        // Finished by the device: taken off the queue here, completed and freed at the end of the
        // function.
        uhci_async_unlink(async);
    } else {
        // This walk was started by a completion. New TDs wait for the timer's next full walk.
        if (s->completions_only) {
            return TD_RESULT_ASYNC_CONT;
        }
        if (q == nullptr) {
            USBDevice *dev = uhci_find_device(s, uint8_t((td->token >> 8) & 0x7f));
            int epnum = int((td->token >> 15) & 0xf);
            if (dev == nullptr || (pid == USB_TOKEN_SETUP && epnum != 0)) {
                // No device, or a SETUP that only endpoint 0 takes: nobody
                // answers it.
                if (dev && zyva_log_mask_has(LOG_GUEST_ERROR)) {
                    zyva_log("uhci: SETUP TD for endpoint %d\n", epnum);
                }
                return uhci_handle_td_error(s, td, td_addr, USB_RET_NODEV, int_mask);
            }
            // Queues are made on demand, by the first active TD that finds a device.
            q = uhci_queue_new(s, qh_addr, td, usb_ep_get(dev, pid, epnum));
            q->valid = QUEUE_VALID;
        }

        async = uhci_async_alloc(q, td_addr);
        uint32_t max_len = ((td->token >> 21) + 1) & 0x7ff;
        bool spd = pid == USB_TOKEN_IN && (td->ctrl & UHCI_TD_SPD) != 0;
        usb_packet_setup(&async->packet, pid, q->ep, 0, td_addr, spd,
                         (td->ctrl & UHCI_TD_IOC) != 0);
        if (max_len <= sizeof(async->static_buf)) {
            async->buf = async->static_buf;
        } else {
            // Longest case is 2047 bytes, the largest value max_len can take.
            async->buf = static_cast<uint8_t *>(g_malloc(max_len));
        }
        usb_packet_addbuf(&async->packet, async->buf, max_len);

        if (pid == USB_TOKEN_IN) {
            usb_handle_packet(q->ep->dev, &async->packet);
        } else {
            // Outgoing data must be in the buffer before the device sees the packet.
            if (dma_rw(s, td->buffer, async->buf, max_len, DMA_TO_DEVICE)) {
                // Nothing to send: the TD stays active.
                uhci_async_free(async);
                return TD_RESULT_STOP_FRAME;
            }
            usb_handle_packet(q->ep->dev, &async->packet);
            if (async->packet.status == USB_RET_SUCCESS) {
                // A device that accepted the packet took all of it. uhci_complete_td derives the
                // TD's actual length from this field.
                async->packet.actual_length = int(max_len);
            }
        }
        if (async->packet.status == USB_RET_ASYNC) {
            // Linked just once the device has kept the packet; until then the transfer belongs to
            // this function. Filling starts from the frame walk alone, as uhci_queue_fill already
            // loops over the following TDs itself.
            uhci_async_link(async);
            if (!queuing) {
                uhci_queue_fill(q, td);
            }
            return TD_RESULT_ASYNC_START;
        }
    }

    // Reached by packets answered at once and by finished ones unlinked above. In both cases the
    // transfer is on no list and can be freed.
    int ret = uhci_complete_td(s, td, async, int_mask);
    uhci_async_free(async);
    return ret;
}

// Submits the active TDs of the queue's endpoint that follow td.
void uhci_queue_fill(UHCIQueue *q, UHCI_TD *td)
{
    UHCIState *s = q->uhci;
    UHCI_TD ptd;
    // Starts behind td, which has been submitted already.
    uint32_t plink = td->link;
    // A QH link ends the chain of TDs.
    while (is_valid(plink) && !is_qh(plink)) {
        if (!read_td(s, &ptd, plink)) {
            break;
        }
        if (!(ptd.ctrl & UHCI_TD_ACTIVE)) {
            break;
        }
        // A TD for another endpoint belongs to a different queue and is left to the frame walk.
        if (uhci_queue_token(&ptd) != q->token) {
            break;
        }
        trace_usb_uhci_td_queue(plink & ~0xfu, ptd.ctrl, ptd.token);
        int pid = int(ptd.token & 0xff);
        if (pid != USB_TOKEN_IN && pid != USB_TOKEN_OUT && pid != USB_TOKEN_SETUP) {
            // Left for the frame walk, which answers it.
            break;
        }
        uint32_t int_mask = 0;
        int ret = uhci_handle_td(s, q, q->qh_addr, &ptd, plink, &int_mask);
        // This TD is pending already, for instance because the chain loops back on itself.
        if (ret == TD_RESULT_ASYNC_CONT) {
            break;
        }
        if (ret != TD_RESULT_ASYNC_START || int_mask) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("uhci: TD 0x%x behind a queued one did not queue\n", plink & ~0xfu);
            }
            break;
        }
        plink = ptd.link;
    }
    // Called once after the whole batch, also when nothing was added.
    usb_device_flush_ep_queue(q->ep->dev, q->ep);
}

// ---- Frame walk ----

struct QhDb {
    // Links of the queue heads met in the current walk, flag bits included; meeting one again
    // reveals a loop.
    uint32_t addr[UHCI_MAX_QUEUES];
    int count;
};

// True when addr was seen already or the list is full.
bool qhdb_insert(QhDb *db, uint32_t addr)
{
    for (int i = 0; i < db->count; i++) {
        if (db->addr[i] == addr) {
            return true;
        }
    }
    // A full list is reported like a repeated entry, so the caller's loop handling covers it and
    // the array is not overrun.
    if (db->count >= UHCI_MAX_QUEUES) {
        return true;
    }
    db->addr[db->count++] = addr;
    return false;
}

// Walks the schedule of the current frame. The timer uses it for full frames and the bottom half
// for write-backs, with completions_only telling them apart.
void uhci_process_frame(UHCIState *s)
{
    // The list has 1024 four-byte entries, while frnum counts to 2047, so just its low ten bits
    // select one: frame 0x405 uses entry 5, at offset 0x14.
    uint32_t frame_addr = s->fl_base_addr + ((s->frnum & 0x3ffu) << 2);
    uint32_t link = read_le32(s, frame_addr);
    uint32_t int_mask = 0;
    // Link of the queue head whose TDs are being run, or 0 while following TDs linked directly
    // from the frame list.
    uint32_t curr_qh = 0;
    int td_count = 0;
    QhDb qhdb{};
    UHCI_QH qh{};
    UHCI_TD td;

    for (int cnt = FRAME_MAX_LOOPS; is_valid(link) && cnt; cnt--) {
        if (!(s->cmd & UHCI_CMD_RS)) {
            // A Host System Error stopped the controller.
            break;
        }
        // The limit applies to new work. Write-backs are exempt, because those transfers have
        // already taken place.
        if (!s->completions_only && s->frame_bytes >= s->frame_bandwidth) {
            trace_usb_uhci_frame_stop_bandwidth();
            break;
        }
        if (is_qh(link)) {
            trace_usb_uhci_qh_load(link & ~0xfu);
            if (qhdb_insert(&qhdb, link)) {
                // A loop: go round once more only when it made progress.
                if (td_count == 0) {
                    trace_usb_uhci_frame_loop_stop_idle();
                    break;
                }
                trace_usb_uhci_frame_loop_continue();
                td_count = 0;
                qhdb.count = 0;
                // The list was just emptied, so the current queue head is entered again as the
                // start of the new round.
                qhdb_insert(&qhdb, link);
            }
            qh.link = read_le32(s, link & ~0xfu);
            qh.el_link = read_le32(s, (link & ~0xfu) + 4);
            // An empty queue is skipped sideways. Otherwise the walk goes down to the queue's
            // first TD and remembers the head in curr_qh.
            if (!is_valid(qh.el_link)) {
                curr_qh = 0;
                link = qh.link;
            } else {
                curr_qh = link;
                link = qh.el_link;
            }
            continue;
        }

        if (!read_td(s, &td, link)) {
            break;
        }
        trace_usb_uhci_td_load(curr_qh & ~0xfu, link & ~0xfu, td.ctrl, td.token);
        uint32_t old_td_ctrl = td.ctrl;
        int ret = uhci_handle_td(s, nullptr, curr_qh, &td, link, &int_mask);
        // Done before the result is looked at, so that a TD which ends the frame is written back
        // too. Guest memory is touched just when ctrl changed, and no other word of the TD is
        // written.
        if (old_td_ctrl != td.ctrl) {
            write_le32(s, (link & ~0xfu) + 4, td.ctrl);
        }
        switch (ret) {
        case TD_RESULT_STOP_FRAME:
            // Causes collected before the stop must not be lost, so this exit stores them just as
            // the normal end does.
            s->pending_int_mask |= int_mask;
            return;
        case TD_RESULT_NEXT_QH:
        case TD_RESULT_ASYNC_CONT:
            trace_usb_uhci_td_nextqh(curr_qh & ~0xfu, link & ~0xfu);
            // The TD stays where it is. Inside a queue the walk goes to the next queue head; a TD
            // hanging directly from the frame list is followed by its own link.
            link = curr_qh ? qh.link : td.link;
            continue;
        case TD_RESULT_ASYNC_START:
            trace_usb_uhci_td_async(curr_qh & ~0xfu, link & ~0xfu);
            link = curr_qh ? qh.link : td.link;
            continue;
        case TD_RESULT_COMPLETE:
            trace_usb_uhci_td_complete(curr_qh & ~0xfu, link & ~0xfu);
            link = td.link;
            td_count++;
            s->frame_bytes += (td.ctrl & 0x7ff) + 1;
            if (curr_qh) {
                // The queue head moves on to the next TD.
                qh.el_link = link;
                // Written to guest memory so that the guest sees the progress and later walks
                // start at the next TD.
                write_le32(s, (curr_qh & ~0xfu) + 4, qh.el_link);
                // By default a queue gets one TD before the next queue has its turn. With the
                // depth bit set, curr_qh is kept and the same queue goes on.
                if (!depth_first(link)) {
                    curr_qh = 0;
                    link = qh.link;
                }
            }
            break;
        default:
            g_assert_not_reached();
        }
    }
    s->pending_int_mask |= int_mask;
}

void uhci_bh(void *opaque)
{
    // Interrupt causes found by this walk stay in pending_int_mask until the next timer tick
    // raises them.
    uhci_process_frame(static_cast<UHCIState *>(opaque));
}

void uhci_frame_timer(void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    int64_t t_now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    // The full walk below also writes back finished transfers, so a scheduled bottom half has
    // nothing left to do.
    s->completions_only = false;
    bh_cancel(s->bh);

    if (!(s->cmd & UHCI_CMD_RS)) {
        trace_usb_uhci_schedule_stop();
        timer_del(s->frame_timer);
        uhci_async_cancel_all(s);
        s->status |= UHCI_STS_HCHALTED;
        return;
    }

    // expire_time is when the next frame is due, so the last one ran a millisecond earlier. With
    // expire_time at 5 ms and now at 7.5 ms, 3.5 ms have passed since 4 ms and three frames are
    // run, leaving expire_time at 8 ms.
    int64_t t_last_run = s->expire_time - FRAME_NS;
    uint64_t frames = uint64_t(t_now - t_last_run) / uint64_t(FRAME_NS);
    if (frames > s->maxframes) {
        // Too far behind: skip what the guest cannot have waited for.
        uint64_t skip = frames - s->maxframes;
        // With maxframes 128 and 200 frames of lag, 72 are skipped: expire_time moves by 72 ms and
        // frnum by 72, as if they had run. Of the other 128, this tick runs 16 and later ticks the
        // rest.
        s->expire_time += int64_t(skip) * FRAME_NS;
        s->frnum = uint16_t((s->frnum + skip) & 0x7ff);
        frames -= skip;
    }
    if (frames > MAX_FRAMES_PER_TICK) {
        frames = MAX_FRAMES_PER_TICK;
    }

    // The run bit is tested for each frame because a bad access or pid in one frame stops the
    // controller before the next.
    for (uint64_t i = 0; i < frames && (s->cmd & UHCI_CMD_RS); i++) {
        s->frame_bytes = 0;
        trace_usb_uhci_frame_start(s->frnum);
        // The order matters: ageing first lets the walk restore the queues it meets, and those
        // still at zero afterwards are freed.
        uhci_async_validate_begin(s);
        uhci_process_frame(s);
        uhci_async_validate_end(s);
        s->frnum = (s->frnum + 1) & 0x7ff;
        s->expire_time += FRAME_NS;
    }

    // One interrupt update covers all frames of the tick as well as causes left by the bottom
    // half.
    if (s->pending_int_mask) {
        s->status2 |= uint8_t(s->pending_int_mask);
        s->status |= UHCI_STS_USBINT;
        uhci_update_irq(s);
    }
    s->pending_int_mask = 0;

    // Counted from now rather than from expire_time, so a late tick does not cause a burst of
    // callbacks; the lag is made up through the frame count.
    timer_mod(s->frame_timer, t_now + FRAME_NS);
}

// ---- Saved state ----

int uhci_post_load(void *opaque, int version_id)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    // State saved before version 2 has no expire_time. One is made up as if the schedule had just
    // started, so the first tick does not compute a huge lag.
    if (version_id < 2) {
        s->expire_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + FRAME_NS;
    }
    return 0;
}

const VMStateField vmstate_uhci_port_fields[] = {
    VMSTATE_UINT16(ctrl, UHCIPort),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_uhci_port = {
    .name = "uhci port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_uhci_port_fields,
};

// Queues and pending transfers are not saved. Their TDs are still active in guest memory, so the
// walk after loading submits them again. The port count must match on load, and the fields with a
// version number are absent from older states.
const VMStateField vmstate_uhci_fields[] = {
    VMSTATE_PCI_DEVICE(dev, UHCIState),
    VMSTATE_UINT8_EQUAL(num_ports_vmstate, UHCIState, nullptr),
    VMSTATE_STRUCT_ARRAY(ports, UHCIState, 2, 1, vmstate_uhci_port, UHCIPort),
    VMSTATE_UINT16(cmd, UHCIState),
    VMSTATE_UINT16(status, UHCIState),
    VMSTATE_UINT16(intr, UHCIState),
    VMSTATE_UINT16(frnum, UHCIState),
    VMSTATE_UINT32(fl_base_addr, UHCIState),
    VMSTATE_UINT8(sof_timing, UHCIState),
    VMSTATE_UINT8(status2, UHCIState),
    VMSTATE_TIMER_PTR(frame_timer, UHCIState),
    VMSTATE_INT64_V(expire_time, UHCIState, 2),
    VMSTATE_UINT32_V(pending_int_mask, UHCIState, 3),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_uhci = {
    .name = "uhci",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = uhci_post_load,
    .fields = vmstate_uhci_fields,
};

// ---- Realize, exit, types ----

void usb_uhci_common_realize(PCIDevice *dev, Error **errp)
{
    UHCIState *s = UHCI(dev);
    const UHCIInfo &info = uhci_class(s)->info;
    uint8_t *pci_conf = s->dev.config;

    pci_conf[PCI_CLASS_PROG] = 0x00;
    pci_conf[0x60] = 0x10; // release number
    // The PCI register counts from 1, with 0 meaning no interrupt, so irq_pin 3 becomes 4, INTD.
    pci_conf[PCI_INTERRUPT_PIN] = uint8_t(info.irq_pin + 1);

    // With no frame to catch up the walk would never run.
    if (s->maxframes < 1) {
        error_set_generic(errp, "maxframes %u out if range (1 .. %u)", s->maxframes, UINT32_MAX);
        return;
    }
    // A companion adds its two ports to another controller's bus, starting at firstport, and
    // creates no bus of its own. uhci_bus and usb_uhci_exit test masterbus for the same reason.
    if (s->masterbus) {
        USBPort *ports[2] = {&s->ports[0].port, &s->ports[1].port};
        Error *err = nullptr;
        usb_register_companion(s->masterbus, ports, 2, s->firstport, s, &uhci_port_ops,
                               USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    } else {
        usb_bus_new(&s->bus, sizeof(s->bus), &uhci_bus_ops, DEVICE(dev));
        for (int i = 0; i < 2; i++) {
            usb_register_port(&s->bus, &s->ports[i].port, s, i, &uhci_port_ops,
                              USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        }
    }
    // Created after the checks that can fail; usb_uhci_exit and uhci_instance_finalize test both
    // pointers for null, so an early return leaves nothing to undo here.
    s->bh = main_bh_new(uhci_bh, s);
    s->frame_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, uhci_frame_timer, s);
    s->num_ports_vmstate = 2;
    s->queues = {};

    memory_region_init_io(&s->io_bar, OBJECT(s), &uhci_ioport_ops, s, "uhci", 0x20);
    pci_register_bar(&s->dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &s->io_bar);
}

void usb_uhci_vt82c686b_realize(PCIDevice *dev, Error **errp)
{
    uint8_t *pci_conf = dev->config;
    // VIA-specific configuration words.
    pci_set_long(pci_conf + 0x40, 0x00001000);
    pci_set_long(pci_conf + 0x80, 0x00020001);
    pci_set_long(pci_conf + 0xc0, 0x00002000);
    // Does the rest of the setup and reports any error through errp.
    usb_uhci_common_realize(dev, errp);
}

void usb_uhci_exit(PCIDevice *dev)
{
    UHCIState *s = UHCI(dev);
    trace_usb_uhci_exit();
    // Timer and bottom half go first so that no walk can start during teardown. The queues go
    // before the bus, because freeing them still uses the endpoints' devices. Pointers are set to
    // null so that uhci_instance_finalize does not free them again.
    if (s->frame_timer) {
        timer_del(s->frame_timer);
        timer_free(s->frame_timer);
        s->frame_timer = nullptr;
    }
    if (s->bh) {
        bh_delete(s->bh);
        s->bh = nullptr;
    }
    uhci_async_cancel_all(s);
    if (!s->masterbus) {
        usb_bus_release(&s->bus);
    }
}

// The timer and bottom half go with the record even where no exit ran.
void uhci_instance_finalize(Object *obj)
{
    UHCIState *s = UHCI(obj);
    if (s->frame_timer) {
        timer_free(s->frame_timer);
        s->frame_timer = nullptr;
    }
    if (s->bh) {
        bh_delete(s->bh);
        s->bh = nullptr;
    }
}

// For chipset functions, which can join another controller's bus through masterbus and firstport.
// bandwidth is the byte budget of one frame, and maxframes the lag beyond which frames are
// skipped.
const DeviceProperty uhci_properties_companion[] = {
    DEFINE_PROP_STRING("masterbus", UHCIState, masterbus),
    DEFINE_PROP_UINT32("firstport", UHCIState, firstport, 0),
    DEFINE_PROP_UINT32("bandwidth", UHCIState, frame_bandwidth, 1280),
    DEFINE_PROP_UINT32("maxframes", UHCIState, maxframes, 128),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty uhci_properties_standalone[] = {
    DEFINE_PROP_UINT32("bandwidth", UHCIState, frame_bandwidth, 1280),
    DEFINE_PROP_UINT32("maxframes", UHCIState, maxframes, 128),
    DEFINE_PROP_END_OF_LIST(),
};

// Settings shared by all models; uhci_data_class_init adds those that come from a row of
// uhci_info.
void uhci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->class_id = 0x0c03; // USB
    dc->vmsd = &vmstate_uhci;
    dc->reset = uhci_reset;
    dc->categories |= 1ul << DEVICE_CATEGORY_USB;
}

void uhci_data_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    auto *u = reinterpret_cast<UHCIPCIDeviceClass *>(klass);
    // The model's row of uhci_info, passed as class data by uhci_register_types.
    const UHCIInfo *info = static_cast<const UHCIInfo *>(data);

    k->realize = info->realize ? info->realize : usb_uhci_common_realize;
    // A chipset function is never unplugged, but it still goes with its
    // machine: its bus must leave the list of buses then.
    k->exit = usb_uhci_exit;
    k->vendor_id = info->vendor_id;
    k->device_id = info->device_id;
    k->revision = info->revision;
    if (!info->unplug) {
        // Part of the chipset: not hot-pluggable.
        dc->hotpluggable = false;
        device_class_set_props(dc, uhci_properties_companion);
    } else {
        device_class_set_props(dc, uhci_properties_standalone);
    }
    // Copied into the class so that usb_uhci_common_realize can find the interrupt pin through
    // uhci_class.
    u->info = *info;
}

// One row per model, in the field order of UHCIInfo. The rows with false at the end are not
// hot-pluggable and get the companion properties.
const UHCIInfo uhci_info[] = {
    {"piix3-usb-uhci", 0x8086, 0x7020, 0x01, 3, nullptr, true},
    {"piix4-usb-uhci", 0x8086, 0x7112, 0x01, 3, nullptr, true},
    {"vt82c686b-usb-uhci", 0x1106, 0x3038, 0x01, 3, usb_uhci_vt82c686b_realize, true},
    {"ich9-usb-uhci1", 0x8086, 0x2934, 0x03, 0, nullptr, false},
    {"ich9-usb-uhci2", 0x8086, 0x2935, 0x03, 1, nullptr, false},
    {"ich9-usb-uhci3", 0x8086, 0x2936, 0x03, 2, nullptr, false},
    {"ich9-usb-uhci4", 0x8086, 0x2937, 0x03, 0, nullptr, false},
    {"ich9-usb-uhci5", 0x8086, 0x2938, 0x03, 1, nullptr, false},
    {"ich9-usb-uhci6", 0x8086, 0x2939, 0x03, 2, nullptr, false},
};

const InterfaceRegistration conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void uhci_register_types()
{
    // Abstract base that holds the shared instance layout and class setup; the models registered
    // below derive from it.
    static const TypeRegistration uhci_type = {
        .name = TYPE_UHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(UHCIState),
        .instance_finalize = uhci_instance_finalize,
        .abstract = true,
        .class_size = sizeof(UHCIPCIDeviceClass),
        .class_init = uhci_class_init,
        .interfaces = conventional_pci,
    };
    type_register_static(&uhci_type);
    for (const UHCIInfo &info : uhci_info) {
        TypeRegistration ti = {};
        ti.name = info.name;
        ti.parent = TYPE_UHCI;
        ti.class_init = uhci_data_class_init;
        // Points into the static table, which outlives the registration. The cast just removes
        // const for the field's type; uhci_data_class_init reads the row as const.
        ti.class_data = const_cast<UHCIInfo *>(&info);
        type_register(&ti);
    }
}

} // namespace

type_init(uhci_register_types)

    USBBus *uhci_bus(PCIDevice *dev)
{
    UHCIState *s = UHCI(dev);
    // Null for a companion, whose ports belong to another controller's bus.
    return s->masterbus ? nullptr : &s->bus;
}

int uhci_queue_count(PCIDevice *dev)
{
    int n = 0;
    // Counts idle queues as well: one whose transfers are finished stays listed until it ages out
    // or is cancelled.
    for (UHCIQueue *q = UHCI(dev)->queues.first; q; q = q->next.next) {
        n++;
    }
    return n;
}
