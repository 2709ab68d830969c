// Which clock drives the emulated real-time clock and from which date it
// starts (-rtc, -startdate, -localtime).
#pragma once

#include <time.h>

#include "util/osdep.h"
#include "util/timer.h"

struct ZyvaOpts;

extern ClockType rtc_clock;
extern int rtc_utc;
// Host seconds minus the start date's seconds; -1 without a start date.
extern int64_t rtc_date_offset;

void configure_rtc(ZyvaOpts *opts);
// legacy: the -startdate form, which also accepts "now".
void configure_rtc_date_offset(const char *startdate, bool legacy);
time_t host_clock_seconds();
// The RTC's current date, offset seconds from now.
void zyva_get_timedate(struct tm *tm, int64_t offset);
// Seconds between tm (read as the RTC reads it) and the host clock now.
int64_t zyva_timedate_diff(struct tm *tm);
