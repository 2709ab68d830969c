// PCI bus-master DMA (see include/hw/ide/pci.h): the channel is the DMA
// provider of its bus.  A DMA command records its callback with start_dma;
// the guest's start bit (or an engine already running) runs it, and the
// state machine of the core then walks the guest's PRD table through
// prepare_buf and rw_buf.  The channel keeps the drive that started the
// command: an SRST and a command to the other drive do not move it.
#include "util/osdep.h"

#include "hw/ide/pci.h"

#include <algorithm>

#include "block/dma-helpers.h"
#include "exec/memory.h"
#include "hw/irq.h"
#include "util/log.h"
#include "util/module.h"

#include "trace/trace-hw_ide.h"

namespace {

constexpr uint32_t PRD_TABLE_LIMIT = 4096;

BMDMAState *bmdma_of(IDEDMA *dma)
{
    return reinterpret_cast<BMDMAState *>(dma);
}

// The drive that owns the channel's command; the selected drive while no
// command does.
IDEState *bmdma_active_if(BMDMAState *bm)
{
    return bm->dma_drive ? bm->dma_drive : ide_bus_active(bm->bus);
}

AddressSpace *bmdma_as(BMDMAState *bm)
{
    return &PCI_DEVICE(bm->pci_dev)->bus_master_as;
}

void bmdma_start_dma(IDEDMA *dma, IDEState *s, BlockCompletionFunc *dma_cb)
{
    BMDMAState *bm = bmdma_of(dma);
    bm->dma_drive = s;
    bm->dma_cb = dma_cb;
    bm->cur_prd_last = 0;
    bm->cur_prd_addr = 0;
    bm->cur_prd_len = 0;
    if (bm->status & BM_STATUS_DMAING) {
        bm->dma_cb(s, 0);
    }
}

// A bus-master access that reached no memory (nothing there, or an IOMMU
// refused it): the status register's error bit tells the driver.
void bmdma_bus_error(IDEDMA *dma)
{
    BMDMAState *bm = bmdma_of(dma);
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("bmdma: DMA reached no memory (table 0x%x, data 0x%x)\n", bm->cur_addr,
                 bm->cur_prd_addr);
    }
    bm->status |= BM_STATUS_ERROR;
}

enum class Prd { Next, End, Fault };

// Reads the next PRD entry.
Prd bmdma_fetch_prd(BMDMAState *bm)
{
    if (bm->cur_prd_last || bm->cur_addr - bm->addr >= PRD_TABLE_LIMIT) {
        return Prd::End;
    }
    uint8_t prd[8];
    if (dma_memory_copy(bmdma_as(bm), bm->cur_addr, prd, 8, DMA_TO_DEVICE)) {
        bmdma_bus_error(&bm->dma);
        return Prd::Fault;
    }
    bm->cur_addr += 8;
    uint32_t addr =
        uint32_t(prd[0]) | uint32_t(prd[1]) << 8 | uint32_t(prd[2]) << 16 | uint32_t(prd[3]) << 24;
    uint32_t size =
        uint32_t(prd[4]) | uint32_t(prd[5]) << 8 | uint32_t(prd[6]) << 16 | uint32_t(prd[7]) << 24;
    uint32_t len = size & 0xfffe;
    if (len == 0) {
        len = 0x10000;
    }
    bm->cur_prd_len = len;
    bm->cur_prd_addr = addr;
    bm->cur_prd_last = (size & 0x80000000);
    return Prd::Next;
}

// Prepares an sglist of up to limit bytes; returns the bytes mapped, or -1
// when the table could not be read.  Entries past the limit are consumed
// but add nothing, so io_buffer_size tells whether the table outlasts the
// request.
int32_t bmdma_prepare_buf(IDEDMA *dma, int32_t limit)
{
    BMDMAState *bm = bmdma_of(dma);
    IDEState *s = bmdma_active_if(bm);
    PCIDevice *pci_dev = PCI_DEVICE(bm->pci_dev);

    dma_sglist_init(&s->sg, DEVICE(pci_dev), int(s->nsector / (4096 / 512) + 1),
                    &pci_dev->bus_master_as);
    s->io_buffer_size = 0;
    for (;;) {
        if (bm->cur_prd_len == 0) {
            // end of table (with a fail safe of one page)
            Prd next = bmdma_fetch_prd(bm);
            if (next == Prd::Fault) {
                return -1;
            }
            if (next == Prd::End) {
                return int32_t(s->sg.size);
            }
        }
        uint32_t l = bm->cur_prd_len;
        if (l > 0) {
            uint64_t sg_len = std::min<uint64_t>(uint64_t(limit) - s->sg.size, l);
            if (sg_len) {
                dma_sglist_add(&s->sg, bm->cur_prd_addr, sg_len);
            }
            bm->cur_prd_addr += l;
            bm->cur_prd_len -= l;
            s->io_buffer_size += int32_t(l);
        }
    }
}

