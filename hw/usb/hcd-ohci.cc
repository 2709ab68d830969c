// The OHCI controller core (include/hw/usb/hcd-ohci.h): registers, root
// hub, frame timer, resets, and the per-frame walk of the guest's endpoint
// and transfer descriptors.
//
// Two guest-built TDs are outside what the list walk can carry and are
// refused here: a SETUP token on an endpoint other than 0 (completed with
// "device not responding" and the ED halted), and a buffer whose end lies
// below its start within one page, whose length would overrun usb_buf
// (retired with "data overrun" and the ED halted, nothing copied).
#include "util/osdep.h"

#include "hw/usb/hcd-ohci.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "block/dma-helpers.h"
#include "exec/address-spaces.h"
#include "hw/irq.h"
#include "hw/pci/pci.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_usb.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

// Set once per process by the first controller.
int64_t usb_frame_time;
// Nanoseconds per full-speed bit time. usb_ohci_init sets it together with usb_frame_time, and
// ohci_frame_remaining divides elapsed time by it, so a controller must be initialised before its
// frame registers are read.
int64_t usb_bit_time;

// EDs one list walk may visit before the list counts as looping.  Each ED
// a driver schedules for a frame stands for at least the shortest
// full-speed transaction: a token packet (sync 8, PID 8, address 7,
// endpoint 4, CRC5 5, end of packet 3 = 35 bit times), an inter-packet gap
// (2) and a handshake (sync 8, PID 8, end of packet 3 = 19), 56 bit times.
// A 1 ms frame has 12000 bit times, so a list the frame can serve holds at
// most 12000 / 56 = 214 EDs.  EDs with nothing queued cost no bus time, but
// no driver keeps more of them in one list; a walk beyond that is a loop.
constexpr int FRAME_BIT_TIMES = 12000;
constexpr int SHORTEST_TRANSACTION_BIT_TIMES = 35 + 2 + 19;
constexpr int ED_LINK_LIMIT = FRAME_BIT_TIMES / SHORTEST_TRANSACTION_BIT_TIMES;
static_assert(ED_LINK_LIMIT == 214);
// TDs serviced on one ED in one pass; a 64-byte OUT TD with MPS 8 takes 8.
constexpr int TD_PASS_LIMIT = 256;

// Endpoint descriptor, word 0 and 2 fields.
constexpr uint32_t ED_FA_MASK = 0x7f;
constexpr int ED_EN_SHIFT = 7;
constexpr uint32_t ED_EN_MASK = 0xf << ED_EN_SHIFT;
constexpr int ED_D_SHIFT = 11;
constexpr uint32_t ED_D_MASK = 3 << ED_D_SHIFT;
constexpr uint32_t ED_S = 1 << 13;
constexpr uint32_t ED_K = 1 << 14;
constexpr uint32_t ED_F = 1 << 15;
constexpr int ED_MPS_SHIFT = 16;
constexpr uint32_t ED_MPS_MASK = 0x7ff << ED_MPS_SHIFT;
constexpr uint32_t ED_H = 1;
constexpr uint32_t ED_C = 2;
constexpr uint32_t ED_PTR_MASK = ~0xfu;

// General TD, word 0.
constexpr uint32_t TD_R = 1 << 18;
constexpr int TD_DP_SHIFT = 19;
constexpr uint32_t TD_DP_MASK = 3 << TD_DP_SHIFT;
constexpr int TD_DI_SHIFT = 21;
constexpr uint32_t TD_DI_MASK = 7 << TD_DI_SHIFT;
constexpr uint32_t TD_T0 = 1 << 24;
constexpr uint32_t TD_T1 = 1 << 25;
constexpr int TD_EC_SHIFT = 26;
constexpr uint32_t TD_EC_MASK = 3 << TD_EC_SHIFT;
constexpr int TD_CC_SHIFT = 28;
// The constant is unsigned because the field reaches bit 31: 0xf shifted left by 28 does not fit a
// signed 32-bit int.
constexpr uint32_t TD_CC_MASK = 0xfu << TD_CC_SHIFT;

// Isochronous TD.
constexpr uint32_t TD_SF_MASK = 0xffff;
constexpr int TD_FC_SHIFT = 24;
constexpr uint32_t TD_FC_MASK = 7 << TD_FC_SHIFT;
constexpr uint32_t TD_BP0_MASK = 0xfffff000;
// Bit 12 has two uses in a packet status word. Before the packet runs, ohci_service_iso_td reads
// it as the page selector of the offset (0xe040 is page 0, 0xf040 is page 1). Afterwards it is the
// low bit of the condition code.
constexpr int TD_PSW_CC_SHIFT = 12;
constexpr uint32_t TD_PSW_CC_MASK = 0xf << TD_PSW_CC_SHIFT;
constexpr uint32_t TD_PSW_SIZE_MASK = 0xfff;

constexpr int OHCI_DPTR_SETUP = 0;
constexpr int OHCI_DPTR_OUT = 1;
constexpr int OHCI_DPTR_IN = 2;

constexpr uint32_t OHCI_PAGE_MASK = 0xfffff000;
constexpr uint32_t OHCI_OFFSET_MASK = 0xfff;

// Member order is the guest's word order. ohci_read_ed fills the four words through a pointer to
// flags, and ohci_write_ed_head counts on head being the third word, at byte 8.
struct OhciEd {
    uint32_t flags, tail, head, next;
};

// Read and written as four consecutive words starting at flags, so the members must stay in this
// order with nothing between them. cbp is the first byte still to move and be is the last byte of
// the buffer, inclusive.
struct OhciTd {
    uint32_t flags, cbp, next, be;
};

// The first four words travel like those of OhciTd and the eight offset entries follow at byte 16.
// An entry holds a packet's start offset until the packet has run, then its condition code and
// size.
struct OhciIsoTd {
    uint32_t flags, bp, next, be;
    uint16_t offset[8];
};

// Host-order copy of the guest's communication area. It is decoded member by member, so its layout
// in memory need not match the guest's.
struct OhciHcca {
    uint32_t intr[32];
    uint16_t frame, pad;
    uint32_t done;
};

// 32 interrupt table words (128 bytes), frame and pad (2 each) and done (4) make 136 bytes. The
// write-back covers just the last three, 2 + 2 + 4 = 8 bytes, so the interrupt table, which
// belongs to the guest, is left alone.
constexpr size_t HCCA_READ_SIZE = 136;
constexpr size_t HCCA_WRITEBACK_SIZE = 8;

