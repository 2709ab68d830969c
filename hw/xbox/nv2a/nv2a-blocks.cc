// The NV2A's small register blocks: master control (PMC), the PCI header
// mirror (PBUS), the framebuffer interface (PFB), the CRT controller's
// interrupt and start (PCRTC), the clocks (PRAMDAC), the timer (PTIMER),
// the overlay (PVIDEO), the windows onto the VGA core's ports (PRMCIO,
// PRMVIO) and the stub blocks.  All run on vCPU threads with the big lock
// held and take no lock of their own.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include "hw/pci/pci_regs.h"
#include "util/timer.h"

namespace {

// Turns guest register accesses into reads and updates of one shared NV2AState, which the handlers
// recover from their opaque pointer. In PMC, PCRTC and PTIMER, writing ones to the pending word
// clears those bits, and a change to the pending or enable word is followed by
// nv2a_update_interrupts. The blocks also feed one another: the core clock set through PRAMDAC
// drives the time read from PTIMER. That time is computed on demand from the virtual clock, so no
// tick is stored.
NV2AState *dev_of(void *opaque)
{
    return static_cast<NV2AState *>(opaque);
}

// Offsets shared by the blocks with interrupt words.
constexpr hwaddr INTR_PENDING = 0x100;
constexpr hwaddr INTR_ENABLE = 0x140;

constexpr hwaddr PCRTC_START = 0x800;
constexpr uint32_t PCRTC_START_MASK = 0x07FFFFFF;

constexpr hwaddr PRAMDAC_NVPLL_COEFF = 0x500;
constexpr hwaddr PRAMDAC_MPLL_COEFF = 0x504;
constexpr hwaddr PRAMDAC_VPLL_COEFF = 0x508;
constexpr hwaddr PRAMDAC_PLL_TEST_COUNTER = 0x514;
// Fields of a clock coefficient: the divisor, the multiplier and the right shift, as
// pramdac_block_write applies them.
constexpr uint32_t PLL_M = 0x000000FF;
constexpr uint32_t PLL_N = 0x0000FF00;
constexpr uint32_t PLL_P = 0x00070000;

constexpr hwaddr PTIMER_NUMERATOR = 0x200;
constexpr hwaddr PTIMER_DENOMINATOR = 0x210;
constexpr hwaddr PTIMER_TIME_0 = 0x400;
constexpr hwaddr PTIMER_TIME_1 = 0x410;
constexpr hwaddr PTIMER_ALARM_0 = 0x420;

constexpr hwaddr PVIDEO_BUFFER = 0x700;
constexpr hwaddr PVIDEO_STOP = 0x704;
constexpr hwaddr PVIDEO_OUT_POINT = 0x948;
constexpr hwaddr PVIDEO_OUT_SIZE = 0x950;

constexpr hwaddr PFB_CFG0 = 0x200;
constexpr hwaddr PFB_CSTATUS = 0x20C;
constexpr hwaddr PFB_WBC = 0x410;

// These three mirror the dwords at offsets 0, 4 and 8 of the PCI header.
constexpr hwaddr PBUS_PCI_NV_0 = 0x800;
constexpr hwaddr PBUS_PCI_NV_1 = 0x804;
constexpr hwaddr PBUS_PCI_NV_2 = 0x808;

constexpr uint32_t VGA_ATT_W = 0x3C0;
constexpr uint32_t VGA_AR_ENABLE_DISPLAY = 0x20;

// The GPU timer: the virtual clock scaled by the core clock and the
// guest's fraction.  Both products wrap at 32 bits as on the chip.
uint64_t ptimer_get_clock(NV2AState *d)
{
    // For a core clock of 200000000 and a fraction of 1/1, mul is 200000000 and div 1000000000, so
    // 1000000 ns give 200000 ticks. A denominator of 5 wraps div to 705032704.
    uint32_t mul = uint32_t(d->pramdac.core_clock_freq * d->ptimer.numerator);
    uint32_t div = uint32_t(uint64_t(d->ptimer.denominator) * 1000000000u);
    // Besides a zero denominator, any multiple of 2^23 wraps to zero here, because 1000000000 has
    // only nine factors of two.
    if (div == 0) {
        nv2a_limit(d, NV2A_LIMIT_TIMER_DIVISOR);
        return 0;
    }
    using u128 = unsigned __int128;
    // Nanoseconds times a 32-bit factor can pass 64 bits, hence the 128-bit product.
    auto v = u128(uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL)));
    return uint64_t(v * mul / div);
}

