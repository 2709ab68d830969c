// "mc146818rtc": the real-time clock and its CMOS memory.
//
// Guest time is base_rtc seconds at last_update on the RTC clock, plus the
// time the RTC clock ran since, plus a sub-second offset.  The time
// registers are only rewritten from it when the guest reads them, the
// state is saved or the "date" property is read; while SET is on they keep
// what the guest wrote.  Three timers on the RTC clock: the update timer
// (update-ended and alarm flags, armed at the next guest second or, when
// the guest does not look at update-ended flags, straight at the alarm),
// the periodic timer, and under the "slew" policy the timer that pays back
// periodic interrupts no CPU took.
#include "util/osdep.h"

#include "hw/timer/mc146818rtc.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ctime>
#include <vector>

#include "hw/i386/apic.h"
#include "hw/irq.h"
#include "hw/reset.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/replay.h"
#include "sysemu/rtc-options.h"
#include "sysemu/runstate.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-events-misc.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zom/object.h"

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;
constexpr int64_t RTC_CLOCK_RATE = 32768;
// Eight periods of the 32,768 Hz clock: how long before the end of a
// guest second register A shows the update in progress.
constexpr int64_t UIP_HOLD_LENGTH = 8 * NS_PER_SEC / RTC_CLOCK_RATE;
// Read-triggered re-deliveries allowed per periodic expiry.
constexpr uint16_t RTC_REINJECT_ON_ACK_COUNT = 20;

constexpr uint8_t REG_A_UIP = 0x80;
constexpr uint8_t REG_B_SET = 0x80;
constexpr uint8_t REG_B_PIE = 0x40;
constexpr uint8_t REG_B_AIE = 0x20;
constexpr uint8_t REG_B_UIE = 0x10;
constexpr uint8_t REG_B_SQWE = 0x08;
constexpr uint8_t REG_B_DM = 0x04;
constexpr uint8_t REG_B_24H = 0x02;
constexpr uint8_t REG_C_IRQF = 0x80;
constexpr uint8_t REG_C_PF = 0x40;
constexpr uint8_t REG_C_AF = 0x20;
constexpr uint8_t REG_C_UF = 0x10;
constexpr uint8_t REG_C_MASK = 0x70;
// Divider bits of register A: above 0x20 the clock does not run; 0x60
// under mask 0x60 holds the divider in reset.
constexpr uint8_t REG_A_DV_MASK = 0x70;
constexpr uint8_t REG_A_DV_RESET = 0x60;

constexpr uint8_t SHUTDOWN_SUSPENDED = 0xFE;

struct RTCState {
    ISADevice parent_obj;

    MemoryRegion io;
    uint8_t cmos_data[RTC_CMOS_SIZE];
    uint8_t cmos_index;
    int32_t base_year;
    uint64_t base_rtc;
    uint64_t last_update;
    int64_t offset;
    IrqLine *irq;
    Timer *periodic_timer;
    int64_t next_periodic_time;
    Timer *update_timer;
    uint64_t next_alarm_time;
    uint16_t irq_reinject_on_ack_count;
    uint32_t irq_coalesced;
    uint32_t period;
    Timer *coalesced_timer;
    Notifier clock_reset_notifier;
    LostTickPolicy lost_tick_policy;
    Notifier suspend_notifier;
    // Whether the notifiers and the reset handler are in place.
    bool hooked;
    // Whether this clock gave the machine its "rtc-time".
    bool machine_alias;
};

#define MC146818_RTC(obj) OBJECT_CHECK(RTCState, (obj), TYPE_MC146818_RTC)

// The clocks made by mc146818_rtc_init, most recent first.
std::vector<RTCState *> rtc_devices;

int64_t rtc_now()
{
    return zyva_clock_get_ns(rtc_clock);
}

int64_t ticks_to_ns(int64_t ticks)
{
    return int64_t(__int128(ticks) * NS_PER_SEC / RTC_CLOCK_RATE);
}

int64_t ns_to_ticks(int64_t ns)
{
    return int64_t(__int128(ns) * RTC_CLOCK_RATE / NS_PER_SEC);
}

bool rtc_running(const RTCState *s)
{
    return !(s->cmos_data[RTC_REG_B] & REG_B_SET) &&
           (s->cmos_data[RTC_REG_A] & REG_A_DV_MASK) <= 0x20;
}

bool divider_in_reset(const RTCState *s)
{
    return (s->cmos_data[RTC_REG_A] & REG_A_DV_RESET) == REG_A_DV_RESET;
}

