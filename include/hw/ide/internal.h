// The IDE core that every IDE-style controller shares: the drive slot
// (IDEState) with its ATA task file, the two-slot bus (IDEBus), the DMA
// provider hook (IDEDMA) through which a controller moves data, and the
// guest-facing drive devices "ide-hd", "ide-cd" and "ide-drive".
//
// hw/ide/core.cc holds the registers, reset, the PIO and DMA transfer
// engines with the error policy, the ATA command set and the saved state;
// hw/ide/atapi.cc the packet commands of CD drives; hw/ide/zdev.cc the bus
// and the devices.  Everything runs with the big lock held: register
// accesses on vCPU threads, completions on the main loop.
#pragma once

#include "util/osdep.h"

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/dma-helpers.h"
#include "exec/ioport.h"
#include "hw/block/block.h"
#include "hw/ide.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "util/intrusive-list.h"
#include "util/iov.h"
#include "util/timer.h"

struct DriveInfo;
struct IDEBus;
struct IDEDevice;
struct IDEDMA;
struct IDEState;
struct ISADevice;
struct IrqLine;
struct VMChangeStateEntry;

#define TYPE_IDE_BUS "IDE"
#define TYPE_IDE_DEVICE "ide-device"
#define TYPE_IDE_HD "ide-hd"
#define TYPE_IDE_CD "ide-cd"
#define TYPE_IDE_DRIVE "ide-drive"

#define IDE_BUS(obj) OBJECT_CHECK(IDEBus, (obj), TYPE_IDE_BUS)
#define IDE_DEVICE(obj) OBJECT_CHECK(IDEDevice, (obj), TYPE_IDE_DEVICE)

inline constexpr int MAX_MULT_SECTORS = 16;
inline constexpr int IDE_DMA_BUF_SECTORS = 256;
// 256 sectors and 4 bytes of slack for the PIO phases.
inline constexpr int IO_BUFFER_SIZE = IDE_DMA_BUF_SECTORS * 512 + 4;
static_assert(IO_BUFFER_SIZE == 131076);

// Status register.
inline constexpr uint8_t ERR_STAT = 0x01;
inline constexpr uint8_t DRQ_STAT = 0x08;
inline constexpr uint8_t SEEK_STAT = 0x10;
inline constexpr uint8_t READY_STAT = 0x40;
inline constexpr uint8_t BUSY_STAT = 0x80;
// Error register.
inline constexpr uint8_t ABRT_ERR = 0x04;
// Device control register.
inline constexpr uint8_t IDE_CMD_DISABLE_IRQ = 0x02;
inline constexpr uint8_t IDE_CMD_RESET = 0x04;
inline constexpr uint8_t IDE_CMD_HOB = 0x80;
// ATAPI interrupt reason (the low bits of the sector count).
inline constexpr uint32_t ATAPI_INT_REASON_CD = 0x01;
inline constexpr uint32_t ATAPI_INT_REASON_IO = 0x02;
inline constexpr uint32_t ATAPI_INT_REASON_REL = 0x04;

enum IDEDriveKind : int {
    IDE_HD = 0,
    IDE_CD = 1,
    IDE_CFATA = 2,
};

enum IDEDMACmd : int {
    IDE_DMA_READ = 0,
    IDE_DMA_WRITE = 1,
    IDE_DMA_TRIM = 2,
    IDE_DMA_ATAPI = 3,
};

// Retry flags of a request stopped by the error policy (IDEBus::error_status).
inline constexpr int IDE_RETRY_DMA = 0x08;
inline constexpr int IDE_RETRY_PIO = 0x10;
inline constexpr int IDE_RETRY_READ = 0x20;
inline constexpr int IDE_RETRY_FLUSH = 0x40;
inline constexpr int IDE_RETRY_TRIM = 0x80;
inline constexpr int IDE_RETRY_HBA = 0x100;

