// The ACPI power-management register core: PM1 event and control, the PM
// timer and the GPE block, as the chipsets' PM devices embed them.
//
// The PM timer is not a running counter: its value is the virtual clock
// scaled to 3.579545 MHz, and a host timer is armed only for the next
// overflow of its top bit (23, or 31 on a 32-bit timer) while the guest has
// the timer's enable bit set, so that the status bit and the SCI come when
// the top bit flips.
#include "util/osdep.h"

#include <cassert>

#include "hw/acpi/acpi.h"
#include "hw/irq.h"
#include "sysemu/runstate.h"
#include "util/log.h"
#include "util/timer.h"

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000ull;

// Sleep types the guest writes in PM1 control (bits 10-12).
constexpr uint16_t ACPI_SLEEP_TYPE_S5 = 0;
constexpr uint16_t ACPI_SLEEP_TYPE_S3 = 1;

// a * b / c without losing the high bits of the product.
uint64_t muldiv(uint64_t a, uint64_t b, uint64_t c)
{
    return uint64_t((unsigned __int128)a * b / c);
}

// The counter's top bit, whose flips are the overflow events.
uint64_t acpi_pm_tmr_overflow_bit(const AcpiPmRegisters *ar)
{
    return uint64_t(1) << (ar->tmr.width - 1);
}

uint64_t acpi_pm_tmr_ticks()
{
    return muldiv(uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL)), PM_TIMER_FREQUENCY,
                  NANOSECONDS_PER_SECOND);
}

// The first nanosecond of the virtual clock at which the counter has
// reached the overflow tick: both the timer and the status use it, so that
// the status is set by the time the timer fires.
int64_t acpi_pm_tmr_overflow_ns(AcpiPmRegisters *ar)
{
    uint64_t t = uint64_t(ar->tmr.overflow_time);
    return int64_t(((unsigned __int128)t * NANOSECONDS_PER_SECOND + PM_TIMER_FREQUENCY - 1) /
                   PM_TIMER_FREQUENCY);
}

void acpi_pm_tmr_timer(void *opaque)
{
    AcpiPmRegisters *ar = static_cast<AcpiPmRegisters *>(opaque);
    zyva_system_wakeup_request(WAKEUP_REASON_PMTIMER);
    ar->tmr.update_sci(ar);
}

uint64_t acpi_pm_tmr_read(void *opaque, hwaddr addr, unsigned width)
{
    return acpi_pm_tmr_get(static_cast<AcpiPmRegisters *>(opaque));
}

void acpi_pm_tmr_write(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    // The counter is read-only.
}

const MemoryRegionOps acpi_pm_tmr_ops = {
    .read = acpi_pm_tmr_read,
    .write = acpi_pm_tmr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void acpi_pm1_evt_write_sts(AcpiPmRegisters *ar, uint16_t val)
{
    uint16_t pm1_sts = acpi_pm1_evt_get_sts(ar);
    if (pm1_sts & val & ACPI_BITMASK_TIMER_STATUS) {
        // Clearing the timer status: the next overflow is the one after now.
        acpi_pm_tmr_calc_overflow_time(ar);
    }
    ar->evt.sts &= uint16_t(~val);
}

void acpi_pm1_evt_write_en(AcpiPmRegisters *ar, uint16_t val)
{
    ar->evt.en = val;
    zyva_system_wakeup_enable(WAKEUP_REASON_RTC, (val & ACPI_BITMASK_RT_CLOCK_ENABLE) != 0);
    zyva_system_wakeup_enable(WAKEUP_REASON_PMTIMER, (val & ACPI_BITMASK_TIMER_ENABLE) != 0);
}

uint64_t acpi_pm_evt_read(void *opaque, hwaddr addr, unsigned width)
{
    AcpiPmRegisters *ar = static_cast<AcpiPmRegisters *>(opaque);
    switch (addr) {
    case 0:
        return acpi_pm1_evt_get_sts(ar);
    case 2:
        return ar->evt.en;
    default:
        return 0;
    }
}

void acpi_pm_evt_write(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    AcpiPmRegisters *ar = static_cast<AcpiPmRegisters *>(opaque);
    switch (addr) {
    case 0:
        acpi_pm1_evt_write_sts(ar, uint16_t(val));
        ar->tmr.update_sci(ar);
        break;
    case 2:
        acpi_pm1_evt_write_en(ar, uint16_t(val));
        ar->tmr.update_sci(ar);
        break;
    }
}

const MemoryRegionOps acpi_pm_evt_ops = {
    .read = acpi_pm_evt_read,
    .write = acpi_pm_evt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 2, .max_access_size = 2},
};