// Marks the rows under the overlay for redrawing, using the position and size registers as they
// stand at the call.
void invalidate_overlay(NV2AState *d)
{
    // The vertical part sits in the upper half of each word: a point of 0x00640000 and a size of
    // 0x01E00000 give rows from 100 to 580.
    int y = int((d->pvideo.regs[PVIDEO_OUT_POINT] >> 16) & 0xFFF);
    int h = int((d->pvideo.regs[PVIDEO_OUT_SIZE] >> 16) & 0xFFF);
    vga_invalidate_scanlines(&d->vga, y, y + h);
}

} // namespace

uint64_t pmc_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    switch (addr) {
    case 0x000:
        return NV2A_PMC_BOOT_0;
    case INTR_PENDING:
        return d->pmc.pending_interrupts;
    case INTR_ENABLE:
        return d->pmc.interrupt_enable;
    default:
        return 0;
    }
}

void pmc_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    switch (addr) {
    case INTR_PENDING:
        // Bits written as one are cleared and the others stay: with 0x1100 pending, writing 0x100
        // leaves 0x1000.
        d->pmc.pending_interrupts &= ~uint32_t(val);
        nv2a_update_interrupts(d);
        break;
    case INTR_ENABLE:
        d->pmc.interrupt_enable = uint32_t(val);
        nv2a_update_interrupts(d);
        break;
    default:
        break;
    }
}

uint64_t pbus_block_read(void *opaque, hwaddr addr, unsigned size)
{
    PCIDevice *pd = &dev_of(opaque)->parent_obj;
    switch (addr) {
    case PBUS_PCI_NV_0:
        // A 32-bit read takes in the neighbouring fields too: the device ID lies above the vendor
        // ID, and the status word above the command word.
        return pci_get_long(pd->config + PCI_VENDOR_ID);
    case PBUS_PCI_NV_1:
        return pci_get_long(pd->config + PCI_COMMAND);
    case PBUS_PCI_NV_2:
        return pci_get_long(pd->config + PCI_REVISION_ID);
    default:
        return 0;
    }
}

void pbus_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PCIDevice *pd = &dev_of(opaque)->parent_obj;
    // The other two mirrored words are read-only, so writes to them are dropped.
    if (addr == PBUS_PCI_NV_1) {
        // Straight into the header, past the configuration-write path.
        pci_set_long(pd->config + PCI_COMMAND, uint32_t(val));
    }
}

uint64_t pfb_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    switch (addr) {
    case PFB_CFG0:
        return 3;
    case PFB_CSTATUS:
        // Reports the size of guest memory from the device state; a value written to this register
        // does not show up in reads.
        return d->guest_ram_size;
    case PFB_WBC:
        return 0;
    default:
        // The byte offset itself is the index, so addr must lie within regs.
        return d->pfb.regs[addr];
    }
}

void pfb_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    dev_of(opaque)->pfb.regs[addr] = uint32_t(val);
}

uint64_t pcrtc_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    switch (addr) {
    case INTR_PENDING:
        return d->pcrtc.pending_interrupts;
    case INTR_ENABLE:
        return d->pcrtc.interrupt_enable;
    case PCRTC_START:
        return d->pcrtc.start;
    default:
        return 0;
    }
}

void pcrtc_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    switch (addr) {
    case INTR_PENDING:
        d->pcrtc.pending_interrupts &= ~uint32_t(val);
        nv2a_update_interrupts(d);
        break;
    case INTR_ENABLE:
        d->pcrtc.interrupt_enable = uint32_t(val);
        nv2a_update_interrupts(d);
        break;
    case PCRTC_START:
        // Keeps the low 27 bits, so the start stays below 128 MiB: 0x83C00000 becomes 0x03C00000.
        d->pcrtc.start = val & PCRTC_START_MASK;
        break;
    default:
        break;
    }
}

// Reads address the register's bytes from its most significant end.
uint64_t pramdac_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    uint64_t r = 0;
    // Finds the register from the aligned address; the low two bits matter only for the shift at
    // the end.
    switch (addr & ~hwaddr(3)) {
    case PRAMDAC_NVPLL_COEFF:
        r = d->pramdac.core_clock_coeff;
        break;
    case PRAMDAC_MPLL_COEFF:
        r = d->pramdac.memory_clock_coeff;
        break;
    case PRAMDAC_VPLL_COEFF:
        r = d->pramdac.video_clock_coeff;
        break;
    case PRAMDAC_PLL_TEST_COUNTER:
        r = uint64_t(int64_t(int32_t(0xE8000000)));
        break;
    default:
        break;
    }
    // A byte read at offset 0 shifts by 24 and a 16-bit read there by 16, while a full read or one
    // that ends at the last byte shifts by nothing. With 0x12345678 stored, a byte read at offset
    // 0 gives 0x12. Bits above the access size are not masked off.
    int shift = (4 - int(addr & 3) - int(size)) * 8;
    return shift > 0 ? r >> shift : r;
}