// Little-endian guest words.
inline uint32_t ldl_le_p(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t lduw_le_p(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

inline void stl_le_p(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

inline void stw_le_p(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The counterpart of set_field: the mask is applied in place and the result shifted down. For
// example, flags 0x00080000 with TD_DP_MASK and shift 19 give 1, OHCI_DPTR_OUT.
inline uint32_t get_field(uint32_t v, uint32_t mask, int shift)
{
    return (v & mask) >> shift;
}

// The shifted value is masked too, so one that is too large is cut to the field and cannot spill
// into its neighbours. Storing 8 in the condition code of 0xf0040000 gives 0x80040000.
inline void set_field(uint32_t *v, uint32_t val, uint32_t mask, int shift)
{
    *v = (*v & ~mask) | ((val << shift) & mask);
}

// ---- Guest memory ----

bool dma_rw(OHCICore *ohci, uint32_t addr, void *buf, size_t len, DMADirection dir)
{
    // Returns true on failure, a convention the helpers built on it share. The address is widened
    // to hwaddr before dma_offset is added, so the sum is not cut to 32 bits. DMA_TO_DEVICE fills
    // buf from guest memory and DMA_FROM_DEVICE stores buf there.
    return dma_memory_copy(ohci->as, hwaddr(addr) + ohci->dma_offset, buf, int32_t(len), dir);
}

// Stops at the first word that cannot be read and returns true; buf is then filled only up to that
// word, so callers must not use the descriptor.
bool get_dwords(OHCICore *ohci, uint32_t addr, uint32_t *buf, int num)
{
    for (int i = 0; i < num; i++, addr += 4) {
        uint8_t le[4];
        if (dma_rw(ohci, addr, le, 4, DMA_TO_DEVICE)) {
            return true;
        }
        buf[i] = ldl_le_p(le);
    }
    return false;
}

// Words ahead of a failing one have already reached the guest when this returns true, so a
// descriptor may be left half updated. The callers answer that by stopping the controller with
// ohci_die.
bool put_dwords(OHCICore *ohci, uint32_t addr, const uint32_t *buf, int num)
{
    for (int i = 0; i < num; i++, addr += 4) {
        uint8_t le[4];
        stl_le_p(le, buf[i]);
        if (dma_rw(ohci, addr, le, 4, DMA_FROM_DEVICE)) {
            return true;
        }
    }
    return false;
}

bool get_words(OHCICore *ohci, uint32_t addr, uint16_t *buf, int num)
{
    for (int i = 0; i < num; i++, addr += 2) {
        uint8_t le[2];
        if (dma_rw(ohci, addr, le, 2, DMA_TO_DEVICE)) {
            return true;
        }
        buf[i] = lduw_le_p(le);
    }
    return false;
}

bool put_words(OHCICore *ohci, uint32_t addr, const uint16_t *buf, int num)
{
    for (int i = 0; i < num; i++, addr += 2) {
        uint8_t le[2];
        stw_le_p(le, buf[i]);
        if (dma_rw(ohci, addr, le, 2, DMA_FROM_DEVICE)) {
            return true;
        }
    }
    return false;
}

bool ohci_read_ed(OHCICore *ohci, uint32_t addr, OhciEd *ed)
{
    return get_dwords(ohci, addr, &ed->flags, 4);
}

bool ohci_read_td(OHCICore *ohci, uint32_t addr, OhciTd *td)
{
    return get_dwords(ohci, addr, &td->flags, 4);
}

bool ohci_read_iso_td(OHCICore *ohci, uint32_t addr, OhciIsoTd *td)
{
    // The short circuit matters: after a failure in the first 16 bytes the offsets are not read,
    // and the whole result counts as failed.
    return get_dwords(ohci, addr, &td->flags, 4) || get_words(ohci, addr + 16, td->offset, 8);
}

bool ohci_read_hcca(OHCICore *ohci, uint32_t addr, OhciHcca *hcca)
{
    uint8_t raw[HCCA_READ_SIZE];
    if (dma_rw(ohci, addr, raw, sizeof(raw), DMA_TO_DEVICE)) {
        return true;
    }
    for (int i = 0; i < 32; i++) {
        hcca->intr[i] = ldl_le_p(raw + 4 * i);
    }
    hcca->frame = lduw_le_p(raw + OHCI_HCCA_FRAME);
    hcca->pad = lduw_le_p(raw + OHCI_HCCA_FRAME + 2);
    hcca->done = ldl_le_p(raw + OHCI_HCCA_DONE);
    return false;
}

bool ohci_write_ed_head(OHCICore *ohci, uint32_t addr, const OhciEd *ed)
{
    // Only the head word (H, C, HeadP) belongs to the controller.
    return put_dwords(ohci, addr + 8, &ed->head, 1);
}

bool ohci_write_td(OHCICore *ohci, uint32_t addr, const OhciTd *td)
{
    return put_dwords(ohci, addr, &td->flags, 4);
}

bool ohci_write_iso_td(OHCICore *ohci, uint32_t addr, const OhciIsoTd *td)
{
    return put_dwords(ohci, addr, &td->flags, 4) || put_words(ohci, addr + 16, td->offset, 8);
}

// Writes frame, pad and done in one 8-byte transfer. When ohci_frame_boundary has no done queue to
// hand over, done goes back with the value it had when the HCCA was read at the start of that
// boundary.
bool ohci_write_hcca_tail(OHCICore *ohci, uint32_t addr, const OhciHcca *hcca)
{
    uint8_t raw[HCCA_WRITEBACK_SIZE];
    stw_le_p(raw, hcca->frame);
    stw_le_p(raw + 2, hcca->pad);
    stl_le_p(raw + 4, hcca->done);
    return dma_rw(ohci, addr + OHCI_HCCA_FRAME, raw, sizeof(raw), DMA_FROM_DEVICE);
}

// Two-page copy between usb_buf and the guest: from start to the end of its
// page, then from the start of end's page.
bool copy_two_pages(OHCICore *ohci, uint32_t start, uint32_t end, uint8_t *buf, size_t len,
                    DMADirection dir)
{
    // With start 0x1ff0, end 0x502f and len 0x40, the first part is 0x1000 - 0xff0 = 0x10 bytes at
    // 0x1ff0 and the remaining 0x30 bytes start at 0x5000. If len fits in the first page, end is
    // not used at all.
    size_t first = std::min<size_t>(len, 0x1000 - (start & OHCI_OFFSET_MASK));
    if (dma_rw(ohci, start, buf, first, dir)) {
        return true;
    }
    if (first == len) {
        return false;
    }
    return dma_rw(ohci, end & OHCI_PAGE_MASK, buf + first, len - first, dir);
}

bool ohci_copy_td_buffer(OHCICore *ohci, const OhciTd *td, uint8_t *buf, size_t len,
                         DMADirection dir)
{
    return copy_two_pages(ohci, td->cbp, td->be, buf, len, dir);
}

bool ohci_copy_iso_buffer(OHCICore *ohci, uint32_t start, uint32_t end, uint8_t *buf, size_t len,
                          DMADirection dir)
{
    return copy_two_pages(ohci, start, end, buf, len, dir);
}

// ---- Interrupts ----

void ohci_update_irq(OHCICore *ohci)
{
    // The line is a level: high while the master enable is set and some enabled status bit is
    // pending. It must be recomputed after a change to either register, which is why the guest's
    // writes to status, enable and disable end in this function.
    int level = (ohci->intr & OHCI_INTR_MIE) && (ohci->intr_status & ohci->intr) ? 1 : 0;
    irq_set_level(ohci->irq, level);
}

void ohci_raise_interrupt(OHCICore *ohci, uint32_t intr)
{
    ohci->intr_status |= intr;
    ohci_update_irq(ohci);
}

void ohci_set_interrupt(OHCICore *ohci, uint32_t intr)
{
    ohci_raise_interrupt(ohci, intr);
}

// ---- Timer, states, resets ----

void ohci_frame_boundary(void *opaque);

// Arms the next frame boundary relative to sof_time, so callers must store the new sof_time first.
void ohci_eof_timer(OHCICore *ohci)
{
    timer_mod(ohci->eof_timer, ohci->sof_time + usb_frame_time);
}

// Called at the end of ohci_frame_boundary. Re-arming here is what keeps frames coming: a boundary
// that returns before this point leaves the timer unarmed. The next boundary is counted from the
// moment this one ran.
void ohci_start_of_frame(OHCICore *ohci)
{
    ohci->sof_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    ohci_eof_timer(ohci);
    ohci_set_interrupt(ohci, OHCI_INTR_SF);
}

// Unlike ohci_start_of_frame this raises no SF interrupt, because entering the operational state
// begins a frame without completing one.
void ohci_bus_start(OHCICore *ohci)
{
    trace_usb_ohci_start(ohci->name);
    // The first frame boundary comes one frame from now.
    ohci->sof_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    ohci_eof_timer(ohci);
}

// Tells each attached device that its endpoints are no longer being served: the control endpoint
// first, then the IN and OUT arrays. Callers cancel the controller's own packet before this, so no
// endpoint is stopped with that packet still queued on it.
void ohci_stop_all_endpoints(OHCICore *ohci)
{
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        USBDevice *dev = ohci->rhport[i].port.dev;
        if (dev && dev->attached) {
            usb_device_ep_stopped(dev, &dev->ep_ctl);
            for (int j = 0; j < USB_MAX_ENDPOINTS; j++) {
                usb_device_ep_stopped(dev, &dev->ep_in[j]);
                usb_device_ep_stopped(dev, &dev->ep_out[j]);
            }
        }
    }
}

// A packet that completed but awaits its write-back is no longer in
// flight: it is only forgotten.
void ohci_cancel_async(OHCICore *ohci)
{
    if (ohci->async_td) {
        if (usb_packet_is_inflight(&ohci->usb_packet)) {
            usb_cancel_packet(&ohci->usb_packet);
        }
        // Both fields are cleared together. async_td names the TD that owns usb_packet and
        // usb_buf, with 0 meaning none; a stale async_complete would make the next packet in
        // flight look finished before it is.
        ohci->async_td = 0;
        ohci->async_complete = false;
    }
}

// Reached from a write that moves the controller into the reset state and from ohci_hard_reset. It
// stops the frames first, so no list walk starts until the guest makes the controller operational
// again.
void ohci_root_hub_reset(OHCICore *ohci)
{
    ohci_bus_stop(ohci);
    ohci->rhdesc_a = ohci->num_ports | 0x200;
    ohci->rhdesc_b = 0;
    ohci->rhstatus = 0;
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        OHCIRootPort *port = &ohci->rhport[i];
        // Cleared before usb_port_reset, so that whatever the port callbacks set during the reset
        // survives in the register.
        port->ctrl = 0;
        if (port->port.dev && port->port.dev->attached) {
            usb_port_reset(&port->port);
        }
    }
    ohci_cancel_async(ohci);
    ohci_stop_all_endpoints(ohci);
}

// Restores the operational registers without touching the root hub ports or the packet in flight;
// ohci_hard_reset adds the hub reset that deals with those. Of the control register just the IR
// bit survives, and the state becomes suspend.
void ohci_soft_reset(OHCICore *ohci)
{
    trace_usb_ohci_reset(ohci->name);
    ohci_bus_stop(ohci);
    ohci->ctl = (ohci->ctl & OHCI_CTL_IR) | OHCI_USB_SUSPEND;
    ohci->old_ctl = 0;
    ohci->status = 0;
    ohci->intr_status = 0;
    ohci->intr = OHCI_INTR_MIE;
    ohci->hcca = 0;
    ohci->ctrl_head = ohci->ctrl_cur = 0;
    ohci->bulk_head = ohci->bulk_cur = 0;
    ohci->per_cur = 0;
    ohci->done = 0;
    // 7 means that no write-back of the done queue is scheduled. ohci_frame_boundary does not
    // count down from it, and retire_td replaces it with any smaller delay.
    ohci->done_count = 7;
    // FSMPS = 6 * (FI - 210) / 7 for the default frame interval.
    ohci->fsmps = 0x2778;
    // 0x2edf is 11999, one less than the 12000 bit times of a 1 ms frame. The formula above then
    // gives 6 * 11789 / 7 = 10104, which is 0x2778.
    ohci->fi = 0x2edf;
    ohci->fit = 0;
    ohci->frt = 0;
    ohci->frame_number = 0;
    ohci->pstart = 0;
    ohci->lst = 0x628;
}

// The controller stops until it is reset.
void ohci_die(OHCICore *ohci)
{
    trace_usb_ohci_die();
    ohci_set_interrupt(ohci, OHCI_INTR_UE);
    // With the timer gone no further frame runs. The UE bit raised above is also what
    // ohci_frame_boundary tests after its list walks, to keep from re-arming the timer in the
    // frame that failed.
    ohci_bus_stop(ohci);
    if (ohci->pci) {
        pci_set_word(ohci->pci->config + PCI_STATUS, 0x8000);
    }
}

// ---- Root hub ----

void ohci_port_power(OHCICore *ohci, int i, bool on)
{
    if (on) {
        ohci->rhport[i].ctrl |= OHCI_PORT_PPS;
    } else {
        ohci->rhport[i].ctrl &= ~(OHCI_PORT_PPS | OHCI_PORT_CCS | OHCI_PORT_PSS | OHCI_PORT_PRS);
    }
}

void ohci_cancel_device_packet(OHCICore *ohci, USBDevice *dev)
{
    // usb_packet.ep is followed only once the packet is known to be in flight, since it otherwise
    // describes an earlier transfer or none. A packet for another device is left running, as is a
    // finished one that awaits its write-back.
    if (ohci->async_td && usb_packet_is_inflight(&ohci->usb_packet) &&
        ohci->usb_packet.ep->dev == dev) {
        usb_cancel_packet(&ohci->usb_packet);
        ohci->async_td = 0;
    }
}

// Called by the USB layer when a device is plugged into a root port. It records the connection and
// the speed but does not enable the port: the guest does that, for instance through a port reset,
// and until then ohci_find_device passes over the port.
void ohci_port_attach(USBPort *port1)
{
    OHCICore *s = static_cast<OHCICore *>(port1->opaque);
    OHCIRootPort *port = &s->rhport[port1->index];
    uint32_t old_state = port->ctrl;

    port->ctrl |= OHCI_PORT_CCS | OHCI_PORT_CSC;
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->ctrl |= OHCI_PORT_LSDA;
    } else {
        port->ctrl &= ~OHCI_PORT_LSDA;
    }
    // Remote wakeup from a suspended bus.
    if ((s->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND) {
        ohci_set_interrupt(s, OHCI_INTR_RD);
    }
    trace_usb_ohci_port_attach(port1->index);
    // Compared with the state on entry, so a repeated attach that finds the connect, change and
    // speed bits as they should be raises no further hub interrupt.
    if (old_state != port->ctrl) {
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
    }
}

void ohci_port_detach(USBPort *port1)
{
    OHCICore *s = static_cast<OHCICore *>(port1->opaque);
    OHCIRootPort *port = &s->rhport[port1->index];
    uint32_t old_state = port->ctrl;

    // The packet goes first, while the device is still there to be looked up through its endpoint.
    // Its TD stays at the head of the ED, and a later walk issues it afresh.
    ohci_cancel_device_packet(s, port1->dev);
    if (port->ctrl & OHCI_PORT_CCS) {
        port->ctrl &= ~OHCI_PORT_CCS;
        port->ctrl |= OHCI_PORT_CSC;
    }
    // The enable change bit is set only if the port was enabled, so the guest sees a disable event
    // just when there was something to disable.
    if (port->ctrl & OHCI_PORT_PES) {
        port->ctrl &= ~OHCI_PORT_PES;
        port->ctrl |= OHCI_PORT_PESC;
    }
    trace_usb_ohci_port_detach(port1->index);
    if (old_state != port->ctrl) {
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
    }
}

// For a device that sits behind a hub rather than directly on the root port. Its packet is
// dropped, but the root port's own connect and enable bits do not change.
void ohci_child_detach(USBPort *port1, USBDevice *child)
{
    ohci_cancel_device_packet(static_cast<OHCICore *>(port1->opaque), child);
}

void ohci_port_wakeup(USBPort *port1)
{
    OHCICore *s = static_cast<OHCICore *>(port1->opaque);
    OHCIRootPort *port = &s->rhport[port1->index];
    uint32_t intr = 0;
    // A suspended port resumes at once: the suspend bit is dropped and its change bit set in one
    // step. On a port that is not suspended this part does nothing.
    if (port->ctrl & OHCI_PORT_PSS) {
        trace_usb_ohci_port_wakeup(port1->index);
        port->ctrl |= OHCI_PORT_PSSC;
        port->ctrl &= ~OHCI_PORT_PSS;
        intr = OHCI_INTR_RHSC;
    }
    if ((s->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND) {
        trace_usb_ohci_remote_wakeup(s->name);
        // The one state change the controller makes by itself.
        s->ctl = (s->ctl & ~OHCI_CTL_HCFS) | OHCI_USB_RESUME;
        // Replaces the hub status change chosen above instead of joining it. If the whole bus was
        // suspended the guest gets resume detected alone, though PSSC is still set in the port
        // register for it to find.
        intr = OHCI_INTR_RD;
    }
    // intr may still be 0 here; the call then adds no status bit and merely recomputes the line.
    ohci_set_interrupt(s, intr);
}

void ohci_packet_complete(USBPort *port, USBPacket *packet);

// The USB layer's way back into the controller. These are registered for the root ports in
// usb_ohci_init, with the OHCICore as opaque pointer. complete is the one that resumes list
// processing, for a packet that earlier returned USB_RET_ASYNC.
const USBPortOps ohci_port_ops = {
    .attach = ohci_port_attach,
    .detach = ohci_port_detach,
    .child_detach = ohci_child_detach,
    .wakeup = ohci_port_wakeup,
    .complete = ohci_packet_complete,
};

const USBBusOps ohci_bus_ops = {};

USBDevice *ohci_find_device(OHCICore *ohci, uint8_t addr)
{
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        OHCIRootPort *port = &ohci->rhport[i];
        // A disabled port is invisible to transfers even with a device attached. A TD for a device
        // there is therefore completed as not responding, like one for an address that does not
        // exist.
        if (!(port->ctrl & OHCI_PORT_PES)) {
            continue;
        }
        USBDevice *dev = usb_find_device(&port->port, addr);
        if (dev) {
            return dev;
        }
    }
    return nullptr;
}

// ---- List processing ----

void ohci_trace_packet_data(const char *label, const uint8_t *buf, size_t len)
{
    // The two trace switches are read before any formatting, so packets cost almost nothing while
    // tracing is off. Full tracing prints rows of 16 bytes to the end of the data; short tracing
    // prints the first row only, and full wins if both are on.
    bool full = TRACE_USB_OHCI_TD_PKT_FULL_DSTATE.load(std::memory_order_relaxed) != 0;
    bool brief = TRACE_USB_OHCI_TD_PKT_SHORT_DSTATE.load(std::memory_order_relaxed) != 0;
    if (!(full || brief) || len == 0) {
        return;
    }
    // Sixteen bytes at three characters each (a space and two digits) plus the terminator, 49 in
    // all.
    char line[16 * 3 + 1];
    for (size_t off = 0; off < len; off += 16) {
        size_t n = std::min<size_t>(16, len - off);
        for (size_t i = 0; i < n; i++) {
            snprintf(line + 3 * i, 4, " %.2x", buf[off + i]);
        }
        line[3 * n] = '\0';
        if (full) {
            trace_usb_ohci_td_pkt_full(label, line);
        } else {
            trace_usb_ohci_td_pkt_short(label, line);
            return;
        }
    }
}

// Retires the TD at addr to the done queue.
void retire_td(OHCICore *ohci, OhciEd *ed, uint32_t addr, uint32_t *td_next, uint32_t td_flags)
{
    // Unlinks the TD from the endpoint by moving the head pointer to its successor. The low four
    // bits are kept, so a halt or toggle carry set earlier in the same pass is not lost.
    ed->head &= ~ED_PTR_MASK;
    ed->head |= *td_next & ED_PTR_MASK;
    *td_next = ohci->done;
    // The done queue is a stack linked through the TDs' own next words: retiring A and then B
    // leaves done at B, with B pointing to A. The new link exists only in the caller's copy, so
    // the caller must write the TD back after this call.
    ohci->done = addr;
    int i = int(get_field(td_flags, TD_DI_MASK, TD_DI_SHIFT));
    // The shortest delay asked for wins. With done_count at 5, a TD with delay 2 brings it to 2
    // and a later one with delay 6 leaves it there. Delay 7 lowers nothing and waits for some
    // other TD to bring the queue out.
    if (i < ohci->done_count) {
        ohci->done_count = i;
    }
}

// Serves the packet of the current frame from the isochronous TD at the head of ed. Returns 1 to
// end this endpoint's pass and 0 to go on with the next TD, which happens only when an expired TD
// was retired. ed is the walker's copy, written back by ohci_service_ed_list.
int ohci_service_iso_td(OHCICore *ohci, OhciEd *ed, bool completion)
{
    uint32_t addr = ed->head & ED_PTR_MASK;
    OhciIsoTd iso_td;
    if (ohci_read_iso_td(ohci, addr, &iso_td)) {
        trace_usb_ohci_iso_td_read_failed(addr);
        ohci_die(ohci);
        return 1;
    }

    uint16_t starting_frame = uint16_t(iso_td.flags & TD_SF_MASK);
    int frame_count = int(get_field(iso_td.flags, TD_FC_MASK, TD_FC_SHIFT));
    // The difference is taken modulo 65536 and then read as signed, so it survives the wrap of the
    // frame counter. Frame 2 with a start of 0xfffe gives 4, the fifth packet; frame 5 with a
    // start of 8 gives -3, not due yet.
    int16_t relative_frame_number = int16_t(uint16_t(ohci->frame_number - starting_frame));

    trace_usb_ohci_iso_td_head(ed->head & ED_PTR_MASK, ed->tail & ED_PTR_MASK, iso_td.flags,
                               iso_td.bp, iso_td.next, iso_td.be, ohci->frame_number,
                               starting_frame, frame_count, relative_frame_number);
    trace_usb_ohci_iso_td_head_offset(iso_td.offset[0], iso_td.offset[1], iso_td.offset[2],
                                      iso_td.offset[3], iso_td.offset[4], iso_td.offset[5],
                                      iso_td.offset[6], iso_td.offset[7]);

    // The TD's first frame is still to come. Nothing is written to the TD and it stays at the head
    // of the endpoint for a later frame.
    if (relative_frame_number < 0) {
        trace_usb_ohci_iso_td_relative_frame_number_neg(relative_frame_number);
        return 1;
    }
    if (relative_frame_number > frame_count) {
        // The TD's window has passed.
        trace_usb_ohci_iso_td_relative_frame_number_big(relative_frame_number, frame_count);
        set_field(&iso_td.flags, OHCI_CC_DATAOVERRUN, TD_CC_MASK, TD_CC_SHIFT);
        retire_td(ohci, ed, addr, &iso_td.next, iso_td.flags);
        if (ohci_write_iso_td(ohci, addr, &iso_td)) {
            ohci_die(ohci);
            return 1;
        }
        // Going on at once lets an endpoint that has fallen behind drop several expired TDs in one
        // pass and reach the one meant for this frame.
        return 0;
    }

    int dir = int(get_field(ed->flags, ED_D_MASK, ED_D_SHIFT));
    int pid;
    const char *str;
    switch (dir) {
    case OHCI_DPTR_IN:
        str = "in";
        pid = USB_TOKEN_IN;
        break;
    case OHCI_DPTR_OUT:
        str = "out";
        pid = USB_TOKEN_OUT;
        break;
    case OHCI_DPTR_SETUP:
        str = "setup";
        pid = USB_TOKEN_SETUP;
        break;
    default:
        trace_usb_ohci_iso_td_bad_direction(dir);
        return 1;
    }

    if (!iso_td.bp || !iso_td.be) {
        trace_usb_ohci_iso_td_bad_bp_be(iso_td.bp, iso_td.be);
        return 1;
    }

    // The index is in range because earlier returns limit it to 0 through frame_count, and the
    // three-bit count field cannot exceed 7. A count of n stands for n + 1 packets, so the last
    // one has no following offset to read.
    uint16_t start_offset = iso_td.offset[relative_frame_number];
    uint16_t next_offset =
        relative_frame_number < frame_count ? iso_td.offset[relative_frame_number + 1] : 0;
    // A condition code of 0 or 1 in this entry, or in the one that bounds it, ends the pass: 1 >>
    // 1 is 0, while the codes 0xe and 0xf of an entry not yet used give 7. This keeps a packet
    // that already has its result from running twice.
    if (!(get_field(start_offset, TD_PSW_CC_MASK, TD_PSW_CC_SHIFT) >> 1) ||
        (relative_frame_number < frame_count &&
         !(get_field(next_offset, TD_PSW_CC_MASK, TD_PSW_CC_SHIFT) >> 1))) {
        trace_usb_ohci_iso_td_bad_cc_not_accessed(start_offset, next_offset);
        return 1;
    }
    if (relative_frame_number < frame_count && start_offset > next_offset) {
        trace_usb_ohci_iso_td_bad_cc_overrun(start_offset, next_offset);
        return 1;
    }

    uint32_t start_addr;
    // Bit 12 of the offset picks the page, from bp when clear and from be when set, and the low 12
    // bits are the position in it.
    if ((start_offset & 0x1000) == 0) {
        start_addr = (iso_td.bp & OHCI_PAGE_MASK) | (start_offset & OHCI_OFFSET_MASK);
    } else {
        start_addr = (iso_td.be & OHCI_PAGE_MASK) | (start_offset & OHCI_OFFSET_MASK);
    }
    uint32_t end_offset = 0;
    uint32_t end_addr;
    if (relative_frame_number < frame_count) {
        // A packet ends one byte before the next begins. Offsets 0xe000 and 0xe040 give an end of
        // 0xe03f and a length of 64.
        end_offset = uint32_t(next_offset - 1);
        if ((end_offset & 0x1000) == 0) {
            end_addr = (iso_td.bp & OHCI_PAGE_MASK) | (end_offset & OHCI_OFFSET_MASK);
        } else {
            end_addr = (iso_td.be & OHCI_PAGE_MASK) | (end_offset & OHCI_OFFSET_MASK);
        }
    } else {
        // The last packet ends at BE.
        end_addr = iso_td.be;
    }

    int64_t len;
    // Across pages the length is the rest of the first page plus the used part of the second.
    // Offsets 0xef80 and 0xf040 end at 0x03f in the second page, so the length is 0x3f + 0x1001 -
    // 0xf80 = 0xc0, or 0x80 bytes and then 0x40.
    if ((start_addr & OHCI_PAGE_MASK) != (end_addr & OHCI_PAGE_MASK)) {
        len = int64_t(end_addr & OHCI_OFFSET_MASK) + 0x1001 - (start_addr & OHCI_OFFSET_MASK);
    } else {
        len = int64_t(end_addr) - int64_t(start_addr) + 1;
    }
    if (len < 0 || len > int64_t(sizeof(ohci->usb_buf))) {
        // A start after the end: nothing the buffer can carry.
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: isochronous TD at 0x%x starts after its end\n", ohci->name, addr);
        }
        set_field(&iso_td.flags, OHCI_CC_DATAOVERRUN, TD_CC_MASK, TD_CC_SHIFT);
        ed->head |= ED_H;
        retire_td(ohci, ed, addr, &iso_td.next, iso_td.flags);
        ohci->done_count = 0;
        if (ohci_write_iso_td(ohci, addr, &iso_td)) {
            ohci_die(ohci);
        }
        return 1;
    }

    if (!completion && ohci->async_td) {
        // The controller's one packet and usb_buf are held by a general TD.
        trace_usb_ohci_td_too_many_pending();
        return 1;
    }
    // The data must be in usb_buf before the packet is handed to the device. The check above comes
    // first because this copy would overwrite the buffer of a general TD still in flight.
    if (len && dir != OHCI_DPTR_IN) {
        if (ohci_copy_iso_buffer(ohci, start_addr, end_addr, ohci->usb_buf, size_t(len),
                                 DMA_TO_DEVICE)) {
            ohci_die(ohci);
            return 1;
        }
    }

    int ret;
    if (!completion) {
        // True just for the last packet of a TD whose delay field is 0, the one after which the
        // guest wants its interrupt without delay.
        bool int_req = relative_frame_number == frame_count &&
                       get_field(iso_td.flags, TD_DI_MASK, TD_DI_SHIFT) == 0;
        USBDevice *dev = ohci_find_device(ohci, uint8_t(ed->flags & ED_FA_MASK));
        int en = int(get_field(ed->flags, ED_EN_MASK, ED_EN_SHIFT));
        if (dev == nullptr || (pid == USB_TOKEN_SETUP && en != 0)) {
            ret = USB_RET_NODEV;
        } else {
            USBEndpoint *ep = usb_ep_get(dev, pid, en);
            usb_packet_setup(&ohci->usb_packet, pid, ep, 0, addr, false, int_req);
            usb_packet_addbuf(&ohci->usb_packet, ohci->usb_buf, size_t(len));
            usb_handle_packet(dev, &ohci->usb_packet);
            if (ohci->usb_packet.status == USB_RET_ASYNC) {
                usb_device_flush_ep_queue(dev, ep);
                return 1;
            }
            // Folds the outcome into one number: a byte count of zero or more on success, a
            // negative USB_RET code otherwise. The status handling below relies on that split.
            ret = ohci->usb_packet.status == USB_RET_SUCCESS ? ohci->usb_packet.actual_length
                                                             : ohci->usb_packet.status;
        }
    } else {
        ret = ohci->usb_packet.status == USB_RET_SUCCESS ? ohci->usb_packet.actual_length
                                                         : ohci->usb_packet.status;
    }

    trace_usb_ohci_iso_td_so(start_offset, end_offset, start_addr, end_addr, str, size_t(len), ret);

    uint16_t &psw = iso_td.offset[relative_frame_number];
    // Rewrites the packet's status word in the local TD, which goes to the guest at the end of the
    // function. With keep_size the low 12 bits stay as they were. An IN packet of 64 bytes turns
    // 0xe000 into 0x0040.
    auto set_psw = [&psw](int cc, int size, bool keep_size) {
        uint32_t v = psw;
        set_field(&v, uint32_t(cc), TD_PSW_CC_MASK, TD_PSW_CC_SHIFT);
        if (!keep_size) {
            set_field(&v, uint32_t(size), TD_PSW_SIZE_MASK, 0);
        }
        psw = uint16_t(v);
    };
    // The order of the tests matters: full success is taken out first, then excess data, then the
    // named error codes, then other negative values. The final branch is thus reached only with a
    // non-negative count.
    if (dir == OHCI_DPTR_IN && ret >= 0 && ret <= len) {
        if (ohci_copy_iso_buffer(ohci, start_addr, end_addr, ohci->usb_buf, size_t(ret),
                                 DMA_FROM_DEVICE)) {
            ohci_die(ohci);
            return 1;
        }
        set_psw(OHCI_CC_NOERROR, ret, false);
    } else if (dir == OHCI_DPTR_OUT && ret == len) {
        set_psw(OHCI_CC_NOERROR, 0, false);
    } else if (ret > len) {
        trace_usb_ohci_iso_td_data_overrun(ret, size_t(len));
        set_psw(OHCI_CC_DATAOVERRUN, int(len & 0xfff), false);
    } else if (ret == USB_RET_IOERROR || ret == USB_RET_NODEV) {
        set_psw(OHCI_CC_DEVICENOTRESPONDING, 0, false);
    } else if (ret == USB_RET_NAK || ret == USB_RET_STALL) {
        trace_usb_ohci_iso_td_nak(ret);
        set_psw(OHCI_CC_STALL, 0, false);
    } else if (ret < 0) {
        trace_usb_ohci_iso_td_bad_response(ret);
        set_psw(OHCI_CC_UNEXPECTEDPID, 0, true);
    } else {
        trace_usb_ohci_iso_td_data_underrun(ret);
        set_psw(OHCI_CC_DATAUNDERRUN, 0, true);
    }

    // Before the last frame the TD stays at the head of the endpoint and just its entry for this
    // frame changes. At the last one it is retired, ahead of the write below, which has to carry
    // the new done queue link.
    if (relative_frame_number == frame_count) {
        // The TD's last frame.
        set_field(&iso_td.flags, OHCI_CC_NOERROR, TD_CC_MASK, TD_CC_SHIFT);
        retire_td(ohci, ed, addr, &iso_td.next, iso_td.flags);
    }
    if (ohci_write_iso_td(ohci, addr, &iso_td)) {
        ohci_die(ohci);
    }
    return 1;
}

// Performs one transaction for the general TD at the head of ed, or finishes the one that was in
// flight for it. Returns 0 when the walker may continue, with the next TD or with more of the same
// one, and 1 when the endpoint must wait. ed is changed in memory only; ohci_service_ed_list
// writes its head back.
int ohci_service_td(OHCICore *ohci, OhciEd *ed)
{
    uint32_t addr = ed->head & ED_PTR_MASK;
    // A TD is recognised as the one in flight by its address. The function is then entered a
    // second time for it: until the device has answered the visit ends here, and afterwards the
    // result is collected instead of a new packet being sent.
    bool completion = addr == ohci->async_td;
    if (completion && !ohci->async_complete) {
        trace_usb_ohci_td_skip_async();
        return 1;
    }
    OhciTd td;
    if (ohci_read_td(ohci, addr, &td)) {
        trace_usb_ohci_td_read_error(addr);
        ohci_die(ohci);
        return 1;
    }

    // An endpoint direction of OUT or IN overrides the TD. Either other value, 0 or 3, leaves the
    // choice to the TD, which is how a control endpoint mixes SETUP, IN and OUT.
    int dir = int(get_field(ed->flags, ED_D_MASK, ED_D_SHIFT));
    if (dir != OHCI_DPTR_OUT && dir != OHCI_DPTR_IN) {
        dir = int(get_field(td.flags, TD_DP_MASK, TD_DP_SHIFT));
    }
    const char *str;
    int pid;
    switch (dir) {
    case OHCI_DPTR_IN:
        str = "in";
        pid = USB_TOKEN_IN;
        break;
    case OHCI_DPTR_OUT:
        str = "out";
        pid = USB_TOKEN_OUT;
        break;
    case OHCI_DPTR_SETUP:
        str = "setup";
        pid = USB_TOKEN_SETUP;
        break;
    default:
        trace_usb_ohci_td_bad_direction(dir);
        return 1;
    }

    // A zero cbp or be means an empty buffer, so such a TD is sent as a zero-length packet. The
    // 64-bit type lets an end below the start come out negative instead of wrapping: cbp 0x2010
    // with be 0x2000 gives -15.
    int64_t len = 0;
    if (td.cbp && td.be) {
        if ((td.cbp & OHCI_PAGE_MASK) != (td.be & OHCI_PAGE_MASK)) {
            // For a buffer in two pages: cbp 0x1ff0 and be 0x502f give 0x2f + 0x1001 - 0xff0 =
            // 0x40 bytes, 16 in the first page and 48 in the second. The extra 1 is there because
            // be is inclusive.
            len = int64_t(td.be & OHCI_OFFSET_MASK) + 0x1001 - (td.cbp & OHCI_OFFSET_MASK);
        } else {
            len = int64_t(td.be) - int64_t(td.cbp) + 1;
        }
    }
    int ret;
    bool refused = false;
    int refused_cc = OHCI_CC_NOERROR;
    int en = int(get_field(ed->flags, ED_EN_MASK, ED_EN_SHIFT));
    if (len < 0 || len > int64_t(sizeof(ohci->usb_buf))) {
        // BE below CBP in one page: the length would overrun usb_buf.
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: TD at 0x%x ends before its buffer starts\n", ohci->name, addr);
        }
        refused = true;
        refused_cc = OHCI_CC_DATAOVERRUN;
        len = 0;
    } else if (pid == USB_TOKEN_SETUP && en != 0 && !completion) {
        // A SETUP token goes only to a control endpoint 0.
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: SETUP TD at 0x%x for endpoint %d\n", ohci->name, addr, en);
        }
        refused = true;
        refused_cc = OHCI_CC_DEVICENOTRESPONDING;
    }

    int pktlen = int(len);
    if (!refused && dir != OHCI_DPTR_IN && len > 0) {
        // Outgoing data is cut to one packet of the endpoint's maximum size and the rest follows
        // in later calls. An IN request keeps pktlen at the full buffer length.
        pktlen = std::min<int>(int(len), int(get_field(ed->flags, ED_MPS_MASK, ED_MPS_SHIFT)));
        // usb_buf belongs to the packet in flight until it completes.
        if (!completion && !ohci->async_td &&
            ohci_copy_td_buffer(ohci, &td, ohci->usb_buf, size_t(pktlen), DMA_TO_DEVICE)) {
            ohci_die(ohci);
        }
    }

    bool flag_r = (td.flags & TD_R) != 0;
    trace_usb_ohci_td_pkt_hdr(addr, int64_t(pktlen), len, str, flag_r, td.cbp, td.be);
    if (!refused) {
        ohci_trace_packet_data("OUT", ohci->usb_buf, dir == OHCI_DPTR_IN ? 0 : size_t(pktlen));
    }

    if (refused) {
        ret = 0;
    } else if (completion) {
        // Released before the result is used, so that the next TD in this same pass can have the
        // controller's packet and buffer.
        ohci->async_td = 0;
        ohci->async_complete = false;
        ret = ohci->usb_packet.status == USB_RET_SUCCESS ? ohci->usb_packet.actual_length
                                                         : ohci->usb_packet.status;
    } else {
        if (ohci->async_td) {
            // One packet in flight per controller.
            trace_usb_ohci_td_too_many_pending();
            // Nothing has been written to the TD or the endpoint yet, so the TD is simply tried
            // again in a later pass.
            return 1;
        }
        USBDevice *dev = ohci_find_device(ohci, uint8_t(ed->flags & ED_FA_MASK));
        if (dev == nullptr) {
            ret = USB_RET_NODEV;
            trace_usb_ohci_td_packet_status(ret);
        } else {
            USBEndpoint *ep = usb_ep_get(dev, pid, en);
            usb_packet_setup(&ohci->usb_packet, pid, ep, 0, addr, !flag_r,
                             get_field(td.flags, TD_DI_MASK, TD_DI_SHIFT) == 0);
            usb_packet_addbuf(&ohci->usb_packet, ohci->usb_buf, size_t(pktlen));
            usb_handle_packet(dev, &ohci->usb_packet);
            trace_usb_ohci_td_packet_status(ohci->usb_packet.status);
            if (ohci->usb_packet.status == USB_RET_ASYNC) {
                usb_device_flush_ep_queue(dev, ep);
                // Remembers the owner of usb_packet and usb_buf. The TD stays at the head of the
                // endpoint and the guest's copy is untouched, so a later walk finds it there and
                // matches it by address.
                ohci->async_td = addr;
                return 1;
            }
            ret = ohci->usb_packet.status == USB_RET_SUCCESS ? ohci->usb_packet.actual_length
                                                             : ohci->usb_packet.status;
        }
    }

    if (!refused && ret >= 0) {
        // Received bytes go to the guest before the TD can be retired. For OUT and SETUP ret is
        // set to pktlen, so an accepted packet counts as sent in full and takes the success branch
        // below.
        if (dir == OHCI_DPTR_IN) {
            if (ohci_copy_td_buffer(ohci, &td, ohci->usb_buf, size_t(ret), DMA_FROM_DEVICE)) {
                ohci_die(ohci);
            }
            ohci_trace_packet_data("IN", ohci->usb_buf, size_t(ret));
        } else {
            ret = pktlen;
        }
    }

    if (refused) {
        set_field(&td.flags, uint32_t(refused_cc), TD_CC_MASK, TD_CC_SHIFT);
        ed->head |= ED_H;
    } else if (ret >= 0 && (ret == pktlen || (dir == OHCI_DPTR_IN && flag_r))) {
        // Advance the buffer pointer by what moved.
        if ((td.cbp & 0xfff) + uint32_t(ret) > 0xfff) {
            td.cbp = (td.be & ~0xfffu) + ((td.cbp + uint32_t(ret)) & 0xfff);
        } else {
            td.cbp += uint32_t(ret);
        }
        // A pointer of zero tells the guest that the whole buffer was used. After a permitted
        // short IN packet it stays nonzero, and the guest can work out from it how much arrived.
        if (ret == len) {
            td.cbp = 0;
        }
        td.flags |= TD_T1;
        td.flags ^= TD_T0;
        set_field(&td.flags, OHCI_CC_NOERROR, TD_CC_MASK, TD_CC_SHIFT);
        set_field(&td.flags, 0, TD_EC_MASK, TD_EC_SHIFT);
        if (dir != OHCI_DPTR_IN && ret != len) {
            // More of this TD goes out in the same pass, unless nothing
            // moved (an MPS of 0): then it waits for the next frame.
            if (ohci_write_td(ohci, addr, &td)) {
                ohci_die(ohci);
                return 1;
            }
            return pktlen == 0 ? 1 : 0;
        }
        // The toggle for the next packet is carried from the finished TD to the endpoint, where
        // the driver finds it and later TDs can take it up. A TD that ends with T0 set leaves the
        // carry set.
        ed->head &= ~ED_C;
        if (td.flags & TD_T0) {
            ed->head |= ED_C;
        }
    } else {
        if (ret >= 0) {
            // Advance the buffer pointer by what moved before the short packet.
            if ((td.cbp & 0xfff) + uint32_t(ret) > 0xfff) {
                td.cbp = (td.be & ~0xfffu) + ((td.cbp + uint32_t(ret)) & 0xfff);
            } else {
                td.cbp += uint32_t(ret);
            }
            trace_usb_ohci_td_underrun();
            set_field(&td.flags, OHCI_CC_DATAUNDERRUN, TD_CC_MASK, TD_CC_SHIFT);
        } else {
            switch (ret) {
            case USB_RET_IOERROR:
            case USB_RET_NODEV:
                trace_usb_ohci_td_dev_error();
                set_field(&td.flags, OHCI_CC_DEVICENOTRESPONDING, TD_CC_MASK, TD_CC_SHIFT);
                break;
            case USB_RET_NAK:
                trace_usb_ohci_td_nak();
                // The device has nothing to give or cannot take the data yet. Neither the TD nor
                // the head pointer has changed, so the same transaction is repeated in a later
                // pass without an error being reported.
                return 1;
            case USB_RET_STALL:
                trace_usb_ohci_td_stall();
                set_field(&td.flags, OHCI_CC_STALL, TD_CC_MASK, TD_CC_SHIFT);
                break;
            case USB_RET_BABBLE:
                trace_usb_ohci_td_babble();
                set_field(&td.flags, OHCI_CC_DATAOVERRUN, TD_CC_MASK, TD_CC_SHIFT);
                break;
            default:
                trace_usb_ohci_td_bad_device_response(ret);
                set_field(&td.flags, OHCI_CC_UNEXPECTEDPID, TD_CC_MASK, TD_CC_SHIFT);
                set_field(&td.flags, 3, TD_EC_MASK, TD_EC_SHIFT);
                break;
            }
        }
        // Errors and short packets halt the endpoint. Later walks skip it until the driver clears
        // the bit, so TDs queued behind the failed one do not run.
        ed->head |= ED_H;
    }

    // Retire this TD.
    retire_td(ohci, ed, addr, &td.next, td.flags);
    // A failed TD overrides its own delay field and makes the done queue due at the next check in
    // ohci_frame_boundary.
    if (get_field(td.flags, TD_CC_MASK, TD_CC_SHIFT) != OHCI_CC_NOERROR) {
        ohci->done_count = 0;
    }
    if (ohci_write_td(ohci, addr, &td)) {
        ohci_die(ohci);
        return 1;
    }
    // An error ends the endpoint's pass. After success 0 is returned, and the walker goes on to
    // the TD the head now points to.
    return get_field(td.flags, TD_CC_MASK, TD_CC_SHIFT) != OHCI_CC_NOERROR;
}