void acpi_notify_wakeup(Notifier *notifier, void *data)
{
    AcpiPmRegisters *ar = container_of(notifier, AcpiPmRegisters, wakeup);
    WakeupReason *reason = static_cast<WakeupReason *>(data);
    switch (*reason) {
    case WAKEUP_REASON_RTC:
        ar->evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_RT_CLOCK_STATUS;
        break;
    case WAKEUP_REASON_PMTIMER:
        ar->evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_TIMER_STATUS;
        break;
    case WAKEUP_REASON_OTHER:
        // Input, serial data, the monitor: only the wake status, as they
        // have no status bit of their own.
        ar->evt.sts |= ACPI_BITMASK_WAKE_STATUS;
        break;
    default:
        break;
    }
}

uint64_t acpi_pm_cnt_read(void *opaque, hwaddr addr, unsigned width)
{
    return static_cast<AcpiPmRegisters *>(opaque)->cnt.cnt;
}

void acpi_pm_cnt_write(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    acpi_pm1_cnt_write(static_cast<AcpiPmRegisters *>(opaque), uint16_t(val));
}

const MemoryRegionOps acpi_pm_cnt_ops = {
    .read = acpi_pm_cnt_read,
    .write = acpi_pm_cnt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 2, .max_access_size = 2},
};

uint8_t *acpi_gpe_byte(AcpiPmRegisters *ar, uint32_t addr)
{
    uint32_t half = ar->gpe.len / 2u;
    if (addr < half) {
        return &ar->gpe.sts[addr];
    }
    if (addr < 2 * half) {
        return &ar->gpe.en[addr - half];
    }
    return nullptr;
}

} // namespace

uint32_t acpi_pm_tmr_get(AcpiPmRegisters *ar)
{
    return uint32_t(acpi_pm_tmr_ticks() & (2 * acpi_pm_tmr_overflow_bit(ar) - 1));
}

void acpi_pm_tmr_update(AcpiPmRegisters *ar, bool enable)
{
    if (!ar->tmr.timer) {
        return;
    }
    if (!enable) {
        timer_del(ar->tmr.timer);
        return;
    }
    timer_mod(ar->tmr.timer, acpi_pm_tmr_overflow_ns(ar));
}

void acpi_pm_tmr_calc_overflow_time(AcpiPmRegisters *ar)
{
    uint64_t d = acpi_pm_tmr_ticks();
    uint64_t bit = acpi_pm_tmr_overflow_bit(ar);
    ar->tmr.overflow_time = int64_t((d + bit) & ~(bit - 1));
}

void acpi_pm_tmr_init(AcpiPmRegisters *ar, AcpiUpdateSciFn update_sci, MemoryRegion *parent,
                      unsigned width)
{
    assert(width == ACPI_PM_TMR_WIDTH_24 || width == ACPI_PM_TMR_WIDTH_32);
    ar->tmr.width = uint8_t(width);
    ar->tmr.update_sci = update_sci;
    ar->tmr.timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, acpi_pm_tmr_timer, ar);
    acpi_pm_tmr_calc_overflow_time(ar);
    memory_region_init_io(&ar->tmr.io, memory_region_owner(parent), &acpi_pm_tmr_ops, ar,
                          "acpi-tmr", ACPI_PM_TMR_LEN);
    memory_region_add_subregion(parent, 8, &ar->tmr.io);
}

void acpi_pm_tmr_reset(AcpiPmRegisters *ar)
{
    acpi_pm_tmr_calc_overflow_time(ar);
    if (ar->tmr.timer) {
        timer_del(ar->tmr.timer);
    }
}

void acpi_pm_tmr_exit(AcpiPmRegisters *ar)
{
    if (ar->tmr.timer) {
        timer_del(ar->tmr.timer);
        timer_free(ar->tmr.timer);
        ar->tmr.timer = nullptr;
    }
}

uint16_t acpi_pm1_evt_get_sts(AcpiPmRegisters *ar)
{
    // Passing the overflow time means the counter's top bit has flipped
    // since the status was last cleared (or the timer reset).
    if (zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) >= acpi_pm_tmr_overflow_ns(ar)) {
        ar->evt.sts |= ACPI_BITMASK_TIMER_STATUS;
    }
    return ar->evt.sts;
}

void acpi_pm1_evt_init(AcpiPmRegisters *ar, AcpiUpdateSciFn update_sci, MemoryRegion *parent)
{
    ar->tmr.update_sci = update_sci;
    memory_region_init_io(&ar->evt.io, memory_region_owner(parent), &acpi_pm_evt_ops, ar,
                          "acpi-evt", ACPI_PM1_EVT_LEN);
    memory_region_add_subregion(parent, 0, &ar->evt.io);
}

void acpi_pm1_evt_reset(AcpiPmRegisters *ar)
{
    ar->evt.sts = 0;
    ar->evt.en = 0;
    zyva_system_wakeup_enable(WAKEUP_REASON_RTC, false);
    zyva_system_wakeup_enable(WAKEUP_REASON_PMTIMER, false);
}

void acpi_pm1_evt_power_down(AcpiPmRegisters *ar)
{
    if (ar->evt.en & ACPI_BITMASK_POWER_BUTTON_ENABLE) {
        ar->evt.sts |= ACPI_BITMASK_POWER_BUTTON_STATUS;
        ar->tmr.update_sci(ar);
    }
}

