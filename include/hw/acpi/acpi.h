// The ACPI power-management register core shared by the chipsets' PM
// blocks: the PM1 event block (status and enable), the PM1 control
// register (SCI_EN, sleep type and sleep enable), the PM timer at
// 3.579545 MHz with its overflow event, and the general-purpose event
// (GPE0) block.  The timer is 24 bits wide on the PC chipsets; a chipset
// may give it 32.  A chipset embeds AcpiPmRegisters in its PM device; the
// init functions map the registers into the chipset's I/O block at the
// usual offsets (PM1 status 0, enable 2, control 4, timer 8), and the
// chipset gives an update_sci hook that raises its SCI line while an
// enabled status bit is set (acpi_update_sci).  The GPE block has no
// region of its own: the chipset forwards its byte accesses.
//
// The -acpitable option is kept here too: acpi_table_add checks and keeps
// each table for the machine's table builders.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "util/notify.h"

struct Error;
struct IrqLine;
struct Timer;
struct ZyvaOpts;

inline constexpr uint32_t PM_TIMER_FREQUENCY = 3579545;

// PM1 status and enable bits.
inline constexpr uint16_t ACPI_BITMASK_TIMER_STATUS = 0x0001;
inline constexpr uint16_t ACPI_BITMASK_BUS_MASTER_STATUS = 0x0010;
inline constexpr uint16_t ACPI_BITMASK_GLOBAL_LOCK_STATUS = 0x0020;
inline constexpr uint16_t ACPI_BITMASK_POWER_BUTTON_STATUS = 0x0100;
inline constexpr uint16_t ACPI_BITMASK_SLEEP_BUTTON_STATUS = 0x0200;
inline constexpr uint16_t ACPI_BITMASK_RT_CLOCK_STATUS = 0x0400;
inline constexpr uint16_t ACPI_BITMASK_PCIEXP_WAKE_STATUS = 0x4000;
inline constexpr uint16_t ACPI_BITMASK_WAKE_STATUS = 0x8000;

inline constexpr uint16_t ACPI_BITMASK_TIMER_ENABLE = 0x0001;
inline constexpr uint16_t ACPI_BITMASK_GLOBAL_LOCK_ENABLE = 0x0020;
inline constexpr uint16_t ACPI_BITMASK_POWER_BUTTON_ENABLE = 0x0100;
inline constexpr uint16_t ACPI_BITMASK_SLEEP_BUTTON_ENABLE = 0x0200;
inline constexpr uint16_t ACPI_BITMASK_RT_CLOCK_ENABLE = 0x0400;

// PM1 control bits.
inline constexpr uint16_t ACPI_BITMASK_SCI_ENABLE = 0x0001;
inline constexpr uint16_t ACPI_BITMASK_SLEEP_TYPE = 0x1C00;
inline constexpr uint16_t ACPI_BITMASK_SLEEP_ENABLE = 0x2000;

// Sizes of the register regions, in bytes.
inline constexpr uint64_t ACPI_PM1_EVT_LEN = 4;
inline constexpr uint64_t ACPI_PM1_CNT_LEN = 2;
inline constexpr uint64_t ACPI_PM_TMR_LEN = 4;
inline constexpr unsigned ACPI_GPE_MAX_LEN = 256;

// Widths of the PM timer's counter, in bits.
inline constexpr unsigned ACPI_PM_TMR_WIDTH_24 = 24;
inline constexpr unsigned ACPI_PM_TMR_WIDTH_32 = 32;

struct AcpiPmRegisters;
using AcpiUpdateSciFn = void (*)(AcpiPmRegisters *ar);

struct AcpiPmTimer {
    Timer *timer;
    // Virtual-clock time, in ticks, of the next overflow of the counter's
    // top bit.
    int64_t overflow_time;
    // The counter's width in bits: ACPI_PM_TMR_WIDTH_24 or _32.
    uint8_t width;
    MemoryRegion io;
    AcpiUpdateSciFn update_sci;
};

struct AcpiPm1Event {
    uint16_t sts;
    uint16_t en;
    MemoryRegion io;
};

struct AcpiPm1Control {
    uint16_t cnt;
    // The sleep-type value of S4 and which of S3 and S4 the chipset
    // refuses (a refused sleep is ignored).
    uint8_t s4_val;
    bool disable_s3;
    bool disable_s4;
    MemoryRegion io;
};

