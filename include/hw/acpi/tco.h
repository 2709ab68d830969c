// The TCO watchdog of the ICH9 power-management block: 32 ports at offset
// 0x60 of the block.  The timer counts down in ticks of 0.6 s from the
// value of TCO_TMR; a write to TCO_RLD starts the count again.  The first
// time it runs out it sets TIMEOUT in TCO1_STS and starts again; the
// second time (with no reload in between) it sets SECOND_TO_STS in
// TCO2_STS and, unless rebooting is disabled, carries out the watchdog
// action.  TCO_TMR_HLT in TCO1_CNT stops it.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"

struct Timer;

inline constexpr uint32_t ICH9_PMIO_TCO_RLD_OFFSET = 0x60;
inline constexpr uint32_t ICH9_PMIO_TCO_LEN = 32;

inline constexpr uint32_t TCO_RLD = 0x00;
inline constexpr uint32_t TCO_DAT_IN = 0x02;
inline constexpr uint32_t TCO_DAT_OUT = 0x03;
inline constexpr uint32_t TCO1_STS = 0x04;
inline constexpr uint32_t TCO2_STS = 0x06;
inline constexpr uint32_t TCO1_CNT = 0x08;
inline constexpr uint32_t TCO2_CNT = 0x0a;
inline constexpr uint32_t TCO_MESSAGE1 = 0x0c;
inline constexpr uint32_t TCO_MESSAGE2 = 0x0d;
inline constexpr uint32_t TCO_WDCNT = 0x0e;
inline constexpr uint32_t SW_IRQ_GEN = 0x10;
inline constexpr uint32_t TCO_TMR = 0x12;

inline constexpr uint16_t TCO_TIMEOUT = 1u << 3;
inline constexpr uint16_t TCO_SECOND_TO_STS = 1u << 1;
inline constexpr uint16_t TCO_BOOT_STS = 1u << 2;
inline constexpr uint16_t TCO_TMR_HLT = 1u << 11;
inline constexpr uint16_t TCO_LOCK = 1u << 12;
inline constexpr uint16_t TCO_TMR_MASK = 0x3ff;
inline constexpr uint16_t TCO_TMR_DEFAULT = 0x0004;
// Initial values below this are ignored.
inline constexpr uint16_t TCO_TMR_MIN = 0x0004;
inline constexpr int64_t TCO_TICK_NSEC = 600000000;

struct TCOIORegs {
    uint16_t tco_rld;
    uint16_t tco_tmr;
    uint16_t tco1_sts;
    uint16_t tco2_sts;
    uint16_t tco1_cnt;
    uint16_t tco2_cnt;
    uint8_t tco_din;
    uint8_t tco_dout;
    uint8_t msg1;
    uint8_t msg2;
    uint8_t wdcnt;
    uint8_t sw_irq_gen;

    Timer *timer;
    int64_t expire_time;
    // Timeouts since the last reload.
    uint8_t timeouts_no;

    // Whether rebooting is disabled (the board's strap and register);
    // null: never disabled.
    bool (*no_reboot)(void *opaque);
    void *opaque;

    MemoryRegion io;
};

// Maps the ports at ICH9_PMIO_TCO_RLD_OFFSET of parent and resets them.
void acpi_pm_tco_init(TCOIORegs *tr, MemoryRegion *parent);
void acpi_pm_tco_reset(TCOIORegs *tr);

// "tco io device": for the PM block's saved state.
extern const struct VMStateDescription vmstate_tco_io_sts;