void pramdac_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    auto v = uint32_t(val);
    switch (addr) {
    case PRAMDAC_NVPLL_COEFF: {
        d->pramdac.core_clock_coeff = v;
        uint32_t m = nv2a_field(v, PLL_M);
        uint32_t n = nv2a_field(v, PLL_N);
        uint32_t p = nv2a_field(v, PLL_P);
        // A coefficient of 0x00011C01 has m = 1, n = 28 and p = 1, which gives 14 times the
        // crystal frequency. A zero m gives frequency 0 in place of a division by zero, and the
        // PTIMER clock then reads 0.
        d->pramdac.core_clock_freq = m ? ((n * NV2A_CRYSTAL_FREQ) >> p) / m : 0;
        break;
    }
    case PRAMDAC_MPLL_COEFF:
        d->pramdac.memory_clock_coeff = v;
        break;
    case PRAMDAC_VPLL_COEFF:
        d->pramdac.video_clock_coeff = v;
        break;
    default:
        break;
    }
}

uint64_t ptimer_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    switch (addr) {
    case INTR_PENDING:
        return d->ptimer.pending_interrupts;
    case INTR_ENABLE:
        return d->ptimer.interrupt_enable;
    case PTIMER_NUMERATOR:
        return d->ptimer.numerator;
    case PTIMER_DENOMINATOR:
        return d->ptimer.denominator;
    case PTIMER_TIME_0:
        // The low word holds the clock's low 27 bits in bits 5 to 31, leaving the bottom five
        // zero.
        return uint32_t(ptimer_get_clock(d) << 5);
    case PTIMER_TIME_1:
        // The high word carries on from bit 27 with 29 more bits: a clock of 0x08000001 reads as
        // 0x20 in the low word and 1 here.
        return (ptimer_get_clock(d) >> 27) & 0x1FFFFFFF;
    default:
        return 0;
    }
}

void ptimer_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    auto v = uint32_t(val);
    switch (addr) {
    case INTR_PENDING:
        d->ptimer.pending_interrupts &= ~v;
        nv2a_update_interrupts(d);
        break;
    case INTR_ENABLE:
        d->ptimer.interrupt_enable = v;
        nv2a_update_interrupts(d);
        break;
    case PTIMER_NUMERATOR:
        d->ptimer.numerator = v;
        break;
    case PTIMER_DENOMINATOR:
        d->ptimer.denominator = v;
        break;
    case PTIMER_ALARM_0:
        d->ptimer.alarm_time = v;
        break;
    default:
        break;
    }
}

uint64_t pvideo_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    return addr == PVIDEO_STOP ? 0 : d->pvideo.regs[addr];
}

// Only writes to the buffer and stop registers invalidate the overlay's rows. A new position or
// size is just stored and counts from the next such write.
void pvideo_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    switch (addr) {
    case PVIDEO_BUFFER:
        d->pvideo.regs[PVIDEO_BUFFER] = uint32_t(val);
        invalidate_overlay(d);
        break;
    case PVIDEO_STOP:
        // Any value written to the stop register clears the buffer word; the stop register itself
        // stores nothing and reads as zero.
        d->pvideo.regs[PVIDEO_BUFFER] = 0;
        invalidate_overlay(d);
        break;
    default:
        d->pvideo.regs[addr] = uint32_t(val);
        break;
    }
}

uint64_t prmcio_block_read(void *opaque, hwaddr addr, unsigned size)
{
    return vga_ioport_read(&dev_of(opaque)->vga, uint32_t(addr));
}

void prmcio_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    auto v = uint32_t(val);
    // Selecting an attribute register never blanks the display.
    if (addr == VGA_ATT_W && d->vga.ar_flip_flop == 0) {
        // A flip-flop of zero means this write is an index, so index 0x10 goes out as 0x30. Data
        // writes to the same port pass unchanged, since the bit would alter the register's value.
        v |= VGA_AR_ENABLE_DISPLAY;
    }
    vga_ioport_write(&d->vga, uint32_t(addr), v);
}

uint64_t prmvio_block_read(void *opaque, hwaddr addr, unsigned size)
{
    return vga_ioport_read(&dev_of(opaque)->vga, uint32_t(addr));
}

void prmvio_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    vga_ioport_write(&dev_of(opaque)->vga, uint32_t(addr), uint32_t(val));
}

uint64_t stub_block_read(void *opaque, hwaddr addr, unsigned size)
{
    return 0;
}

void stub_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size) {}