int to_reg(const RTCState *s, int n)
{
    if (s->cmos_data[RTC_REG_B] & REG_B_DM) {
        return n;
    }
    return ((n / 10) << 4) | (n % 10);
}

// -1 for the alarm's don't-care bytes (bits 7 and 6 both set).
int from_reg(const RTCState *s, int b)
{
    if ((b & 0xc0) == 0xc0) {
        return -1;
    }
    if (s->cmos_data[RTC_REG_B] & REG_B_DM) {
        return b;
    }
    return ((b >> 4) * 10) + (b & 0x0f);
}

// In 128 bits: the guest may set any year its registers can hold (the
// century byte reaches far beyond the 292 years of signed 64-bit
// nanoseconds), and a saved state brings any base and update time.
__int128 rtc_guest_ns(const RTCState *s)
{
    return __int128(int64_t(s->base_rtc)) * NS_PER_SEC +
           (__int128(rtc_now()) - __int128(int64_t(s->last_update))) + s->offset;
}

int64_t guest_subsecond(const RTCState *s)
{
    auto r = int64_t(rtc_guest_ns(s) % NS_PER_SEC);
    return r < 0 ? r + NS_PER_SEC : r;
}

int64_t guest_seconds(const RTCState *s)
{
    __int128 ns = rtc_guest_ns(s);
    __int128 q = ns / NS_PER_SEC;
    return int64_t(ns % NS_PER_SEC < 0 ? q - 1 : q);
}

void rtc_write_time(RTCState *s, const struct tm *tm)
{
    uint8_t *cmos = s->cmos_data;
    cmos[RTC_SECONDS] = uint8_t(to_reg(s, tm->tm_sec));
    cmos[RTC_MINUTES] = uint8_t(to_reg(s, tm->tm_min));
    if (cmos[RTC_REG_B] & REG_B_24H) {
        cmos[RTC_HOURS] = uint8_t(to_reg(s, tm->tm_hour));
    } else {
        int h = tm->tm_hour % 12;
        cmos[RTC_HOURS] = uint8_t(to_reg(s, h ? h : 12));
        if (tm->tm_hour >= 12) {
            cmos[RTC_HOURS] |= 0x80;
        }
    }
    cmos[RTC_DAY_OF_WEEK] = uint8_t(to_reg(s, tm->tm_wday + 1));
    cmos[RTC_DAY_OF_MONTH] = uint8_t(to_reg(s, tm->tm_mday));
    cmos[RTC_MONTH] = uint8_t(to_reg(s, tm->tm_mon + 1));
    int year = tm->tm_year + 1900 - s->base_year;
    cmos[RTC_YEAR] = uint8_t(to_reg(s, year % 100));
    cmos[RTC_CENTURY] = uint8_t(to_reg(s, year / 100));
}

void rtc_read_time(const RTCState *s, struct tm *tm)
{
    const uint8_t *cmos = s->cmos_data;
    *tm = {};
    tm->tm_sec = from_reg(s, cmos[RTC_SECONDS]);
    tm->tm_min = from_reg(s, cmos[RTC_MINUTES]);
    tm->tm_hour = from_reg(s, cmos[RTC_HOURS] & 0x7f);
    if (!(cmos[RTC_REG_B] & REG_B_24H)) {
        tm->tm_hour %= 12;
        if (cmos[RTC_HOURS] & 0x80) {
            tm->tm_hour += 12;
        }
    }
    tm->tm_wday = from_reg(s, cmos[RTC_DAY_OF_WEEK]) - 1;
    tm->tm_mday = from_reg(s, cmos[RTC_DAY_OF_MONTH]);
    tm->tm_mon = from_reg(s, cmos[RTC_MONTH]) - 1;
    tm->tm_year = from_reg(s, cmos[RTC_YEAR]) + s->base_year +
                  from_reg(s, cmos[RTC_CENTURY]) * 100 - 1900;
}

void rtc_refresh_time(RTCState *s)
{
    time_t secs = time_t(guest_seconds(s));
    struct tm tm;
    // A time no broken-down year can hold leaves the registers alone.
    if (!gmtime_r(&secs, &tm)) {
        return;
    }
    if (!(s->cmos_data[RTC_REG_B] & REG_B_SET)) {
        rtc_write_time(s, &tm);
    }
}