// Walks one chain of endpoint descriptors and serves the TDs queued on them. Returns 1 if some
// endpoint had a TD to work on, and 0 if the list is empty or idle or the controller died.
// completion is true when the walk was started by a finished packet rather than by the frame
// timer.
int ohci_service_ed_list(OHCICore *ohci, uint32_t head, bool completion)
{
    if (head == 0) {
        return 0;
    }
    int active = 0;
    int link_cnt = 0;
    OhciEd ed;
    for (uint32_t cur = head; cur; cur = ed.next & ED_PTR_MASK) {
        if (ohci_read_ed(ohci, cur, &ed)) {
            trace_usb_ohci_ed_read_error(cur);
            ohci_die(ohci);
            return 0;
        }
        // Counted per descriptor read, before halted or skipped ones are passed over, so a loop
        // made up of those is caught too.
        if (++link_cnt > ED_LINK_LIMIT) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("%s: ED list at 0x%x: more than %d EDs, a loop\n", ohci->name, head,
                         ED_LINK_LIMIT);
            }
            ohci_die(ohci);
            return 0;
        }
        if ((ed.head & ED_H) || (ed.flags & ED_K)) {
            // A halted or skipped ED gives up its packet in flight.
            if (ohci->async_td && (ed.head & ED_PTR_MASK) == ohci->async_td) {
                // Cancelling clears async_td but leaves usb_packet.ep in place, which the next
                // line still needs.
                ohci_cancel_async(ohci);
                usb_device_ep_stopped(ohci->usb_packet.ep->dev, ohci->usb_packet.ep);
            }
            continue;
        }
        // A TD list that loops back on itself would keep this pass going
        // for ever: the ED waits for the next frame after so many TDs.
        int td_cnt = 0;
        // Head equal to tail is an empty queue: the TD at tail is a placeholder that the driver
        // fills in later, and it is not executed.
        while ((ed.head & ED_PTR_MASK) != ed.tail) {
            if (++td_cnt > TD_PASS_LIMIT) {
                if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                    zyva_log("%s: ED at 0x%x: more than %d TDs in one pass\n", ohci->name, cur,
                             TD_PASS_LIMIT);
                }
                break;
            }
            trace_usb_ohci_ed_pkt(cur, (ed.head & ED_H) != 0, (ed.head & ED_C) != 0,
                                  ed.head & ED_PTR_MASK, ed.tail & ED_PTR_MASK,
                                  ed.next & ED_PTR_MASK);
            trace_usb_ohci_ed_pkt_flags(
                ed.flags & ED_FA_MASK, get_field(ed.flags, ED_EN_MASK, ED_EN_SHIFT),
                get_field(ed.flags, ED_D_MASK, ED_D_SHIFT), (ed.flags & ED_S) != 0,
                (ed.flags & ED_K) != 0, (ed.flags & ED_F) != 0,
                get_field(ed.flags, ED_MPS_MASK, ED_MPS_SHIFT));
            // Set even if the TD then has to wait, for example after a NAK. The caller keeps the
            // list marked as filled for that reason, and the TD is tried again in the next frame.
            active = 1;
            if ((ed.flags & ED_F) == 0) {
                if (ohci_service_td(ohci, &ed)) {
                    break;
                }
            } else if (ohci_service_iso_td(ohci, &ed, completion)) {
                break;
            }
        }
        // The calls above changed just the local copy. Its halt bit, toggle carry and head pointer
        // become visible to the guest here, once per endpoint and pass.
        if (ohci_write_ed_head(ohci, cur, &ed)) {
            ohci_die(ohci);
            return 0;
        }
    }
    return active;
}

