// The ICH9 TCO watchdog.
#include "util/osdep.h"

#include "hw/acpi/tco.h"

#include "migration/vmstate.h"
#include "sysemu/watchdog.h"
#include "util/log.h"
#include "util/timer.h"

#include <algorithm>

namespace {

bool tco_running(const TCOIORegs *tr)
{
    return !(tr->tco1_cnt & TCO_TMR_HLT);
}

// The ticks of one count.  A guest write never leaves the register below
// the minimum, but a saved state may: the count is never shorter, so an
// expiry never re-arms at the same instant.
int64_t tco_period_ticks(const TCOIORegs *tr)
{
    return std::max<int64_t>(tr->tco_tmr & TCO_TMR_MASK, TCO_TMR_MIN);
}

// The deadline is kept as an absolute time on the virtual clock. tco_rld_value subtracts the
// present time from it, and tco_post_load arms the timer with it again, so expire_time and the
// timer must be set together.
void tco_timer_reload(TCOIORegs *tr)
{
    int64_t ticks = tco_period_ticks(tr);
    tr->expire_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + ticks * TCO_TICK_NSEC;
    timer_mod(tr->timer, tr->expire_time);
}

// Only the timer goes; expire_time keeps its old value, which tco_rld_value does not look at while
// the halt bit is set.
void tco_timer_stop(TCOIORegs *tr)
{
    timer_del(tr->timer);
}

// Expiry has two stages. The first timeout sets TCO_TIMEOUT and starts another full period; a
// second one with no TCO_RLD write in between takes timeouts_no from 1 to 2, sets the
// second-timeout and boot bits, and may fire the watchdog.
void tco_timer_expired(void *opaque)
{
    auto *tr = static_cast<TCOIORegs *>(opaque);
    tr->timeouts_no++;
    tr->tco1_sts |= TCO_TIMEOUT;
    if (tr->timeouts_no == 2) {
        tr->tco2_sts |= TCO_SECOND_TO_STS;
        tr->tco2_sts |= TCO_BOOT_STS;
        tr->timeouts_no = 0;
        // A missing no_reboot hook counts as reboot allowed. If the hook returns true, the action
        // is skipped and the code below starts a new two-stage cycle from zero.
        if (!tr->no_reboot || !tr->no_reboot(tr->opaque)) {
            watchdog_perform_action();
            // The halt bit stays clear here, so tco_running still holds. Returning at once keeps
            // the timer from being armed again below; a later TCO_RLD write can still start it.
            tco_timer_stop(tr);
            return;
        }
    }
    if (tco_running(tr)) {
        tco_timer_reload(tr);
    } else {
        tco_timer_stop(tr);
    }
}

// The count left, in ticks.
uint16_t tco_rld_value(const TCOIORegs *tr)
{
    if (!tco_running(tr)) {
        return tr->tco_rld;
    }
    // The count is derived from the deadline, not stored. The division rounds down, so 2.5 ticks
    // left reads as 2, and a deadline already past reads as 0.
    int64_t left = tr->expire_time - zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    if (left < 0) {
        left = 0;
    }
    return uint16_t(left / TCO_TICK_NSEC);
}

uint32_t tco_ioport_readw(TCOIORegs *tr, uint32_t addr)
{
    switch (addr) {
    case TCO_RLD:
        return tco_rld_value(tr);
    case TCO_DAT_IN:
        return tr->tco_din;
    case TCO_DAT_OUT:
        return tr->tco_dout;
    case TCO1_STS:
        return tr->tco1_sts;
    case TCO2_STS:
        return tr->tco2_sts;
    case TCO1_CNT:
        return tr->tco1_cnt;
    case TCO2_CNT:
        return tr->tco2_cnt;
    case TCO_MESSAGE1:
        return tr->msg1;
    case TCO_MESSAGE2:
        return tr->msg2;
    case TCO_WDCNT:
        return tr->wdcnt;
    case SW_IRQ_GEN:
        return tr->sw_irq_gen;
    case TCO_TMR:
        return tr->tco_tmr;
    default:
        return 0;
    }
}

void tco_ioport_writew(TCOIORegs *tr, uint32_t addr, uint32_t val)
{
    switch (addr) {
    case TCO_RLD:
        // Any write starts the count again.
        tr->timeouts_no = 0;
        // While running, the written value is ignored and the count restarts from tco_tmr. While
        // halted, the value is only stored, and it is what a read of TCO_RLD returns.
        if (tco_running(tr)) {
            tco_timer_reload(tr);
        } else {
            tr->tco_rld = uint16_t(val);
        }
        break;
    case TCO_DAT_IN:
        tr->tco_din = uint8_t(val);
        break;
    case TCO_DAT_OUT:
        tr->tco_dout = uint8_t(val);
        break;
    case TCO1_STS:
        // Status bits are cleared by writing ones.
        tr->tco1_sts &= uint16_t(~val);
        break;
    case TCO2_STS:
        tr->tco2_sts &= uint16_t(~val);
        break;
    case TCO1_CNT: {
        // The lock bit stays set once set.
        uint16_t v = uint16_t(val) | (tr->tco1_cnt & TCO_LOCK);
        // The old state is sampled before the store because only the change from halted to running
        // may load a new deadline. Rewriting the register on a running timer, to set the lock bit
        // for instance, must not give the guest extra time.
        bool was_running = tco_running(tr);
        tr->tco1_cnt = v;
        if (tco_running(tr) && !was_running) {
            tco_timer_reload(tr);
        } else if (!tco_running(tr)) {
            tco_timer_stop(tr);
        }
        break;
    }
    case TCO2_CNT:
        tr->tco2_cnt = uint16_t(val);
        break;
    case TCO_MESSAGE1:
        tr->msg1 = uint8_t(val);
        break;
    case TCO_MESSAGE2:
        tr->msg2 = uint8_t(val);
        break;
    case TCO_WDCNT:
        tr->wdcnt = uint8_t(val);
        break;
    case SW_IRQ_GEN:
        tr->sw_irq_gen = uint8_t(val);
        break;
    case TCO_TMR:
        // Only the 10-bit initial value is kept, and the chipset ignores
        // values below its minimum.
        if ((val & TCO_TMR_MASK) >= TCO_TMR_MIN) {
            // A deadline already armed is not moved; the new value counts from the next reload.
            tr->tco_tmr = uint16_t(val & TCO_TMR_MASK);
        } else if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("tco: TCO_TMR 0x%x below the minimum, ignored\n", val);
        }
        break;
    }
}

