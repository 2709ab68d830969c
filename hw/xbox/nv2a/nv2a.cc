// The NV2A device: its PCI identity, the 16 MiB register window cut into
// blocks (BAR 0), the aperture onto guest RAM (BAR 1), the instance
// memory, the interrupt summary and the embedded VGA core that scans out
// the guest's framebuffer.
//
// The console has unified memory: the GPU's video memory is guest RAM, so
// the VGA core's video memory becomes an alias of it.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "exec/address-spaces.h"
#include "exec/ram_addr.h"
#include "hw/pci/pci_regs.h"
#include "hw/xbox/xbox-pci.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

// Offset and size are bytes within the register window. The region made from a row goes on using
// its ops by address, so rows must outlive the device; the static table does. A null name marks an
// empty row.
struct NV2ABlock {
    const char *name;
    hwaddr offset;
    uint64_t size;
    MemoryRegionOps ops;
};

// Only the two callbacks are filled in; the value-initialised rest leaves every block with the
// memory core's default access rules.
constexpr MemoryRegionOps block_ops(uint64_t (*read)(void *, hwaddr, unsigned),
                                    void (*write)(void *, hwaddr, uint64_t, unsigned))
{
    MemoryRegionOps ops{};
    ops.read = read;
    ops.write = write;
    return ops;
}

// Rows 3 and 19 are empty.
const NV2ABlock blocktable[NV2A_NUM_BLOCKS] = {
    {"PMC", 0x000000, 0x1000, block_ops(pmc_block_read, pmc_block_write)},
    {"PBUS", 0x001000, 0x1000, block_ops(pbus_block_read, pbus_block_write)},
    {"PFIFO", 0x002000, 0x2000, block_ops(pfifo_block_read, pfifo_block_write)},
    {nullptr, 0, 0, {}},
    {"PRMA", 0x007000, 0x1000, block_ops(stub_block_read, stub_block_write)},
    {"PVIDEO", 0x008000, 0x1000, block_ops(pvideo_block_read, pvideo_block_write)},
    {"PTIMER", 0x009000, 0x1000, block_ops(ptimer_block_read, ptimer_block_write)},
    {"PCOUNTER", 0x00A000, 0x1000, block_ops(stub_block_read, stub_block_write)},
    {"PVPE", 0x00B000, 0x1000, block_ops(stub_block_read, stub_block_write)},
    {"PTV", 0x00D000, 0x1000, block_ops(stub_block_read, stub_block_write)},
    {"PRMFB", 0x0A0000, 0x20000, block_ops(stub_block_read, stub_block_write)},
    {"PRMVIO", 0x0C0000, 0x1000, block_ops(prmvio_block_read, prmvio_block_write)},
    {"PFB", 0x100000, 0x1000, block_ops(pfb_block_read, pfb_block_write)},
    {"PSTRAPS", 0x101000, 0x1000, block_ops(stub_block_read, stub_block_write)},
    {"PGRAPH", 0x400000, 0x2000, block_ops(pgraph_block_read, pgraph_block_write)},
    {"PCRTC", 0x600000, 0x1000, block_ops(pcrtc_block_read, pcrtc_block_write)},
    {"PRMCIO", 0x601000, 0x1000, block_ops(prmcio_block_read, prmcio_block_write)},
    {"PRAMDAC", 0x680000, 0x1000, block_ops(pramdac_block_read, pramdac_block_write)},
    {"PRMDIO", 0x681000, 0x1000, block_ops(stub_block_read, stub_block_write)},
    {nullptr, 0, 0, {}},
    {"USER", 0x800000, 0x800000, block_ops(user_block_read, user_block_write)},
};

// Indexed by Nv2aLimit, so the strings must stand in the enum's order. A site added to the enum
// without a string here would leave a null pointer for the log's %s.
constexpr const char *limit_names[NV2A_LIMIT__COUNT] = {
    "USER access to a channel past 31",
    "put write to a channel in PIO mode",
    "pusher run in PIO mode",
    "pusher run with an error pending",
    "push buffer outside guest RAM",
    "object past instance memory",
    "hash index past the table",
    "invalid hash-table entry",
    "hash-table entry of another channel",
    "method for an engine other than graphics",
    "method while no channel is loaded",
    "timer read with a zero divisor",
    "flip with a buffer count of 0",
    "blit not fully described or outside its windows",
    "surface that cannot be kept in step with guest memory",
    "3D method value or index out of range",
    "texture that cannot be uploaded",
    "clear of a format without a clear value",
    "vertex data or collection the emulation cannot take",
    "draw state beyond what GL is given",
    "report or semaphore of an unknown type or outside its window",
    "shader state no program can be made for",
};