// Serves the control list and then the bulk list, a list needing both its enable bit and its
// filled bit. It runs at a frame boundary and again as soon as a packet completes, so a
// multi-stage transfer need not wait a frame for each stage.
void ohci_process_async_lists(OHCICore *ohci, bool completion)
{
    if ((ohci->ctl & OHCI_CTL_CLE) && (ohci->status & OHCI_STATUS_CLF)) {
        if (ohci->ctrl_cur && ohci->ctrl_cur != ohci->ctrl_head) {
            trace_usb_ohci_process_lists(ohci->ctrl_head, ohci->ctrl_cur);
        }
        // When a walk finds nothing to do the filled bit is cleared, and the list is left alone
        // until the driver sets the bit again through the command status register.
        if (!ohci_service_ed_list(ohci, ohci->ctrl_head, completion)) {
            ohci->ctrl_cur = 0;
            ohci->status &= ~OHCI_STATUS_CLF;
        }
    }
    if ((ohci->ctl & OHCI_CTL_BLE) && (ohci->status & OHCI_STATUS_BLF)) {
        if (!ohci_service_ed_list(ohci, ohci->bulk_head, completion)) {
            ohci->bulk_cur = 0;
            ohci->status &= ~OHCI_STATUS_BLF;
        }
    }
}

