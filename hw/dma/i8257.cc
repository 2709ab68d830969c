// The 8257 DMA controller pair.  The controller itself moves nothing: on
// every transfer pass it calls the handler of each unmasked channel whose
// request is set with the block's position and length, and the handler
// moves what it can through read_memory and write_memory.  A channel with
// its request held is served again on every main-loop pass (an idle bottom
// half); terminal count is reported in the status register, but the
// controller neither reloads nor stops the channel there: autoinitialisation
// is left to the channel's user.
#include "util/osdep.h"

#include "hw/dma/i8257.h"

#include <algorithm>
#include <vector>

#include "block/aio.h"
#include "exec/cpu-common.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_dma.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

enum : int {
    ADDR = 0,
    COUNT = 1,
};

constexpr uint8_t MODE_AUTOINIT = 0x10;
constexpr uint8_t MODE_DECREMENT = 0x20;

// The commands the controller takes: 0, and "controller disable", which
// has no effect on transfers.
constexpr uint8_t CMD_DISABLE = 0x04;

// A page register's port, modulo 8, names the channel it belongs to.
constexpr int PAGE_CHANNEL[8] = {-1, 2, 3, 1, -1, -1, -1, 0};

I8257State *dma_of(IsaDma *obj)
{
    return I8257(obj);
}

// ---- Transfer pass ----

void i8257_dma_bh(void *opaque);

void i8257_dma_run(I8257State *d)
{
    bool rearm = false;

    if (d->running) {
        // A handler re-entered the pass through hold or release: serve it
        // from the bottom half instead.
        rearm = true;
    } else {
        d->running = 1;
        for (int ichan = 0; ichan < 4; ichan++) {
            int mask = 1 << ichan;
            if ((d->mask & mask) || !(d->status & (mask << 4))) {
                continue;
            }
            I8257Regs *r = &d->regs[ichan];
            int nchan = ichan + (d->dshift << 2);
            int len = (int(r->base[COUNT]) + 1) << d->dshift;
            int pos = r->transfer_handler(r->opaque, nchan, r->now[COUNT], len);
            r->now[COUNT] = pos;
            if (pos == len) {
                d->status |= mask;
            }
            rearm = true;
        }
        d->running = 0;
    }
    if (rearm) {
        bh_schedule_idle(d->dma_bh);
        d->dma_bh_scheduled = true;
    }
}

void i8257_dma_bh(void *opaque)
{
    i8257_dma_run(static_cast<I8257State *>(opaque));
}

int i8257_dma_unregistered(void *opaque, int nchan, int dma_pos, int dma_len)
{
    trace_i8257_unregistered_dma(nchan, dma_pos, dma_len);
    return dma_pos;
}

// ---- Channel registers ----

int i8257_getff(I8257State *d)
{
    int ff = d->flip_flop;
    d->flip_flop = !ff;
    return ff;
}

uint64_t i8257_read_chan(void *opaque, hwaddr nport, unsigned size)
{
    auto *d = static_cast<I8257State *>(opaque);
    int iport = int(nport >> d->dshift) & 0x0f;
    int ichan = (iport >> 1) & 3;
    I8257Regs *r = &d->regs[ichan];
    int dir = (r->mode & MODE_DECREMENT) ? -1 : 1;
    int ff = i8257_getff(d);
    // Both are worked out in 32-bit signed arithmetic, so a finished block
    // reads back as a count of -1.
    int32_t val;
    if (iport & 1) {
        val = int32_t((uint32_t(r->base[COUNT]) << d->dshift) - uint32_t(r->now[COUNT]));
    } else {
        val = int32_t(uint32_t(r->now[ADDR]) + uint32_t(r->now[COUNT]) * uint32_t(dir));
    }
    return uint64_t((val >> (d->dshift + (ff << 3))) & 0xff);
}

void i8257_write_chan(void *opaque, hwaddr nport, uint64_t data, unsigned size)
{
    auto *d = static_cast<I8257State *>(opaque);
    int iport = int(nport >> d->dshift) & 0x0f;
    int ichan = (iport >> 1) & 3;
    I8257Regs *r = &d->regs[ichan];
    uint16_t &reg = r->base[iport & 1];
    if (i8257_getff(d)) {
        reg = uint16_t((reg & 0x00ff) | ((data & 0xff) << 8));
        // Writing the high byte of either register re-arms the channel.
        r->now[ADDR] = int32_t(uint32_t(r->base[ADDR]) << d->dshift);
        r->now[COUNT] = 0;
    } else {
        reg = uint16_t((reg & 0xff00) | (data & 0xff));
    }
}