void acpi_pm1_cnt_init(AcpiPmRegisters *ar, MemoryRegion *parent, bool disable_s3, bool disable_s4,
                       uint8_t s4_val)
{
    ar->cnt.disable_s3 = disable_s3;
    ar->cnt.disable_s4 = disable_s4;
    ar->cnt.s4_val = s4_val;
    ar->wakeup.notify = acpi_notify_wakeup;
    zyva_register_wakeup_notifier(&ar->wakeup);
    memory_region_init_io(&ar->cnt.io, memory_region_owner(parent), &acpi_pm_cnt_ops, ar,
                          "acpi-cnt", ACPI_PM1_CNT_LEN);
    memory_region_add_subregion(parent, 4, &ar->cnt.io);
}

void acpi_pm1_cnt_write(AcpiPmRegisters *ar, uint16_t val)
{
    ar->cnt.cnt = val & uint16_t(~ACPI_BITMASK_SLEEP_ENABLE);
    if (!(val & ACPI_BITMASK_SLEEP_ENABLE)) {
        return;
    }
    uint16_t sus_typ = (val >> 10) & 7;
    if (sus_typ == ar->cnt.s4_val) {
        if (!ar->cnt.disable_s4) {
            zyva_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        }
        return;
    }
    switch (sus_typ) {
    case ACPI_SLEEP_TYPE_S5:
        zyva_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        break;
    case ACPI_SLEEP_TYPE_S3:
        if (!ar->cnt.disable_s3) {
            zyva_system_suspend_request();
        }
        break;
    default:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("acpi: sleep type %u is not supported\n", sus_typ);
        }
        break;
    }
}

void acpi_pm1_cnt_update(AcpiPmRegisters *ar, bool sci_enable, bool sci_disable)
{
    // The ACPI enable and disable commands of the SMI command port.
    if (sci_enable) {
        ar->cnt.cnt |= ACPI_BITMASK_SCI_ENABLE;
    } else if (sci_disable) {
        ar->cnt.cnt &= uint16_t(~ACPI_BITMASK_SCI_ENABLE);
    }
}

void acpi_pm1_cnt_reset(AcpiPmRegisters *ar)
{
    ar->cnt.cnt = 0;
}

void acpi_gpe_init(AcpiPmRegisters *ar, uint8_t len)
{
    // An odd last byte would belong to neither half: the block ends before.
    ar->gpe.len = uint8_t(len & ~1u);
    acpi_gpe_reset(ar);
}

void acpi_gpe_reset(AcpiPmRegisters *ar)
{
    memset(ar->gpe.sts, 0, sizeof(ar->gpe.sts));
    memset(ar->gpe.en, 0, sizeof(ar->gpe.en));
}

void acpi_gpe_ioport_writeb(AcpiPmRegisters *ar, uint32_t addr, uint32_t val)
{
    uint8_t *cur = acpi_gpe_byte(ar, addr);
    if (!cur) {
        return;
    }
    if (addr < ar->gpe.len / 2u) {
        // Status bits are cleared by writing ones.
        *cur &= uint8_t(~val);
        return;
    }
    *cur = uint8_t(val);
}

uint32_t acpi_gpe_ioport_readb(AcpiPmRegisters *ar, uint32_t addr)
{
    uint8_t *cur = acpi_gpe_byte(ar, addr);
    return cur ? *cur : 0;
}

void acpi_send_gpe_event(AcpiPmRegisters *ar, IrqLine *irq, uint8_t event_bits)
{
    if (ar->gpe.len > 0) {
        ar->gpe.sts[0] |= event_bits;
    }
    acpi_update_sci(ar, irq);
}

void acpi_update_sci(AcpiPmRegisters *ar, IrqLine *irq)
{
    constexpr uint16_t pm1_mask = ACPI_BITMASK_RT_CLOCK_ENABLE | ACPI_BITMASK_POWER_BUTTON_ENABLE |
                                  ACPI_BITMASK_GLOBAL_LOCK_ENABLE | ACPI_BITMASK_TIMER_ENABLE;
    bool gpe_pending = false;
    for (size_t i = 0; i < ar->gpe.len / 2u; i++) {
        gpe_pending |= (ar->gpe.sts[i] & ar->gpe.en[i]) != 0;
    }
    uint16_t pm1a_sts = acpi_pm1_evt_get_sts(ar);
    bool sci_level = ((pm1a_sts & ar->evt.en & pm1_mask) != 0) || gpe_pending;
    irq_set_level(irq, sci_level);

    // Arm the overflow timer only while its event is enabled.
    acpi_pm_tmr_update(ar, (ar->evt.en & ACPI_BITMASK_TIMER_ENABLE) &&
                               !(pm1a_sts & ACPI_BITMASK_TIMER_STATUS));
}