void ohci_packet_complete(USBPort *port, USBPacket *packet)
{
    OHCICore *ohci = static_cast<OHCICore *>(port->opaque);
    trace_usb_ohci_async_complete();
    // Must be set before the walk below, which would otherwise still see the TD as pending and
    // skip it. A TD on the periodic list is not reached by that walk; the flag stays set and the
    // TD is finished at the next frame boundary.
    ohci->async_complete = true;
    ohci_process_async_lists(ohci, true);
}

// Timer callback that does a whole frame's work at once: read the HCCA, serve the periodic,
// control and bulk lists, advance the frame number, hand over the done queue if it is due, start
// the next frame and write the HCCA back. The steps share the local hcca copy, so the write has to
// come last.
void ohci_frame_boundary(void *opaque)
{
    OHCICore *ohci = static_cast<OHCICore *>(opaque);
    OhciHcca hcca;
    if (ohci_read_hcca(ohci, ohci->hcca, &hcca)) {
        trace_usb_ohci_hcca_read_error(ohci->hcca);
        ohci_die(ohci);
        return;
    }

    if (ohci->ctl & OHCI_CTL_PLE) {
        // The low five bits choose one of the 32 interrupt lists, so frame 33 uses entry 1. An
        // endpoint linked from several entries is thereby polled more often.
        int n = ohci->frame_number & 0x1f;
        ohci_service_ed_list(ohci, hcca.intr[n], false);
    }

    // A list switched off gives up its packet in flight.
    if (ohci->old_ctl & ~ohci->ctl & (OHCI_CTL_BLE | OHCI_CTL_CLE)) {
        ohci_cancel_async(ohci);
        ohci_stop_all_endpoints(ohci);
    }
    ohci->old_ctl = ohci->ctl;
    ohci_process_async_lists(ohci, false);

    // A controller that died during this frame stops here.
    if (ohci->intr_status & OHCI_INTR_UE) {
        return;
    }

    ohci->frt = ohci->fit;
    // The number wraps from 65535 to 0. The lists above ran under the old number; the guest sees
    // the new one in the HCCA and in the register.
    ohci->frame_number = uint16_t(ohci->frame_number + 1);
    hcca.frame = ohci->frame_number;

    // The queue is held back while the guest has not acknowledged the previous one, since writing
    // done again would overwrite a list it may still be reading. TDs retired meanwhile pile up in
    // ohci->done.
    if (ohci->done_count == 0 && !(ohci->intr_status & OHCI_INTR_WDH)) {
        if (ohci->intr & ohci->intr_status) {
            // TD addresses are 16-byte aligned, so bit 0 is free. It tells the driver that other
            // enabled interrupts are pending besides the done queue.
            ohci->done |= 1;
        }
        hcca.done = ohci->done;
        ohci->done = 0;
        ohci->done_count = 7;
        ohci_set_interrupt(ohci, OHCI_INTR_WDH);
    }
    // Counts down once per frame while a write-back is scheduled. A TD retired with delay 2 in
    // this frame's walk leaves 1 here and 0 at the next boundary, and the queue goes out at the
    // one after that.
    if (ohci->done_count != 7 && ohci->done_count != 0) {
        ohci->done_count--;
    }

    ohci_start_of_frame(ohci);

    if (ohci_write_hcca_tail(ohci, ohci->hcca, &hcca)) {
        ohci_die(ohci);
    }
}