// Copies io_buffer between the drive and guest memory along the table;
// 1 when the whole piece moved, 0 when the table ended first or an access
// reached no memory (the packet command then ends with an error).
int bmdma_rw_buf(IDEDMA *dma, bool is_write)
{
    BMDMAState *bm = bmdma_of(dma);
    IDEState *s = bmdma_active_if(bm);

    for (;;) {
        int l = s->io_buffer_size - s->io_buffer_index;
        if (l <= 0) {
            break;
        }
        if (bm->cur_prd_len == 0) {
            Prd next = bmdma_fetch_prd(bm);
            if (next == Prd::Fault) {
                ide_atapi_cmd_error(s, SENSE_ABORTED_COMMAND, ASC_DATA_PHASE_ERROR);
                return 0;
            }
            if (next == Prd::End) {
                return 0;
            }
        }
        if (uint32_t(l) > bm->cur_prd_len) {
            l = int(bm->cur_prd_len);
        }
        if (l > 0) {
            if (dma_memory_copy(bmdma_as(bm), bm->cur_prd_addr, s->io_buffer + s->io_buffer_index,
                                l, is_write ? DMA_FROM_DEVICE : DMA_TO_DEVICE)) {
                bmdma_bus_error(dma);
                ide_atapi_cmd_error(s, SENSE_ABORTED_COMMAND, ASC_DATA_PHASE_ERROR);
                return 0;
            }
            bm->cur_prd_addr += uint32_t(l);
            bm->cur_prd_len -= uint32_t(l);
            s->io_buffer_index += l;
        }
    }
    return 1;
}

void bmdma_set_inactive(IDEDMA *dma, bool more)
{
    BMDMAState *bm = bmdma_of(dma);
    bm->dma_cb = nullptr;
    bm->dma_drive = nullptr;
    if (more) {
        bm->status |= BM_STATUS_DMAING;
    } else {
        bm->status &= ~BM_STATUS_DMAING;
    }
}

void bmdma_restart_dma(IDEDMA *dma)
{
    BMDMAState *bm = bmdma_of(dma);
    bm->cur_addr = bm->addr;
}

void bmdma_cancel(BMDMAState *bm)
{
    if (bm->status & BM_STATUS_DMAING) {
        // cancel DMA request
        bmdma_set_inactive(&bm->dma, false);
    }
}

void bmdma_reset(IDEDMA *dma)
{
    BMDMAState *bm = bmdma_of(dma);
    trace_bmdma_reset();
    bmdma_cancel(bm);
    bm->cmd = 0;
    bm->status = 0;
    bm->addr = 0;
    bm->cur_addr = 0;
    bm->cur_prd_last = 0;
    bm->cur_prd_addr = 0;
    bm->cur_prd_len = 0;
    bm->dma_drive = nullptr;
}

void bmdma_irq(void *opaque, int n, int level)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    if (!level) {
        // pass through lower
        irq_set_level(bm->irq, level);
        return;
    }
    bm->status |= BM_STATUS_INT;
    // trigger the real irq
    irq_set_level(bm->irq, level);
}

const IDEDMAOps bmdma_ops = {
    .start_dma = bmdma_start_dma,
    .start_transfer = nullptr,
    .prepare_buf = bmdma_prepare_buf,
    .commit_buf = nullptr,
    .rw_buf = bmdma_rw_buf,
    .restart = nullptr,
    .restart_dma = bmdma_restart_dma,
    .set_inactive = bmdma_set_inactive,
    .cmd_done = nullptr,
    .reset = bmdma_reset,
    .bus_error = bmdma_bus_error,
};

uint64_t bmdma_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    if (size != 1) {
        return ((uint64_t)1 << (size * 8)) - 1;
    }
    uint32_t val;
    switch (addr & 3) {
    case 0:
        val = bm->cmd;
        break;
    case 2:
        val = bm->status;
        break;
    default:
        val = 0xff;
        break;
    }
    trace_bmdma_read((unsigned long long)addr, uint8_t(val));
    return val;
}

void bmdma_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    if (size != 1) {
        return;
    }
    trace_bmdma_write((unsigned long long)addr, (unsigned long long)val);
    switch (addr & 3) {
    case 0:
        bmdma_cmd_writeb(bm, uint32_t(val));
        break;
    case 2:
        bm->status = uint8_t((val & 0x60) | (bm->status & 1) | (bm->status & ~val & 0x06));
        break;
    default:
        break;
    }
}

