// The clock and start date of the emulated real-time clock.
#include "util/osdep.h"

#include <time.h>

#include "hw/zdev-properties.h"
#include "sysemu/replay.h"
#include "sysemu/rtc-options.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "util/timer.h"

ClockType rtc_clock = ZYVA_CLOCK_HOST;
int rtc_utc = 1;
int64_t rtc_date_offset = -1;

namespace {

[[noreturn]] void bad_date()
{
    error_report("invalid date format");
    error_printf("valid formats: '2006-06-17T16:01:21' or '2006-06-17'\n");
    exit(1);
}

GlobalPropertyDefault slew_lost_ticks = {
    .driver = "mc146818rtc",
    .property = "lost_tick_policy",
    .value = "slew",
    .user_provided = false,
    .used = false,
    .errp = nullptr,
};

} // namespace

time_t host_clock_seconds()
{
    return static_cast<time_t>(zyva_clock_get_ns(ZYVA_CLOCK_HOST) / 1000000000);
}

void configure_rtc_date_offset(const char *startdate, bool legacy)
{
    if (legacy && !strcmp(startdate, "now")) {
        rtc_date_offset = -1;
        return;
    }
    struct tm tm = {};
    char tail;
    // The trailing character catches garbage after either form.
    if (sscanf(startdate, "%d-%d-%dT%d:%d:%d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) == 6) {
        // Date and time.
    } else if (sscanf(startdate, "%d-%d-%d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tail) ==
               3) {
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    } else {
        bad_date();
    }
    tm.tm_year -= 1900;
    tm.tm_mon--;
    int64_t rtc_start_date = mktime_utc(&tm);
    if (rtc_start_date == -1) {
        bad_date();
    }
    // Seconds, not an int: dates more than 68 years away must not wrap.
    rtc_date_offset = int64_t(host_clock_seconds()) - rtc_start_date;
}

void configure_rtc(ZyvaOpts *opts)
{
    if (const char *value = zyva_opt_get(opts, "base")) {
        if (!strcmp(value, "utc")) {
            rtc_utc = 1;
        } else if (!strcmp(value, "localtime")) {
            rtc_utc = 0;
            Error *blocker = nullptr;
            error_set_generic(&blocker, "Record/replay feature is not supported for '%s'",
                              "-rtc base=localtime");
            replay_add_blocker(blocker);
        } else {
            configure_rtc_date_offset(value, false);
        }
    }
    if (const char *value = zyva_opt_get(opts, "clock")) {
        if (!strcmp(value, "host")) {
            rtc_clock = ZYVA_CLOCK_HOST;
        } else if (!strcmp(value, "rt")) {
            rtc_clock = ZYVA_CLOCK_REALTIME;
        } else if (!strcmp(value, "vm")) {
            rtc_clock = ZYVA_CLOCK_VIRTUAL;
        } else {
            error_report("invalid option value '%s'", value);
            exit(1);
        }
    }
    if (const char *value = zyva_opt_get(opts, "driftfix")) {
        if (!strcmp(value, "slew")) {
            zdev_prop_register_global(&slew_lost_ticks);
        } else if (strcmp(value, "none") != 0) {
            error_report("invalid option value '%s'", value);
            exit(1);
        }
    }
}

void zyva_get_timedate(struct tm *tm, int64_t offset)
{
    time_t ti = host_clock_seconds() + offset;
    if (rtc_date_offset == -1) {
        if (rtc_utc) {
            gmtime_r(&ti, tm);
        } else {
            localtime_r(&ti, tm);
        }
    } else {
        ti -= rtc_date_offset;
        gmtime_r(&ti, tm);
    }
}

int64_t zyva_timedate_diff(struct tm *tm)
{
    time_t seconds;
    if (rtc_date_offset == -1) {
        if (rtc_utc) {
            seconds = mktime_utc(tm);
        } else {
            struct tm tmp = *tm;
            tmp.tm_isdst = -1; // the C library decides on daylight saving
            seconds = mktime(&tmp);
        }
    } else {
        seconds = mktime_utc(tm) + rtc_date_offset;
    }
    return int64_t(seconds) - int64_t(host_clock_seconds());
}