int nv2a_vga_bpp(VgaCommonState *s)
{
    // The two low bits select the depth: 1 gives 8 bits, 2 gives 16, and 3 gives 32 where the
    // plain product would be 24. A value of 0 returns 0.
    unsigned depth = s->cr[0x28] & 3;
    return depth == 3 ? 32 : int(depth * 8);
}

// The scan-out start comes from PCRTC instead of the VGA start registers, and is handed over in
// 4-byte units: a start of 0x1000 becomes 0x400. The line compare is 10 bits wide, with bit 8
// taken from CR 0x07 and bit 9 from CR 0x09.
void nv2a_vga_offsets(VgaCommonState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                      uint32_t *pline_compare)
{
    NV2AState *d = container_of(s, NV2AState, vga);
    // The pitch is 12 bits in units of 8 bytes: bits 0-7 from CR 0x13, 8-10 from CR 0x19 and 11
    // from CR 0x25. For CR 0x13 = 0x40 and CR 0x19 = 0x20 the sum is 0x140, which the shift by 3
    // turns into 2560 bytes, a line of 640 pixels at 32 bits.
    uint32_t line_offset =
        s->cr[0x13] | ((s->cr[0x19] & 0xe0) << 3) | ((s->cr[0x25] & 0x20) << 6);
    *pline_offset = line_offset << 3;
    *pstart_addr = uint32_t(d->pcrtc.start >> 2);
    *pline_compare = s->cr[0x18] | ((s->cr[0x07] & 0x10) << 4) | ((s->cr[0x09] & 0x40) << 3);
}

// The display's refresh runs on the host's clock: it only draws.
void nv2a_display_update(void *opaque)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    // This goes through the core's own table, where gfx_update is still the core's function. Only
    // the copy in the device points back here.
    s->hw_ops->gfx_update(s);
}

// The pending bit is set whether or not the guest enabled the interrupt; the enable mask counts
// only in nv2a_update_interrupts.
void nv2a_vblank(void *opaque)
{
    auto *d = static_cast<NV2AState *>(opaque);
    d->pcrtc.pending_interrupts |= 1;
    nv2a_update_interrupts(d);
    // The timer is one-shot, so each blank arms the next. The period counts from now, so a late
    // callback shifts later blanks instead of bunching them.
    timer_mod(d->vblank_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + NV2A_VBLANK_PERIOD_NS);
}

void nv2a_realize(PCIDevice *dev, Error **errp)
{
    NV2AState *d = NV2A_DEVICE(dev);
    dev->config[PCI_INTERRUPT_PIN] = 1;

    d->pcrtc.start = 0;
    d->pramdac.core_clock_coeff = 0x00011C01;
    d->pramdac.core_clock_freq = 189000000;
    d->pramdac.memory_clock_coeff = 0;
    d->pramdac.video_clock_coeff = 0x0003C20D;

    vga_common_reset(&d->vga);
    // This is only a starting size: nv2a_bind_ram drops the core's own memory and sets the size
    // fields from guest RAM.
    d->vga.vram_size_mb = 64;
    // Colour addressing: the CRT controller answers at 0x3D4/0x3D5.
    d->vga.msr = 1;
    vga_common_init(&d->vga, OBJECT(dev), false);
    d->vga.get_bpp = nv2a_vga_bpp;
    d->vga.get_offsets = nv2a_vga_offsets;

    // The table is copied before its update hook is replaced. Changing the core's table in place
    // would make nv2a_display_update call itself without end.
    d->hw_ops = *d->vga.hw_ops;
    d->hw_ops.gfx_update = nv2a_display_update;
    d->vga.con = graphic_console_init(DEVICE(dev), 0, &d->hw_ops, &d->vga);

    memory_region_init(&d->register_window, OBJECT(dev), "nv2a-mmio", NV2A_MMIO_SIZE);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &d->register_window);
    for (int i = 0; i < NV2A_NUM_BLOCKS; i++) {
        // This has to be a reference: the region keeps the address of b.ops, and a local copy
        // would be gone after the iteration.
        const NV2ABlock &b = blocktable[i];
        // Skipping leaves the matching block_regions entry unused, so a region's index stays equal
        // to its table row.
        if (!b.name) {
            continue;
        }
        memory_region_init_io(&d->block_regions[i], OBJECT(dev), &b.ops, d, b.name, b.size);
        // Handlers get addresses relative to their block: an access at 0x2100 in the window
        // reaches PFIFO, which starts at 0x2000, as 0x100.
        memory_region_add_subregion(&d->register_window, b.offset, &d->block_regions[i]);
    }

    pfifo_init(d);
    d->vblank_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, nv2a_vblank, d);
    timer_mod(d->vblank_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + NV2A_VBLANK_PERIOD_NS);
    // This follows pfifo_init because the run-state handler it registers pauses and resumes the
    // puller.
    nv2a_vmstate_init(d);
}