uint64_t bmdma_addr_read(void *opaque, hwaddr addr, unsigned width)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    uint32_t mask = uint32_t((1ull << (width * 8)) - 1);
    uint64_t data = (bm->addr >> (addr * 8)) & mask;
    trace_bmdma_addr_read((unsigned long long)data);
    return data;
}

void bmdma_addr_write(void *opaque, hwaddr addr, uint64_t data, unsigned width)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    int shift = int(addr * 8);
    uint32_t mask = uint32_t((1ull << (width * 8)) - 1);
    trace_bmdma_addr_write((unsigned long long)data);
    bm->addr &= ~(mask << shift);
    bm->addr |= ((uint32_t(data) & mask) << shift) & ~3u;
}

// ---- Saved state ----

bool ide_bmdma_current_needed(void *opaque)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    return bm->cur_prd_len != 0;
}

bool ide_bmdma_status_needed(void *opaque)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    // The saved status field carries the bus's retry flags in bits 3-6:
    // a status with any of them set travels whole in the subsection.
    uint8_t abused_bits = BM_MIGRATION_COMPAT_STATUS_BITS;
    return ((bm->status & abused_bits) != 0);
}

int ide_bmdma_pre_save(void *opaque)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    uint8_t abused_bits = BM_MIGRATION_COMPAT_STATUS_BITS;

    if (!(bm->status & BM_STATUS_DMAING) && bm->dma_cb && bm->dma_drive) {
        bm->bus->error_status = ide_dma_cmd_to_retry(bm->dma_drive->dma_cmd);
    }
    bm->migration_retry_unit = bm->bus->retry_unit;
    bm->migration_retry_sector_num = bm->bus->retry_sector_num;
    bm->migration_retry_nsector = bm->bus->retry_nsector;
    bm->migration_compat_status =
        uint8_t((bm->status & ~abused_bits) | (bm->bus->error_status & abused_bits));
    return 0;
}

// This function accesses bm->bus->error_status which is loaded only after
// BMDMA itself.  This is why the function is called from
// ide_pci_post_load instead of being registered with VMState where it
// would run too early.
int ide_bmdma_post_load(void *opaque, int version_id)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    uint8_t abused_bits = BM_MIGRATION_COMPAT_STATUS_BITS;

    if (bm->status == 0) {
        bm->status = bm->migration_compat_status & ~abused_bits;
        bm->bus->error_status |= bm->migration_compat_status & abused_bits;
    }
    if (bm->bus->error_status) {
        bm->bus->retry_sector_num = bm->migration_retry_sector_num;
        bm->bus->retry_nsector = bm->migration_retry_nsector;
        bm->bus->retry_unit = bm->migration_retry_unit;
    }
    return 0;
}

