// The floppy disk controller of PC boards ("isa-fdc", and system-bus
// variants that no board here uses) with its two drive
// slots, the "floppy" drive device that puts a disk in a slot, and the
// table of diskette formats from which a medium's geometry is chosen by
// its size.
//
// Everything runs under the big lock: register accesses from vCPUs, DMA
// passes and the READ ID timer on the main loop.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"
#include "zapi-gen/zapi-types-block.h"

struct DriveInfo;
struct ISABus;
struct ISADevice;
struct IrqLine;

#define TYPE_ISA_FDC "isa-fdc"
#define TYPE_FLOPPY_DRIVE "floppy"
#define TYPE_FLOPPY_BUS "floppy-bus"

// Data-rate codes as the DSR's low two bits give them.
enum FDriveRate : uint8_t {
    FDRIVE_RATE_500K = 0,
    FDRIVE_RATE_300K = 1,
    FDRIVE_RATE_250K = 2,
    FDRIVE_RATE_1M = 3,
};

// One known diskette format; the table ends with a row of type "none".
struct FDFormat {
    FdcDriveType drive;
    uint8_t last_sect;
    uint8_t max_track;
    uint8_t max_head; // heads, 1 or 2
    FDriveRate rate;
};

// The whole table, end row included.  Earlier rows win a tie.
const FDFormat *fdc_formats(size_t *count);

// The row chosen for a medium of nb_sectors 512-byte sectors in a drive of
// type drive (AUTO: any type fits, fallback breaks ties by type).
int fdc_pick_format(FdcDriveType drive, FdcDriveType fallback, uint64_t nb_sectors);

// Over the rows of the type: the largest cylinder index, head index and
// sector count; 255, 0, 0 for a type without rows.
void fdc_drive_max_chs(FdcDriveType type, uint8_t *maxc, uint8_t *maxh, uint8_t *maxs);

// A realized "isa-fdc" at 0x3F0, IRQ 6, DMA 2 with the backends of the
// records (either may be null) as drives A and B; null when the type is
// not available.  Failures end the program.
ISADevice *fdctrl_init_isa(ISABus *bus, DriveInfo *fds[2]);

// A realized "sysbus-fdc" (drives A and B from the records, either null)
// with its IRQ output on irq and its registers at mmio_base.
void fdctrl_init_sysbus(IrqLine *irq, hwaddr mmio_base, DriveInfo *fds[2]);
// A realized "SUNW,fdtwo" with one drive; *fdc_tc gets its terminal-count
// input.
void sun4m_fdctrl_init(IrqLine *irq, hwaddr io_base, DriveInfo *fd, IrqLine **fdc_tc);

// The type of drive slot i (0 or 1) of an "isa-fdc".
FdcDriveType isa_fdc_get_drive_type(ISADevice *fdc, int i);