// The order matters. The run-state handler and the resume bottom half go first, so neither can
// restart the puller; the puller then stops before the graphics state and the FIFO it works on are
// torn down.
void nv2a_exitfn(PCIDevice *dev)
{
    NV2AState *d = NV2A_DEVICE(dev);
    nv2a_vmstate_cleanup(d);
    if (d->vblank_timer) {
        timer_del(d->vblank_timer);
        timer_free(d->vblank_timer);
        d->vblank_timer = nullptr;
    }
    pfifo_stop_puller(d);
    // A device that was realized but never bound to RAM has not run pgraph_setup, so there is
    // nothing to tear down.
    if (d->ram_bound) {
        pgraph_teardown(d);
    }
    pfifo_destroy(d);
    if (d->vga.con) {
        graphic_console_close(d->vga.con);
        d->vga.con = nullptr;
    }
}

void nv2a_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = PCI_VENDOR_ID_NVIDIA;
    k->device_id = PCI_DEVICE_ID_NVIDIA_NV2A;
    k->revision = 0xA1;
    k->class_id = PCI_CLASS_DISPLAY_3D;
    k->realize = nv2a_realize;
    k->exit = nv2a_exitfn;
    dc->desc = "GeForce NV2A Integrated Graphics";
    dc->vmsd = &vmstate_nv2a;
    // The device is usable only once nv2a_bind_ram has given it guest RAM, which creation from the
    // command line would not do.
    dc->user_creatable = false;
}

// The empty entry ends the list.
const InterfaceRegistration nv2a_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration nv2a_type = {
    .name = TYPE_NV2A,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(NV2AState),
    .class_init = nv2a_class_init,
    .interfaces = nv2a_interfaces,
};

void nv2a_register_types()
{
    type_register_static(&nv2a_type);
}

} // namespace

type_init(nv2a_register_types)

NV2AState *NV2A_DEVICE(void *obj)
{
    return OBJECT_CHECK(NV2AState, obj, TYPE_NV2A);
}

// Every hit is counted, but a site is logged at most once per device. The exchange lets one thread
// win when several hit a site together. It also runs before the mask test, so a first hit with
// guest-error logging off uses up the message.
void nv2a_limit(NV2AState *d, Nv2aLimit site)
{
    d->limit_counts[site].fetch_add(1, std::memory_order_relaxed);
    if (!d->limit_logged[site].exchange(true) && zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("nv2a: not emulated: %s\n", limit_names[site]);
    }
}

void nv2a_limit_detail(NV2AState *d, Nv2aLimit site, const char *fmt, ...)
{
    d->limit_counts[site].fetch_add(1, std::memory_order_relaxed);
    // Returning here keeps the formatting cost to the one hit that is logged, which matters for
    // sites a guest can reach on every draw.
    if (d->limit_logged[site].exchange(true) || !zyva_log_mask_has(LOG_GUEST_ERROR)) {
        return;
    }
    char detail[160];
    va_list ap;
    va_start(ap, fmt);
    // Longer details are cut to 159 characters plus the terminator.
    vsnprintf(detail, sizeof(detail), fmt, ap);
    va_end(ap);
    zyva_log("nv2a: not emulated: %s (%s)\n", limit_names[site], detail);
}

#ifdef ZYVA_DEBUG
// Each thread has its own copy, starting at zero.
thread_local unsigned nv2a_locks_held;

// Does not return: the abort stops the process with the offending call still on the stack.
void nv2a_lock_order_violation(const char *what)
{
    fprintf(stderr, "nv2a: lock order: %s\n", what);
    abort();
}
#endif

uint64_t nv2a_limit_count(NV2AState *d, Nv2aLimit site)
{
    // Relaxed order suffices for a lone counter; the value says nothing about other data the
    // counting thread wrote.
    return d->limit_counts[site].load(std::memory_order_relaxed);
}

