// The EHCI controller core: registers, interrupts with their threshold,
// root ports and companion routing, reset, the frame timer and the work
// bottom half that count micro-frames and drive the schedules, and the
// schedules themselves: the asynchronous list of queue heads and the
// periodic frame list with iTDs, siTDs and interrupt queue heads, walked
// by one state machine over cached copies of the queue heads.
#include "util/osdep.h"

#include "hw/usb/hcd-ehci.h"

#include <algorithm>
#include <cstdio>

#include "block/aio.h"
#include "hw/irq.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "trace/trace-hw_usb.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

// A frame is eight micro-frames: 8 * 125000 ns = 1000000 ns.
constexpr int64_t UFRAME_TIMER_NS = 125000;
constexpr int64_t FRAME_TIMER_NS = 1000000;
// ehci_work_bh runs at least this many due micro-frames, three frames' worth, before an interrupt
// may end its loop. Without a minimum, a late controller might not catch up.
constexpr int MIN_UFR_PER_TICK = 24;
// Micro-frames for which the periodic schedule counts as busy after its last activity: 512 / 8 =
// 64 frames. ehci_work_bh counts it down and holds the timer at its fastest normal rate meanwhile.
constexpr int PERIODIC_ACTIVE = 512;
// Despite its name, this selects the status bits that a guest write of one clears.
constexpr uint32_t USBSTS_RO_MASK = 0x3f;
constexpr uint32_t USBINTR_MASK = 0x3f;
constexpr uint32_t PORTSC_RWC_MASK = 0x2a;
// Despite its name, this selects the port bits that ehci_port_write takes over from the guest's
// value. Bits outside it are handled one by one there or keep their state.
constexpr uint32_t PORTSC_RO_MASK = 0x7001c0;

const char *addr2str(hwaddr addr)
{
    switch (addr) {
    case EHCI_USBCMD:
        return "USBCMD";
    case EHCI_USBSTS:
        return "USBSTS";
    case EHCI_USBINTR:
        return "USBINTR";
    case EHCI_FRINDEX:
        return "FRINDEX";
    case EHCI_PERIODICLISTBASE:
        return "P-LIST BASE";
    case EHCI_ASYNCLISTADDR:
        return "A-LIST ADDR";
    case EHCI_CONFIGFLAG:
        return "CONFIGFLAG";
    default:
        return "unknown";
    }
}

void ehci_trace_usbsts(uint32_t mask, int state)
{
    static const struct {
        uint32_t bit;
        const char *name;
    } bits[] = {
        {EHCI_STS_INT, "INT"},   {EHCI_STS_ERRINT, "ERRINT"}, {EHCI_STS_PCD, "PCD"},
        {EHCI_STS_FLR, "FLR"},   {EHCI_STS_HSE, "HSE"},       {EHCI_STS_IAA, "IAA"},
        {EHCI_STS_HALT, "HALT"}, {EHCI_STS_REC, "REC"},       {EHCI_STS_PSS, "PSS"},
        {EHCI_STS_ASS, "ASS"},
    };
    for (const auto &b : bits) {
        if (mask & b.bit) {
            trace_usb_ehci_usbsts(b.name, state);
        }
    }
}

// Changes the status without touching the interrupt line, so it suits state bits such as HALT or
// ASS. Interrupt causes go through ehci_raise_irq. The early return keeps repeated calls out of
// the trace.
void ehci_set_usbsts(EHCICore *s, uint32_t mask)
{
    if ((s->usbsts & mask) == mask) {
        return;
    }
    ehci_trace_usbsts(mask, 1);
    s->usbsts |= mask;
}

void ehci_clear_usbsts(EHCICore *s, uint32_t mask)
{
    if ((s->usbsts & mask) == 0) {
        return;
    }
    ehci_trace_usbsts(mask, 0);
    s->usbsts &= ~mask;
}

// The line is a level: it is high as long as a status bit is both set and enabled, and falls when
// the guest has cleared the last such bit.
void ehci_update_irq(EHCICore *s)
{
    int level = (s->usbsts & s->usbintr & USBINTR_MASK) != 0;
    trace_usb_ehci_irq(level, s->frindex, s->usbsts, s->usbintr);
    irq_set_level(s->irq, level);
}

// Port change, rollover and system errors are seen at once; the others
// wait for the interrupt threshold.
void ehci_raise_irq(EHCICore *s, uint32_t intr)
{
    // One immediate bit in the mask makes the whole mask visible at once, including bits that
    // would otherwise wait.
    if (intr & (EHCI_STS_PCD | EHCI_STS_FLR | EHCI_STS_HSE)) {
        s->usbsts |= intr;
        ehci_update_irq(s);
    } else {
        s->usbsts_pending |= intr;
    }
}

// Publishes the pending causes once the frame index has reached usbsts_frindex, then moves that
// point on by the threshold in micro-frames. With a threshold of 8 and a commit at index 0x100,
// later causes wait until 0x108. Causes that arrive meanwhile collect in usbsts_pending and go out
// together.
void ehci_commit_irq(EHCICore *s)
{
    if (!s->usbsts_pending) {
        return;
    }
    if (s->usbsts_frindex > s->frindex) {
        return;
    }
    uint32_t itc = (s->usbcmd >> EHCI_CMD_ITC_SH) & 0xff;
    s->usbsts |= s->usbsts_pending;
    s->usbsts_pending = 0;
    s->usbsts_frindex = s->frindex + itc;
    ehci_update_irq(s);
}

bool ehci_enabled(EHCICore *s)
{
    return s->usbcmd & EHCI_CMD_RUNSTOP;
}

bool ehci_async_enabled(EHCICore *s)
{
    return ehci_enabled(s) && (s->usbcmd & EHCI_CMD_ASE);
}

bool ehci_periodic_enabled(EHCICore *s)
{
    return ehci_enabled(s) && (s->usbcmd & EHCI_CMD_PSE);
}

// HALT clears as soon as the run bit is set, but appears only after both schedules have become
// inactive. A guest that clears the run bit therefore sees HALT when the bottom half has wound the
// schedules down.
void ehci_update_halt(EHCICore *s)
{
    if (s->usbcmd & EHCI_CMD_RUNSTOP) {
        ehci_clear_usbsts(s, EHCI_STS_HALT);
    } else if (s->astate == EST_INACTIVE && s->pstate == EST_INACTIVE) {
        ehci_set_usbsts(s, EHCI_STS_HALT);
    }
}

} // namespace

// Declared outside the unnamed namespace to match the definitions further down. The same
// declarations inside it would name different functions.
void ehci_queues_rip_all(EHCICore *s, int async);
void ehci_queues_rip_device(EHCICore *s, USBDevice *dev, int async);
void ehci_advance_async_state(EHCICore *s);
void ehci_advance_periodic_state(EHCICore *s);
void ehci_packet_complete(USBPort *port, USBPacket *packet);