// The guest set its clock: the registers become the new time base.
void rtc_apply_time(RTCState *s)
{
    struct tm tm;
    rtc_read_time(s, &tm);
    s->base_rtc = uint64_t(mktime_utc(&tm));
    s->last_update = uint64_t(rtc_now());
    zapi_event_send_rtc_change(zyva_timedate_diff(&tm), &error_abort);
}

void rtc_set_date_from_host(RTCState *s)
{
    struct tm tm;
    zyva_get_timedate(&tm, 0);
    s->base_rtc = uint64_t(mktime_utc(&tm));
    s->last_update = uint64_t(rtc_now());
    s->offset = 0;
    rtc_write_time(s, &tm);
}

// ---- Periodic interrupt ----

// The period in 32,768 Hz ticks, 0 when none.
int64_t rtc_periodic_ticks(const RTCState *s)
{
    if (!(s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
        return 0;
    }
    int r = s->cmos_data[RTC_REG_A] & 0x0f;
    switch (r) {
    case 0:
        return 0;
    case 1:
        return 128;
    case 2:
        return 256;
    default:
        return int64_t(1) << (r - 1);
    }
}

bool slewing(const RTCState *s)
{
    return s->lost_tick_policy == LOST_TICK_POLICY_SLEW;
}

// Raises the line and says whether a CPU took the interrupt.
bool rtc_deliver(RTCState *s)
{
    apic_reset_irq_delivered();
    irq_raise(s->irq);
    return apic_get_irq_delivered() != 0;
}

void rtc_coalesced_timer_update(RTCState *s)
{
    if (s->irq_coalesced == 0) {
        timer_del(s->coalesced_timer);
        return;
    }
    // The owed interrupts go out in 2 to 8 slots of a period, each at
    // least a tick: the fastest rate's 4 ticks in 8 slots would otherwise
    // re-arm the timer at now, for ever while no CPU takes the interrupt.
    uint32_t slots = std::min<uint32_t>(s->irq_coalesced, 7) + 1;
    int64_t slot = std::max<int64_t>(s->period / slots, 1);
    timer_mod(s->coalesced_timer, rtc_now() + ticks_to_ns(slot));
}

void rtc_coalesced_timer_fire(void *opaque)
{
    auto *s = static_cast<RTCState *>(opaque);
    if (s->irq_coalesced) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        if (rtc_deliver(s)) {
            s->irq_coalesced--;
        }
    }
    rtc_coalesced_timer_update(s);
}

// Re-arms the periodic timer at time t; old_period is the period before a
// reprogramming (0 when the timer simply expired).
void rtc_periodic_update(RTCState *s, int64_t t, int64_t old_period)
{
    int64_t period = rtc_periodic_ticks(s);
    if (period == 0) {
        s->irq_coalesced = 0;
        timer_del(s->periodic_timer);
        return;
    }

    int64_t cur = ns_to_ticks(t);
    int64_t lost = 0;
    if (old_period) {
        // Ticks since the last periodic interrupt.  A saved state or a
        // clock that jumped can put the last one in the future: nothing is
        // lost then.
        int64_t last = ns_to_ticks(s->next_periodic_time) - old_period;
        lost = std::max<int64_t>(cur - last, 0);
    }

    if (slewing(s)) {
        // The debt is counted in periods of the rate it was owed at; a
        // plain expiry keeps the rate, and so the debt.
        const int64_t debt_period = old_period ? old_period : int64_t(s->period);
        uint32_t old_coalesced = s->irq_coalesced;
        s->period = uint32_t(period);
        lost += int64_t(old_coalesced) * debt_period;
        s->irq_coalesced = uint32_t(lost / period);
        lost %= period;
        if (old_coalesced != s->irq_coalesced || debt_period != period) {
            rtc_coalesced_timer_update(s);
        }
    } else {
        lost = std::min(lost, period);
    }

    s->next_periodic_time = ticks_to_ns(cur + period - lost) + 1;
    timer_mod(s->periodic_timer, s->next_periodic_time);
}

