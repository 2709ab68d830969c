// The EHCI controller core: registers, interrupts with their threshold,
// root ports and companion routing, reset, the frame timer and the work
// bottom half that count micro-frames and drive the schedules.
//
// The schedule walks (queue heads, qTDs, iTDs, siTDs) are not part of this
// build yet: a guest that enables a schedule is told so once in the
// unimplemented-feature log and the schedule stays inactive.
#include "util/osdep.h"

#include "hw/usb/hcd-ehci.h"

#include <cstdio>

#include "block/aio.h"
#include "hw/irq.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_usb.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

constexpr int64_t UFRAME_TIMER_NS = 125000;
constexpr int64_t FRAME_TIMER_NS = 1000000;
constexpr int MIN_UFR_PER_TICK = 24;
constexpr int PERIODIC_ACTIVE = 512;
constexpr uint32_t USBSTS_RO_MASK = 0x3f;
constexpr uint32_t USBINTR_MASK = 0x3f;
constexpr uint32_t PORTSC_RWC_MASK = 0x2a;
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
    if (intr & (EHCI_STS_PCD | EHCI_STS_FLR | EHCI_STS_HSE)) {
        s->usbsts |= intr;
        ehci_update_irq(s);
    } else {
        s->usbsts_pending |= intr;
    }
}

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

void ehci_update_halt(EHCICore *s)
{
    if (s->usbcmd & EHCI_CMD_RUNSTOP) {
        ehci_clear_usbsts(s, EHCI_STS_HALT);
    } else if (s->astate == EST_INACTIVE && s->pstate == EST_INACTIVE) {
        ehci_set_usbsts(s, EHCI_STS_HALT);
    }
}

// The schedule walks are not built yet: nothing is fetched from guest
// memory and the schedules stay inactive.
void ehci_schedule_unavailable(EHCICore *s)
{
    if (!s->schedule_warned) {
        s->schedule_warned = true;
        if (zyva_log_mask_has(LOG_UNIMP)) {
            zyva_log("ehci: the asynchronous and periodic schedules are not supported yet\n");
        }
    }
}

// ---- Root ports ----

EHCICore *port_core(USBPort *port)
{
    return static_cast<EHCICore *>(port->opaque);
}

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
        companion->ops->detach(companion);
        companion->dev = nullptr;
        // A disconnect gives the port back to the EHCI controller.
        *portsc &= ~EHCI_PORT_POWNER;
        return;
    }
    *portsc &= ~(EHCI_PORT_CONNECT | EHCI_PORT_PED | EHCI_PORT_SUSPEND);
    *portsc |= EHCI_PORT_CSC;
    ehci_raise_irq(s, EHCI_STS_PCD);
}

void ehci_child_detach(USBPort *port, USBDevice *child)
{
    EHCICore *s = port_core(port);
    if (s->portsc[port->index] & EHCI_PORT_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        companion->ops->child_detach(companion, child);
    }
    // Without schedules no queue holds the child's packets.
}

void ehci_port_wakeup(USBPort *port)
{
    EHCICore *s = port_core(port);
    uint32_t *portsc = &s->portsc[port->index];
    if (*portsc & EHCI_PORT_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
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
    bh_schedule(s->async_bh);
}

void ehci_packet_complete(USBPort *port, USBPacket *packet)
{
    // Only the schedules submit packets.
    (void)port;
    (void)packet;
}

const USBPortOps ehci_port_ops = {
    .attach = ehci_port_attach,
    .detach = ehci_port_detach,
    .child_detach = ehci_child_detach,
    .wakeup = ehci_port_wakeup,
    .complete = ehci_packet_complete,
};

EHCICore *bus_core(USBBus *bus)
{
    return reinterpret_cast<EHCICore *>(bus);
}

void ehci_register_companion(USBBus *bus, USBPort *ports[], uint32_t portcount, uint32_t firstport,
                             Error **errp)
{
    EHCICore *s = bus_core(bus);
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
        s->ports[firstport + i].speedmask |= USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL;
        // Ports start out owned by the companion.
        s->portsc[firstport + i] = EHCI_PORT_POWNER;
    }
    s->companion_count++;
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
    return static_cast<EHCICore *>(ptr)->caps[addr];
}

