// The floppy controller's state, shared by the drive and controller halves.
#pragma once

#include "util/osdep.h"

#include "hw/block/block.h"
#include "hw/block/fdc.h"
#include "hw/irq.h"
#include "hw/zdev-core.h"

struct BlockBackend;
struct Error;
struct FDCtrl;
struct IsaDma;
struct Timer;

constexpr int FD_SECTOR_LEN = 512;
constexpr int MAX_FD = 2;

enum FDiskFlags : uint8_t {
    FDISK_DBL_SIDES = 0x01,
};

struct FDrive {
    FDCtrl *fdctrl;
    BlockBackend *blk;
    BlockConf *conf;
    FdcDriveType drive;
    uint8_t perpendicular;
    uint8_t head;
    uint8_t track;
    uint8_t sect;
    FdcDriveType disk;
    uint8_t flags;
    uint8_t last_sect;
    uint8_t max_track;
    bool ro;
    uint8_t media_changed;
    uint8_t media_rate;
    bool media_validated;
};

struct FloppyBus {
    Bus bus;
    FDCtrl *fdc;
};

struct FDCtrlDriveProps {
    BlockBackend *blk;
    FdcDriveType type;
};

struct FDCtrl {
    IrqLine *irq;
    Timer *result_timer;
    int dma_chann;
    uint8_t phase;
    IsaDma *dma;
    uint8_t version;
    uint8_t sra, srb, dor, dor_vmstate, tdr, dsr, msr;
    uint8_t cur_drv;
    uint8_t status0, status1, status2;
    uint8_t fifo[FD_SECTOR_LEN];
    int32_t fifo_size;
    uint32_t data_pos;
    uint32_t data_len;
    uint8_t data_state;
    uint8_t data_dir;
    uint8_t eot;
    uint8_t timer0, timer1;
    uint8_t precomp_trk, config, lock, pwrd;
    FloppyBus bus;
    uint8_t num_floppies;
    FDrive drives[MAX_FD];
    FDCtrlDriveProps drive_props[MAX_FD];
    int32_t reset_sensei;
    bool check_media_rate;
    FdcDriveType fallback;
};

// ---- Drives (fdc-drive.cc) ----

void fd_init(FDrive *drv);
// 0: in place or same track; 1: moved to another track; 2: no such head or
// track, or no medium; 3: no such sector.
int fd_seek(FDrive *drv, int head, int track, int sect);
void fd_recalibrate(FDrive *drv);
void fd_revalidate(FDrive *drv);
uint32_t fd_sector(const FDrive *drv);
int64_t fd_offset(const FDrive *drv);
void floppy_bus_create(FDCtrl *fdc, FloppyBus *bus, Device *dev);

extern const VMStateDescription vmstate_fdrive;

// ---- Controllers (fdc.cc) ----

// Register reg (the low three bits count) as the guest reads or writes it.
uint32_t fdctrl_read_reg(FDCtrl *s, uint32_t reg);
void fdctrl_write_reg(FDCtrl *s, uint32_t reg, uint8_t value);
// The machine reset: no interrupt.
void fdctrl_reset_device(FDCtrl *s);
// What every variant's realize shares; the variant has set irq, dma_chann
// (and dma) first.
void fdctrl_realize(Device *dev, FDCtrl *s, Error **errp);
// The controller record, "fdc" version 2, that a variant's state wraps.
extern const VMStateDescription vmstate_fdc_ctrl;

// The controller of an "isa-fdc".
FDCtrl *isa_fdc_state(ISADevice *dev);