// ---- Registers ----

uint32_t ohci_frame_remaining(OHCICore *ohci)
{
    if ((ohci->ctl & OHCI_CTL_HCFS) != OHCI_USB_OPERATIONAL) {
        // Outside the operational state, or once the frame time is up, just the toggle bit is
        // reported and the remaining count reads as 0.
        return uint32_t(ohci->frt) << 31;
    }
    int64_t elapsed = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) - ohci->sof_time;
    if (elapsed >= usb_frame_time) {
        return uint32_t(ohci->frt) << 31;
    }
    uint16_t fr = uint16_t(ohci->fi - elapsed / usb_bit_time);
    return (uint32_t(ohci->frt) << 31) | fr;
}

void ohci_set_frame_interval(OHCICore *ohci, uint16_t val)
{
    val &= 0x3fff;
    if (val != ohci->fi) {
        trace_usb_ohci_set_frame_interval(ohci->name, ohci->fi, ohci->fi);
    }
    ohci->fi = val;
}

void ohci_port_set_status(OHCICore *ohci, int portnum, uint32_t val);

// Only a change of the functional state acts at once. The list enable bits are merely stored here
// and take effect when ohci_frame_boundary or ohci_process_async_lists next tests them. The new
// value is stored first, so the functions called below already see it.
void ohci_set_ctl(OHCICore *ohci, uint32_t val)
{
    uint32_t old_state = ohci->ctl & OHCI_CTL_HCFS;
    ohci->ctl = val;
    uint32_t new_state = ohci->ctl & OHCI_CTL_HCFS;
    if (old_state == new_state) {
        return;
    }
    trace_usb_ohci_set_ctl(ohci->name, new_state);
    switch (new_state) {
    case OHCI_USB_OPERATIONAL:
        ohci_bus_start(ohci);
        break;
    case OHCI_USB_SUSPEND:
        ohci_bus_stop(ohci);
        // SOF interrupts stop with the frames.
        ohci->intr_status &= ~OHCI_INTR_SF;
        ohci_update_irq(ohci);
        break;
    case OHCI_USB_RESUME:
        trace_usb_ohci_resume(ohci->name);
        break;
    case OHCI_USB_RESET:
        ohci_root_hub_reset(ohci);
        break;
    }
}

// The bits written are commands, not values to store. They are handled in sequence, so a write
// with both LPS and LPSC leaves the ports powered, and one with both DRWE and CRWE leaves the
// wakeup bit clear.
void ohci_set_hub_status(OHCICore *ohci, uint32_t val)
{
    uint32_t old_state = ohci->rhstatus;
    if (val & OHCI_RHS_OCIC) {
        ohci->rhstatus &= ~OHCI_RHS_OCIC;
    }
    if (val & OHCI_RHS_LPS) {
        for (uint32_t i = 0; i < ohci->num_ports; i++) {
            ohci_port_power(ohci, int(i), false);
        }
        trace_usb_ohci_hub_power_down();
    }
    if (val & OHCI_RHS_LPSC) {
        for (uint32_t i = 0; i < ohci->num_ports; i++) {
            ohci_port_power(ohci, int(i), true);
        }
        trace_usb_ohci_hub_power_up();
    }
    if (val & OHCI_RHS_DRWE) {
        ohci->rhstatus |= OHCI_RHS_DRWE;
    }
    if (val & OHCI_RHS_CRWE) {
        ohci->rhstatus &= ~OHCI_RHS_DRWE;
    }
    if (old_state != ohci->rhstatus) {
        ohci_set_interrupt(ohci, OHCI_INTR_RHSC);
    }
}

// Sets a port bit that needs a connected device: 1 when it was clear.
int ohci_port_set_if_connected(OHCICore *ohci, int i, uint32_t val)
{
    if (val == 0) {
        return 0;
    }
    if (!(ohci->rhport[i].ctrl & OHCI_PORT_CCS)) {
        // Nothing attached: report the connect status change instead.
        ohci->rhport[i].ctrl |= OHCI_PORT_CSC;
        return 0;
    }
    // Lets the caller act on the change alone: writing the suspend bit to a port that is already
    // suspended returns 0.
    int ret = (ohci->rhport[i].ctrl & val) ? 0 : 1;
    ohci->rhport[i].ctrl |= val;
    return ret;
}

// Port bits written as 1 are commands, and a write of 0 does nothing. The clear-on-write change
// bits are dealt with first, so a change that the same write causes is still reported.
void ohci_port_set_status(OHCICore *ohci, int portnum, uint32_t val)
{
    OHCIRootPort *port = &ohci->rhport[portnum];
    uint32_t old_state = port->ctrl;

    port->ctrl &= ~(val & OHCI_PORT_WTC);
    // Writing the connect bit does not touch the connection: it is the command to disable the
    // port.
    if (val & OHCI_PORT_CCS) {
        port->ctrl &= ~OHCI_PORT_PES;
    }
    ohci_port_set_if_connected(ohci, portnum, val & OHCI_PORT_PES);
    if (ohci_port_set_if_connected(ohci, portnum, val & OHCI_PORT_PSS)) {
        trace_usb_ohci_port_suspend(portnum);
    }
    if (ohci_port_set_if_connected(ohci, portnum, val & OHCI_PORT_PRS)) {
        trace_usb_ohci_port_reset(portnum);
        usb_device_reset(port->port.dev);
        // The reset finishes within this write. The guest finds the reset bit already clear, the
        // port enabled and the reset change bit set. Enabling here is what makes the device
        // reachable for ohci_find_device.
        port->ctrl &= ~OHCI_PORT_PRS;
        port->ctrl |= OHCI_PORT_PES | OHCI_PORT_PRSC;
    }
    // LSDA written means power off, PPS power on.
    if (val & OHCI_PORT_LSDA) {
        ohci_port_power(ohci, portnum, false);
    }
    if (val & OHCI_PORT_PPS) {
        ohci_port_power(ohci, portnum, true);
    }
    if (old_state != port->ctrl) {
        ohci_set_interrupt(ohci, OHCI_INTR_RHSC);
    }
}