void ehci_caps_write(void *, hwaddr, uint64_t, unsigned) {}

uint64_t ehci_opreg_read(void *ptr, hwaddr addr, unsigned size)
{
    (void)size;
    EHCICore *s = static_cast<EHCICore *>(ptr);
    uint32_t val;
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
    ehci_port_owner_write(s, port, val);
    val &= PORTSC_RO_MASK;

    if ((val & EHCI_PORT_PRESET) && !(*portsc & EHCI_PORT_PRESET)) {
        trace_usb_ehci_port_reset(port, 1);
    }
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
    if (!(val & EHCI_PORT_FPRES) && (*portsc & EHCI_PORT_FPRES)) {
        trace_usb_ehci_port_resume(port);
        val &= ~EHCI_PORT_SUSPEND;
    }
    *portsc &= ~PORTSC_RO_MASK;
    *portsc |= val;
    trace_usb_ehci_portsc_change(uint32_t(where), port, *portsc, old);
}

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
            val = s->usbcmd;
            break;
        }
        // Only the 1024-entry frame list exists.
        if ((val & EHCI_CMD_FLS) && !(s->usbcmd & EHCI_CMD_FLS)) {
            fprintf(stderr, "attempt to set frame list size -- value %d\n",
                    int(val & EHCI_CMD_FLS));
            val &= ~EHCI_CMD_FLS;
        }
        if (val & EHCI_CMD_IAAD) {
            s->async_stepdown = 0;
            bh_schedule(s->async_bh);
            trace_usb_ehci_doorbell_ring();
        }
        {
            constexpr uint32_t run = EHCI_CMD_RUNSTOP | EHCI_CMD_PSE | EHCI_CMD_ASE;
            if ((val & run) != (s->usbcmd & run)) {
                if (s->pstate == EST_INACTIVE) {
                    s->last_run_ns = uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
                }
                s->usbcmd = val;
                ehci_update_halt(s);
                s->async_stepdown = 0;
                bh_schedule(s->async_bh);
            }
        }
        break;
    case EHCI_USBSTS:
        val &= USBSTS_RO_MASK;
        ehci_clear_usbsts(s, val);
        val = s->usbsts;
        ehci_update_irq(s);
        break;
    case EHCI_USBINTR:
        val &= USBINTR_MASK;
        if (ehci_enabled(s) && (val & EHCI_STS_FLR)) {
            bh_schedule(s->async_bh);
        }
        break;
    case EHCI_FRINDEX:
        val &= 0x00003fff;
        s->usbsts_frindex = val;
        break;
    case EHCI_CONFIGFLAG:
        val &= 0x1;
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
    if (!ehci_enabled(s) && s->pstate == EST_INACTIVE) {
        return;
    }
    // A rollover of the 1024-frame list.
    if ((s->frindex % 0x2000) + uint32_t(uframes) >= 0x2000) {
        ehci_raise_irq(s, EHCI_STS_FLR);
    }
    // The frame index wraps at 0x4000; the commit point wraps with it.
    uint32_t rollovers = (s->frindex + uint32_t(uframes)) / 0x4000;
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
    if (s->working) {
        return;
    }
    s->working = true;

    bool need_timer = false;
    uint64_t t_now = uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
    uint64_t ns_elapsed = t_now - s->last_run_ns;
    uint64_t uframes = ns_elapsed / UFRAME_TIMER_NS;

    if (ehci_periodic_enabled(s) || s->pstate != EST_INACTIVE) {
        need_timer = true;
        if (uframes > uint64_t(s->maxframes) * 8) {
            uint64_t skipped = uframes - uint64_t(s->maxframes) * 8;
            ehci_update_frindex(s, int(skipped));
            s->last_run_ns += UFRAME_TIMER_NS * skipped;
            uframes -= skipped;
        }
        for (uint64_t i = 0; i < uframes; i++) {
            // Stop early for an interrupt, once enough work was done.
            if (i >= MIN_UFR_PER_TICK) {
                ehci_commit_irq(s);
                if (s->usbsts & s->usbintr & USBINTR_MASK) {
                    break;
                }
            }
            if (s->periodic_sched_active) {
                s->periodic_sched_active--;
            }
            ehci_update_frindex(s, 1);
            if ((s->frindex & 7) == 0 && ehci_periodic_enabled(s)) {
                ehci_schedule_unavailable(s);
            }
            s->last_run_ns += UFRAME_TIMER_NS;
        }
    } else {
        s->periodic_sched_active = 0;
        ehci_update_frindex(s, int(uframes));
        s->last_run_ns += UFRAME_TIMER_NS * uframes;
    }

    if (s->periodic_sched_active) {
        s->async_stepdown = 0;
    } else if (s->async_stepdown < s->maxframes / 2) {
        s->async_stepdown++;
    }

    if (ehci_async_enabled(s) || s->astate != EST_INACTIVE) {
        need_timer = true;
        ehci_schedule_unavailable(s);
    }

    ehci_commit_irq(s);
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