const VMStateField vmstate_bmdma_current_fields[] = {
    VMSTATE_UINT32(cur_addr, BMDMAState),
    VMSTATE_UINT32(cur_prd_last, BMDMAState),
    VMSTATE_UINT32(cur_prd_addr, BMDMAState),
    VMSTATE_UINT32(cur_prd_len, BMDMAState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_bmdma_current = {
    .name = "ide bmdma_current",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_bmdma_current_needed,
    .fields = vmstate_bmdma_current_fields,
};

const VMStateField vmstate_bmdma_status_fields[] = {
    VMSTATE_UINT8(status, BMDMAState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_bmdma_status = {
    .name = "ide bmdma/status",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_bmdma_status_needed,
    .fields = vmstate_bmdma_status_fields,
};

const VMStateDescription *const vmstate_bmdma_subsections[] = {
    &vmstate_bmdma_current,
    &vmstate_bmdma_status,
    nullptr,
};

const VMStateField vmstate_bmdma_fields[] = {
    VMSTATE_UINT8(cmd, BMDMAState),
    VMSTATE_UINT8(migration_compat_status, BMDMAState),
    VMSTATE_UINT32(addr, BMDMAState),
    VMSTATE_INT64(migration_retry_sector_num, BMDMAState),
    VMSTATE_UINT32(migration_retry_nsector, BMDMAState),
    VMSTATE_UINT8(migration_retry_unit, BMDMAState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_bmdma = {
    .name = "ide bmdma",
    .version_id = 3,
    .minimum_version_id = 0,
    .pre_save = ide_bmdma_pre_save,
    .fields = vmstate_bmdma_fields,
    .subsections = vmstate_bmdma_subsections,
};

int ide_pci_post_load(void *opaque, int version_id)
{
    auto *d = static_cast<PCIIDEState *>(opaque);
    for (int i = 0; i < 2; i++) {
        // Older states may hold more than the unit's bit.
        d->bmdma[i].migration_retry_unit &= 1;
        ide_bmdma_post_load(&d->bmdma[i], -1);
        if (ide_bus_check_restart(&d->bus[i]) < 0) {
            return -EINVAL;
        }
    }
    return 0;
}

const VMStateField vmstate_ide_pci_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, PCIIDEState),
    VMSTATE_STRUCT_ARRAY(bmdma, PCIIDEState, 2, 0, vmstate_bmdma, BMDMAState),
    VMSTATE_IDE_BUS_ARRAY(bus, PCIIDEState, 2),
    VMSTATE_IDE_DRIVES(bus[0].ifs, PCIIDEState),
    VMSTATE_IDE_DRIVES(bus[1].ifs, PCIIDEState),
    VMSTATE_END_OF_LIST(),
};

const InterfaceRegistration pci_ide_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration pci_ide_type_info = {
    .name = TYPE_PCI_IDE,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PCIIDEState),
    .abstract = true,
    .interfaces = pci_ide_interfaces,
};

void pci_ide_register_types()
{
    type_register_static(&pci_ide_type_info);
}

} // namespace

// Every access size reaches the callbacks, which answer other sizes than a
// byte themselves.
const MemoryRegionOps bmdma_cmd_status_ops = {
    .read = bmdma_read,
    .write = bmdma_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

const MemoryRegionOps bmdma_addr_ioport_ops = {
    .read = bmdma_addr_read,
    .write = bmdma_addr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

const VMStateDescription vmstate_ide_pci = {
    .name = "ide",
    .version_id = 3,
    .minimum_version_id = 0,
    .post_load = ide_pci_post_load,
    .fields = vmstate_ide_pci_fields,
};

void bmdma_cmd_writeb(BMDMAState *bm, uint32_t val)
{
    trace_bmdma_cmd_writeb(val);

    // Ignore writes to SSBM if it keeps the old value.
    if ((val & BM_CMD_START) != (bm->cmd & BM_CMD_START)) {
        if (!(val & BM_CMD_START)) {
            // The start bit goes: the command in flight completes first.
            ide_cancel_dma_sync(bmdma_active_if(bm));
            bm->status &= ~BM_STATUS_DMAING;
        } else {
            bm->cur_addr = bm->addr;
            if (!(bm->status & BM_STATUS_DMAING)) {
                bm->status |= BM_STATUS_DMAING;
                // start dma transfer if possible
                if (bm->dma_cb) {
                    bm->dma_cb(bmdma_active_if(bm), 0);
                }
            }
        }
    }
    bm->cmd = uint8_t(val & 0x09);
}

void bmdma_init(IDEBus *bus, BMDMAState *bm, PCIIDEState *d)
{
    if (bus->dma == &bm->dma) {
        return;
    }
    bm->dma.ops = &bmdma_ops;
    bus->dma = &bm->dma;
    bm->irq = bus->irq;
    bus->irq = zyva_allocate_irq(bmdma_irq, bm, 0);
    bm->pci_dev = d;
}

void bmdma_setup_bar(PCIIDEState *d)
{
    memory_region_init(&d->bmdma_bar, OBJECT(d), "piix-bmdma-container", 16);
    for (int i = 0; i < int(ARRAY_SIZE(d->bmdma)); i++) {
        BMDMAState *bm = &d->bmdma[i];
        memory_region_init_io(&bm->extra_io, OBJECT(d), &bmdma_cmd_status_ops, bm, "piix-bmdma", 4);
        memory_region_add_subregion(&d->bmdma_bar, hwaddr(i * 8), &bm->extra_io);
        memory_region_init_io(&bm->addr_ioport, OBJECT(d), &bmdma_addr_ioport_ops, bm, "bmdma", 4);
        memory_region_add_subregion(&d->bmdma_bar, hwaddr(i * 8 + 4), &bm->addr_ioport);
    }
}

void pci_ide_create_devs(PCIDevice *dev, DriveInfo **hd_table)
{
    PCIIDEState *d = PCI_IDE(dev);
    static const int bus[4] = {0, 0, 1, 1};
    static const int unit[4] = {0, 1, 0, 1};
    for (int i = 0; i < 4; i++) {
        if (hd_table[i]) {
            ide_create_drive(d->bus + bus[i], unit[i], hd_table[i]);
        }
    }
}

type_init(pci_ide_register_types)