// Register reads have no side effects. Unaligned and unknown offsets return all ones. The port
// registers are handled ahead of the switch because their number depends on num_ports.
uint64_t ohci_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    OHCICore *ohci = static_cast<OHCICore *>(opaque);
    if (addr & 3) {
        trace_usb_ohci_mem_read_unaligned(uint32_t(addr));
        return 0xffffffff;
    }
    if (addr >= OHCI_HC_RH_PORT_STATUS && addr < OHCI_HC_RH_PORT_STATUS + 4 * ohci->num_ports) {
        // Port power is reported as on whatever the stored bit says.
        return ohci->rhport[(addr - OHCI_HC_RH_PORT_STATUS) >> 2].ctrl | OHCI_PORT_PPS;
    }
    switch (addr) {
    case OHCI_HC_REVISION:
        return 0x10;
    case OHCI_HC_CONTROL:
        return ohci->ctl;
    case OHCI_HC_COMMAND_STATUS:
        return ohci->status;
    case OHCI_HC_INTERRUPT_STATUS:
        return ohci->intr_status;
    case OHCI_HC_INTERRUPT_ENABLE:
    // Both addresses give the same enable mask; they differ just in what a write does.
    case OHCI_HC_INTERRUPT_DISABLE:
        return ohci->intr;
    case OHCI_HC_HCCA:
        return ohci->hcca;
    case OHCI_HC_PERIOD_CURRENT_ED:
        return ohci->per_cur;
    case OHCI_HC_CONTROL_HEAD_ED:
        return ohci->ctrl_head;
    case OHCI_HC_CONTROL_CURRENT_ED:
        return ohci->ctrl_cur;
    case OHCI_HC_BULK_HEAD_ED:
        return ohci->bulk_head;
    case OHCI_HC_BULK_CURRENT_ED:
        return ohci->bulk_cur;
    case OHCI_HC_DONE_HEAD:
        return ohci->done;
    case OHCI_HC_FM_INTERVAL:
        return uint32_t(ohci->fit) << 31 | uint32_t(ohci->fsmps) << 16 | ohci->fi;
    case OHCI_HC_FM_REMAINING:
        return ohci_frame_remaining(ohci);
    case OHCI_HC_FM_NUMBER:
        return ohci->frame_number;
    case OHCI_HC_PERIODIC_START:
        return ohci->pstart;
    case OHCI_HC_LS_THRESHOLD:
        return ohci->lst;
    case OHCI_HC_RH_DESCRIPTOR_A:
        return ohci->rhdesc_a;
    case OHCI_HC_RH_DESCRIPTOR_B:
        return ohci->rhdesc_b;
    case OHCI_HC_RH_STATUS:
        return ohci->rhstatus;
    case OHCI_HOST_STATUS:
        return ohci->hstatus & ohci->hmask;
    case OHCI_HOST_RESET:
        return ohci->hreset;
    case OHCI_HOST_MASK:
        return ohci->hmask;
    case OHCI_HOST_TEST:
        return ohci->htest;
    default:
        trace_usb_ohci_mem_read_bad_offset(uint32_t(addr));
        return 0xffffffff;
    }
}

void ohci_mem_write(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    OHCICore *ohci = static_cast<OHCICore *>(opaque);
    uint32_t val = uint32_t(val64);
    if (addr & 3) {
        trace_usb_ohci_mem_write_unaligned(uint32_t(addr));
        return;
    }
    if (addr >= OHCI_HC_RH_PORT_STATUS && addr < OHCI_HC_RH_PORT_STATUS + 4 * ohci->num_ports) {
        ohci_port_set_status(ohci, int((addr - OHCI_HC_RH_PORT_STATUS) >> 2), val);
        return;
    }
    switch (addr) {
    case OHCI_HC_CONTROL:
        ohci_set_ctl(ohci, val);
        break;
    case OHCI_HC_COMMAND_STATUS:
        // Bits 6 and 7 are read-only.
        val &= ~0xc0u;
        // Bits can be set here but not cleared, so a zero from the guest cannot cancel a list
        // request. A reset request is carried out at once and zeroes the register, so the guest
        // does not see the reset bit linger.
        ohci->status |= val;
        if (ohci->status & OHCI_STATUS_HCR) {
            ohci_soft_reset(ohci);
        }
        break;
    case OHCI_HC_INTERRUPT_STATUS:
        // Written ones acknowledge. The line is recomputed because it drops when no enabled status
        // bit is left.
        ohci->intr_status &= ~val;
        ohci_update_irq(ohci);
        break;
    case OHCI_HC_INTERRUPT_ENABLE:
        ohci->intr |= val;
        ohci_update_irq(ohci);
        break;
    case OHCI_HC_INTERRUPT_DISABLE:
        ohci->intr &= ~val;
        ohci_update_irq(ohci);
        break;
    case OHCI_HC_HCCA:
        // Forces 256-byte alignment; the low eight bits are discarded, so 0x12345 is stored as
        // 0x12300.
        ohci->hcca = val & 0xffffff00u;
        break;
    case OHCI_HC_PERIOD_CURRENT_ED:
        break;
    case OHCI_HC_CONTROL_HEAD_ED:
        ohci->ctrl_head = val & ED_PTR_MASK;
        break;
    case OHCI_HC_CONTROL_CURRENT_ED:
        ohci->ctrl_cur = val & ED_PTR_MASK;
        break;
    case OHCI_HC_BULK_HEAD_ED:
        ohci->bulk_head = val & ED_PTR_MASK;
        break;
    case OHCI_HC_BULK_CURRENT_ED:
        ohci->bulk_cur = val & ED_PTR_MASK;
        break;
    case OHCI_HC_FM_INTERVAL:
        // One word carries three fields: 0x27782edf gives fsmps 0x2778, fit 0 and fi 0x2edf. The
        // interval is cut to 14 bits in ohci_set_frame_interval. fit is copied to frt at the next
        // boundary, which tells the driver that the new value is in use.
        ohci->fsmps = uint16_t(val >> 16);
        ohci->fit = uint8_t(val >> 31);
        ohci_set_frame_interval(ohci, uint16_t(val));
        break;
    case OHCI_HC_FM_NUMBER:
        break;
    case OHCI_HC_PERIODIC_START:
        ohci->pstart = val & 0xffff;
        break;
    case OHCI_HC_LS_THRESHOLD:
        ohci->lst = val & 0xffff;
        break;
    case OHCI_HC_RH_DESCRIPTOR_A:
        // No bit is writable.
        break;
    case OHCI_HC_RH_DESCRIPTOR_B:
        break;
    case OHCI_HC_RH_STATUS:
        ohci_set_hub_status(ohci, val);
        break;
    case OHCI_HOST_STATUS:
        // Only status bits the mask lets through can be cleared, matching the read side, where the
        // others are hidden.
        ohci->hstatus &= ~(val & ohci->hmask);
        break;
    case OHCI_HOST_RESET:
        // Bit 0 is a trigger and is not stored, so it reads back as 0. The other bits are kept
        // even across the reset, which does not touch hreset.
        ohci->hreset = val & ~1u;
        if (val & 1) {
            ohci_hard_reset(ohci);
        }
        break;
    case OHCI_HOST_MASK:
        ohci->hmask = val;
        break;
    case OHCI_HOST_TEST:
        ohci->htest = val;
        break;
    default:
        trace_usb_ohci_mem_write_bad_offset(uint32_t(addr));
        break;
    }
}