void rtc_periodic_timer_fire(void *opaque)
{
    auto *s = static_cast<RTCState *>(opaque);
    rtc_periodic_update(s, s->next_periodic_time, 0);
    s->cmos_data[RTC_REG_C] |= REG_C_PF;
    if (!(s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
        return;
    }
    s->cmos_data[RTC_REG_C] |= REG_C_IRQF;
    if (!slewing(s)) {
        irq_raise(s->irq);
        return;
    }
    if (s->irq_reinject_on_ack_count >= RTC_REINJECT_ON_ACK_COUNT) {
        s->irq_reinject_on_ack_count = 0;
    }
    if (!rtc_deliver(s)) {
        s->irq_coalesced++;
        rtc_coalesced_timer_update(s);
    }
}

// ---- Update-ended and alarm ----

bool rtc_update_in_progress(RTCState *s)
{
    if (!rtc_running(s)) {
        return false;
    }
    if (timer_pending(s->update_timer) &&
        rtc_now() >= timer_expire_time_ns(s->update_timer) - UIP_HOLD_LENGTH) {
        // Latched until the update timer fires.
        s->cmos_data[RTC_REG_A] |= REG_A_UIP;
        return true;
    }
    return guest_subsecond(s) >= NS_PER_SEC - UIP_HOLD_LENGTH;
}

// Seconds from now to the next alarm match, 1 to 86,400.
int64_t rtc_next_alarm_seconds(RTCState *s)
{
    rtc_refresh_time(s);
    const uint8_t *cmos = s->cmos_data;
    bool h24 = cmos[RTC_REG_B] & REG_B_24H;

    int alarm_sec = from_reg(s, cmos[RTC_SECONDS_ALARM]);
    int alarm_min = from_reg(s, cmos[RTC_MINUTES_ALARM]);
    int alarm_hour = -1;
    if ((cmos[RTC_HOURS_ALARM] & 0xc0) != 0xc0) {
        // In 12-hour mode the hours alarm byte is read as the hours
        // register is: 1-12 with bit 7 for PM.
        alarm_hour = from_reg(s, cmos[RTC_HOURS_ALARM] & 0x7f);
        if (!h24) {
            alarm_hour = alarm_hour % 12 + ((cmos[RTC_HOURS_ALARM] & 0x80) ? 12 : 0);
        }
    }
    int cur_sec = from_reg(s, cmos[RTC_SECONDS]);
    int cur_min = from_reg(s, cmos[RTC_MINUTES]);
    int cur_hour = from_reg(s, cmos[RTC_HOURS] & 0x7f);
    if (!h24) {
        cur_hour = cur_hour % 12 + ((cmos[RTC_HOURS] & 0x80) ? 12 : 0);
    }

    if (alarm_hour == -1) {
        alarm_hour = cur_hour;
        if (alarm_min == -1) {
            alarm_min = cur_min;
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            } else if (cur_sec > alarm_sec) {
                alarm_min++;
            }
        } else if (cur_min == alarm_min) {
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            } else if (cur_sec > alarm_sec) {
                alarm_hour++;
            }
            if (alarm_sec == 60) {
                alarm_sec = 0;
                alarm_hour++;
            }
        } else if (cur_min > alarm_min) {
            alarm_hour++;
        }
    } else if (cur_hour == alarm_hour) {
        if (alarm_min == -1) {
            alarm_min = cur_min;
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            } else if (cur_sec > alarm_sec) {
                alarm_min++;
            }
            if (alarm_sec == 60) {
                alarm_sec = 0;
                alarm_min++;
            }
            alarm_min %= 60;
        } else if (cur_min == alarm_min) {
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            }
            alarm_sec %= 60;
        }
    }
    if (alarm_min == -1) {
        alarm_min = 0;
    }
    if (alarm_sec == -1) {
        alarm_sec = 0;
    }
    if (alarm_sec == 60) {
        alarm_sec = 0;
        alarm_min++;
    }
    if (alarm_min == 60) {
        alarm_min = 0;
        alarm_hour++;
    }
    alarm_hour %= 24;

    int64_t diff = ((int64_t(alarm_hour) - cur_hour) * 60 + alarm_min - cur_min) * 60 +
                   alarm_sec - cur_sec;
    if (diff <= 0) {
        diff += 86400;
    }
    // Time registers that the guest filled with values no clock shows can
    // put the match anywhere; an alarm in the past would re-arm the update
    // timer in the past for ever.
    return std::clamp<int64_t>(diff, 1, 86400);
}

void rtc_check_update_timer(RTCState *s)
{
    if (divider_in_reset(s)) {
        timer_del(s->update_timer);
        return;
    }
    int64_t next_update_time = rtc_now() + NS_PER_SEC - guest_subsecond(s);
    s->next_alarm_time =
        uint64_t(next_update_time + (rtc_next_alarm_seconds(s) - 1) * NS_PER_SEC);

    // With update-ended already flagged and not yet read, the only news
    // the next seconds can bring is the alarm.
    uint8_t *cmos = s->cmos_data;
    if (!(cmos[RTC_REG_A] & REG_A_UIP) && (cmos[RTC_REG_C] & REG_C_UF)) {
        if ((cmos[RTC_REG_B] & REG_B_SET) || (cmos[RTC_REG_C] & REG_C_AF)) {
            timer_del(s->update_timer);
            return;
        }
        next_update_time = int64_t(s->next_alarm_time);
    }
    if (timer_expire_time_ns(s->update_timer) != next_update_time) {
        timer_mod(s->update_timer, next_update_time);
    }
}