namespace {

// ---- Root ports ----

EHCICore *port_core(USBPort *port)
{
    return static_cast<EHCICore *>(port->opaque);
}

// The owner bit decides who sees the device. For a companion port the device pointer is filled in
// first, so the companion's attach handler finds it, and the EHCI status bits stay untouched.
void ehci_port_attach(USBPort *port)
{
    EHCICore *s = port_core(port);
    uint32_t *portsc = &s->portsc[port->index];
    const char *owner = (*portsc & EHCI_PORT_POWNER) ? "comp" : "ehci";
    trace_usb_ehci_port_attach(port->index, owner, port->dev->product_desc);
    if (*portsc & EHCI_PORT_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        companion->dev = port->dev;
        companion->ops->attach(companion);
        return;
    }
    *portsc |= EHCI_PORT_CONNECT | EHCI_PORT_CSC;
    ehci_raise_irq(s, EHCI_STS_PCD);
}

void ehci_port_detach(USBPort *port)
{
    EHCICore *s = port_core(port);
    uint32_t *portsc = &s->portsc[port->index];
    const char *owner = (*portsc & EHCI_PORT_POWNER) ? "comp" : "ehci";
    trace_usb_ehci_port_detach(port->index, owner);
    if (*portsc & EHCI_PORT_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        // The companion's handler runs while its port still points at the device; the pointer is
        // cleared afterwards.
        companion->ops->detach(companion);
        companion->dev = nullptr;
        // A disconnect gives the port back to the EHCI controller.
        *portsc &= ~EHCI_PORT_POWNER;
        return;
    }
    // Queues keep a bare pointer to the device, so both schedules must drop theirs before the
    // device goes away. Their packets in flight are cancelled on the way.
    ehci_queues_rip_device(s, port->dev, 0);
    ehci_queues_rip_device(s, port->dev, 1);
    *portsc &= ~(EHCI_PORT_CONNECT | EHCI_PORT_PED | EHCI_PORT_SUSPEND);
    *portsc |= EHCI_PORT_CSC;
    ehci_raise_irq(s, EHCI_STS_PCD);
}

// A device behind a hub goes away while the hub stays on the root port. The queues are dropped as
// in ehci_port_detach, but the port status does not change.
void ehci_child_detach(USBPort *port, USBDevice *child)
{
    EHCICore *s = port_core(port);
    if (s->portsc[port->index] & EHCI_PORT_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        companion->ops->child_detach(companion, child);
        return;
    }
    ehci_queues_rip_device(s, child, 0);
    ehci_queues_rip_device(s, child, 1);
}

void ehci_port_wakeup(USBPort *port)
{
    EHCICore *s = port_core(port);
    uint32_t *portsc = &s->portsc[port->index];
    if (*portsc & EHCI_PORT_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        // The wakeup hook is optional for a companion, so it is tested first; attach, detach and
        // complete are called without a test.
        if (companion->ops->wakeup) {
            companion->ops->wakeup(companion);
        }
        return;
    }
    if (*portsc & EHCI_PORT_SUSPEND) {
        trace_usb_ehci_port_wakeup(port->index);
        *portsc |= EHCI_PORT_FPRES;
        ehci_raise_irq(s, EHCI_STS_PCD);
    }
    // Runs the schedules soon even if the port was not suspended, as the device may have new work
    // for a waiting endpoint.
    bh_schedule(s->async_bh);
}

const USBPortOps ehci_port_ops = {
    .attach = ehci_port_attach,
    .detach = ehci_port_detach,
    .child_detach = ehci_child_detach,
    .wakeup = ehci_port_wakeup,
    .complete = ehci_packet_complete,
};

// Works only while bus is the first member of EHCICore. Moving that field would break every bus
// callback.
EHCICore *bus_core(USBBus *bus)
{
    return reinterpret_cast<EHCICore *>(bus);
}

void ehci_register_companion(USBBus *bus, USBPort *ports[], uint32_t portcount, uint32_t firstport,
                             Error **errp)
{
    EHCICore *s = bus_core(bus);
    // The count is tested on its own first, which also keeps the subtraction in the message from
    // going below zero. Both this check and the loop after it finish before anything is changed,
    // so a refused companion leaves the ports as they were.
    if (portcount > EHCI_NUM_PORTS || firstport + portcount > EHCI_NUM_PORTS) {
        error_set_generic(errp, "firstport must be between 0 and %u",
                          portcount > EHCI_NUM_PORTS ? 0u : EHCI_NUM_PORTS - portcount);
        return;
    }
    for (uint32_t i = 0; i < portcount; i++) {
        if (s->companion_ports[firstport + i]) {
            error_set_generic(errp,
                              "firstport %u asks for ports %u-%u, but port %u has a companion "
                              "assigned already",
                              firstport, firstport, firstport + portcount - 1, firstport + i);
            return;
        }
    }
    for (uint32_t i = 0; i < portcount; i++) {
        s->companion_ports[firstport + i] = ports[i];
        // usb_ehci_realize registers the ports for high speed only. With a companion behind it, a
        // port can take low and full speed devices too.
        s->ports[firstport + i].speedmask |= USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL;
        // Ports start out owned by the companion.
        s->portsc[firstport + i] = EHCI_PORT_POWNER;
    }
    s->companion_count++;
    // Number of companions in the high four bits, ports per companion in the low four: the third
    // companion with two ports gives 0x32. The port count is that of the latest registration, so
    // the companions are expected to have equal counts.
    s->caps[0x05] = uint8_t((s->companion_count << 4) | portcount);
}

void ehci_wakeup_endpoint(USBBus *bus, USBEndpoint *ep, unsigned int stream)
{
    (void)stream;
    EHCICore *s = bus_core(bus);
    USBPort *port = ep->dev->port;
    // Devices behind a hub have the hub's ports; only root ports have an
    // owner bit.
    if (port && port->opaque == s && port->index >= 0 && port->index < s->portnr &&
        (s->portsc[port->index] & EHCI_PORT_POWNER)) {
        return;
    }
    // Marking the periodic schedule busy makes the next ehci_work_bh reset async_stepdown, so a
    // controller that had slowed down polls every frame again. Ports owned by a companion returned
    // above, since their work is not done here.
    s->periodic_sched_active = PERIODIC_ACTIVE;
    bh_schedule(s->async_bh);
}

const USBBusOps ehci_bus_ops_companion = {
    .register_companion = ehci_register_companion,
    .wakeup_endpoint = ehci_wakeup_endpoint,
};

const USBBusOps ehci_bus_ops_standalone = {
    .register_companion = nullptr,
    .wakeup_endpoint = ehci_wakeup_endpoint,
};

// ---- Registers ----

uint64_t ehci_caps_read(void *ptr, hwaddr addr, unsigned size)
{
    (void)size;
    // Wider guest reads are split into single bytes by the impl sizes below, so the address can
    // index the byte array directly.
    return static_cast<EHCICore *>(ptr)->caps[addr];
}

// The capability registers are read-only: guest writes are accepted and dropped.
void ehci_caps_write(void *, hwaddr, uint64_t, unsigned) {}

uint64_t ehci_opreg_read(void *ptr, hwaddr addr, unsigned size)
{
    (void)size;
    EHCICore *s = static_cast<EHCICore *>(ptr);
    uint32_t val;
    // usb_ehci_pre_save rounds the counter down in the same way, so the guest does not see the
    // index go backwards after a restore: 0x13 reads as 0x10 both before and after.
    if (addr == EHCI_FRINDEX) {
        // Whole frames only.
        val = s->frindex & ~7u;
    } else {
        val = s->opreg[addr >> 2];
    }
    trace_usb_ehci_opreg_read(uint32_t(addr + s->opregbase), addr2str(addr), val);
    return val;
}

uint64_t ehci_port_read(void *ptr, hwaddr addr, unsigned size)
{
    (void)size;
    EHCICore *s = static_cast<EHCICore *>(ptr);
    uint32_t val = s->portsc[addr >> 2];
    trace_usb_ehci_portsc_read(uint32_t(addr + s->opregbase + s->portscbase), int(addr >> 2), val);
    return val;
}

// Moves a port between the EHCI controller and its companion. Ports without a companion are left
// alone, and so is a port that already has the wanted owner.
void ehci_port_owner_write(EHCICore *s, int port, uint32_t owner)
{
    USBDevice *dev = s->ports[port].dev;
    uint32_t *portsc = &s->portsc[port];
    if (!s->companion_ports[port]) {
        return;
    }
    owner &= EHCI_PORT_POWNER;
    if ((*portsc & EHCI_PORT_POWNER) == owner) {
        return;
    }
    // The attach and detach callbacks route by the owner bit, so the device is detached under the
    // old owner, the bit changes, and the device is attached under the new one. Flipping the bit
    // first would send the detach to the wrong controller.
    if (dev && dev->attached) {
        usb_detach(&s->ports[port]);
    }
    *portsc &= ~EHCI_PORT_POWNER;
    *portsc |= owner;
    if (dev && dev->attached) {
        usb_attach(&s->ports[port]);
    }
}

void ehci_port_write(void *ptr, hwaddr addr, uint64_t data, unsigned size)
{
    (void)size;
    EHCICore *s = static_cast<EHCICore *>(ptr);
    int port = int(addr >> 2);
    uint32_t val = uint32_t(data);
    uint32_t *portsc = &s->portsc[port];
    uint32_t old = *portsc;
    USBDevice *dev = s->ports[port].dev;
    hwaddr where = addr + s->opregbase + s->portscbase;

    trace_usb_ehci_portsc_write(uint32_t(where), port, val);
    // Write one to clear the change bits.
    *portsc &= ~(val & PORTSC_RWC_MASK);
    // The guest may disable a port but not enable it.
    *portsc &= val | ~EHCI_PORT_PED;
    // Uses the full value, because the mask on the next line removes the owner bit. It also runs
    // before the reset and resume checks, so those act on the state after a change of owner.
    ehci_port_owner_write(s, port, val);
    val &= PORTSC_RO_MASK;

    if ((val & EHCI_PORT_PRESET) && !(*portsc & EHCI_PORT_PRESET)) {
        trace_usb_ehci_port_reset(port, 1);
    }
    // The device is reset on the falling edge: the guest writes the reset bit as one, later as
    // zero, and the second write does the work. The enable bit added to val here is not cut off,
    // since val was masked earlier.
    if (!(val & EHCI_PORT_PRESET) && (*portsc & EHCI_PORT_PRESET)) {
        trace_usb_ehci_port_reset(port, 0);
        if (dev && dev->attached) {
            usb_port_reset(&s->ports[port]);
            *portsc &= ~EHCI_PORT_CSC;
        }
        // The end of the reset enables a high-speed device.
        if (dev && dev->attached && (dev->speedmask & USB_SPEED_MASK_HIGH)) {
            val |= EHCI_PORT_PED;
        }
    }
    if ((val & EHCI_PORT_SUSPEND) && !(*portsc & EHCI_PORT_SUSPEND)) {
        trace_usb_ehci_port_suspend(port);
    }
    // Resume also ends on the falling edge. Suspend is dropped from the value even if the guest
    // wrote it as one, so the port leaves suspend in the same write.
    if (!(val & EHCI_PORT_FPRES) && (*portsc & EHCI_PORT_FPRES)) {
        trace_usb_ehci_port_resume(port);
        val &= ~EHCI_PORT_SUSPEND;
    }
    *portsc &= ~PORTSC_RO_MASK;
    *portsc |= val;
    trace_usb_ehci_portsc_change(uint32_t(where), port, *portsc, old);
}

// Each case turns val into what the register should hold, and the store after the switch writes
// it. A case that changes the register itself must therefore load val again, or the store would
// undo its work.
void ehci_opreg_write(void *ptr, hwaddr addr, uint64_t data, unsigned size)
{
    (void)size;
    EHCICore *s = static_cast<EHCICore *>(ptr);
    uint32_t val = uint32_t(data);
    uint32_t *mmio = &s->opreg[addr >> 2];
    uint32_t old = *mmio;
    trace_usb_ehci_opreg_write(uint32_t(addr + s->opregbase), addr2str(addr), val);

    switch (addr) {
    case EHCI_USBCMD:
        if (val & EHCI_CMD_HCRESET) {
            ehci_reset(s);
            // Takes over the command value set by the reset. The guest's value would put the reset
            // bit back, and the guest would never see the reset finish.
            val = s->usbcmd;
            break;
        }
        // Only the 1024-entry frame list exists.
        if ((val & EHCI_CMD_FLS) && !(s->usbcmd & EHCI_CMD_FLS)) {
            fprintf(stderr, "attempt to set frame list size -- value %d\n",
                    int(val & EHCI_CMD_FLS));
            val &= ~EHCI_CMD_FLS;
        }
        // The doorbell bit stays set in the register until ehci_advance_async_state has made a
        // full pass and dropped the queues it did not meet. Clearing the step-down brings that
        // pass forward.
        if (val & EHCI_CMD_IAAD) {
            s->async_stepdown = 0;
            bh_schedule(s->async_bh);
            trace_usb_ehci_doorbell_ring();
        }
        {
            constexpr uint32_t run = EHCI_CMD_RUNSTOP | EHCI_CMD_PSE | EHCI_CMD_ASE;
            if ((val & run) != (s->usbcmd & run)) {
                // Time restarts at now only while the periodic schedule is idle. Restarting it
                // during a running schedule would lose the micro-frames that have passed but are
                // not processed yet.
                if (s->pstate == EST_INACTIVE) {
                    s->last_run_ns = uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
                }
                // Stored ahead of the common store because ehci_update_halt reads the run bit from
                // the register.
                s->usbcmd = val;
                ehci_update_halt(s);
                s->async_stepdown = 0;
                bh_schedule(s->async_bh);
            }
        }
        break;
    case EHCI_USBSTS:
        // Writing one clears a bit, and the register then keeps what is left: status 0x05 with a
        // write of 0x01 leaves 0x04. Reloading val stops the final store from writing the guest's
        // mask into the status.
        val &= USBSTS_RO_MASK;
        ehci_clear_usbsts(s, val);
        val = s->usbsts;
        ehci_update_irq(s);
        break;
    case EHCI_USBINTR:
        val &= USBINTR_MASK;
        // The rollover interrupt depends on frames being counted, so the bottom half must run even
        // with both schedules off. It then keeps its own timer going as long as this bit is
        // enabled.
        if (ehci_enabled(s) && (val & EHCI_STS_FLR)) {
            bh_schedule(s->async_bh);
        }
        break;
    case EHCI_FRINDEX:
        val &= 0x00003fff;
        // The commit point moves with the index. Otherwise a guest that sets a lower index would
        // get no pending interrupts until the index had climbed back to the old point.
        s->usbsts_frindex = val;
        break;
    case EHCI_CONFIGFLAG:
        val &= 0x1;
        // Writing zero leaves the present owners as they are; ports go back to a companion through
        // their own owner bits.
        if (val) {
            // The EHCI controller takes every port.
            for (int i = 0; i < s->portnr; i++) {
                ehci_port_owner_write(s, i, 0);
            }
        }
        break;
    case EHCI_PERIODICLISTBASE:
        if (ehci_periodic_enabled(s)) {
            fprintf(stderr, "ehci: PERIODIC list base register set while periodic schedule\n"
                            "      is enabled and HC is enabled\n");
        }
        break;
    case EHCI_ASYNCLISTADDR:
        if (ehci_async_enabled(s)) {
            fprintf(stderr, "ehci: ASYNC list address register set while async schedule\n"
                            "      is enabled and HC is enabled\n");
        }
        break;
    default:
        break;
    }
    *mmio = val;
    trace_usb_ehci_opreg_change(uint32_t(addr + s->opregbase), addr2str(addr), *mmio, old);
}

const MemoryRegionOps ehci_mmio_caps_ops = {
    .read = ehci_caps_read,
    .write = ehci_caps_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

const MemoryRegionOps ehci_mmio_opreg_ops = {
    .read = ehci_opreg_read,
    .write = ehci_opreg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

const MemoryRegionOps ehci_mmio_port_ops = {
    .read = ehci_port_read,
    .write = ehci_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Frame counting and the work bottom half ----

void ehci_update_frindex(EHCICore *s, int uframes)
{
    // The index stands still when the controller is stopped and the periodic schedule has wound
    // down. After a stop it still counts until the schedule is inactive.
    if (!ehci_enabled(s) && s->pstate == EST_INACTIVE) {
        return;
    }
    // A rollover of the 1024-frame list.
    if ((s->frindex % 0x2000) + uint32_t(uframes) >= 0x2000) {
        // 1024 frames of eight micro-frames are 0x2000 counts. At index 0x1fff one more
        // micro-frame reaches 0x2000 and raises the interrupt; at 0x1ffe it does not yet.
        ehci_raise_irq(s, EHCI_STS_FLR);
    }
    // The frame index wraps at 0x4000; the commit point wraps with it.
    uint32_t rollovers = (s->frindex + uint32_t(uframes)) / 0x4000;
    // The commit point can lie beyond the wrap. A commit at 0x3ffc with a threshold of 8 sets it
    // to 0x4004, which becomes 4 when the index returns to 0. A point already passed, such as
    // 0x3ff0, becomes 0, so the next commit need not wait.
    if (rollovers > 0) {
        if (s->usbsts_frindex >= 0x4000 * rollovers) {
            s->usbsts_frindex -= 0x4000 * rollovers;
        } else {
            s->usbsts_frindex = 0;
        }
    }
    s->frindex = (s->frindex + uint32_t(uframes)) % 0x4000;
}

void ehci_work_bh(void *opaque)
{
    EHCICore *s = static_cast<EHCICore *>(opaque);
    // The schedule walk works on shared state and is not reentrant, so a nested call returns at
    // once.
    if (s->working) {
        return;
    }
    s->working = true;

    bool need_timer = false;
    uint64_t t_now = uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
    // Only whole micro-frames are counted, and last_run_ns moves on by just those. After 300000 ns
    // two are run and the remaining 50000 ns count toward the next turn, so no time is lost to
    // rounding.
    uint64_t ns_elapsed = t_now - s->last_run_ns;
    uint64_t uframes = ns_elapsed / UFRAME_TIMER_NS;

    if (ehci_periodic_enabled(s) || s->pstate != EST_INACTIVE) {
        need_timer = true;
        // Limits the catching up after a long pause. With maxframes 128 at most 1024 micro-frames
        // are run; older ones move the index and the clock, but their frame list entries are not
        // visited.
        if (uframes > uint64_t(s->maxframes) * 8) {
            uint64_t skipped = uframes - uint64_t(s->maxframes) * 8;
            ehci_update_frindex(s, int(skipped));
            s->last_run_ns += UFRAME_TIMER_NS * skipped;
            uframes -= skipped;
        }
        for (uint64_t i = 0; i < uframes; i++) {
            // Stop early for an interrupt, once enough work was done.
            if (i >= MIN_UFR_PER_TICK) {
                // Pending causes are committed first, as the test after it sees only published
                // status. Micro-frames left by the break stay due, because last_run_ns has moved
                // only past those that were run.
                ehci_commit_irq(s);
                if (s->usbsts & s->usbintr & USBINTR_MASK) {
                    break;
                }
            }
            if (s->periodic_sched_active) {
                s->periodic_sched_active--;
            }
            ehci_update_frindex(s, 1);
            // The index moves before the test, so the frame list is walked once for each frame, at
            // the moment the index enters it.
            if ((s->frindex & 7) == 0) {
                ehci_advance_periodic_state(s);
            }
            s->last_run_ns += UFRAME_TIMER_NS;
        }
    } else {
        // With no periodic schedule there is nothing to visit, so the elapsed time is added in one
        // step.
        s->periodic_sched_active = 0;
        ehci_update_frindex(s, int(uframes));
        s->last_run_ns += UFRAME_TIMER_NS * uframes;
    }

    // Idle turns slow the timer down. With maxframes 128 the step-down grows by one a turn to 64,
    // which makes the timer wait 65 frames at the slowest. Periodic activity, and further down
    // asynchronous work or a pending interrupt, set it back to zero.
    if (s->periodic_sched_active) {
        s->async_stepdown = 0;
    } else if (s->async_stepdown < s->maxframes / 2) {
        s->async_stepdown++;
    }

    if (ehci_async_enabled(s) || s->astate != EST_INACTIVE) {
        need_timer = true;
        ehci_advance_async_state(s);
    }

    // Comes after the asynchronous pass so that causes it raised can go out in this turn if the
    // threshold allows.
    ehci_commit_irq(s);
    // Causes held back by the threshold need another turn soon. Without the timer they could stay
    // unpublished for good once both schedules are idle.
    if (s->usbsts_pending) {
        need_timer = true;
        s->async_stepdown = 0;
    }
    if (ehci_enabled(s) && (s->usbintr & EHCI_STS_FLR)) {
        need_timer = true;
    }
    if (need_timer) {
        // A quick turn after an asynchronous interrupt.
        if (s->int_req_by_async && (s->usbsts & EHCI_STS_INT)) {
            // A quarter of a frame is 250 microseconds. The guest often queues its next transfer
            // when it handles the interrupt, and this turn picks that up early.
            timer_mod(s->frame_timer, int64_t(t_now) + FRAME_TIMER_NS / 4);
            s->int_req_by_async = false;
        } else {
            timer_mod(s->frame_timer,
                      int64_t(t_now) + FRAME_TIMER_NS * int64_t(s->async_stepdown + 1));
        }
    }
    s->working = false;
}

void ehci_frame_timer(void *opaque)
{
    bh_schedule(static_cast<EHCICore *>(opaque)->async_bh);
}

// ---- Schedules ----

} // namespace

struct EHCIPacket;

// The controller's record of a guest queue head, kept between passes in aqueues or pqueues and
// found again by qhaddr. It owns its packets. qh is the state as last read or written back, and
// ehci_verify_qh compares it with guest memory to notice changes made by the guest.
struct EHCIQueue {
    EHCICore *ehci;
    ITailLink<EHCIQueue> next;
    // Times met in the current pass.
    uint32_t seen;
    // Value of last_run_ns when ehci_queues_rip_unused last found the queue seen; the age of an
    // unused queue counts from here.
    uint64_t ts;
    int async;
    // Transactions a periodic queue may still run in this visit. ehci_state_fetchqh loads it and
    // ehci_state_executing counts it down.
    int transact_ctr;
    // 0 next, 1 epchar, 2 epcap, 3 current qTD, 4-11 the overlay.
    uint32_t qh[12];
    uint32_t qhaddr;
    // Link of the qTD being worked on, with its low bits as read from the guest. ehci_verify_qtd
    // compares it with the packet's own qtdaddr, so both must keep the same form.
    uint32_t qtdaddr;
    // Zero until the first packet has run. A change on a data endpoint is how ehci_execute notices
    // that the old direction has stopped.
    int last_pid;
    USBDevice *dev;
    // Oldest first.
    ITailHead<EHCIPacket> packets;
};

// NONE has no mapped buffer. INITIALIZED has one and may be run or retried, INFLIGHT is held by
// the device, and FINISHED waits for a pass to collect the result. ehci_free_packet relies on
// this: a packet in any state but NONE still has a mapping to release.
enum EHCIAsyncState {
    EHCI_ASYNC_NONE = 0,
    EHCI_ASYNC_INITIALIZED,
    EHCI_ASYNC_INFLIGHT,
    EHCI_ASYNC_FINISHED,
};

// One qTD handed to a device. packet must stay the first member, as ehci_packet_complete casts the
// USBPacket pointer back to this type. qtd is the copy read from the guest, used to notice later
// changes.
struct EHCIPacket {
    // The core's complete finds the record from its packet.
    USBPacket packet;
    EHCIQueue *queue;
    ITailLink<EHCIPacket> next;
    // 0 next, 1 alternate next, 2 token, 3-7 buffer pointers.
    uint32_t qtd[8];
    uint32_t qtdaddr;
    DmaSgList sgl;
    int pid;
    EHCIAsyncState async;
};

namespace {

// QH words.
constexpr int QH_NEXT = 0;
constexpr int QH_EPCHAR = 1;
constexpr int QH_EPCAP = 2;
constexpr int QH_CURRENT = 3;
// From here the overlay repeats the qTD layout: queue head word 4 + n corresponds to qTD word n.
// ehci_state_writeback relies on it when it copies the token and first buffer pointer in one go.
constexpr int QH_NEXT_QTD = 4;
constexpr int QH_ALTNEXT = 5;
constexpr int QH_TOKEN = 6;
constexpr int QH_BUFPTR = 7;
// qTD words.
constexpr int QTD_NEXT = 0;
constexpr int QTD_ALTNEXT = 1;
constexpr int QTD_TOKEN = 2;
constexpr int QTD_BUFPTR = 3;

// Limit for the search in ehci_state_waitlisthead. A list that loops without a head or a way back
// to its start would otherwise never end.
constexpr int MAX_QH = 100;
constexpr uint32_t BUFPTR_MASK = 0xfffff000;

bool nlptr_tbit(uint32_t x)
{
    return x & 1;
}

// Linked structures are aligned to 32 bytes, which frees the low five bits for the end mark and
// the type. The link 0x1002 gives address 0x1000, type 1 and no end mark.
uint32_t nlptr_get(uint32_t x)
{
    return x & 0xffffffe0;
}

uint32_t nlptr_type(uint32_t x)
{
    return (x >> 1) & 3;
}

uint32_t get_field(uint32_t data, uint32_t mask, uint32_t shift)
{
    return (data & mask) >> shift;
}

// Bits of val that do not fit the field are cut off by the mask, so neighbouring fields stay
// intact.
void set_field(uint32_t *data, uint32_t val, uint32_t mask, uint32_t shift)
{
    *data = (*data & ~mask) | ((val << shift) & mask);
}

const char *state_name(uint32_t state)
{
    static const char *const names[] = {
        "INACTIVE",    "ACTIVE",   "EXECUTING", "SLEEPING",     "WAITLISTHEAD",
        "FETCH ENTRY", "FETCH QH", "FETCH ITD", "unknown",      "ADVANCEQUEUE",
        "FETCH QTD",   "EXECUTE",  "WRITEBACK", "HORIZONTALQH",
    };
    // The table is indexed from EST_INACTIVE, so its order must follow the EST_ values. The first
    // test also keeps the subtraction from wrapping.
    if (state < EST_INACTIVE || state - EST_INACTIVE >= ARRAY_SIZE(names)) {
        return "unknown";
    }
    return names[state - EST_INACTIVE];
}

void ehci_guest_bug(EHCICore *s, const char *message)
{
    (void)s;
    trace_usb_ehci_guest_bug(message);
    warn_report("%s", message);
}

// An access that reached no memory (nothing there, or an IOMMU refused
// it), or a core without an address space: Host System Error, and the
// controller stops.
void ehci_dma_error(EHCICore *s)
{
    // This cause skips the interrupt threshold, so the guest hears of it at once. Clearing the run
    // bit is also the signal by which ehci_advance_state ends its walk; HALT follows when both
    // schedules have become inactive.
    ehci_raise_irq(s, EHCI_STS_HSE);
    s->usbcmd &= ~EHCI_CMD_RUNSTOP;
    trace_usb_ehci_dma_error();
}

// Guest memory, word by word; -1 (with HSE and the controller stopped)
// when the access fails.
int ehci_dwords(EHCICore *s, uint32_t addr, uint32_t *buf, int num, DMADirection dir)
{
    // Guest structures are little-endian, so words are taken apart and put together byte by byte,
    // whatever the host order. Directions are seen from the controller: TO_DEVICE reads guest
    // memory. After a failure the words before the bad one have already been transferred, so
    // callers must not treat -1 as nothing done.
    for (int i = 0; i < num; i++, addr += 4) {
        uint8_t b[4];
        if (dir == DMA_FROM_DEVICE) {
            for (int k = 0; k < 4; k++) {
                b[k] = uint8_t(buf[i] >> (8 * k));
            }
        }
        if (!s->as || dma_memory_copy(s->as, addr, b, 4, dir)) {
            ehci_dma_error(s);
            return -1;
        }
        if (dir == DMA_TO_DEVICE) {
            buf[i] =
                uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        }
    }
    return num;
}

int get_dwords(EHCICore *s, uint32_t addr, uint32_t *buf, int num)
{
    return ehci_dwords(s, addr, buf, num, DMA_TO_DEVICE);
}

int put_dwords(EHCICore *s, uint32_t addr, uint32_t *buf, int num)
{
    return ehci_dwords(s, addr, buf, num, DMA_FROM_DEVICE);
}

// Both schedules share the handlers, and async selects which state is changed. The status bits ASS
// and PSS follow from it, and a schedule that becomes inactive may complete a pending halt, so the
// state should normally be changed here and not by direct assignment.
void ehci_set_state(EHCICore *s, int async, uint32_t state)
{
    if (async) {
        trace_usb_ehci_state("async", state_name(state));
        s->astate = state;
        if (s->astate == EST_INACTIVE) {
            ehci_clear_usbsts(s, EHCI_STS_ASS);
            ehci_update_halt(s);
        } else {
            ehci_set_usbsts(s, EHCI_STS_ASS);
        }
    } else {
        trace_usb_ehci_state("periodic", state_name(state));
        s->pstate = state;
        if (s->pstate == EST_INACTIVE) {
            ehci_clear_usbsts(s, EHCI_STS_PSS);
            ehci_update_halt(s);
        } else {
            ehci_set_usbsts(s, EHCI_STS_PSS);
        }
    }
}

uint32_t ehci_get_state(EHCICore *s, int async)
{
    return async ? s->astate : s->pstate;
}

void ehci_set_fetch_addr(EHCICore *s, int async, uint32_t addr)
{
    if (async) {
        s->a_fetch_addr = addr;
    } else {
        s->p_fetch_addr = addr;
    }
}

uint32_t ehci_get_fetch_addr(EHCICore *s, int async)
{
    return async ? s->a_fetch_addr : s->p_fetch_addr;
}

void ehci_trace_qh(EHCIQueue *q, uint32_t addr, const uint32_t *qh)
{
    trace_usb_ehci_qh_ptrs(q, addr, qh[QH_NEXT], qh[QH_CURRENT], qh[QH_NEXT_QTD], qh[QH_ALTNEXT]);
    trace_usb_ehci_qh_fields(addr, int(get_field(qh[QH_EPCHAR], QH_EPCHAR_RL_MASK, 28)),
                             int(get_field(qh[QH_EPCHAR], QH_EPCHAR_MPLEN_MASK, 16)),
                             int(get_field(qh[QH_EPCHAR], QH_EPCHAR_EPS_MASK, 12)),
                             int(get_field(qh[QH_EPCHAR], QH_EPCHAR_EP_MASK, 8)),
                             int(qh[QH_EPCHAR] & QH_EPCHAR_DEVADDR_MASK));
    trace_usb_ehci_qh_bits(addr, bool(qh[QH_EPCHAR] & QH_EPCHAR_C),
                           bool(qh[QH_EPCHAR] & QH_EPCHAR_H), bool(qh[QH_EPCHAR] & QH_EPCHAR_DTC),
                           bool(qh[QH_EPCHAR] & QH_EPCHAR_I));
}

void ehci_trace_qtd(EHCIQueue *q, uint32_t addr, const uint32_t *qtd)
{
    uint32_t t = qtd[QTD_TOKEN];
    trace_usb_ehci_qtd_ptrs(q, addr, qtd[QTD_NEXT], qtd[QTD_ALTNEXT]);
    trace_usb_ehci_qtd_fields(addr, int(get_field(t, QTD_TOKEN_TBYTES_MASK, 16)),
                              int(get_field(t, QTD_TOKEN_CPAGE_MASK, 12)),
                              int(get_field(t, QTD_TOKEN_CERR_MASK, 10)),
                              int(get_field(t, QTD_TOKEN_PID_MASK, 8)));
    trace_usb_ehci_qtd_bits(addr, bool(t & QTD_TOKEN_IOC), bool(t & QTD_TOKEN_ACTIVE),
                            bool(t & QTD_TOKEN_HALT), bool(t & QTD_TOKEN_BABBLE),
                            bool(t & QTD_TOKEN_XACTERR));
}

// An undefined code gives 0, which ehci_execute refuses on data endpoints.
int ehci_get_pid(const uint32_t *qtd)
{
    switch (get_field(qtd[QTD_TOKEN], QTD_TOKEN_PID_MASK, QTD_TOKEN_PID_SH)) {
    case 0:
        return USB_TOKEN_OUT;
    case 1:
        return USB_TOKEN_IN;
    case 2:
        return USB_TOKEN_SETUP;
    default:
        fprintf(stderr, "bad token\n");
        return 0;
    }
}

uint32_t qh_endp(const EHCIQueue *q)
{
    return get_field(q->qh[QH_EPCHAR], QH_EPCHAR_EP_MASK, QH_EPCHAR_EP_SH);
}

// A data endpoint must keep the pid of its last packet. Before the first packet last_pid is 0 and
// either direction is accepted.
bool ehci_verify_pid(EHCIQueue *q, const uint32_t *qtd)
{
    if (qh_endp(q) == 0) {
        // Control endpoints change the pid within a transfer.
        return true;
    }
    return q->last_pid == 0 || q->last_pid == ehci_get_pid(qtd);
}

// Only enabled ports are searched. A high-speed device gets its enable bit at the end of a port
// reset, so before that its queues find no device.
USBDevice *ehci_find_device(EHCICore *s, uint8_t addr)
{
    for (int i = 0; i < EHCI_NUM_PORTS; i++) {
        if (!(s->portsc[i] & EHCI_PORT_PED)) {
            continue;
        }
        if (USBDevice *dev = usb_find_device(&s->ports[i], addr)) {
            return dev;
        }
    }
    return nullptr;
}

// ---- Packets and queues ----

EHCIPacket *ehci_alloc_packet(EHCIQueue *q)
{
    // Zeroed memory gives the state EHCI_ASYNC_NONE. Adding at the tail keeps the packets in qTD
    // order, so the first one is the packet the handlers work on.
    auto *p = g_new0(EHCIPacket, 1);
    p->queue = q;
    usb_packet_init(&p->packet);
    itailq_insert_tail<&EHCIPacket::next>(&q->packets, p);
    trace_usb_ehci_packet_action(p->queue, p, "alloc");
    return p;
}

void ehci_free_packet(EHCIPacket *p);

// Without a pid or a device no packet has been run that would need stopping.
void ehci_queue_stopped(EHCIQueue *q)
{
    if (!q->last_pid || !q->dev) {
        return;
    }
    USBEndpoint *ep = usb_ep_get(q->dev, q->last_pid, int(qh_endp(q)));
    usb_device_ep_stopped(q->dev, ep);
}

int ehci_cancel_queue(EHCIQueue *q)
{
    trace_usb_ehci_queue_action(q, "cancel");
    int packets = 0;
    // An idle queue returns early, so the device is not told that an endpoint stopped when nothing
    // was cancelled.
    if (itailq_empty(&q->packets)) {
        return 0;
    }
    // ehci_free_packet takes the packet off the list, directly or after writing back its result,
    // and that moves the loop on. The count lets callers tell a change to a busy queue from a
    // harmless one.
    while (EHCIPacket *p = q->packets.first) {
        ehci_free_packet(p);
        packets++;
    }
    ehci_queue_stopped(q);
    return packets;
}

// Forgets the device and position but keeps the record and its seen count, so the running pass
// still knows that it has been here.
int ehci_reset_queue(EHCIQueue *q)
{
    trace_usb_ehci_queue_action(q, "reset");
    int packets = ehci_cancel_queue(q);
    q->dev = nullptr;
    q->qtdaddr = 0;
    q->last_pid = 0;
    return packets;
}

ITailHead<EHCIQueue> *queue_list(EHCICore *s, int async)
{
    return async ? &s->aqueues : &s->pqueues;
}

EHCIQueue *ehci_alloc_queue(EHCICore *s, uint32_t addr, int async)
{
    auto *q = g_new0(EHCIQueue, 1);
    q->ehci = s;
    q->qhaddr = addr;
    q->async = async;
    itailq_insert_head<&EHCIQueue::next>(queue_list(s, async), q);
    trace_usb_ehci_queue_action(q, "alloc");
    return q;
}

// Packets point back at the queue, so they go first. The warning is given only if some were really
// pending: unlinking an idle queue head is normal.
void ehci_free_queue(EHCIQueue *q, const char *warn)
{
    trace_usb_ehci_queue_action(q, "free");
    int cancelled = ehci_cancel_queue(q);
    if (warn && cancelled > 0) {
        ehci_guest_bug(q->ehci, warn);
    }
    itailq_remove<&EHCIQueue::next>(queue_list(q->ehci, q->async), q);
    g_free(q);
}

EHCIQueue *ehci_find_queue_by_qh(EHCICore *s, uint32_t addr, int async)
{
    for (EHCIQueue *q = queue_list(s, async)->first; q; q = q->next.next) {
        if (addr == q->qhaddr) {
            return q;
        }
    }
    return nullptr;
}

template <typename Pred>
void ehci_free_queues_if(EHCICore *s, int async, const char *warn, Pred pred)
{
    EHCIQueue *next;
    for (EHCIQueue *q = queue_list(s, async)->first; q; q = next) {
        // Read before the queue may be freed.
        next = q->next.next;
        if (pred(q)) {
            ehci_free_queue(q, warn);
        }
    }
}

// Starts a new round of seen marks: a queue met since the last call gets a fresh time and its mark
// cleared, which lets the next pass visit it again. The others are freed after four times
// maxframes, 4 * 128 = 512 ms with 128.
void ehci_queues_rip_unused(EHCICore *s, int async)
{
    const char *warn = async ? "guest unlinked busy QH" : nullptr;
    uint64_t maxage = uint64_t(FRAME_TIMER_NS) * s->maxframes * 4;
    ehci_free_queues_if(s, async, warn, [s, maxage](EHCIQueue *q) {
        if (q->seen) {
            q->seen = 0;
            q->ts = s->last_run_ns;
            return false;
        }
        return s->last_run_ns >= q->ts + maxage;
    });
}

// Judges by the marks of the pass just made, without waiting for an age. It is right only straight
// after a pass, before ehci_queues_rip_unused clears the marks.
void ehci_queues_rip_unseen(EHCICore *s, int async)
{
    ehci_free_queues_if(s, async, nullptr, [](EHCIQueue *q) { return !q->seen; });
}

} // namespace

void ehci_queues_rip_device(EHCICore *s, USBDevice *dev, int async)
{
    ehci_free_queues_if(s, async, nullptr, [dev](EHCIQueue *q) { return q->dev == dev; });
}

void ehci_queues_rip_all(EHCICore *s, int async)
{
    const char *warn = async ? "guest stopped busy async schedule" : nullptr;
    ehci_free_queues_if(s, async, warn, [](EHCIQueue *) { return true; });
}

namespace {

// Compares address, endpoint, current qTD and the seven words from the alternate link to the last
// buffer pointer. The link to the next queue head is left out, as the guest may relink a busy
// list. The next qTD link counts only for asynchronous queues. A device whose address has changed
// since also fails the check.
bool ehci_verify_qh(EHCIQueue *q, const uint32_t *qh)
{
    uint32_t devaddr = qh[QH_EPCHAR] & QH_EPCHAR_DEVADDR_MASK;
    uint32_t endp = get_field(qh[QH_EPCHAR], QH_EPCHAR_EP_MASK, QH_EPCHAR_EP_SH);
    return devaddr == (q->qh[QH_EPCHAR] & QH_EPCHAR_DEVADDR_MASK) && endp == qh_endp(q) &&
           qh[QH_CURRENT] == q->qh[QH_CURRENT] &&
           (!q->async || qh[QH_NEXT_QTD] == q->qh[QH_NEXT_QTD]) &&
           memcmp(&qh[QH_ALTNEXT], &q->qh[QH_ALTNEXT], 7 * 4) == 0 &&
           (q->dev == nullptr || q->dev->addr == devaddr);
}

// A link that ended the chain when it was copied may have changed, because the guest appends work
// by filling it in. A changed link that was valid counts as a mismatch. The next link is compared
// for asynchronous queues only.
bool ehci_verify_qtd(EHCIPacket *p, const uint32_t *qtd)
{
    return p->qtdaddr == p->queue->qtdaddr &&
           !(p->queue->async && !nlptr_tbit(p->qtd[QTD_NEXT]) &&
             p->qtd[QTD_NEXT] != qtd[QTD_NEXT]) &&
           !(!nlptr_tbit(p->qtd[QTD_ALTNEXT]) && p->qtd[QTD_ALTNEXT] != qtd[QTD_ALTNEXT]) &&
           p->qtd[QTD_TOKEN] == qtd[QTD_TOKEN] && p->qtd[QTD_BUFPTR] == qtd[QTD_BUFPTR];
}

// False when the write failed (HSE, the controller stopped).
bool ehci_flush_qh(EHCIQueue *q)
{
    // Writes words 3 to 11, which start at byte 12. Words 0 to 2 belong to the guest and must not
    // be overwritten, since it may have changed the link meanwhile.
    return put_dwords(q->ehci, nlptr_get(q->qhaddr) + 12, &q->qh[QH_CURRENT], 9) >= 0;
}

// Loads the first packet's qTD into the queue head and writes it back. Toggle and ping are saved
// first, because copying the token overwrites them.
bool ehci_qh_do_overlay(EHCIQueue *q)
{
    EHCIPacket *p = q->packets.first;
    uint32_t *qh = q->qh;
    uint32_t dtoggle = qh[QH_TOKEN] & QTD_TOKEN_DTOGGLE;
    uint32_t ping = qh[QH_TOKEN] & QTD_TOKEN_PING;
    uint32_t eps = get_field(qh[QH_EPCHAR], QH_EPCHAR_EPS_MASK, QH_EPCHAR_EPS_SH);
    bool dtc = qh[QH_EPCHAR] & QH_EPCHAR_DTC;

    qh[QH_CURRENT] = p->qtdaddr;
    qh[QH_NEXT_QTD] = p->qtd[QTD_NEXT];
    qh[QH_ALTNEXT] = p->qtd[QTD_ALTNEXT];
    qh[QH_TOKEN] = p->qtd[QTD_TOKEN];
    // A high-speed endpoint carries its ping state from one qTD to the next, so the queue head's
    // bit wins over the one in the qTD.
    if (eps == EHCI_QH_EPS_HIGH) {
        qh[QH_TOKEN] &= ~QTD_TOKEN_PING;
        qh[QH_TOKEN] |= ping;
    }
    uint32_t reload = get_field(qh[QH_EPCHAR], QH_EPCHAR_RL_MASK, QH_EPCHAR_RL_SH);
    // Refills the NAK counter from the reload field for the new qTD. It shares a word with the
    // alternate link, so it must be set after that link has been copied.
    set_field(&qh[QH_ALTNEXT], reload, QH_ALTNEXT_NAKCNT_MASK, QH_ALTNEXT_NAKCNT_SH);
    for (int i = 0; i < 5; i++) {
        qh[QH_BUFPTR + i] = p->qtd[QTD_BUFPTR + i];
    }
    // Without DTC the queue head owns the data toggle and carries it across qTDs; with DTC the
    // toggle of the qTD just copied stays.
    if (!dtc) {
        qh[QH_TOKEN] &= ~QTD_TOKEN_DTOGGLE;
        qh[QH_TOKEN] |= dtoggle;
    }
    qh[QH_BUFPTR + 1] &= ~0xffu; // C-prog-mask
    qh[QH_BUFPTR + 2] &= ~0x1fu; // frame tag
    return ehci_flush_qh(q);
}

// Splits the buffer at page borders. With offset 0xf00 and 0x300 bytes, the first piece is 0x100
// bytes from the current page and the second 0x200 bytes from the start of the next. The offset
// applies only to the first page used.
int ehci_init_transfer(EHCIPacket *p)
{
    EHCICore *s = p->queue->ehci;
    uint32_t cpage = get_field(p->qtd[QTD_TOKEN], QTD_TOKEN_CPAGE_MASK, QTD_TOKEN_CPAGE_SH);
    uint32_t bytes = get_field(p->qtd[QTD_TOKEN], QTD_TOKEN_TBYTES_MASK, QTD_TOKEN_TBYTES_SH);
    uint32_t offset = p->qtd[QTD_BUFPTR] & ~BUFPTR_MASK;
    dma_sglist_init(&p->sgl, s->device, 5, s->as);
    while (bytes > 0) {
        // There are five buffer pointers, 0 to 4, and the start page comes from the guest. The
        // list is destroyed before returning because the packet stays in state NONE, for which
        // ehci_free_packet releases nothing.
        if (cpage > 4) {
            fprintf(stderr, "cpage out of range (%u)\n", cpage);
            dma_sglist_destroy(&p->sgl);
            return -1;
        }
        uint64_t page = (p->qtd[QTD_BUFPTR + cpage] & BUFPTR_MASK) + offset;
        uint32_t plen = bytes;
        if (plen > 4096 - offset) {
            plen = 4096 - offset;
            offset = 0;
            cpage++;
        }
        dma_sglist_add(&p->sgl, page, plen);
        bytes -= plen;
    }
    return 0;
}

// Moves the buffer position in the queue head past the bytes done: offset 0xf00 plus 0x300 is
// 0x1200, so the page number goes up by one and the offset becomes 0x200.
void ehci_finish_transfer(EHCIQueue *q, int len)
{
    uint32_t cpage = get_field(q->qh[QH_TOKEN], QTD_TOKEN_CPAGE_MASK, QTD_TOKEN_CPAGE_SH);
    uint32_t offset = q->qh[QH_BUFPTR] & ~BUFPTR_MASK;
    offset += uint32_t(len);
    cpage += offset >> 12;
    offset &= ~BUFPTR_MASK;
    set_field(&q->qh[QH_TOKEN], cpage, QTD_TOKEN_CPAGE_MASK, QTD_TOKEN_CPAGE_SH);
    q->qh[QH_BUFPTR] &= BUFPTR_MASK;
    q->qh[QH_BUFPTR] |= offset;
}

// Turns the first packet's result into token bits in the cached queue head. Nothing reaches guest
// memory here: ehci_state_executing flushes the queue head and ehci_state_writeback updates the
// qTD.
void ehci_execute_complete(EHCIQueue *q)
{
    EHCIPacket *p = q->packets.first;
    EHCICore *s = q->ehci;
    uint32_t *token = &q->qh[QH_TOKEN];
    switch (p->packet.status) {
    case USB_RET_SUCCESS:
        break;
    case USB_RET_STALL:
        *token |= QTD_TOKEN_HALT;
        ehci_raise_irq(s, EHCI_STS_ERRINT);
        break;
    case USB_RET_NAK:
        // Not done yet: the qTD stays active.
        set_field(&q->qh[QH_ALTNEXT], 0, QH_ALTNEXT_NAKCNT_MASK, QH_ALTNEXT_NAKCNT_SH);
        // Leaves before the buffer is unmapped. A packet answered at once stays INITIALIZED, so
        // the next visit retries it with the same mapping.
        return;
    case USB_RET_BABBLE:
        *token |= QTD_TOKEN_HALT | QTD_TOKEN_BABBLE;
        ehci_raise_irq(s, EHCI_STS_ERRINT);
        break;
    default:
        // A status no device model gives: a transaction error.
        fprintf(stderr, "USB invalid response %d\n", p->packet.status);
        [[fallthrough]];
    case USB_RET_IOERROR:
    case USB_RET_NODEV:
        *token |= QTD_TOKEN_HALT | QTD_TOKEN_XACTERR;
        // No tries are left: the error goes to the guest at once instead of being repeated.
        set_field(token, 0, QTD_TOKEN_CERR_MASK, QTD_TOKEN_CERR_SH);
        ehci_raise_irq(s, EHCI_STS_ERRINT);
        break;
    }

    uint32_t tbytes = get_field(*token, QTD_TOKEN_TBYTES_MASK, QTD_TOKEN_TBYTES_SH);
    // The token keeps the bytes not received: 512 asked and 100 received leave 412.
    // ehci_state_advqueue takes a non-zero rest as a short transfer and follows the alternate
    // link. For other pids the rest is set to zero.
    if (p->pid == USB_TOKEN_IN && tbytes) {
        tbytes -= std::min(tbytes, uint32_t(std::max(p->packet.actual_length, 0)));
        if (tbytes) {
            // A short IN packet interrupts.
            ehci_raise_irq(s, EHCI_STS_INT);
            if (q->async) {
                s->int_req_by_async = true;
            }
        }
    } else {
        tbytes = 0;
    }
    set_field(token, tbytes, QTD_TOKEN_TBYTES_MASK, QTD_TOKEN_TBYTES_SH);
    ehci_finish_transfer(q, p->packet.actual_length);
    usb_packet_unmap(&p->packet, &p->sgl);
    dma_sglist_destroy(&p->sgl);
    // Records that the mapping is gone, so ehci_free_packet does not release it a second time.
    p->async = EHCI_ASYNC_NONE;

    *token ^= QTD_TOKEN_DTOGGLE;
    *token &= ~QTD_TOKEN_ACTIVE;
    if (*token & QTD_TOKEN_IOC) {
        ehci_raise_irq(s, EHCI_STS_INT);
        if (q->async) {
            s->int_req_by_async = true;
        }
    }
}

// 1 go on, 0 stopped by a host system error, -1 a processing error.
int ehci_execute(EHCIPacket *p, const char *action)
{
    EHCIQueue *q = p->queue;
    if (!(p->qtd[QTD_TOKEN] & QTD_TOKEN_ACTIVE)) {
        fprintf(stderr, "Attempting to execute inactive qtd\n");
        return -1;
    }
    if (get_field(p->qtd[QTD_TOKEN], QTD_TOKEN_TBYTES_MASK, QTD_TOKEN_TBYTES_SH) > EHCI_BUFF_SIZE) {
        ehci_guest_bug(q->ehci, "guest requested more bytes than allowed");
        return -1;
    }
    // last_pid still holds the old direction here, and ehci_queue_stopped needs it to find the
    // endpoint that has ended. It is replaced only further down.
    if (!ehci_verify_pid(q, p->qtd)) {
        ehci_queue_stopped(q);
    }
    p->pid = ehci_get_pid(p->qtd);
    int endp = int(qh_endp(q));
    // Endpoints other than 0 take only IN and OUT.
    if (endp != 0 && p->pid != USB_TOKEN_IN && p->pid != USB_TOKEN_OUT) {
        ehci_guest_bug(q->ehci, "guest sent a SETUP or invalid pid to a data endpoint");
        return -1;
    }
    q->last_pid = p->pid;
    USBEndpoint *ep = usb_ep_get(q->dev, p->pid, endp);

    // A packet retried after a NAK arrives as INITIALIZED and skips this, which keeps its mapping
    // instead of making a second one.
    if (p->async == EHCI_ASYNC_NONE) {
        if (ehci_init_transfer(p) != 0) {
            return -1;
        }
        // After a short IN packet with a valid alternate link the queue leaves the normal chain,
        // so the packet carries a flag for that case.
        bool spd = p->pid == USB_TOKEN_IN && !nlptr_tbit(p->qtd[QTD_ALTNEXT]);
        usb_packet_setup(&p->packet, p->pid, ep, 0, p->qtdaddr, spd,
                         (p->qtd[QTD_TOKEN] & QTD_TOKEN_IOC) != 0);
        if (usb_packet_map(&p->packet, &p->sgl)) {
            // The buffer reaches no memory: the qTD stays active.
            dma_sglist_destroy(&p->sgl);
            ehci_dma_error(q->ehci);
            return 0;
        }
        p->async = EHCI_ASYNC_INITIALIZED;
    }
    trace_usb_ehci_packet_action(p->queue, p, action);
    usb_handle_packet(q->dev, &p->packet);
    if (p->packet.actual_length > int(EHCI_BUFF_SIZE)) {
        fprintf(stderr, "ret from usb_handle_packet > BUFF_SIZE\n");
        return -1;
    }
    return 1;
}

// Submits the active qTDs behind an in-flight packet: 1 go on, 0 stopped
// by a host system error, -1 a processing error.
int ehci_fill_queue(EHCIPacket *p)
{
    USBEndpoint *ep = p->packet.ep;
    EHCIQueue *q = p->queue;
    uint32_t qtd[8];
    // Follows the chain from the last packet given, reading each next qTD into this copy. It stops
    // at an end mark, an inactive qTD, a different pid or a qTD already queued.
    memcpy(qtd, p->qtd, sizeof(qtd));
    for (;;) {
        if (nlptr_tbit(qtd[QTD_NEXT])) {
            break;
        }
        uint32_t qtdaddr = qtd[QTD_NEXT];
        // A circular list comes back to a queued qTD.
        bool known = false;
        for (EHCIPacket *k = q->packets.first; k; k = k->next.next) {
            known = known || k->qtdaddr == qtdaddr;
        }
        if (known) {
            break;
        }
        if (get_dwords(q->ehci, nlptr_get(qtdaddr), qtd, 8) < 0) {
            return 0;
        }
        ehci_trace_qtd(q, nlptr_get(qtdaddr), qtd);
        if (!(qtd[QTD_TOKEN] & QTD_TOKEN_ACTIVE)) {
            break;
        }
        if (!ehci_verify_pid(q, qtd)) {
            ehci_guest_bug(q->ehci, "guest queued token with wrong pid");
            break;
        }
        p = ehci_alloc_packet(q);
        p->qtdaddr = qtdaddr;
        memcpy(p->qtd, qtd, sizeof(qtd));
        const int executed = ehci_execute(p, "queue");
        if (executed <= 0) {
            return executed;
        }
        // Behind an in-flight packet the device must take it for later.
        if (p->packet.status != USB_RET_ASYNC) {
            ehci_guest_bug(q->ehci, "device completed a queued packet at once");
            return -1;
        }
        p->async = EHCI_ASYNC_INFLIGHT;
    }
    // Runs after the whole chain is queued, so the device can see the packets together.
    if (ep) {
        usb_device_flush_ep_queue(ep->dev, ep);
    }
    return 1;
}

// 0 done, 1 stopped by a host system error, -1 a processing error.
int ehci_process_itd(EHCICore *s, uint32_t *itd, uint32_t addr)
{
    // The low 12 bits of the buffer pointers carry other fields: address and endpoint in the
    // first, direction and packet size in the second, and the multiplier in the third. The page
    // addresses are taken from the same words with BUFPTR_MASK.
    const uint32_t *bufptr = &itd[9];
    uint32_t dir = bufptr[1] & ITD_BUFPTR_DIRECTION;
    uint8_t devaddr = uint8_t(bufptr[0] & 0x7f);
    int endp = int((bufptr[0] >> 8) & 0xf);
    uint32_t max = bufptr[1] & 0x7ff;
    uint32_t mult = bufptr[2] & 3;

    s->periodic_sched_active = PERIODIC_ACTIVE;
    for (int i = 0; i < 8; i++) {
        uint32_t *transact = &itd[1 + i];
        if (!(*transact & ITD_XACT_ACTIVE)) {
            continue;
        }
        uint32_t pg = (*transact >> 12) & 7;
        uint32_t off = *transact & 0xfff;
        uint32_t len = get_field(*transact, ITD_XACT_LENGTH_MASK, ITD_XACT_LENGTH_SH);
        // The length is held to what the endpoint may move in a micro-frame: with packet size 1024
        // and multiplier 3 that is 3072 bytes.
        if (len > max * mult) {
            len = max * mult;
        }
        // The page field can hold 0 to 7, but there are only seven buffer pointers.
        if (len > EHCI_BUFF_SIZE || pg > 6) {
            return -1;
        }
        uint64_t ptr1 = bufptr[pg] & BUFPTR_MASK;
        dma_sglist_init(&s->isgl, s->device, 2, s->as);
        // With offset 0xf00 and length 0x300 the end is 0x1200, so 0x200 bytes go to the next page
        // and 0x100 stay in this one. The last page has no successor, which makes such a
        // transaction an error.
        if (off + len > 4096) {
            // The transaction crosses into the next page.
            if (pg == 6) {
                dma_sglist_destroy(&s->isgl);
                return -1;
            }
            uint64_t ptr2 = bufptr[pg + 1] & BUFPTR_MASK;
            uint32_t len2 = off + len - 4096;
            uint32_t len1 = len - len2;
            dma_sglist_add(&s->isgl, ptr1 + off, len1);
            dma_sglist_add(&s->isgl, ptr2, len2);
        } else {
            dma_sglist_add(&s->isgl, ptr1 + off, len);
        }

        USBDevice *dev = ehci_find_device(s, devaddr);
        int pid = dir ? USB_TOKEN_IN : USB_TOKEN_OUT;
        USBEndpoint *ep = dev ? usb_ep_get(dev, pid, endp) : nullptr;
        // With no matching isochronous endpoint nothing is sent. The shared packet gets a NAK and
        // zero length, so it does not show the result of an earlier transaction.
        if (ep && ep->type == USB_ENDPOINT_XFER_ISOC) {
            usb_packet_setup(&s->ipacket, pid, ep, 0, addr, false, (*transact & ITD_XACT_IOC) != 0);
            if (usb_packet_map(&s->ipacket, &s->isgl)) {
                // The buffer reaches no memory: the transaction stays
                // active.
                dma_sglist_destroy(&s->isgl);
                ehci_dma_error(s);
                return 1;
            }
            usb_handle_packet(dev, &s->ipacket);
            usb_packet_unmap(&s->ipacket, &s->isgl);
        } else {
            s->ipacket.status = USB_RET_NAK;
            s->ipacket.actual_length = 0;
        }
        dma_sglist_destroy(&s->isgl);

        switch (s->ipacket.status) {
        case USB_RET_SUCCESS:
            break;
        default:
            fprintf(stderr, "Unexpected iso usb result: %d\n", s->ipacket.status);
            [[fallthrough]];
        case USB_RET_IOERROR:
        case USB_RET_NODEV:
            // Only IN transactions report these errors; for OUT they are dropped without a status
            // bit.
            if (dir) {
                *transact |= ITD_XACT_XACTERR;
                ehci_raise_irq(s, EHCI_STS_ERRINT);
            }
            break;
        case USB_RET_BABBLE:
            *transact |= ITD_XACT_BABBLE;
            ehci_raise_irq(s, EHCI_STS_ERRINT);
            break;
        case USB_RET_NAK:
            s->ipacket.actual_length = 0;
            break;
        }
        uint32_t moved = uint32_t(std::max(s->ipacket.actual_length, 0));
        // For IN the field receives the bytes that arrived, for OUT the bytes not sent: an OUT of
        // 512 that moved 512 ends with 0. The transaction is retired either way, as a missed
        // isochronous slot is not repeated.
        set_field(transact, dir ? moved : len - std::min(len, moved), ITD_XACT_LENGTH_MASK,
                  ITD_XACT_LENGTH_SH);
        if (*transact & ITD_XACT_IOC) {
            ehci_raise_irq(s, EHCI_STS_INT);
        }
        *transact &= ~ITD_XACT_ACTIVE;
    }
    return 0;
}

// ---- State handlers: 1 go on, 0 stop, -1 a processing error ----
//
// A guest-memory access that fails has raised HSE and stopped the
// controller; the handler then stops (0), it is no processing error.

int ehci_state_waitlisthead(EHCICore *s, int async)
{
    uint32_t entry = s->asynclistaddr;
    uint32_t qh[12];
    // Set before the head is reached, so ehci_state_fetchqh does not take the start of the pass
    // for a round without work.
    ehci_set_usbsts(s, EHCI_STS_REC);
    // Clears the seen marks of the previous pass. Without this each known queue would look already
    // visited and the pass would stop at the first one.
    ehci_queues_rip_unused(s, async);
    // Find the head of the reclamation list.
    for (int i = 0; i < MAX_QH; i++) {
        if (get_dwords(s, nlptr_get(entry), qh, 12) < 0) {
            return 0;
        }
        ehci_trace_qh(nullptr, nlptr_get(entry), qh);
        if (qh[QH_EPCHAR] & QH_EPCHAR_H) {
            // The address may come from the register, where the type bits need not be set.
            // ehci_state_fetchentry accepts only queue heads in this schedule, so the type is put
            // in here.
            entry |= NLPTR_TYPE_QH << 1;
            ehci_set_fetch_addr(s, async, entry);
            ehci_set_state(s, async, EST_FETCHENTRY);
            return 1;
        }
        entry = qh[QH_NEXT];
        // Back at the start without meeting a head: the schedule rests until the next pass.
        if (entry == s->asynclistaddr) {
            break;
        }
    }
    ehci_set_state(s, async, EST_ACTIVE);
    return 0;
}

// Chooses the handler from the type bits of the link. An end mark finishes the pass in state
// ACTIVE. A type that does not belong in the schedule is a processing error, for which
// ehci_advance_state resets the controller.
int ehci_state_fetchentry(EHCICore *s, int async)
{
    uint32_t entry = ehci_get_fetch_addr(s, async);
    if (nlptr_tbit(entry)) {
        ehci_set_state(s, async, EST_ACTIVE);
        return 0;
    }
    if (async && nlptr_type(entry) != NLPTR_TYPE_QH) {
        fprintf(stderr, "non queue head request in async schedule\n");
        return -1;
    }
    switch (nlptr_type(entry)) {
    case NLPTR_TYPE_QH:
        ehci_set_state(s, async, EST_FETCHQH);
        return 1;
    case NLPTR_TYPE_ITD:
        ehci_set_state(s, async, EST_FETCHITD);
        return 1;
    case NLPTR_TYPE_STITD:
        ehci_set_state(s, async, EST_FETCHSITD);
        return 1;
    default:
        fprintf(stderr, "FETCHENTRY: entry at %X is of type %u which is not supported yet\n", entry,
                nlptr_type(entry));
        return -1;
    }
}

// Finds or creates the record for the linked queue head and refreshes it from guest memory. A null
// return ends the pass; otherwise the queue is what the following handlers work on until the next
// queue head.
EHCIQueue *ehci_state_fetchqh(EHCICore *s, int async)
{
    uint32_t entry = ehci_get_fetch_addr(s, async);
    EHCIQueue *q = ehci_find_queue_by_qh(s, entry, async);
    if (q == nullptr) {
        q = ehci_alloc_queue(s, entry, async);
    }
    q->seen++;
    if (q->seen > 1) {
        // Gone round the list once.
        ehci_set_state(s, async, EST_ACTIVE);
        return nullptr;
    }
    uint32_t qh[12];
    if (get_dwords(s, nlptr_get(q->qhaddr), qh, 12) < 0) {
        return nullptr;
    }
    ehci_trace_qh(q, nlptr_get(q->qhaddr), qh);
    // A new record is all zeros and usually fails this check too, but it has no packets, so the
    // guest is not blamed. Warnings are for queues with work pending.
    if (!ehci_verify_qh(q, qh)) {
        if (ehci_reset_queue(q) > 0) {
            ehci_guest_bug(s, "guest updated active QH");
        }
    }
    memcpy(q->qh, qh, sizeof(qh));
    q->transact_ctr = int(q->qh[QH_EPCAP] >> QH_EPCAP_MULT_SH);
    // A multiplier of zero would leave a periodic queue no transactions at all; it is given four.
    if (q->transact_ctr == 0) {
        q->transact_ctr = 4;
    }
    if (q->dev == nullptr) {
        q->dev = ehci_find_device(s, uint8_t(q->qh[QH_EPCHAR] & QH_EPCHAR_DEVADDR_MASK));
    }
    if (async && (q->qh[QH_EPCHAR] & QH_EPCHAR_H)) {
        // The head of the list: stop after a whole round without work.
        if (s->usbsts & EHCI_STS_REC) {
            ehci_clear_usbsts(s, EHCI_STS_REC);
        } else {
            ehci_set_state(s, async, EST_ACTIVE);
            return nullptr;
        }
    }
    // A halted queue is passed over until the guest clears the bit. An active overlay with a valid
    // current link resumes that qTD, and otherwise ehci_state_advqueue looks for the next one.
    if (q->qh[QH_TOKEN] & QTD_TOKEN_HALT) {
        ehci_set_state(s, async, EST_HORIZONTALQH);
    } else if ((q->qh[QH_TOKEN] & QTD_TOKEN_ACTIVE) && !nlptr_tbit(q->qh[QH_CURRENT]) &&
               q->qh[QH_CURRENT] != 0) {
        q->qtdaddr = q->qh[QH_CURRENT];
        ehci_set_state(s, async, EST_FETCHQTD);
    } else {
        // No active qTD: take the next one.
        ehci_set_state(s, async, EST_ADVANCEQUEUE);
    }
    return q;
}

// Runs the iTD, stores the results and follows its link. The write-back comes before the link is
// used, and also happens when a host system error cut the iTD short.
int ehci_state_fetchitd(EHCICore *s, int async)
{
    uint32_t entry = ehci_get_fetch_addr(s, async);
    uint32_t itd[16];
    if (get_dwords(s, nlptr_get(entry), itd, 16) < 0) {
        return 0;
    }
    trace_usb_ehci_itd(nlptr_get(entry), itd[0], itd[10] & 0x7ff, itd[11] & 3, (itd[9] >> 8) & 0xf,
                       itd[9] & 0x7f);
    const int processed = ehci_process_itd(s, itd, entry);
    if (processed < 0) {
        return -1;
    }
    // On a host system error the transactions done so far are written
    // back, the rest stay active.
    if (put_dwords(s, nlptr_get(entry), itd, 16) < 0 || processed > 0) {
        return 0;
    }
    ehci_set_fetch_addr(s, async, itd[0]);
    ehci_set_state(s, async, EST_FETCHENTRY);
    return 1;
}

int ehci_state_fetchsitd(EHCICore *s, int async)
{
    uint32_t entry = ehci_get_fetch_addr(s, async);
    uint32_t sitd[7];
    if (get_dwords(s, nlptr_get(entry), sitd, 7) < 0) {
        return 0;
    }
    trace_usb_ehci_sitd(nlptr_get(entry), sitd[0], bool(sitd[3] & SITD_RESULTS_ACTIVE));
    if (sitd[3] & SITD_RESULTS_ACTIVE) {
        // Split transactions are not performed.
        warn_report("Skipping active siTD");
    }
    ehci_set_fetch_addr(s, async, sitd[0]);
    ehci_set_state(s, async, EST_FETCHENTRY);
    return 1;
}

int ehci_state_advqueue(EHCIQueue *q)
{
    uint32_t tbytes = get_field(q->qh[QH_TOKEN], QTD_TOKEN_TBYTES_MASK, QTD_TOKEN_TBYTES_SH);
    // Bytes left over mean the last transfer was short, and the guest's alternate link says where
    // to go on. With no alternate link the normal next link is used, and with neither the walk
    // moves on to the next queue head.
    if (tbytes != 0 && !nlptr_tbit(q->qh[QH_ALTNEXT])) {
        q->qtdaddr = q->qh[QH_ALTNEXT];
        ehci_set_state(q->ehci, q->async, EST_FETCHQTD);
    } else if (!nlptr_tbit(q->qh[QH_NEXT_QTD])) {
        q->qtdaddr = q->qh[QH_NEXT_QTD];
        ehci_set_state(q->ehci, q->async, EST_FETCHQTD);
    } else {
        ehci_set_state(q->ehci, q->async, EST_HORIZONTALQH);
    }
    return 1;
}

// Reads the current qTD and decides by its packet. With no packet, one is created and run. A known
// one is run, left with the device or completed, depending on its state.
int ehci_state_fetchqtd(EHCIQueue *q)
{
    uint32_t qtd[8];
    if (get_dwords(q->ehci, nlptr_get(q->qtdaddr), qtd, 8) < 0) {
        return 0;
    }
    ehci_trace_qtd(q, nlptr_get(q->qtdaddr), qtd);
    EHCIPacket *p = q->packets.first;
    if (p != nullptr) {
        // The packets behind the first were queued by following its links, so a changed qTD makes
        // the whole queue stale and not just this packet.
        if (!ehci_verify_qtd(p, qtd)) {
            ehci_cancel_queue(q);
            if (qtd[QTD_TOKEN] & QTD_TOKEN_ACTIVE) {
                ehci_guest_bug(q->ehci, "guest updated active qTD");
            }
            p = nullptr;
        } else {
            // Takes over a link that the guest has filled in since the last visit, so
            // ehci_fill_queue can find the appended qTDs.
            memcpy(p->qtd, qtd, sizeof(qtd));
            if (!ehci_qh_do_overlay(q)) {
                return 0;
            }
        }
    }
    int again = 1;
    // The guest has prepared nothing further here, so the walk goes on to the next queue head.
    if (!(qtd[QTD_TOKEN] & QTD_TOKEN_ACTIVE)) {
        ehci_set_state(q->ehci, q->async, EST_HORIZONTALQH);
    } else if (p != nullptr) {
        switch (p->async) {
        case EHCI_ASYNC_NONE:
        case EHCI_ASYNC_INITIALIZED:
            ehci_set_state(q->ehci, q->async, EST_EXECUTE);
            break;
        case EHCI_ASYNC_INFLIGHT:
            // Still with the device: submit what follows it.
            again = ehci_fill_queue(q->packets.last);
            ehci_set_state(q->ehci, q->async, EST_HORIZONTALQH);
            break;
        case EHCI_ASYNC_FINISHED:
            // The device has answered since the last pass; ehci_state_executing now collects the
            // result.
            ehci_set_state(q->ehci, q->async, EST_EXECUTING);
            break;
        }
    } else {
        p = ehci_alloc_packet(q);
        p->qtdaddr = q->qtdaddr;
        memcpy(p->qtd, qtd, sizeof(qtd));
        ehci_set_state(q->ehci, q->async, EST_EXECUTE);
    }
    return again;
}

int ehci_state_horizqh(EHCIQueue *q)
{
    // A queue head linked to itself would only be fetched again, so the pass ends here.
    if (ehci_get_fetch_addr(q->ehci, q->async) != q->qh[QH_NEXT]) {
        ehci_set_fetch_addr(q->ehci, q->async, q->qh[QH_NEXT]);
        ehci_set_state(q->ehci, q->async, EST_FETCHENTRY);
        return 1;
    }
    ehci_set_state(q->ehci, q->async, EST_ACTIVE);
    return 0;
}

int ehci_state_execute(EHCIQueue *q)
{
    EHCIPacket *p = q->packets.first;
    // The overlay goes to guest memory before the transfer starts. If that write fails nothing is
    // sent to the device, and the qTD can be run again later.
    if (!ehci_qh_do_overlay(q)) {
        return 0;
    }
    // A periodic queue head has its transactions per micro-frame.
    if (!q->async && q->transact_ctr == 0) {
        ehci_set_state(q->ehci, q->async, EST_HORIZONTALQH);
        return 1;
    }
    if (q->async) {
        // Tells ehci_state_fetchqh that this round did work, so the pass is not ended at the head
        // as idle.
        ehci_set_usbsts(q->ehci, EHCI_STS_REC);
    }
    int again = ehci_execute(p, "process");
    if (again <= 0) {
        return again;
    }
    if (p->packet.status == USB_RET_ASYNC) {
        trace_usb_ehci_packet_action(p->queue, p, "async");
        p->async = EHCI_ASYNC_INFLIGHT;
        // A device that answers later does not hold up the schedule: the walk goes to the next
        // queue head, and the result is collected on a later pass. Asynchronous queues also submit
        // the qTDs behind this one.
        ehci_set_state(q->ehci, q->async, EST_HORIZONTALQH);
        if (!ehci_flush_qh(q)) {
            return 0;
        }
        return q->async ? ehci_fill_queue(p) : 1;
    }
    ehci_set_state(q->ehci, q->async, EST_EXECUTING);
    return 1;
}

int ehci_state_executing(EHCIQueue *q)
{
    EHCIPacket *p = q->packets.first;
    ehci_execute_complete(q);
    if (!q->async && q->transact_ctr > 0) {
        q->transact_ctr--;
    }
    // After a NAK the qTD stays active and its packet stays on the list, so a later visit tries
    // again. Other results go on to the write-back.
    if (p->packet.status == USB_RET_NAK) {
        ehci_set_state(q->ehci, q->async, EST_HORIZONTALQH);
    } else {
        ehci_set_state(q->ehci, q->async, EST_WRITEBACK);
    }
    return ehci_flush_qh(q) ? 1 : 0;
}

int ehci_state_writeback(EHCIQueue *q)
{
    EHCIPacket *p = q->packets.first;
    ehci_trace_qtd(q, nlptr_get(p->qtdaddr), p->qtd);
    // Token and the first buffer pointer go back to the qTD.
    const bool written = put_dwords(q->ehci, nlptr_get(p->qtdaddr) + 8, &q->qh[QH_TOKEN], 2) >= 0;
    // The packet goes even if the write failed, because its result is already in the queue head.
    // ehci_execute_complete has put it back to NONE, so this call frees it without another
    // write-back.
    ehci_free_packet(p);
    if (q->qh[QH_TOKEN] & QTD_TOKEN_HALT) {
        ehci_set_state(q->ehci, q->async, EST_HORIZONTALQH);
    } else {
        ehci_set_state(q->ehci, q->async, EST_ADVANCEQUEUE);
    }
    return written ? 1 : 0;
}

// Reached through ehci_free_packet when a finished packet is dropped, for example by a cancel. The
// transfer did happen, so its result is still given to the guest, provided the queue head and qTD
// in guest memory match the cached ones.
void ehci_writeback_async_complete_packet(EHCIPacket *p)
{
    EHCIQueue *q = p->queue;
    EHCICore *s = q->ehci;
    uint32_t qh[12];
    uint32_t qtd[8];
    if (get_dwords(s, nlptr_get(q->qhaddr), qh, 12) < 0 ||
        get_dwords(s, nlptr_get(q->qtdaddr), qtd, 8) < 0 || !ehci_verify_qh(q, qh) ||
        !ehci_verify_qtd(p, qtd)) {
        // Any state but FINISHED keeps the next call from coming back here. INITIALIZED still has
        // the buffer released, while NONE would leak it.
        p->async = EHCI_ASYNC_INITIALIZED;
        ehci_free_packet(p);
        return;
    }
    // The handlers below also set the schedule state, but this can run outside a walk, for example
    // during a detach. The state is saved and put back so the schedule does not appear to be in
    // mid-walk.
    uint32_t state = ehci_get_state(s, q->async);
    ehci_state_executing(q);
    ehci_state_writeback(q);
    // Moves qtdaddr to the following qTD. When a cancel goes through several finished packets, the
    // next one can then pass ehci_verify_qtd and have its result written too.
    if (!(q->qh[QH_TOKEN] & QTD_TOKEN_HALT)) {
        ehci_state_advqueue(q);
    }
    ehci_set_state(s, q->async, state);
}

// Releases a packet in whatever state it is. A finished one on a queue that is not halted first
// goes through the write-back, which calls here again to do the freeing. A halted queue gets no
// result, as the guest must not see work done after the error.
void ehci_free_packet(EHCIPacket *p)
{
    if (p->async == EHCI_ASYNC_FINISHED && !(p->queue->qh[QH_TOKEN] & QTD_TOKEN_HALT)) {
        ehci_writeback_async_complete_packet(p);
        return;
    }
    trace_usb_ehci_packet_action(p->queue, p, "free");
    // The device still holds the packet and its buffer, so it is cancelled before the mapping is
    // released.
    if (p->async == EHCI_ASYNC_INFLIGHT) {
        usb_cancel_packet(&p->packet);
    }
    if (p->async == EHCI_ASYNC_FINISHED && p->packet.status == USB_RET_SUCCESS) {
        fprintf(stderr, "EHCI: Dropping completed packet from halted %s ep %02X\n",
                p->pid == USB_TOKEN_IN ? "in" : "out", qh_endp(p->queue));
    }
    if (p->async != EHCI_ASYNC_NONE) {
        usb_packet_unmap(&p->packet, &p->sgl);
        dma_sglist_destroy(&p->sgl);
    }
    itailq_remove<&EHCIPacket::next>(&p->queue->packets, p);
    usb_packet_cleanup(&p->packet);
    g_free(p);
}

// Runs one pass of a schedule: each handler does a step and sets the next state, until one asks to
// stop. The queue is remembered from FETCHQH for the states after it, so entering those without a
// queue is an error.
void ehci_advance_state(EHCICore *s, int async)
{
    EHCIQueue *q = nullptr;
    int itd_count = 0;
    int again;
    do {
        switch (ehci_get_state(s, async)) {
        case EST_WAITLISTHEAD:
            again = ehci_state_waitlisthead(s, async);
            break;
        case EST_FETCHENTRY:
            again = ehci_state_fetchentry(s, async);
            break;
        case EST_FETCHQH:
            q = ehci_state_fetchqh(s, async);
            again = q != nullptr;
            break;
        case EST_FETCHITD:
            again = ehci_state_fetchitd(s, async);
            // iTDs and siTDs have no seen marks to show a loop. The seventeenth in one pass is
            // taken as a processing error and leads to a reset.
            itd_count++;
            break;
        case EST_FETCHSITD:
            again = ehci_state_fetchsitd(s, async);
            itd_count++;
            break;
        case EST_ADVANCEQUEUE:
            again = q ? ehci_state_advqueue(q) : -1;
            break;
        case EST_FETCHQTD:
            again = q ? ehci_state_fetchqtd(q) : -1;
            break;
        case EST_HORIZONTALQH:
            again = q ? ehci_state_horizqh(q) : -1;
            break;
        case EST_EXECUTE:
            again = q ? ehci_state_execute(q) : -1;
            if (async) {
                // Asynchronous work keeps the timer at its fastest normal rate, as more is likely
                // to follow.
                s->async_stepdown = 0;
            }
            break;
        case EST_EXECUTING:
            if (async) {
                s->async_stepdown = 0;
            }
            again = q ? ehci_state_executing(q) : -1;
            break;
        case EST_WRITEBACK:
            again = q ? ehci_state_writeback(q) : -1;
            if (!async) {
                s->periodic_sched_active = PERIODIC_ACTIVE;
            }
            break;
        default:
            // Only the handlers above set states.
            fprintf(stderr, "Bad state!\n");
            again = -1;
            break;
        }
        if (!ehci_enabled(s)) {
            // Only a failed guest-memory access stops the controller while
            // it walks: HSE is raised, the walk ends where it was and the
            // registers and ports stay as they are.
            again = 0;
        } else if (again < 0 || itd_count > 16) {
            fprintf(stderr, "processing error - resetting ehci HC\n");
            ehci_reset(s);
            again = 0;
        }
    } while (again);
    // A failed guest-memory access stops the walk where it was (HSE is
    // raised); the next pass starts over from the top.
    uint32_t state = ehci_get_state(s, async);
    if (state != EST_ACTIVE && state != EST_INACTIVE) {
        ehci_set_state(s, async, EST_ACTIVE);
    }
}

} // namespace

// Called by the bottom half and on machine state changes. It starts or winds down the asynchronous
// schedule as the command register asks, makes one pass over the list, and then answers a rung
// doorbell.
void ehci_advance_async_state(EHCICore *s)
{
    const int async = 1;
    switch (ehci_get_state(s, async)) {
    case EST_INACTIVE:
        if (!ehci_async_enabled(s)) {
            break;
        }
        ehci_set_state(s, async, EST_ACTIVE);
        [[fallthrough]];
    case EST_ACTIVE:
        if (!ehci_async_enabled(s)) {
            // Queues are dropped before the state becomes INACTIVE, because that change may report
            // the halt to the guest.
            ehci_queues_rip_all(s, async);
            ehci_set_state(s, async, EST_INACTIVE);
            break;
        }
        // The guest has not acknowledged the doorbell yet.
        if (s->usbsts & EHCI_STS_IAA) {
            break;
        }
        // Zero counts as no list given yet.
        if (s->asynclistaddr == 0) {
            break;
        }
        ehci_set_state(s, async, EST_WAITLISTHEAD);
        ehci_advance_state(s, async);
        // Queues not met in this pass are gone: answer the doorbell.
        if (s->usbcmd & EHCI_CMD_IAAD) {
            // Must come before the interrupt: after it the guest may reuse the memory of queue
            // heads it has unlinked, so no record may still refer to them.
            ehci_queues_rip_unseen(s, async);
            trace_usb_ehci_doorbell_ack();
            s->usbcmd &= ~EHCI_CMD_IAAD;
            ehci_raise_irq(s, EHCI_STS_IAA);
        }
        break;
    default:
        // A pass that ended on a failed read: start over.
        fprintf(stderr, "ehci: Bad asynchronous state %u. Resetting to active\n", s->astate);
        ehci_set_state(s, async, EST_ACTIVE);
        break;
    }
}

// Does its work only at the start of a frame. It takes one entry of the frame list, follows the
// links from there and then ages the queues.
void ehci_advance_periodic_state(EHCICore *s)
{
    const int async = 0;
    switch (ehci_get_state(s, async)) {
    case EST_INACTIVE:
        if (!((s->frindex & 7) == 0 && ehci_periodic_enabled(s))) {
            break;
        }
        ehci_set_state(s, async, EST_ACTIVE);
        [[fallthrough]];
    case EST_ACTIVE: {
        if ((s->frindex & 7) != 0) {
            break;
        }
        if (!ehci_periodic_enabled(s)) {
            ehci_queues_rip_all(s, async);
            ehci_set_state(s, async, EST_INACTIVE);
            break;
        }
        uint32_t list = s->periodiclistbase & 0xfffff000;
        if (list == 0) {
            break;
        }
        // Drops the micro-frame bits and turns the frame number into the offset of a four-byte
        // entry. Index 0x18 is frame 3 and gives offset 0x0c; the highest, 0x1ff8, gives 0xffc,
        // the last entry of the page.
        list |= (s->frindex & 0x1ff8) >> 1;
        uint32_t entry;
        if (get_dwords(s, list, &entry, 1) < 0) {
            break;
        }
        ehci_set_fetch_addr(s, async, entry);
        ehci_set_state(s, async, EST_FETCHENTRY);
        ehci_advance_state(s, async);
        // Also clears the seen marks, so the same interrupt queue can be visited again in the next
        // frame.
        ehci_queues_rip_unused(s, async);
        break;
    }
    default:
        fprintf(stderr, "ehci: Bad periodic state %u. Resetting to active\n", s->pstate);
        ehci_set_state(s, async, EST_ACTIVE);
        break;
    }
}

// Called when a device finishes a packet it had taken for later. Packets on a port owned by a
// companion are passed on before the cast, as they are not EHCIPacket records.
void ehci_packet_complete(USBPort *port, USBPacket *packet)
{
    EHCICore *s = static_cast<EHCICore *>(port->opaque);
    if (port->index >= 0 && port->index < EHCI_NUM_PORTS &&
        (s->portsc[port->index] & EHCI_PORT_POWNER)) {
        USBPort *companion = s->companion_ports[port->index];
        companion->ops->complete(companion, packet);
        return;
    }
    auto *p = reinterpret_cast<EHCIPacket *>(packet);
    if (p->async != EHCI_ASYNC_INFLIGHT) {
        return;
    }
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        trace_usb_ehci_packet_action(p->queue, p, "remove");
        // The packet is still marked in flight, so this also cancels it at the device. Nothing is
        // written back.
        ehci_free_packet(p);
        return;
    }
    trace_usb_ehci_packet_action(p->queue, p, "wakeup");
    // Only marks the result. A later pass collects it through ehci_state_fetchqtd, so guest memory
    // and the queue are not changed from inside the device's callback.
    p->async = EHCI_ASYNC_FINISHED;
    if (!p->queue->async) {
        s->periodic_sched_active = PERIODIC_ACTIVE;
    }
    bh_schedule(s->async_bh);
}

namespace {

// ---- Saved state ----

int usb_ehci_pre_save(void *opaque)
{
    EHCICore *s = static_cast<EHCICore *>(opaque);
    // Saves a whole frame and moves the clock back by the same time, so the dropped micro-frames
    // are counted again afterwards. Index 0x13 is saved as 0x10 with last_run_ns 3 * 125000 =
    // 375000 ns earlier.
    uint32_t new_frindex = s->frindex & ~7u;
    s->last_run_ns -= (s->frindex - new_frindex) * UFRAME_TIMER_NS;
    s->frindex = new_frindex;
    return 0;
}

int usb_ehci_post_load(void *opaque, int version_id)
{
    (void)version_id;
    EHCICore *s = static_cast<EHCICore *>(opaque);
    for (int i = 0; i < EHCI_NUM_PORTS; i++) {
        USBPort *companion = s->companion_ports[i];
        if (companion == nullptr) {
            continue;
        }
        // The companion's device pointer is not saved; it follows from the owner bit that was just
        // loaded.
        companion->dev = (s->portsc[i] & EHCI_PORT_POWNER) ? s->ports[i].dev : nullptr;
    }
    return 0;
}

// The pending bits and the commit point exist only from version 2 on. Queues and packets are
// absent, as the next asynchronous pass builds them again from guest memory.
const VMStateField vmstate_ehci_core_fields[] = {
    VMSTATE_UINT32(usbcmd, EHCICore),
    VMSTATE_UINT32(usbsts, EHCICore),
    VMSTATE_UINT32_V(usbsts_pending, EHCICore, 2),
    VMSTATE_UINT32_V(usbsts_frindex, EHCICore, 2),
    VMSTATE_UINT32(usbintr, EHCICore),
    VMSTATE_UINT32(frindex, EHCICore),
    VMSTATE_UINT32(ctrldssegment, EHCICore),
    VMSTATE_UINT32(periodiclistbase, EHCICore),
    VMSTATE_UINT32(asynclistaddr, EHCICore),
    VMSTATE_UINT32(configflag, EHCICore),
    VMSTATE_UINT32_ARRAY(portsc, EHCICore, EHCI_NUM_PORTS),
    VMSTATE_TIMER_PTR(frame_timer, EHCICore),
    VMSTATE_UINT64(last_run_ns, EHCICore),
    VMSTATE_UINT32(async_stepdown, EHCICore),
    VMSTATE_UINT32(astate, EHCICore),
    VMSTATE_UINT32(pstate, EHCICore),
    VMSTATE_UINT32(a_fetch_addr, EHCICore),
    VMSTATE_UINT32(p_fetch_addr, EHCICore),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_ehci = {
    .name = "ehci-core",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = usb_ehci_post_load,
    .pre_save = usb_ehci_pre_save,
    .fields = vmstate_ehci_core_fields,
};

// ---- Reset, init, realize ----

namespace {

// The queues are not saved: a resumed machine rebuilds them from guest
// memory before completions of packets in flight look for them, and a
// saved one keeps only the queues the guest still links.
void usb_ehci_vm_state_change(void *opaque, int running, RunState state)
{
    (void)running;
    EHCICore *s = static_cast<EHCICore *>(opaque);
    if (state == RUN_STATE_RUNNING) {
        ehci_advance_async_state(s);
    }
    if (state == RUN_STATE_SAVE_VM) {
        // This pass sets the marks that the next call judges by. A queue head unlinked just before
        // the save is caught here; after loading there would be no record of it and its packets
        // would never be cancelled.
        ehci_advance_async_state(s);
        ehci_queues_rip_unseen(s, 1);
    }
}

} // namespace

// Returns the registers to their start values and drops all queues. Devices that are attached stay
// so, but are detached and attached again around the change, because a port may get a different
// owner.
void ehci_reset(EHCICore *s)
{
    trace_usb_ehci_reset();
    USBDevice *devs[EHCI_NUM_PORTS];
    // Detach first, so that the detach goes to the current owner.
    for (int i = 0; i < s->portnr; i++) {
        devs[i] = s->ports[i].dev;
        if (devs[i] && devs[i]->attached) {
            usb_detach(&s->ports[i]);
        }
    }
    memset(s->opreg, 0, sizeof(s->opreg));
    memset(s->portsc, 0, sizeof(s->portsc));
    // Set after the registers were cleared. The threshold of 8 micro-frames is one frame.
    s->usbcmd = 8u << EHCI_CMD_ITC_SH;
    s->usbsts = EHCI_STS_HALT;
    s->usbsts_pending = 0;
    s->usbsts_frindex = 0;
    ehci_update_irq(s);
    // Assigned directly, as ehci_set_state would also change the status register just set up.
    // Dropping the queues afterwards keeps these states, since the write-back of a finished packet
    // restores the state it found.
    s->astate = EST_INACTIVE;
    s->pstate = EST_INACTIVE;
    ehci_queues_rip_all(s, 0);
    ehci_queues_rip_all(s, 1);
    for (int i = 0; i < s->portnr; i++) {
        // A port with a companion goes back to it, and attaching the device afterwards routes it
        // to that owner.
        s->portsc[i] =
            s->companion_ports[i] ? EHCI_PORT_POWNER | EHCI_PORT_PPOWER : EHCI_PORT_PPOWER;
        if (devs[i] && devs[i]->attached) {
            usb_attach(&s->ports[i]);
            usb_device_reset(devs[i]);
        }
    }
    // Guards against a reset before realize, when neither exists. Stopping them last also cancels
    // a run scheduled by the steps above.
    if (s->frame_timer) {
        timer_del(s->frame_timer);
    }
    if (s->async_bh) {
        bh_cancel(s->async_bh);
    }
}

// Needs portnr and the register bases set by the caller, which also supplies capability byte 0x09.
// The regions are only created here; usb_ehci_realize maps them.
void usb_ehci_init(EHCICore *s, Device *dev)
{
    s->caps[0x00] = uint8_t(s->opregbase - s->capsbase);
    s->caps[0x01] = 0x00;
    s->caps[0x02] = 0x00;
    s->caps[0x03] = 0x01; // HC version 1.00
    s->caps[0x04] = uint8_t(s->portnr);
    s->caps[0x05] = 0x00;
    s->caps[0x06] = 0x00;
    s->caps[0x07] = 0x00;
    s->caps[0x08] = 0x80; // 64-bit data structures not supported
    s->caps[0x0a] = 0x00;
    s->caps[0x0b] = 0x00;

    s->aqueues = {};
    s->pqueues = {};
    usb_packet_init(&s->ipacket);
    memory_region_init(&s->mem, OBJECT(dev), "ehci", 4096);
    memory_region_init_io(&s->mem_caps, OBJECT(dev), &ehci_mmio_caps_ops, s, "capabilities", 16);
    memory_region_init_io(&s->mem_opreg, OBJECT(dev), &ehci_mmio_opreg_ops, s, "operational",
                          s->portscbase);
    memory_region_init_io(&s->mem_ports, OBJECT(dev), &ehci_mmio_port_ops, s, "ports",
                          4 * uint64_t(s->portnr));
}

// Checks the limits before creating anything, so an early return leaves nothing to undo. The bus,
// timer, bottom half and state handler made after that are released by usb_ehci_unrealize.
void usb_ehci_realize(EHCICore *s, Device *dev, Error **errp)
{
    if (s->portnr > EHCI_NUM_PORTS) {
        error_set_generic(errp, "Too many ports! Max. port number is %d.", EHCI_NUM_PORTS);
        return;
    }
    // ehci_work_bh bases both its catching up and its slowest timer rate on this value: 8 allows
    // 64 micro-frames a turn, 512 allows 4096.
    if (s->maxframes < 8 || s->maxframes > 512) {
        error_set_generic(errp, "maxframes %d out if range (8 .. 512)", int(s->maxframes));
        return;
    }
    usb_bus_new(&s->bus, sizeof(s->bus),
                s->companion_enable ? &ehci_bus_ops_companion : &ehci_bus_ops_standalone, dev);
    for (int i = 0; i < s->portnr; i++) {
        usb_register_port(&s->bus, &s->ports[i], s, i, &ehci_port_ops, USB_SPEED_MASK_HIGH);
        s->ports[i].dev = nullptr;
    }
    // Mapped here, not at init: each block in the container holds a
    // reference to the device, which a record that never realizes, or
    // fails to, would keep for ever.
    memory_region_add_subregion(&s->mem, s->capsbase, &s->mem_caps);
    memory_region_add_subregion(&s->mem, s->opregbase, &s->mem_opreg);
    memory_region_add_subregion(&s->mem, s->opregbase + s->portscbase, &s->mem_ports);
    s->frame_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, ehci_frame_timer, s);
    s->async_bh = main_bh_new(ehci_work_bh, s);
    s->device = dev;
    s->vmstate = zyva_add_vm_change_state_handler(usb_ehci_vm_state_change, s);
}

void usb_ehci_unrealize(EHCICore *s, Device *dev)
{
    (void)dev;
    trace_usb_ehci_unrealize();
    // The timer and bottom half go first, so no new pass can start while the queues are being
    // dropped and the regions unmapped.
    if (s->frame_timer) {
        timer_del(s->frame_timer);
        timer_free(s->frame_timer);
        s->frame_timer = nullptr;
    }
    if (s->async_bh) {
        bh_delete(s->async_bh);
        s->async_bh = nullptr;
    }
    ehci_queues_rip_all(s, 0);
    ehci_queues_rip_all(s, 1);
    memory_region_del_subregion(&s->mem, &s->mem_caps);
    memory_region_del_subregion(&s->mem, &s->mem_opreg);
    memory_region_del_subregion(&s->mem, &s->mem_ports);
    usb_bus_release(&s->bus);
    if (s->vmstate) {
        zyva_del_vm_change_state_handler(s->vmstate);
        s->vmstate = nullptr;
    }
}

// Undoes the packet set up in usb_ehci_init. It is not part of usb_ehci_unrealize because a device
// that was never realized still has to release it.
void usb_ehci_finalize(EHCICore *s)
{
    usb_packet_cleanup(&s->ipacket);
}