// Byte and word accesses; the 8-bit registers at odd offsets answer
// byte accesses on their own.
uint64_t tco_io_readw(void *opaque, hwaddr addr, unsigned width)
{
    auto *tr = static_cast<TCOIORegs *>(opaque);
    return tco_ioport_readw(tr, uint32_t(addr));
}

void tco_io_writew(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    auto *tr = static_cast<TCOIORegs *>(opaque);
    tco_ioport_writew(tr, uint32_t(addr), uint32_t(val));
}

const MemoryRegionOps tco_io_ops = {
    .read = tco_io_readw,
    .write = tco_io_writew,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 2},
};

// The saved deadline is armed as it stands. Going through tco_timer_reload would hand the guest a
// full period on each load. In the halted case a timer armed before the load has to be removed.
int tco_post_load(void *opaque, int version_id)
{
    auto *tr = static_cast<TCOIORegs *>(opaque);
    if (tco_running(tr)) {
        timer_mod(tr->timer, tr->expire_time);
    } else {
        tco_timer_stop(tr);
    }
    return 0;
}

// The timer, the memory region and the no_reboot hook with its opaque are not saved: they belong
// to the running machine and stay as they were set up.
const VMStateField vmstate_tco_io_sts_fields[] = {
    VMSTATE_UINT16(tco_rld, TCOIORegs),
    VMSTATE_UINT8(tco_din, TCOIORegs),
    VMSTATE_UINT8(tco_dout, TCOIORegs),
    VMSTATE_UINT16(tco1_sts, TCOIORegs),
    VMSTATE_UINT16(tco2_sts, TCOIORegs),
    VMSTATE_UINT16(tco1_cnt, TCOIORegs),
    VMSTATE_UINT16(tco2_cnt, TCOIORegs),
    VMSTATE_UINT8(msg1, TCOIORegs),
    VMSTATE_UINT8(msg2, TCOIORegs),
    VMSTATE_UINT8(wdcnt, TCOIORegs),
    VMSTATE_UINT16(tco_tmr, TCOIORegs),
    VMSTATE_UINT8(sw_irq_gen, TCOIORegs),
    VMSTATE_INT64(expire_time, TCOIORegs),
    VMSTATE_UINT8(timeouts_no, TCOIORegs),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_tco_io_sts = {
    .name = "tco io device status",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = tco_post_load,
    .fields = vmstate_tco_io_sts_fields,
};

void acpi_pm_tco_reset(TCOIORegs *tr)
{
    tr->tco_rld = 0;
    tr->tco_din = tr->tco_dout = 0;
    tr->tco1_sts = 0;
    tr->tco2_sts = 0;
    // Halted after reset, as firmware expects to start it.
    tr->tco1_cnt = TCO_TMR_HLT;
    tr->tco2_cnt = 0;
    tr->msg1 = tr->msg2 = 0;
    tr->wdcnt = 0;
    tr->tco_tmr = TCO_TMR_DEFAULT;
    tr->sw_irq_gen = 0;
    tr->timeouts_no = 0;
    tr->expire_time = 0;
    tco_timer_stop(tr);
}

void acpi_pm_tco_init(TCOIORegs *tr, MemoryRegion *parent)
{
    // The timer has to exist before the reset at the end, which stops it. Its callback gets tr
    // itself, so tr must outlive the timer.
    tr->timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, tco_timer_expired, tr);
    memory_region_init_io(&tr->io, memory_region_owner(parent), &tco_io_ops, tr, "sm-tco",
                          ICH9_PMIO_TCO_LEN);
    memory_region_add_subregion(parent, ICH9_PMIO_TCO_RLD_OFFSET, &tr->io);
    acpi_pm_tco_reset(tr);
}
