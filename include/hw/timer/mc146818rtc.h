// The MC146818 real-time clock with its 128 bytes of CMOS memory, behind
// the index port 0x70 and the data port 0x71.
//
// The clock is not stepped: the guest time is a base in seconds plus the
// time elapsed on the RTC clock (the "clock" setting of -rtc) plus a
// sub-second offset, and the time registers are refreshed from it whenever
// they are read or the state is saved.  Timers on the RTC clock drive the
// update-ended and alarm interrupts, the periodic interrupt and, under the
// "slew" lost-tick policy, the re-delivery of periodic interrupts that no
// CPU took.
#pragma once

#include "util/osdep.h"

#include "hw/isa/isa.h"

struct IrqLine;

#define TYPE_MC146818_RTC "mc146818rtc"

// CMOS indexes of the clock registers.
inline constexpr int RTC_SECONDS = 0x00;
inline constexpr int RTC_SECONDS_ALARM = 0x01;
inline constexpr int RTC_MINUTES = 0x02;
inline constexpr int RTC_MINUTES_ALARM = 0x03;
inline constexpr int RTC_HOURS = 0x04;
inline constexpr int RTC_HOURS_ALARM = 0x05;
inline constexpr int RTC_DAY_OF_WEEK = 0x06;
inline constexpr int RTC_DAY_OF_MONTH = 0x07;
inline constexpr int RTC_MONTH = 0x08;
inline constexpr int RTC_YEAR = 0x09;
inline constexpr int RTC_REG_A = 0x0A;
inline constexpr int RTC_REG_B = 0x0B;
inline constexpr int RTC_REG_C = 0x0C;
inline constexpr int RTC_REG_D = 0x0D;
// The shutdown status byte; 0xFE marks a guest suspend.
inline constexpr int RTC_SHUTDOWN_STATUS = 0x0F;
inline constexpr int RTC_CENTURY = 0x32;
// Selecting it selects RTC_CENTURY.
inline constexpr int RTC_CENTURY_ALIAS = 0x37;

inline constexpr int RTC_CMOS_SIZE = 128;
inline constexpr int RTC_ISA_IRQ = 8;
inline constexpr int RTC_ISA_BASE = 0x70;

// Creates and realizes an "mc146818rtc" with base_year on bus (exiting when
// the realize fails).  Its interrupt goes to intercept_irq when one is
// given, else to ISA IRQ 8.
ISADevice *mc146818_rtc_init(ISABus *bus, int base_year, IrqLine *intercept_irq);
// Stores val at CMOS index addr with no register side effects; an index
// outside 0..127 is ignored.
void rtc_set_memory(ISADevice *dev, int addr, int val);
// The CMOS byte at addr, which must be 0..127.
int rtc_get_memory(ISADevice *dev, int addr);