const MemoryRegionOps ohci_mem_ops = {
    .read = ohci_mem_read,
    .write = ohci_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Saved state ----

bool ohci_eof_timer_needed(void *opaque)
{
    // Whether the timer runs is part of the state: it is saved only while a frame is due. A
    // controller saved with its bus stopped thus carries no timer section.
    return timer_pending(static_cast<OHCICore *>(opaque)->eof_timer);
}

const VMStateField vmstate_ohci_eof_timer_fields[] = {
    VMSTATE_TIMER_PTR(eof_timer, OHCICore),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ohci_eof_timer = {
    .name = "ohci-core/eof-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ohci_eof_timer_needed,
    .fields = vmstate_ohci_eof_timer_fields,
};

const VMStateField vmstate_ohci_port_fields[] = {
    VMSTATE_UINT32(ctrl, OHCIRootPort),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ohci_port = {
    .name = "ohci-core/port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ohci_port_fields,
};

// What varies at run time. Members fixed at realize, such as num_ports, dma_offset and masterbus,
// are left out because usb_ohci_init sets them from the device's properties on the receiving side.
const VMStateField vmstate_ohci_core_fields[] = {
    VMSTATE_INT64(sof_time, OHCICore),
    VMSTATE_UINT32(ctl, OHCICore),
    VMSTATE_UINT32(status, OHCICore),
    VMSTATE_UINT32(intr_status, OHCICore),
    VMSTATE_UINT32(intr, OHCICore),
    VMSTATE_UINT32(hcca, OHCICore),
    VMSTATE_UINT32(ctrl_head, OHCICore),
    VMSTATE_UINT32(ctrl_cur, OHCICore),
    VMSTATE_UINT32(bulk_head, OHCICore),
    VMSTATE_UINT32(bulk_cur, OHCICore),
    VMSTATE_UINT32(per_cur, OHCICore),
    VMSTATE_UINT32(done, OHCICore),
    VMSTATE_INT32(done_count, OHCICore),
    VMSTATE_UINT16(fsmps, OHCICore),
    VMSTATE_UINT8(fit, OHCICore),
    VMSTATE_UINT16(fi, OHCICore),
    VMSTATE_UINT8(frt, OHCICore),
    VMSTATE_UINT16(frame_number, OHCICore),
    VMSTATE_UINT16(padding, OHCICore),
    VMSTATE_UINT32(pstart, OHCICore),
    VMSTATE_UINT32(lst, OHCICore),
    VMSTATE_UINT32(rhdesc_a, OHCICore),
    VMSTATE_UINT32(rhdesc_b, OHCICore),
    VMSTATE_UINT32(rhstatus, OHCICore),
    VMSTATE_STRUCT_ARRAY(rhport, OHCICore, OHCI_MAX_PORTS, 0, vmstate_ohci_port, OHCIRootPort),
    VMSTATE_UINT32(hstatus, OHCICore),
    VMSTATE_UINT32(hmask, OHCICore),
    VMSTATE_UINT32(hreset, OHCICore),
    VMSTATE_UINT32(htest, OHCICore),
    VMSTATE_UINT32(old_ctl, OHCICore),
    VMSTATE_UINT8_ARRAY(usb_buf, OHCICore, OHCI_USB_BUF),
    VMSTATE_UINT32(async_td, OHCICore),
    VMSTATE_BOOL(async_complete, OHCICore),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const vmstate_ohci_core_subsections[] = {&vmstate_ohci_eof_timer,
                                                                   nullptr};

} // namespace

const VMStateDescription vmstate_ohci_core = {
    .name = "ohci-core",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ohci_core_fields,
    .subsections = vmstate_ohci_core_subsections,
};

// Stops the frame timer and nothing else: registers and a packet in flight are untouched, so
// callers that also need the packet gone use ohci_cancel_async.
void ohci_bus_stop(OHCICore *ohci)
{
    trace_usb_ohci_stop(ohci->name);
    timer_del(ohci->eof_timer);
}

void ohci_hard_reset(OHCICore *ohci)
{
    // Order matters: the soft reset leaves the control register in the suspend state, so it has to
    // be zeroed afterwards. The hub reset then cancels the packet and resets the attached devices.
    ohci_soft_reset(ohci);
    ohci->ctl = 0;
    ohci_root_hub_reset(ohci);
}

// Shared by both device types below. Failures are reported through errp and return before the
// timer is created; usb_ohci_unrealize uses the timer pointer to tell whether there is anything to
// undo.
void usb_ohci_init(OHCICore *ohci, Device *dev, uint32_t num_ports, uint64_t dma_offset,
                   const char *masterbus, uint32_t firstport, AddressSpace *as, Error **errp)
{
    ohci->as = as;
    // Checked before num_ports is stored or used, since it bounds the loops over rhport and over
    // the ports array further down.
    if (num_ports > uint32_t(OHCI_MAX_PORTS)) {
        error_set_generic(errp, "OHCI num-ports=%d is too big (limit is %d ports)", int(num_ports),
                          OHCI_MAX_PORTS);
        return;
    }
    if (usb_frame_time == 0) {
        // One frame is 1,000,000 ns. A bit at 12 MHz lasts 83.3 ns, which integer division makes
        // 83.
        usb_frame_time = 1000000;
        usb_bit_time = 1000000000 / 12000000;
        trace_usb_ohci_init_time(usb_bit_time, usb_frame_time);
    }
    ohci->num_ports = num_ports;
    // With a master bus named, the root ports are handed to that controller's bus from firstport
    // on and no bus is created here. Otherwise the controller owns a bus and registers its ports
    // on it.
    if (masterbus) {
        USBPort *ports[OHCI_MAX_PORTS];
        for (uint32_t i = 0; i < num_ports; i++) {
            ports[i] = &ohci->rhport[i].port;
        }
        Error *err = nullptr;
        usb_register_companion(masterbus, ports, num_ports, firstport, ohci, &ohci_port_ops,
                               USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
        // Recorded for later: usb_ohci_unrealize must not release a bus that was never created,
        // and pci_ohci_bus must not hand it out.
        ohci->masterbus = true;
    } else {
        usb_bus_new(&ohci->bus, sizeof(ohci->bus), &ohci_bus_ops, dev);
        for (uint32_t i = 0; i < num_ports; i++) {
            usb_register_port(&ohci->bus, &ohci->rhport[i].port, ohci, int(i), &ohci_port_ops,
                              USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        }
    }
    memory_region_init_io(&ohci->mem, OBJECT(dev), &ohci_mem_ops, ohci, "ohci", 256);
    ohci->name = object_get_type_name(OBJECT(dev));
    ohci->dma_offset = dma_offset;
    usb_packet_init(&ohci->usb_packet);
    ohci->async_td = 0;
    ohci->eof_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, ohci_frame_boundary, ohci);
}

void usb_ohci_unrealize(OHCICore *ohci)
{
    // Never realized, or already gone.
    if (!ohci->eof_timer) {
        return;
    }
    trace_usb_ohci_exit(ohci->name);
    // Undone in dependency order: no new frames first, then the packet and the endpoints, then the
    // bus the devices hang on, and last the timer and the packet object those steps may still use.
    ohci_bus_stop(ohci);
    ohci_cancel_async(ohci);
    ohci_stop_all_endpoints(ohci);
    if (!ohci->masterbus) {
        usb_bus_release(&ohci->bus);
    }
    timer_free(ohci->eof_timer);
    // Clearing the pointer makes a second call return at the check above.
    ohci->eof_timer = nullptr;
    usb_packet_cleanup(&ohci->usb_packet);
}

// ---- "pci-ohci" and "sysbus-ohci" ----

namespace {

// masterbus stays null unless the property is set, and usb_ohci_init takes that as the request for
// a bus of its own.
struct OHCIPciDevice {
    PCIDevice parent_obj;
    OHCICore state;
    char *masterbus;
    uint32_t num_ports;
    uint32_t firstport;
};

OHCIPciDevice *pci_ohci(void *obj)
{
    return OBJECT_CHECK(OHCIPciDevice, obj, TYPE_PCI_OHCI);
}

void usb_ohci_realize_pci(PCIDevice *dev, Error **errp)
{
    OHCIPciDevice *ohci = pci_ohci(dev);
    dev->config[PCI_CLASS_PROG] = 0x10; // OHCI
    dev->config[PCI_INTERRUPT_PIN] = 0x01;

    Error *err = nullptr;
    usb_ohci_init(&ohci->state, DEVICE(dev), ohci->num_ports, 0, ohci->masterbus, ohci->firstport,
                  pci_get_address_space(dev), &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // Set once the core is up. ohci_die tests this pointer to decide whether there is a PCI status
    // word to update; the system bus variant leaves it unset.
    ohci->state.pci = dev;
    ohci->state.irq = pci_allocate_irq(dev);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &ohci->state.mem);
}

void usb_ohci_exit(PCIDevice *dev)
{
    OHCICore *s = &pci_ohci(dev)->state;
    // The core is shut down before the line is freed, because a controller still running could
    // raise an interrupt on it. The null test covers a device whose realize failed before the line
    // was allocated.
    usb_ohci_unrealize(s);
    if (s->irq) {
        irq_free(s->irq);
        s->irq = nullptr;
    }
}

void usb_ohci_reset_pci(Device *d)
{
    ohci_hard_reset(&pci_ohci(d)->state);
}

const DeviceProperty ohci_pci_properties[] = {
    DEFINE_PROP_STRING("masterbus", OHCIPciDevice, masterbus),
    DEFINE_PROP_UINT32("num-ports", OHCIPciDevice, num_ports, 3),
    DEFINE_PROP_UINT32("firstport", OHCIPciDevice, firstport, 0),
    DEFINE_PROP_END_OF_LIST(),
};

const VMStateField vmstate_ohci_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, OHCIPciDevice),
    VMSTATE_STRUCT(state, OHCIPciDevice, 1, vmstate_ohci_core, OHCICore),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ohci = {
    .name = "ohci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ohci_fields,
};

void ohci_pci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = usb_ohci_realize_pci;
    k->exit = usb_ohci_exit;
    k->vendor_id = 0x106b;
    k->device_id = 0x003f;
    k->class_id = 0x0c03;
    dc->categories |= 1ul << DEVICE_CATEGORY_USB;
    dc->desc = "Apple USB Controller";
    device_class_set_props(dc, ohci_pci_properties);
    dc->hotpluggable = false;
    dc->vmsd = &vmstate_ohci;
    dc->reset = usb_ohci_reset_pci;
}

// Same core as the PCI device, but with a dma_offset property for boards on which the controller's
// 32-bit addresses do not start at 0 of system memory.
struct OHCISysBusDevice {
    SysBusDevice parent_obj;
    OHCICore ohci;
    char *masterbus;
    uint32_t num_ports;
    uint32_t firstport;
    uint64_t dma_offset;
};

OHCISysBusDevice *sysbus_ohci(void *obj)
{
    return OBJECT_CHECK(OHCISysBusDevice, obj, TYPE_SYSBUS_OHCI);
}

void ohci_realize_pxa(Device *dev, Error **errp)
{
    OHCISysBusDevice *s = sysbus_ohci(dev);
    Error *err = nullptr;
    // Descriptors are fetched from the global system address space, shifted by dma_offset, while
    // the PCI variant uses the device's own address space and an offset of 0.
    usb_ohci_init(&s->ohci, dev, s->num_ports, s->dma_offset, s->masterbus, s->firstport,
                  &address_space_memory, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    sysbus_init_irq(&s->parent_obj, &s->ohci.irq);
    // Only mapped out after usb_ohci_init has succeeded, since that call sets up the memory
    // region.
    sysbus_init_mmio(&s->parent_obj, &s->ohci.mem);
}

// The interrupt line belongs to whoever connected it.
void ohci_unrealize_pxa(Device *dev, Error **errp)
{
    usb_ohci_unrealize(&sysbus_ohci(dev)->ohci);
}

void usb_ohci_reset_sysbus(Device *dev)
{
    ohci_hard_reset(&sysbus_ohci(dev)->ohci);
}

const DeviceProperty ohci_sysbus_properties[] = {
    DEFINE_PROP_STRING("masterbus", OHCISysBusDevice, masterbus),
    DEFINE_PROP_UINT32("num-ports", OHCISysBusDevice, num_ports, 3),
    DEFINE_PROP_UINT32("firstport", OHCISysBusDevice, firstport, 0),
    DEFINE_PROP_UINT64("dma-offset", OHCISysBusDevice, dma_offset, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void ohci_sysbus_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = ohci_realize_pxa;
    dc->unrealize = ohci_unrealize_pxa;
    dc->categories |= 1ul << DEVICE_CATEGORY_USB;
    dc->desc = "OHCI USB Controller";
    device_class_set_props(dc, ohci_sysbus_properties);
    dc->reset = usb_ohci_reset_sysbus;
}

// The empty second entry ends the list.
const InterfaceRegistration conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration ohci_types[] = {
    {
        .name = TYPE_PCI_OHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(OHCIPciDevice),
        .class_init = ohci_pci_class_init,
        .interfaces = conventional_pci,
    },
    {
        .name = TYPE_SYSBUS_OHCI,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(OHCISysBusDevice),
        .class_init = ohci_sysbus_class_init,
    },
};

void ohci_register_types()
{
    type_register_static_array(ohci_types, ARRAY_SIZE(ohci_types));
}

} // namespace

type_init(ohci_register_types)

    USBBus *pci_ohci_bus(PCIDevice *dev)
{
    OHCIPciDevice *ohci = pci_ohci(dev);
    // A companion controller has no bus of its own: its ports were registered elsewhere and
    // state.bus was not initialised, so asking for it is a caller's mistake.
    assert(!ohci->state.masterbus);
    return &ohci->state.bus;
}
