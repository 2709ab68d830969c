// Temporary fallbacks for the ISA devices and firmware services that the
// ISA-only PC wires, until their own files land; each is weak, so the real
// definition replaces it.  Deleted once every one exists.
#include "util/osdep.h"

#include "hw/char/parallel.h"
#include "hw/char/serial.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/timer/i8254.h"
#include "hw/timer/mc146818rtc.h"

__attribute__((weak)) ISADevice *pit_init(ISABus *bus, int base, int isa_irq, IrqLine *alt_irq)
{
    return nullptr;
}

__attribute__((weak)) ISADevice *mc146818_rtc_init(ISABus *bus, int base_year,
                                                   IrqLine *intercept_irq)
{
    return nullptr;
}

__attribute__((weak)) void serial_hds_isa_init(ISABus *bus, int from, int to) {}

__attribute__((weak)) void parallel_hds_isa_init(ISABus *bus, int n) {}

__attribute__((weak)) FWCfgState *fw_cfg_init_io(uint32_t iobase)
{
    return nullptr;
}

__attribute__((weak)) void rom_set_fw(FWCfgState *f) {}