const MemoryRegionOps channel_io_ops = {
    .read = i8257_read_chan,
    .write = i8257_write_chan,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Controller registers ----

void i8257_master_clear(I8257State *d)
{
    // The channel registers and pages keep their values.
    d->command = 0;
    d->status = 0;
    d->mask = 0xff;
    d->flip_flop = 0;
}

uint64_t i8257_read_cont(void *opaque, hwaddr nport, unsigned size)
{
    auto *d = static_cast<I8257State *>(opaque);
    int iport = int(nport >> d->dshift) & 0x0f;
    switch (iport) {
    case 0: {
        uint8_t val = d->status;
        // Reading the status clears the terminal-count bits.
        d->status &= 0xf0;
        return val;
    }
    case 1:
        return d->mask;
    default:
        return 0;
    }
}

void i8257_write_cont(void *opaque, hwaddr nport, uint64_t data, unsigned size)
{
    auto *d = static_cast<I8257State *>(opaque);
    int iport = int(nport >> d->dshift) & 0x0f;
    uint8_t val = uint8_t(data);
    int ichan = val & 3;

    switch (iport) {
    case 0x00: // command
        if (val != 0 && (val & ~CMD_DISABLE)) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("dma: command %llx not supported\n", (unsigned long long)val);
            }
            return;
        }
        d->command = val;
        break;
    case 0x01: // request
        if (val & 4) {
            d->status |= uint8_t(1 << (ichan + 4));
        } else {
            d->status &= uint8_t(~(1 << (ichan + 4)));
        }
        d->status &= uint8_t(~(1 << ichan));
        i8257_dma_run(d);
        break;
    case 0x02: // single mask bit
        if (val & 4) {
            d->mask |= uint8_t(1 << ichan);
        } else {
            d->mask &= uint8_t(~(1 << ichan));
        }
        i8257_dma_run(d);
        break;
    case 0x03: // mode
        d->regs[ichan].mode = val;
        break;
    case 0x04: // clear flip-flop
        d->flip_flop = 0;
        break;
    case 0x05: // master clear
        i8257_master_clear(d);
        break;
    case 0x06: // clear all mask bits
        d->mask = 0;
        i8257_dma_run(d);
        break;
    case 0x07: // write all mask bits
        d->mask = val;
        i8257_dma_run(d);
        break;
    default:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("dma: unknown iport %#x\n", unsigned(iport));
        }
        break;
    }
}

const MemoryRegionOps cont_io_ops = {
    .read = i8257_read_cont,
    .write = i8257_write_cont,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Page registers ----

// The low and high page registers differ only in the byte they hold.
template <uint8_t I8257Regs::*Page>
void i8257_write_page(void *opaque, uint32_t nport, uint32_t data)
{
    auto *d = static_cast<I8257State *>(opaque);
    int ichan = PAGE_CHANNEL[nport & 7];
    if (ichan == -1) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("dma: invalid channel %#x %#x\n", nport, data);
        }
        return;
    }
    d->regs[ichan].*Page = uint8_t(data);
}

template <uint8_t I8257Regs::*Page> uint32_t i8257_read_page(void *opaque, uint32_t nport)
{
    auto *d = static_cast<I8257State *>(opaque);
    int ichan = PAGE_CHANNEL[nport & 7];
    if (ichan == -1) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("dma: invalid channel read %#x\n", nport);
        }
        return 0;
    }
    return d->regs[ichan].*Page;
}

// Offsets 1-3 and 7; the high list also 8 and 9, of which (with a base
// that is a multiple of 8) 8 names no channel and 9 names channel 2.
const MemoryRegionPortio page_portio_list[] = {
    {0x01, 3, 1, i8257_read_page<&I8257Regs::page>, i8257_write_page<&I8257Regs::page>},
    {0x07, 1, 1, i8257_read_page<&I8257Regs::page>, i8257_write_page<&I8257Regs::page>},
    PORTIO_END_OF_LIST(),
};

const MemoryRegionPortio pageh_portio_list[] = {
    {0x01, 3, 1, i8257_read_page<&I8257Regs::pageh>, i8257_write_page<&I8257Regs::pageh>},
    {0x07, 3, 1, i8257_read_page<&I8257Regs::pageh>, i8257_write_page<&I8257Regs::pageh>},
    PORTIO_END_OF_LIST(),
};

// ---- The "isa-dma" operations ----

IsaDmaTransferMode i8257_dma_get_transfer_mode(IsaDma *obj, int nchan)
{
    return IsaDmaTransferMode((dma_of(obj)->regs[nchan & 3].mode >> 2) & 3);
}