void rtc_update_timer_fire(void *opaque)
{
    auto *s = static_cast<RTCState *>(opaque);
    uint8_t *cmos = s->cmos_data;
    if (divider_in_reset(s)) {
        return;
    }

    rtc_refresh_time(s);
    cmos[RTC_REG_A] &= uint8_t(~REG_A_UIP);

    uint8_t flags = REG_C_UF;
    if (uint64_t(rtc_now()) >= s->next_alarm_time) {
        flags |= REG_C_AF;
        if (cmos[RTC_REG_B] & REG_B_AIE) {
            zyva_system_wakeup_request(WAKEUP_REASON_RTC);
        }
    }
    uint8_t fresh = flags & uint8_t(~cmos[RTC_REG_C]);
    cmos[RTC_REG_C] |= flags;
    // UIE and AIE sit at the bit positions of UF and AF.
    if (fresh & cmos[RTC_REG_B] & (REG_B_UIE | REG_B_AIE)) {
        cmos[RTC_REG_C] |= REG_C_IRQF;
        irq_raise(s->irq);
    }
    rtc_check_update_timer(s);
}

// ---- Ports ----

bool is_time_register(int index)
{
    switch (index) {
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
    case RTC_CENTURY:
        return true;
    default:
        return false;
    }
}

void rtc_write_reg_a(RTCState *s, uint8_t v)
{
    uint8_t *cmos = s->cmos_data;
    bool rate_changed = (cmos[RTC_REG_A] ^ v) & 0x0f;
    int64_t old_period = rtc_periodic_ticks(s);

    if ((v & REG_A_DV_RESET) == REG_A_DV_RESET) {
        if (rtc_running(s)) {
            rtc_refresh_time(s);
        }
        cmos[RTC_REG_A] &= uint8_t(~REG_A_UIP);
    } else if (divider_in_reset(s) && (v & REG_A_DV_MASK) <= 0x20) {
        // Leaving reset: the first update comes half a second later.
        if (!(cmos[RTC_REG_B] & REG_B_SET)) {
            s->offset = NS_PER_SEC / 2;
            rtc_apply_time(s);
        }
        cmos[RTC_REG_A] &= uint8_t(~REG_A_UIP);
    }
    // UIP cannot be written.
    cmos[RTC_REG_A] = uint8_t((v & ~REG_A_UIP) | (cmos[RTC_REG_A] & REG_A_UIP));
    if (rate_changed) {
        rtc_periodic_update(s, rtc_now(), old_period);
    }
    rtc_check_update_timer(s);
}

void rtc_write_reg_b(RTCState *s, uint8_t v)
{
    uint8_t *cmos = s->cmos_data;
    bool pie_changed = (cmos[RTC_REG_B] ^ v) & REG_B_PIE;
    int64_t old_period = rtc_periodic_ticks(s);

    if (v & REG_B_SET) {
        // The registers freeze at the current time.
        if (rtc_running(s)) {
            rtc_refresh_time(s);
        }
        cmos[RTC_REG_A] &= uint8_t(~REG_A_UIP);
        v &= uint8_t(~REG_B_UIE);
    } else if ((cmos[RTC_REG_B] & REG_B_SET) && (cmos[RTC_REG_A] & REG_A_DV_MASK) <= 0x20) {
        // Restarting from what the guest wrote keeps the sub-second phase.
        s->offset = guest_subsecond(s);
        rtc_apply_time(s);
    }
    if (v & cmos[RTC_REG_C] & REG_C_MASK) {
        cmos[RTC_REG_C] |= REG_C_IRQF;
        irq_raise(s->irq);
    } else {
        cmos[RTC_REG_C] &= uint8_t(~REG_C_IRQF);
        irq_set_level(s->irq, 0);
    }
    cmos[RTC_REG_B] = v;
    if (pie_changed) {
        rtc_periodic_update(s, rtc_now(), old_period);
    }
    rtc_check_update_timer(s);
}