// Call this after any change to a block's pending or enable bits. Each summary bit is recomputed,
// so it also falls when the block is acknowledged or masked. With PCRTC pending and enable both 1,
// bit 24 goes up; once the guest clears the pending bit, the next call takes it down.
void nv2a_update_interrupts(NV2AState *d)
{
    auto set = [d](uint32_t bit, bool on) {
        d->pmc.pending_interrupts = on ? d->pmc.pending_interrupts | bit
                                       : d->pmc.pending_interrupts & ~bit;
    };
    set(1 << 8, d->pfifo.pending_interrupts & d->pfifo.interrupt_enable);
    set(1 << 24, d->pcrtc.pending_interrupts & d->pcrtc.interrupt_enable);
    set(1 << 12, d->pgraph.pending_interrupts & d->pgraph.interrupt_enable);
    // The enable register acts as one switch here: any nonzero value lets any pending bit raise
    // the line, with no bit-by-bit match.
    pci_set_irq(&d->parent_obj, d->pmc.pending_interrupts && d->pmc.interrupt_enable);
}

// Runs once, after realize, since it adds to the register window and replaces the VGA memory made
// there.
void nv2a_bind_ram(NV2AState *d, MemoryRegion *guest_ram)
{
    Object *owner = OBJECT(d);
    d->guest_ram = guest_ram;
    d->guest_ram_size = memory_region_size(guest_ram);
    memory_region_init_alias(&d->ram_aperture, owner, "nv2a-vram-pci", guest_ram, 0,
                             d->guest_ram_size);
    pci_register_bar(&d->parent_obj, 1, PCI_BASE_ADDRESS_MEM_PREFETCH, &d->ram_aperture);

    // With error_fatal, a failed allocation ends the process, so the code below needs no check.
    memory_region_init_ram(&d->ramin, owner, "nv2a-ramin", NV2A_RAMIN_SIZE, &error_fatal);
    memory_region_add_subregion(&d->register_window, NV2A_RAMIN_OFFSET, &d->ramin);

    d->guest_ram_host = static_cast<uint8_t *>(memory_region_get_ram_ptr(guest_ram));
    d->ramin_host = static_cast<uint8_t *>(memory_region_get_ram_ptr(&d->ramin));

    // Logging is switched on and then all of RAM is marked dirty, so the first look at any page
    // finds it changed.
    memory_region_set_log(guest_ram, true, DIRTY_MEMORY_NV2A);
    memory_region_set_dirty(guest_ram, 0, d->guest_ram_size);

    // VGA scan-out reads guest RAM.
    // The core's own video memory goes (unparenting finalizes it), and the
    // same record becomes the alias.
    vmstate_unregister_ram(&d->vga.vram, DEVICE(d));
    object_unparent(OBJECT(&d->vga.vram));
    memory_region_init_alias(&d->vga.vram, owner, "vga.vram", guest_ram, 0, d->guest_ram_size);
    // The old pointer went with the finalized memory. The alias starts at offset 0, so this equals
    // guest_ram_host.
    d->vga.vram_ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&d->vga.vram));
    // Scan-out reaches guest RAM and nothing past it: the core's sizes
    // and address mask follow RAM, the mask covering the largest power of
    // two that fits (a frame above it wraps to the start of RAM).
    uint32_t scan = std::bit_floor(uint32_t(std::min<uint64_t>(d->guest_ram_size, UINT32_MAX)));
    // For 64 MiB of RAM, scan is 0x04000000, the address mask 0x03FFFFFF and the mask of 64 KiB
    // banks 0x3FF. With 96 MiB, scan would still be 64 MiB.
    d->vga.vram_size = scan;
    d->vga.vram_size_mb = scan >> 20;
    d->vga.vbe_size = scan;
    d->vga.vbe_size_mask = scan - 1;
    d->vga.vbe_bank_mask = (scan >> 16) - 1;
    // This has to follow the swap, so that the logging applies to the alias and not to the memory
    // just dropped.
    vga_dirty_log_start(&d->vga);

    pgraph_setup(d);
    // Tells nv2a_exitfn that pgraph_setup has run and needs its teardown.
    d->ram_bound = true;
    // The puller runs while the machine does.  One made stopped (before its
    // start, or to load a saved state or an incoming migration) starts it
    // when it runs, so a load never has a puller to end first.
    if (runstate_is_running()) {
        pfifo_start_puller(d);
    }
}

void nv2a_init(PCIBus *bus, int devfn, MemoryRegion *guest_ram)
{
    // pci_create_simple also realizes the device, so the register window exists by the time RAM is
    // bound.
    PCIDevice *dev = pci_create_simple(bus, devfn, TYPE_NV2A);
    nv2a_bind_ram(NV2A_DEVICE(dev), guest_ram);
}