bool i8257_dma_has_autoinitialization(IsaDma *obj, int nchan)
{
    return (dma_of(obj)->regs[nchan & 3].mode & MODE_AUTOINIT) != 0;
}

// The channel's byte address: the pages above the current address.  On
// the 16-bit controller bit 16 of the current address and bit 0 of the
// page overlap and are OR-ed, as the hardware's address lines are.
int64_t i8257_channel_address(const I8257Regs *r)
{
    uint32_t addr =
        (uint32_t(r->pageh & 0x7f) << 24) | (uint32_t(r->page) << 16) | uint32_t(r->now[ADDR]);
    return int64_t(int32_t(addr));
}

int i8257_dma_read_memory(IsaDma *obj, int nchan, void *buf, int pos, int len)
{
    I8257Regs *r = &dma_of(obj)->regs[nchan & 3];
    if (len <= 0) {
        return len;
    }
    auto *bytes = static_cast<uint8_t *>(buf);
    int64_t addr = i8257_channel_address(r);
    if (r->mode & MODE_DECREMENT) {
        // The block below the address, delivered highest address first.
        cpu_physical_memory_rw(hwaddr(addr - pos - len), bytes, len, false);
        std::reverse(bytes, bytes + len);
    } else {
        cpu_physical_memory_rw(hwaddr(addr + pos), bytes, len, false);
    }
    return len;
}

int i8257_dma_write_memory(IsaDma *obj, int nchan, void *buf, int pos, int len)
{
    I8257Regs *r = &dma_of(obj)->regs[nchan & 3];
    if (len <= 0) {
        return len;
    }
    auto *bytes = static_cast<uint8_t *>(buf);
    int64_t addr = i8257_channel_address(r);
    if (r->mode & MODE_DECREMENT) {
        // The buffer's first byte goes to the highest address; the caller's
        // buffer is left as it was.
        std::vector<uint8_t> reversed(bytes, bytes + len);
        std::reverse(reversed.begin(), reversed.end());
        cpu_physical_memory_rw(hwaddr(addr - pos - len), reversed.data(), len, true);
    } else {
        cpu_physical_memory_rw(hwaddr(addr + pos), bytes, len, true);
    }
    return len;
}

void i8257_dma_hold_DREQ(IsaDma *obj, int nchan)
{
    I8257State *d = dma_of(obj);
    d->status |= uint8_t(1 << ((nchan & 3) + 4));
    i8257_dma_run(d);
}

void i8257_dma_release_DREQ(IsaDma *obj, int nchan)
{
    I8257State *d = dma_of(obj);
    d->status &= uint8_t(~(1 << ((nchan & 3) + 4)));
    i8257_dma_run(d);
}

void i8257_dma_schedule(IsaDma *obj)
{
    if (dma_of(obj)->dma_bh_scheduled) {
        zyva_notify_event();
    }
}

void i8257_dma_register_channel(IsaDma *obj, int nchan, IsaDmaTransferHandler transfer_handler,
                                void *opaque)
{
    I8257Regs *r = &dma_of(obj)->regs[nchan & 3];
    r->transfer_handler = transfer_handler;
    r->opaque = opaque;
}

// ---- Device ----

int i8257_post_load(void *opaque, int version_id)
{
    i8257_dma_run(static_cast<I8257State *>(opaque));
    return 0;
}

const VMStateDescription vmstate_i8257_regs = {
    .name = "dma_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_INT32_ARRAY(now, I8257Regs, 2),
            VMSTATE_UINT16_ARRAY(base, I8257Regs, 2),
            VMSTATE_UINT8(mode, I8257Regs),
            VMSTATE_UINT8(page, I8257Regs),
            VMSTATE_UINT8(pageh, I8257Regs),
            VMSTATE_UINT8(dack, I8257Regs),
            VMSTATE_UINT8(eop, I8257Regs),
            VMSTATE_END_OF_LIST(),
        },
};

// The shift scales ports, addresses, lengths and channel numbers, so a
// stream of the other controller (or a corrupt one) must not replace it:
// the load fails with -EINVAL.
const VMStateDescription vmstate_i8257 = {
    .name = "dma",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = i8257_post_load,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(command, I8257State),
            VMSTATE_UINT8(mask, I8257State),
            VMSTATE_UINT8(flip_flop, I8257State),
            VMSTATE_INT32_EQUAL(dshift, I8257State),
            VMSTATE_STRUCT_ARRAY(regs, I8257State, 4, 1, vmstate_i8257_regs, I8257Regs),
            VMSTATE_END_OF_LIST(),
        },
};