void rtc_port_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    auto *s = static_cast<RTCState *>(opaque);
    auto v = uint8_t(value);

    if (!(addr & 1)) {
        // Bit 7 would be the NMI mask of the board; it selects nothing.
        s->cmos_index = v & 0x7f;
        return;
    }
    switch (s->cmos_index) {
    case RTC_SECONDS_ALARM:
    case RTC_MINUTES_ALARM:
    case RTC_HOURS_ALARM:
        s->cmos_data[s->cmos_index] = v;
        rtc_check_update_timer(s);
        return;
    case RTC_CENTURY_ALIAS:
        s->cmos_index = RTC_CENTURY;
        break;
    case RTC_REG_A:
        rtc_write_reg_a(s, v);
        return;
    case RTC_REG_B:
        rtc_write_reg_b(s, v);
        return;
    case RTC_REG_C:
    case RTC_REG_D:
        return;
    default:
        break;
    }
    s->cmos_data[s->cmos_index] = v;
    if (is_time_register(s->cmos_index) && rtc_running(s)) {
        rtc_apply_time(s);
        rtc_check_update_timer(s);
    }
}

uint8_t rtc_read_reg_c(RTCState *s)
{
    uint8_t *cmos = s->cmos_data;
    uint8_t ret = cmos[RTC_REG_C];
    irq_set_level(s->irq, 0);
    cmos[RTC_REG_C] = 0;
    if (ret & (REG_C_UF | REG_C_AF)) {
        rtc_check_update_timer(s);
    }
    // The guest acknowledged one: hand it the next owed one at once.
    if (s->irq_coalesced && (cmos[RTC_REG_B] & REG_B_PIE) &&
        s->irq_reinject_on_ack_count < RTC_REINJECT_ON_ACK_COUNT) {
        s->irq_reinject_on_ack_count++;
        cmos[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        if (rtc_deliver(s)) {
            s->irq_coalesced--;
        }
    }
    return ret;
}

uint64_t rtc_port_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<RTCState *>(opaque);
    if (!(addr & 1)) {
        return 0xff;
    }
    if (s->cmos_index == RTC_CENTURY_ALIAS) {
        s->cmos_index = RTC_CENTURY;
    }
    switch (s->cmos_index) {
    case RTC_REG_A: {
        uint8_t ret = s->cmos_data[RTC_REG_A];
        if (rtc_update_in_progress(s)) {
            ret |= REG_A_UIP;
        }
        return ret;
    }
    case RTC_REG_C:
        return rtc_read_reg_c(s);
    default:
        if (is_time_register(s->cmos_index) && rtc_running(s)) {
            rtc_refresh_time(s);
        }
        return s->cmos_data[s->cmos_index];
    }
}

const MemoryRegionOps cmos_ops = {
    .read = rtc_port_read,
    .write = rtc_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Saved state ----

int mc146818_pre_save(void *opaque)
{
    rtc_refresh_time(static_cast<RTCState *>(opaque));
    return 0;
}

int mc146818_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<RTCState *>(opaque);
    // The index selects a byte of the 128.
    if (s->cmos_index >= RTC_CMOS_SIZE) {
        error_report("mc146818rtc: saved CMOS index %u outside 0..127", s->cmos_index);
        return -EINVAL;
    }
    // The owed interrupts are paid back in slots of the period: a debt
    // without a period the rate select can give would re-arm that timer
    // at once, for ever.
    bool period_valid = s->period == 0 || (std::has_single_bit(s->period) && s->period >= 4 &&
                                            s->period <= 16384);
    if (!period_valid || (s->irq_coalesced && s->period == 0)) {
        error_report("mc146818rtc: saved period %u with %u owed interrupts", s->period,
                     s->irq_coalesced);
        return -EINVAL;
    }
    if (version_id <= 2 || rtc_clock == ZYVA_CLOCK_REALTIME) {
        rtc_apply_time(s);
        s->offset = 0;
        rtc_check_update_timer(s);
    }
    if (replay_mode.load() == REPLAY_MODE_NONE) {
        int64_t now = rtc_now();
        if (now < s->next_periodic_time ||
            __int128(now) > __int128(s->next_periodic_time) + 60 * NS_PER_SEC) {
            rtc_periodic_update(s, now, 0);
        }
    }
    if (version_id >= 2 && slewing(s)) {
        rtc_coalesced_timer_update(s);
    }
    return 0;
}

bool rtc_irq_reinject_on_ack_count_needed(void *opaque)
{
    return static_cast<RTCState *>(opaque)->irq_reinject_on_ack_count != 0;
}