// ---- Saved state ----

int usb_ehci_pre_save(void *opaque)
{
    EHCICore *s = static_cast<EHCICore *>(opaque);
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
        companion->dev = (s->portsc[i] & EHCI_PORT_POWNER) ? s->ports[i].dev : nullptr;
    }
    return 0;
}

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
    s->usbcmd = 8u << EHCI_CMD_ITC_SH;
    s->usbsts = EHCI_STS_HALT;
    s->usbsts_pending = 0;
    s->usbsts_frindex = 0;
    ehci_update_irq(s);
    s->astate = EST_INACTIVE;
    s->pstate = EST_INACTIVE;
    for (int i = 0; i < s->portnr; i++) {
        s->portsc[i] = s->companion_ports[i] ? EHCI_PORT_POWNER | EHCI_PORT_PPOWER
                                             : EHCI_PORT_PPOWER;
        if (devs[i] && devs[i]->attached) {
            usb_attach(&s->ports[i]);
            usb_device_reset(devs[i]);
        }
    }
    if (s->frame_timer) {
        timer_del(s->frame_timer);
    }
    if (s->async_bh) {
        bh_cancel(s->async_bh);
    }
}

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

    memory_region_init(&s->mem, OBJECT(dev), "ehci", 4096);
    memory_region_init_io(&s->mem_caps, OBJECT(dev), &ehci_mmio_caps_ops, s, "capabilities",
                          16);
    memory_region_init_io(&s->mem_opreg, OBJECT(dev), &ehci_mmio_opreg_ops, s, "operational",
                          s->portscbase);
    memory_region_init_io(&s->mem_ports, OBJECT(dev), &ehci_mmio_port_ops, s, "ports",
                          4 * uint64_t(s->portnr));
    memory_region_add_subregion(&s->mem, s->capsbase, &s->mem_caps);
    memory_region_add_subregion(&s->mem, s->opregbase, &s->mem_opreg);
    memory_region_add_subregion(&s->mem, s->opregbase + s->portscbase, &s->mem_ports);
}

void usb_ehci_realize(EHCICore *s, Device *dev, Error **errp)
{
    if (s->portnr > EHCI_NUM_PORTS) {
        error_set_generic(errp, "Too many ports! Max. port number is %d.", EHCI_NUM_PORTS);
        return;
    }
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
    s->frame_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, ehci_frame_timer, s);
    s->async_bh = main_bh_new(ehci_work_bh, s);
    s->device = dev;
}

void usb_ehci_unrealize(EHCICore *s, Device *dev)
{
    (void)dev;
    trace_usb_ehci_unrealize();
    if (s->frame_timer) {
        timer_del(s->frame_timer);
        timer_free(s->frame_timer);
        s->frame_timer = nullptr;
    }
    if (s->async_bh) {
        bh_delete(s->async_bh);
        s->async_bh = nullptr;
    }
    memory_region_del_subregion(&s->mem, &s->mem_caps);
    memory_region_del_subregion(&s->mem, &s->mem_opreg);
    memory_region_del_subregion(&s->mem, &s->mem_ports);
    usb_bus_release(&s->bus);
}

void usb_ehci_finalize(EHCICore *s)
{
    (void)s;
}