// ATAPI sense keys and additional sense codes.
inline constexpr uint8_t SENSE_NONE = 0x00;
inline constexpr uint8_t SENSE_NOT_READY = 0x02;
inline constexpr uint8_t SENSE_ILLEGAL_REQUEST = 0x05;
inline constexpr uint8_t SENSE_UNIT_ATTENTION = 0x06;
inline constexpr uint8_t SENSE_ABORTED_COMMAND = 0x0b;
inline constexpr uint8_t ASC_ILLEGAL_OPCODE = 0x20;
inline constexpr uint8_t ASC_LOGICAL_BLOCK_OOR = 0x21;
inline constexpr uint8_t ASC_INV_FIELD_IN_CMD_PACKET = 0x24;
inline constexpr uint8_t ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28;
inline constexpr uint8_t ASC_INCOMPATIBLE_FORMAT = 0x30;
inline constexpr uint8_t ASC_SAVING_PARAMETERS_NOT_SUPPORTED = 0x39;
inline constexpr uint8_t ASC_MEDIUM_NOT_PRESENT = 0x3a;
inline constexpr uint8_t ASC_DATA_PHASE_ERROR = 0x4b;
inline constexpr uint8_t ASC_MEDIA_REMOVAL_PREVENTED = 0x53;

using EndTransferFunc = void(IDEState *s);
using DMAStartFunc = void(IDEDMA *dma, IDEState *s, BlockCompletionFunc *cb);
using DMAVoidFunc = void(IDEDMA *dma);
using DMAIntFunc = int(IDEDMA *dma, bool is_write);
using DMAInt32Func = int32_t(IDEDMA *dma, int32_t len);
using DMAu32Func = void(IDEDMA *dma, uint32_t bytes);
using DMAStopFunc = void(IDEDMA *dma, bool keep_active);

// The operations of a DMA provider; any slot may be empty.
struct IDEDMAOps {
    DMAStartFunc *start_dma;
    DMAVoidFunc *start_transfer;
    DMAInt32Func *prepare_buf;
    DMAu32Func *commit_buf;
    DMAIntFunc *rw_buf;
    DMAVoidFunc *restart;
    DMAVoidFunc *restart_dma;
    DMAStopFunc *set_inactive;
    DMAVoidFunc *cmd_done;
    DMAVoidFunc *reset;
    // The command's data met a piece of its list that reaches no memory.
    DMAVoidFunc *bus_error;
};

struct IDEDMA {
    const IDEDMAOps *ops;
    // What providers point at the drive's buffer for ATAPI DMA reads.
    struct iovec iov;
    IOVector qiov;
    // The block request of the DMA command in flight, or null.
    BlockAcb *aiocb;
};

// A read of ide_buffered_readv: it goes through its own buffer, so that a
// cancel can drop it without waiting.
struct IDEBufferedRequest {
    IListLink<IDEBufferedRequest> list;
    // The block request, which pio_aiocb or the DMA provider's aiocb may
    // name while the read is the drive's.
    BlockAcb *acb;
    struct iovec iov;
    IOVector qiov;
    IOVector *original_qiov;
    BlockCompletionFunc *original_cb;
    void *original_opaque;
    bool orphaned;
};

struct IDEUnreportedEvents {
    bool eject_request;
    bool new_media;
};

struct IDEState {
    IDEBus *bus;
    uint8_t unit;
    IDEDriveKind drive_kind;
    int cylinders, heads, sectors, chs_trans;
    int64_t nb_sectors;
    int mult_sectors;
    int identify_set;
    uint8_t identify_data[512];
    int drive_serial;
    char drive_serial_str[21];
    char drive_model_str[41];
    uint64_t wwn;
    // Task file.
    uint8_t feature;
    uint8_t error;
    uint32_t nsector;
    uint8_t sector;
    uint8_t lcyl;
    uint8_t hcyl;
    uint8_t hob_feature;
    uint8_t hob_nsector;
    uint8_t hob_sector;
    uint8_t hob_lcyl;
    uint8_t hob_hcyl;
    uint8_t select;
    uint8_t status;
    uint8_t lba48;
    BlockBackend *blk;
    char version[9];

    // ATAPI.
    IDEUnreportedEvents events;
    uint8_t sense_key;
    uint8_t asc;
    bool tray_open;
    bool tray_locked;
    uint8_t cdrom_changed;
    // Bytes still to deliver of the reply or read (64 bits: a READ(12) of
    // 2^32 sectors is 8 TiB).
    int64_t packet_transfer_size;
    int elementary_transfer_size;
    int32_t io_buffer_index;
    // The next CD sector of a sector read; atapi_reply while a reply that
    // is no sector data is delivered.
    uint32_t lba;
    bool atapi_reply;
    int cd_sector_size;
    int atapi_dma;