void i8257_reset(Device *dev)
{
    i8257_master_clear(I8257(dev));
}

void i8257_realize(Device *dev, Error **errp)
{
    ISADevice *isa = ISA_DEVICE(dev);
    I8257State *d = I8257(dev);

    if (d->dshift != 0 && d->dshift != 1) {
        error_set_generic(errp, "i8257: dshift %d is neither 0 nor 1", d->dshift);
        return;
    }
    uint32_t ports = 8u << d->dshift;
    if (d->base < 0 || uint32_t(d->base) + 2 * ports > 0x10000 || d->page_base < 0 ||
        d->page_base > 0xfff8 || d->pageh_base > 0xfff6) {
        error_set_generic(errp, "i8257: ports outside the I/O space");
        return;
    }

    memory_region_init_io(&d->channel_io, OBJECT(dev), &channel_io_ops, d, "dma-chan", ports);
    memory_region_add_subregion(isa_address_space_io(isa), hwaddr(d->base), &d->channel_io);

    isa_register_portio_list(isa, &d->portio_page, uint16_t(d->page_base), page_portio_list, d,
                             "dma-page");
    if (d->pageh_base >= 0) {
        isa_register_portio_list(isa, &d->portio_pageh, uint16_t(d->pageh_base), pageh_portio_list,
                                 d, "dma-pageh");
    }

    memory_region_init_io(&d->cont_io, OBJECT(dev), &cont_io_ops, d, "dma-cont", ports);
    memory_region_add_subregion(isa_address_space_io(isa), hwaddr(d->base) + ports, &d->cont_io);

    for (I8257Regs &r : d->regs) {
        r.transfer_handler = i8257_dma_unregistered;
        r.opaque = nullptr;
    }
    d->dma_bh = main_bh_new(i8257_dma_bh, d);
}

const DeviceProperty i8257_properties[] = {
    DEFINE_PROP_INT32("base", I8257State, base, 0x00),
    DEFINE_PROP_INT32("page-base", I8257State, page_base, 0x80),
    DEFINE_PROP_INT32("pageh-base", I8257State, pageh_base, 0x480),
    DEFINE_PROP_INT32("dshift", I8257State, dshift, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void i8257_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    IsaDmaClass *idc = ISADMA_CLASS(klass);

    dc->realize = i8257_realize;
    dc->reset = i8257_reset;
    dc->vmsd = &vmstate_i8257;
    device_class_set_props(dc, i8257_properties);
    // The board creates the pair.
    dc->user_creatable = false;

    idc->get_transfer_mode = i8257_dma_get_transfer_mode;
    idc->has_autoinitialization = i8257_dma_has_autoinitialization;
    idc->read_memory = i8257_dma_read_memory;
    idc->write_memory = i8257_dma_write_memory;
    idc->hold_DREQ = i8257_dma_hold_DREQ;
    idc->release_DREQ = i8257_dma_release_DREQ;
    idc->schedule = i8257_dma_schedule;
    idc->register_channel = i8257_dma_register_channel;
}

const InterfaceRegistration i8257_interfaces[] = {{TYPE_ISA_DMA}, {}};

const TypeRegistration i8257_info = {
    .name = TYPE_I8257,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(I8257State),
    .class_init = i8257_class_init,
    .interfaces = i8257_interfaces,
};

void i8257_register_types()
{
    type_register_static(&i8257_info);
}

} // namespace

type_init(i8257_register_types)

    void i8257_dma_init(ISABus *bus, bool high_page_enable)
{
    ISADevice *isa1 = isa_create(bus, TYPE_I8257);
    Device *d = DEVICE(isa1);
    zdev_prop_set_int32(d, "base", 0x00);
    zdev_prop_set_int32(d, "page-base", 0x80);
    zdev_prop_set_int32(d, "pageh-base", high_page_enable ? 0x480 : -1);
    zdev_prop_set_int32(d, "dshift", 0);
    zdev_realize_or_exit(d);

    ISADevice *isa2 = isa_create(bus, TYPE_I8257);
    d = DEVICE(isa2);
    zdev_prop_set_int32(d, "base", 0xc0);
    zdev_prop_set_int32(d, "page-base", 0x88);
    zdev_prop_set_int32(d, "pageh-base", high_page_enable ? 0x488 : -1);
    zdev_prop_set_int32(d, "dshift", 1);
    zdev_realize_or_exit(d);

    isa_bus_dma(bus, ISADMA(isa1), ISADMA(isa2));
}