const VMStateField vmstate_rtc_irq_reinject_on_ack_count_fields[] = {
    VMSTATE_UINT16(irq_reinject_on_ack_count, RTCState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_rtc_irq_reinject_on_ack_count = {
    .name = "mc146818rtc/irq_reinject_on_ack_count",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = rtc_irq_reinject_on_ack_count_needed,
    .fields = vmstate_rtc_irq_reinject_on_ack_count_fields,
};

const VMStateDescription *const vmstate_rtc_subsections[] = {
    &vmstate_rtc_irq_reinject_on_ack_count,
    nullptr,
};

const VMStateField vmstate_rtc_fields[] = {
    VMSTATE_BUFFER(cmos_data, RTCState),
    VMSTATE_UINT8(cmos_index, RTCState),
    VMSTATE_UNUSED(7 * 4),
    VMSTATE_TIMER_PTR(periodic_timer, RTCState),
    VMSTATE_INT64(next_periodic_time, RTCState),
    VMSTATE_UNUSED(3 * 8),
    VMSTATE_UINT32_V(irq_coalesced, RTCState, 2),
    VMSTATE_UINT32_V(period, RTCState, 2),
    VMSTATE_UINT64_V(base_rtc, RTCState, 3),
    VMSTATE_UINT64_V(last_update, RTCState, 3),
    VMSTATE_INT64_V(offset, RTCState, 3),
    VMSTATE_TIMER_PTR_V(update_timer, RTCState, 3),
    VMSTATE_UINT64_V(next_alarm_time, RTCState, 3),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_rtc = {
    .name = "mc146818rtc",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = mc146818_post_load,
    .pre_save = mc146818_pre_save,
    .fields = vmstate_rtc_fields,
    .subsections = vmstate_rtc_subsections,
};

// ---- Life cycle ----

void rtc_notify_clock_reset(Notifier *notifier, void *data)
{
    RTCState *s = container_of(notifier, RTCState, clock_reset_notifier);
    int64_t now = *static_cast<int64_t *>(data);

    rtc_set_date_from_host(s);
    rtc_periodic_update(s, now, 0);
    rtc_check_update_timer(s);
    if (slewing(s)) {
        rtc_coalesced_timer_update(s);
    }
}

void rtc_notify_suspend(Notifier *notifier, void *data)
{
    RTCState *s = container_of(notifier, RTCState, suspend_notifier);
    s->cmos_data[RTC_SHUTDOWN_STATUS] = SHUTDOWN_SUSPENDED;
}

void mc146818_machine_reset(void *opaque)
{
    auto *s = static_cast<RTCState *>(opaque);
    s->cmos_data[RTC_REG_B] &= uint8_t(~(REG_B_PIE | REG_B_AIE | REG_B_SQWE));
    s->cmos_data[RTC_REG_C] &= uint8_t(~(REG_C_UF | REG_C_IRQF | REG_C_PF | REG_C_AF));
    rtc_check_update_timer(s);
    irq_set_level(s->irq, 0);
    if (slewing(s)) {
        s->irq_coalesced = 0;
        s->irq_reinject_on_ack_count = 0;
    }
}

// A device reset keeps only the suspend marker of the shutdown status.
void rtc_resetdev(Device *dev)
{
    RTCState *s = MC146818_RTC(dev);
    if (s->cmos_data[RTC_SHUTDOWN_STATUS] != SHUTDOWN_SUSPENDED) {
        s->cmos_data[RTC_SHUTDOWN_STATUS] = 0;
    }
}

void rtc_get_date(Object *obj, struct tm *tm, Error **errp)
{
    RTCState *s = MC146818_RTC(obj);
    rtc_refresh_time(s);
    rtc_read_time(s, tm);
}

void rtc_realizefn(Device *dev, Error **errp)
{
    RTCState *s = MC146818_RTC(dev);

    if (s->lost_tick_policy != LOST_TICK_POLICY_DISCARD && !slewing(s)) {
        error_set_generic(errp, "Invalid lost tick policy.");
        return;
    }

    s->cmos_data[RTC_REG_A] = 0x26;
    s->cmos_data[RTC_REG_B] = 0x02;
    s->cmos_data[RTC_REG_C] = 0x00;
    s->cmos_data[RTC_REG_D] = 0x80;
    // With base year 2000 the century byte carries the century.
    if (s->base_year == 2000) {
        s->base_year = 0;
    }
    rtc_set_date_from_host(s);

    if (slewing(s)) {
        s->coalesced_timer = timer_new_ns(rtc_clock, rtc_coalesced_timer_fire, s);
    }
    s->periodic_timer = timer_new_ns(rtc_clock, rtc_periodic_timer_fire, s);
    s->update_timer = timer_new_ns(rtc_clock, rtc_update_timer_fire, s);
    rtc_check_update_timer(s);

    s->clock_reset_notifier.notify = rtc_notify_clock_reset;
    zyva_clock_register_reset_notifier(rtc_clock, &s->clock_reset_notifier);
    s->suspend_notifier.notify = rtc_notify_suspend;
    zyva_register_suspend_notifier(&s->suspend_notifier);

    memory_region_init_io(&s->io, OBJECT(s), &cmos_ops, s, "rtc", 2);
    isa_register_ioport(ISA_DEVICE(dev), &s->io, RTC_ISA_BASE);
    zdev_set_vmstate_alias_id(dev, RTC_ISA_BASE, 3);
    reset_handler_register(mc146818_machine_reset, s);

    s->hooked = true;

    object_property_add_tm(OBJECT(s), "date", rtc_get_date, nullptr);
    // A second clock leaves the machine's alias to the first.
    Error *err = nullptr;
    object_property_add_alias(zdev_get_machine(), "rtc-time", OBJECT(s), "date", &err);
    if (err) {
        error_free(err);
    } else {
        s->machine_alias = true;
    }

    zdev_init_gpio_out(dev, &s->irq, 1);
}

void mc146818_finalize(Object *obj)
{
    RTCState *s = MC146818_RTC(obj);
    std::erase(rtc_devices, s);
    if (s->machine_alias) {
        object_property_del(zdev_get_machine(), "rtc-time", nullptr);
    }
    if (!s->hooked) {
        return;
    }
    reset_handler_unregister(mc146818_machine_reset, s);
    zyva_clock_unregister_reset_notifier(rtc_clock, &s->clock_reset_notifier);
    notifier_remove(&s->suspend_notifier);
    for (Timer **t : {&s->periodic_timer, &s->update_timer, &s->coalesced_timer}) {
        if (*t) {
            timer_free(*t);
            *t = nullptr;
        }
    }
}

const DeviceProperty mc146818rtc_properties[] = {
    DEFINE_PROP_INT32("base_year", RTCState, base_year, 1980),
    DEFINE_PROP_LOSTTICKPOLICY("lost_tick_policy", RTCState, lost_tick_policy,
                               LOST_TICK_POLICY_DISCARD),
    DEFINE_PROP_END_OF_LIST(),
};

void rtc_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = rtc_realizefn;
    dc->reset = rtc_resetdev;
    dc->vmsd = &vmstate_rtc;
    device_class_set_props(dc, mc146818rtc_properties);
    // Board code wires the clock.
    dc->user_creatable = false;
}

const TypeRegistration mc146818rtc_type = {
    .name = TYPE_MC146818_RTC,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(RTCState),
    .instance_finalize = mc146818_finalize,
    .class_init = rtc_class_initfn,
};

void mc146818rtc_register_types()
{
    type_register_static(&mc146818rtc_type);
}

} // namespace

ISADevice *mc146818_rtc_init(ISABus *bus, int base_year, IrqLine *intercept_irq)
{
    ISADevice *isadev = isa_create(bus, TYPE_MC146818_RTC);
    Device *dev = DEVICE(isadev);
    zdev_prop_set_int32(dev, "base_year", base_year);
    zdev_realize_or_exit(dev);
    if (intercept_irq) {
        zdev_connect_gpio_out(dev, 0, intercept_irq);
    } else {
        isa_connect_gpio_out(isadev, 0, RTC_ISA_IRQ);
    }
    rtc_devices.insert(rtc_devices.begin(), MC146818_RTC(isadev));
    return isadev;
}

void rtc_set_memory(ISADevice *dev, int addr, int val)
{
    RTCState *s = MC146818_RTC(dev);
    if (addr >= 0 && addr < RTC_CMOS_SIZE) {
        s->cmos_data[addr] = uint8_t(val);
    }
}

int rtc_get_memory(ISADevice *dev, int addr)
{
    RTCState *s = MC146818_RTC(dev);
    g_assert(addr >= 0 && addr <= 127);
    return s->cmos_data[addr];
}

void rtc_reset_reinjection_all(Error **errp)
{
    for (RTCState *s : rtc_devices) {
        s->irq_coalesced = 0;
    }
}

type_init(mc146818rtc_register_types)