    BlockAcctCookie acct;
    BlockAcb *pio_aiocb;
    // Set while a reset waits for pio_aiocb: its completion ends nothing
    // and starts no next block.
    bool pio_cancelling;
    struct iovec iov;
    IOVector qiov;
    IListHead<IDEBufferedRequest> buffered_requests;
    // DMA.
    uint64_t io_buffer_offset;
    int32_t io_buffer_size;
    DmaSgList sg;
    // PIO.
    int req_nb_sectors;
    EndTransferFunc *end_transfer_func;
    uint8_t *data_ptr;
    uint8_t *data_end;
    uint8_t *io_buffer;
    int32_t io_buffer_total_len;
    int32_t cur_io_buffer_offset;
    int32_t cur_io_buffer_len;
    uint8_t end_transfer_fn_idx;
    // Saved-state copies of the ATAPI transfer sizes.
    int32_t migration_packet_transfer_size;
    int32_t migration_elementary_transfer_size;
    Timer *sector_write_timer;
    uint32_t irq_count;
    // SMART.
    uint8_t smart_enabled;
    uint8_t smart_autosave;
    int smart_errors;
    uint8_t smart_selftest_count;
    uint8_t *smart_selftest_data;
    // CFA.
    int mdata_size;
    uint8_t *mdata_storage;
    int media_changed;
    IDEDMACmd dma_cmd;
    // AHCI's queue depth, reported by IDENTIFY when non-zero.
    int ncq_queues;
};

struct IDEBus {
    Bus parent_obj;
    IDEDevice *master;
    IDEDevice *slave;
    IDEState ifs[2];
    BottomHalf *bh;
    int bus_id;
    int max_units;
    IDEDMA *dma;
    uint8_t unit;
    uint8_t cmd;
    IrqLine *irq;
    int error_status;
    uint8_t retry_unit;
    int64_t retry_sector_num;
    uint32_t retry_nsector;
    // The drive whose DMA command owns the provider, or null.
    IDEState *dma_drive;
    PortioList portio_list;
    PortioList portio2_list;
    VMChangeStateEntry *vmstate;
};

struct IDEDevice {
    Device parent_obj;
    uint32_t unit;
    BlockConf conf;
    BiosAtaTranslation chs_trans;
    char *version;
    char *serial;
    char *model;
    uint64_t wwn;
    bool locked;
    uint16_t rotation_rate;
};

struct IDEDeviceClass {
    DeviceClass parent_class;
    void (*realize)(IDEDevice *dev, Error **errp);
};

#define IDE_DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(IDEDeviceClass, (klass), TYPE_IDE_DEVICE)
#define IDE_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(IDEDeviceClass, (obj), TYPE_IDE_DEVICE)

extern const VMStateDescription vmstate_ide_drive;
extern const VMStateDescription vmstate_ide_bus;
// The "isa-ide" controller's, whose opaque is the device.
extern const VMStateDescription vmstate_ide_isa;

#define VMSTATE_IDE_BUS(_field, _state) VMSTATE_STRUCT(_field, _state, 1, vmstate_ide_bus, IDEBus)
#define VMSTATE_IDE_BUS_ARRAY(_field, _state, _num)                                                \
    VMSTATE_STRUCT_ARRAY(_field, _state, _num, 1, vmstate_ide_bus, IDEBus)
#define VMSTATE_IDE_DRIVES(_field, _state)                                                         \
    VMSTATE_STRUCT_ARRAY(_field, _state, 2, 3, vmstate_ide_drive, IDEState)