struct AcpiGpe {
    // The length of the whole block (even): its first half is status, its
    // second half enable.
    uint8_t len;
    uint8_t sts[ACPI_GPE_MAX_LEN / 2];
    uint8_t en[ACPI_GPE_MAX_LEN / 2];
};

// Plain data, so that a device record of the object model (zero-filled,
// never constructed) can hold it.
struct AcpiPmRegisters {
    AcpiPmTimer tmr;
    AcpiPm1Event evt;
    AcpiPm1Control cnt;
    AcpiGpe gpe;
    // Sets the wake status when the machine wakes from S3.
    Notifier wakeup;
};

// The timer counts virtual-clock time scaled to PM_TIMER_FREQUENCY, in the
// width given at init.
uint32_t acpi_pm_tmr_get(AcpiPmRegisters *ar);
// Re-arms the overflow timer when the timer's enable bit is set, else
// stops it.
void acpi_pm_tmr_update(AcpiPmRegisters *ar, bool enable);
// The next overflow of the counter's top bit (23 or 31) from now on: when
// the timer status is cleared and at reset.
void acpi_pm_tmr_calc_overflow_time(AcpiPmRegisters *ar);
// width: ACPI_PM_TMR_WIDTH_24 or ACPI_PM_TMR_WIDTH_32.
void acpi_pm_tmr_init(AcpiPmRegisters *ar, AcpiUpdateSciFn update_sci, MemoryRegion *parent,
                      unsigned width);
void acpi_pm_tmr_reset(AcpiPmRegisters *ar);
void acpi_pm_tmr_exit(AcpiPmRegisters *ar);

// The status, with the timer status set once the counter has passed the
// overflow time.
uint16_t acpi_pm1_evt_get_sts(AcpiPmRegisters *ar);
void acpi_pm1_evt_init(AcpiPmRegisters *ar, AcpiUpdateSciFn update_sci, MemoryRegion *parent);
void acpi_pm1_evt_reset(AcpiPmRegisters *ar);
// The power button: with its enable bit set, its status bit and the SCI;
// without it, nothing.
void acpi_pm1_evt_power_down(AcpiPmRegisters *ar);

void acpi_pm1_cnt_init(AcpiPmRegisters *ar, MemoryRegion *parent, bool disable_s3, bool disable_s4,
                       uint8_t s4_val);
// The ACPI enable and disable commands of the chipset's SMI port: sets
// SCI_EN when sci_enable, clears it when sci_disable.
void acpi_pm1_cnt_update(AcpiPmRegisters *ar, bool sci_enable, bool sci_disable);
void acpi_pm1_cnt_reset(AcpiPmRegisters *ar);
// A guest write of PM1 control: with SLP_EN, sleep type 0 powers off
// (S5), 1 suspends (S3), s4_val powers off (S4); other types are ignored.
// SLP_EN always reads back as 0.
void acpi_pm1_cnt_write(AcpiPmRegisters *ar, uint16_t val);

// len bytes of GPE block, all clear (an odd len loses its last byte).
void acpi_gpe_init(AcpiPmRegisters *ar, uint8_t len);
void acpi_gpe_reset(AcpiPmRegisters *ar);
// Byte accesses at offset addr of the block; a status byte is cleared by
// writing ones, an enable byte is stored.  Offsets past the block read 0
// and ignore writes.
void acpi_gpe_ioport_writeb(AcpiPmRegisters *ar, uint32_t addr, uint32_t val);
uint32_t acpi_gpe_ioport_readb(AcpiPmRegisters *ar, uint32_t addr);

// Sets the event's status bits in the GPE block's first status byte and
// updates the SCI.
void acpi_send_gpe_event(AcpiPmRegisters *ar, IrqLine *irq, uint8_t event_bits);
// Raises irq while an enabled PM1 or GPE status bit is set, lowers it
// otherwise, and re-arms the PM timer.
void acpi_update_sci(AcpiPmRegisters *ar, IrqLine *irq);

// -acpitable: one table, complete from file= or with a header built from
// the fields around a body from data=; the checksum is made right either
// way.  Errors in errp (nothing is kept then).
void acpi_table_add(ZyvaOpts *opts, Error **errp);
// Walks the tables: the first, the one after table, null past the last.
uint8_t *acpi_table_first();
uint8_t *acpi_table_next(uint8_t *current);
// The length of the table that acpi_table_first/next gave.
unsigned acpi_table_len(const uint8_t *current);

// Forgets every -acpitable table (tests start afresh).
void acpi_tables_reset();
