// PCI IDE functions: the bus-master DMA channel of each bus (command,
// status and PRD table address registers, PRD table walking), the
// abstract "pci-ide" function, and the PIIX3/PIIX4 IDE functions in
// compatibility mode.
#pragma once

#include "util/osdep.h"

#include "hw/ide/internal.h"
#include "hw/pci/pci.h"

struct PCIIDEState;

#define TYPE_PCI_IDE "pci-ide"
#define PCI_IDE(obj) OBJECT_CHECK(PCIIDEState, (obj), TYPE_PCI_IDE)

// Command register.
inline constexpr uint8_t BM_CMD_START = 0x01;
inline constexpr uint8_t BM_CMD_READ = 0x08;
// Status register.
inline constexpr uint8_t BM_STATUS_DMAING = 0x01;
inline constexpr uint8_t BM_STATUS_ERROR = 0x02;
inline constexpr uint8_t BM_STATUS_INT = 0x04;
// The bus's retry flags travel in these bits of the saved status.
inline constexpr uint8_t BM_MIGRATION_COMPAT_STATUS_BITS = 0x78;

struct BMDMAState {
    IDEDMA dma;
    uint8_t cmd;
    uint8_t status;
    uint32_t addr;

    IDEBus *bus;
    // The drive whose DMA command waits for or uses the engine.
    IDEState *dma_drive;
    // Current transfer state.
    uint32_t cur_addr;
    uint32_t cur_prd_last;
    uint32_t cur_prd_addr;
    uint32_t cur_prd_len;
    BlockCompletionFunc *dma_cb;
    MemoryRegion addr_ioport;
    MemoryRegion extra_io;
    IrqLine *irq;

    // Saved-state copies.
    uint8_t migration_compat_status;
    uint8_t migration_retry_unit;
    int64_t migration_retry_sector_num;
    uint32_t migration_retry_nsector;

    PCIIDEState *pci_dev;
};

struct PCIIDEState {
    PCIDevice parent_obj;
    IDEBus bus[2];
    BMDMAState bmdma[2];
    uint32_t secondary;
    // Both channels always decode, as on the Xbox boards: the decode bits
    // of the timing registers read as set.
    bool always_decodes;
    MemoryRegion bmdma_bar;
    MemoryRegion cmd_bar[2];
    MemoryRegion data_bar[2];
};

// A read of the command/status window ("piix-bmdma").
extern const MemoryRegionOps bmdma_cmd_status_ops;
extern const MemoryRegionOps bmdma_addr_ioport_ops;
extern const VMStateDescription vmstate_ide_pci;

void bmdma_init(IDEBus *bus, BMDMAState *bm, PCIIDEState *d);
void bmdma_cmd_writeb(BMDMAState *bm, uint32_t val);
// Each channel's two windows in the 16-byte BAR4 container.
void bmdma_setup_bar(PCIIDEState *d);
void pci_ide_create_devs(PCIDevice *dev, DriveInfo **hd_table);