// Big- and little-endian fields of packets, replies and IDENTIFY data.
inline void ide_st_be16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void ide_st_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline unsigned ide_ld_be16(const uint8_t *p)
{
    return unsigned(p[0]) << 8 | p[1];
}
inline uint32_t ide_ld_be24(const uint8_t *p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline uint32_t ide_ld_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void ide_put_le16(uint8_t *identify, int word, unsigned v)
{
    identify[2 * word] = uint8_t(v);
    identify[2 * word + 1] = uint8_t(v >> 8);
}

// ---- The bus and the drive slots (core.cc, zdev.cc) ----

void ide_bus_new(IDEBus *idebus, size_t idebus_size, Device *dev, int bus_id, int max_units);
// Registers the command and control ports on the ISA I/O space; dev may
// be null (a PCI function's legacy ports).
void ide_init_ioport(IDEBus *bus, ISADevice *dev, int iobase, int iobase2);
void ide_bus_init_drives(IDEBus *bus, IrqLine *irq);
void ide_init_unit(IDEBus *bus, int unit);
void ide_drive_exit(IDEState *s);
void ide_register_restart_cb(IDEBus *bus);
// 0, or -1 with the error and the slot unchanged.
int ide_init_drive(IDEState *s, BlockBackend *blk, IDEDriveKind kind, const char *version,
                   const char *serial, const char *model, uint64_t wwn, uint32_t cylinders,
                   uint32_t heads, uint32_t secs, int chs_trans, Error **errp);
void ide_bus_reset(IDEBus *bus);
void ide_reset(IDEState *s);
IDEDevice *ide_create_drive(IDEBus *bus, int unit, DriveInfo *drive);
// The selected drive's slot.
IDEState *ide_bus_active(IDEBus *bus);
void ide_set_irq(IDEBus *bus);

// ---- Registers (core.cc) ----

uint32_t ide_ioport_read(void *opaque, uint32_t addr);
uint32_t ide_status_read(void *opaque, uint32_t addr);
void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val);
void ide_cmd_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readw(void *opaque, uint32_t addr);
void ide_data_writew(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readl(void *opaque, uint32_t addr);
void ide_data_writel(void *opaque, uint32_t addr, uint32_t val);

// ---- Addressing ----

int64_t ide_get_sector(IDEState *s);
void ide_set_sector(IDEState *s, int64_t sector_num);
void ide_cmd_lba48_transform(IDEState *s, int lba48);
void ide_set_signature(IDEState *s);

// ---- Transfers (core.cc) ----

void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end_transfer_func);
void ide_transfer_stop(IDEState *s);
void ide_transfer_cancel(IDEState *s);
void ide_dummy_transfer_stop(IDEState *s);
bool ide_is_pio_out(IDEState *s);
void ide_sector_read(IDEState *s);
void ide_sector_write(IDEState *s);
void ide_sector_start_dma(IDEState *s, IDEDMACmd dma_cmd);
void ide_start_dma(IDEState *s, BlockCompletionFunc *cb);
void ide_dma_cb(void *opaque, int ret);
void ide_dma_buf_commit(IDEState *s, uint32_t tx_bytes);
void ide_dma_error(IDEState *s);
void ide_set_inactive(IDEState *s, bool more);
void ide_flush_cache(IDEState *s);
void ide_cancel_dma_sync(IDEState *s);
// Drops the drive's buffered reads in flight without a completion: their
// command is over.
void ide_orphan_buffered_reads(IDEState *s);
bool ide_handle_rw_error(IDEState *s, int error, int op);
void ide_rw_error(IDEState *s);
BlockAcb *ide_buffered_readv(IDEState *s, int64_t sector_num, IOVector *iov, int nb_sectors,
                             BlockCompletionFunc *cb, void *opaque);
void ide_set_retry(IDEState *s);
// The retry flags of a DMA command kind.
int ide_dma_cmd_to_retry(IDEDMACmd dma_cmd);
void ide_clear_retry(IDEState *s);
bool ide_sect_range_ok(IDEState *s, uint64_t sector, uint64_t nb_sectors);

// ---- ATA commands (core.cc) ----

void ide_exec_cmd(IDEBus *bus, uint32_t val);
void ide_abort_command(IDEState *s);
void ide_identify(IDEState *s);
void ide_atapi_identify(IDEState *s);
void ide_cfata_identify(IDEState *s);
void ide_identify_size(IDEState *s);
void ide_cfata_identify_size(IDEState *s);
void ide_security_unlock_done(IDEState *s);
// Strings are stored with the bytes of every word swapped, space-padded.
void padstr(char *str, const char *src, int len);
// In byte order, space-padded (packet replies).
void padstr8(uint8_t *buf, int buf_size, const char *src);

// ---- ATAPI (atapi.cc) ----

void ide_atapi_cmd(IDEState *s);
void ide_atapi_cmd_reply_end(IDEState *s);
void ide_atapi_cmd_ok(IDEState *s);
void ide_atapi_cmd_error(IDEState *s, int sense_key, int asc);
void ide_atapi_io_error(IDEState *s, int ret);
void ide_atapi_dma_restart(IDEState *s);

// For the controllers' post-load, once buses and drives are loaded: -EINVAL
// when the bus's stopped request has no restart on its drive.
int ide_bus_check_restart(IDEBus *bus);

// ---- Boards (core.cc, zdev.cc) ----

// -1 when the slot is no disk or has no medium.
int ide_get_geometry(IDEBus *bus, int unit, int16_t *cyls, int8_t *heads, int8_t *secs);
int ide_get_bios_chs_trans(IDEBus *bus, int unit);
