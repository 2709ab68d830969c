// The AHCI core: HBA and port registers, the command and FIS engines over
// guest memory, command headers turned into task-file commands for the
// IDE core (whose DMA provider each port is), FIS posting, interrupts,
// native command queuing straight to the backend, resets and saved state.
#include "util/osdep.h"

#include "hw/ide/ahci.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "block/aio.h"
#include "hw/irq.h"
#include "hw/pci/msi.h"
#include "sysemu/replay.h"
#include "trace/trace-hw_ide.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"

namespace {

// Emulates an AHCI disk controller. Guest accesses arrive at ahci_mem_read and ahci_mem_write;
// writes to a port's command registers start its engines and fetch commands through check_cmd and
// handle_cmd. A command then goes to the IDE core, which calls back through ahci_dma_ops to move
// data and report the end, or, if queued, straight to the block backend, which ends in ncq_cb.
// Results are posted as FISes in guest memory, and the interrupt state is recomputed from the
// ports. cur_cmd points into the mapped command list, so it is cleared whenever that mapping goes.
// ahci_init comes before ahci_realize, which allocates the ports.
constexpr uint8_t ATA_SRST = 0x04;

// Indexed by interrupt bit number, for the trace in ahci_trigger_irq. The named entries are the
// same bits that the interrupt mask register lets the guest set.
const char *const AHCIPortIRQ_lookup[32] = {
    "DHRS",     "PSS",      "DSS",      "SDBS",     "UFS",      "DPS",      "PCS",      "DMPS",
    "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED",
    "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "PRCS",     "IPMS",
    "OFS",      "RESERVED", "INFS",     "IFS",      "HBDS",     "HBFS",     "TFES",     "CPDS",
};

// Built from single bytes, so neither the host's byte order nor the alignment of p matters: the
// bytes 34 12 give 0x1234.
uint16_t le16(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint16_t(b[0] | b[1] << 8);
}
uint32_t le32(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    // Each byte is widened to 32 bits unsigned before its shift; as an int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint64_t le64(const void *p)
{
    return uint64_t(le32(p)) | uint64_t(le32(static_cast<const uint8_t *>(p) + 4)) << 32;
}
void st_le32(void *p, uint32_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

// Tells which commands take the queued path. That is more than the path can run:
// execute_ncq_command passes reads and writes to the backend and fails the other three with an
// abort error.
bool is_ncq(uint8_t ata_cmd)
{
    switch (ata_cmd) {
    case READ_FPDMA_QUEUED:
    case WRITE_FPDMA_QUEUED:
    case NCQ_NON_DATA:
    case RECEIVE_FPDMA_QUEUED:
    case SEND_FPDMA_QUEUED:
        return true;
    default:
        return false;
    }
}

// Declared early because the paths are circular: a register write runs commands, and a command can
// reset the port, whose registers the write handler owns.
void check_cmd(AHCIState *s, int port);
int handle_cmd(AHCIState *s, int port, uint8_t slot);
void ahci_reset_port(AHCIState *s, int port);
void ahci_host_bus_fatal(AHCIDevice *ad, const char *what);
bool ahci_write_fis_d2h(AHCIDevice *ad);
void ahci_init_d2h(AHCIDevice *ad);
int ahci_dma_prepare_buf(IDEDMA *dma, int32_t limit);
bool ahci_map_clb_address(AHCIDevice *ad);
bool ahci_map_fis_address(AHCIDevice *ad);
void ahci_unmap_clb_address(AHCIDevice *ad);
void ahci_unmap_fis_address(AHCIDevice *ad);
void execute_ncq_command(NCQTransferState *ncq_tfs);

// Null when the controller is not a PCI device, as with the system bus variant. The callers take
// null to mean that there is no MSI and use the plain line.
PCIDevice *pci_container(AHCIState *s)
{
    return reinterpret_cast<PCIDevice *>(
        object_dynamic_cast(OBJECT(s->container), TYPE_PCI_DEVICE));
}

// With MSI enabled an interrupt is a message sent once per call; otherwise the line is set and
// stays high until ahci_irq_lower.
void ahci_irq_raise(AHCIState *s)
{
    PCIDevice *pci_dev = pci_container(s);
    trace_ahci_irq_raise(s);
    if (pci_dev && msi_enabled(pci_dev)) {
        msi_notify(pci_dev, 0);
    } else {
        irq_set_level(s->irq, 1);
    }
}

void ahci_irq_lower(AHCIState *s)
{
    PCIDevice *pci_dev = pci_container(s);
    trace_ahci_irq_lower(s);
    // A message has no level to take back, so with MSI enabled there is nothing to do here.
    if (!pci_dev || !msi_enabled(pci_dev)) {
        irq_set_level(s->irq, 0);
    }
}

// Rebuilds the controller's summary from nothing on each call, one bit per port that has an
// enabled cause pending. With port 0 at status 1, mask 1 and port 2 at status 2, mask 0, the
// summary is 1. Call it after any change to a port's status or mask or to the global enable, or
// the line goes stale.
void ahci_check_irq(AHCIState *s)
{
    uint32_t old_irq = s->control_regs.irqstatus;
    s->control_regs.irqstatus = 0;
    for (int i = 0; i < s->ports; i++) {
        AHCIPortRegs *pr = &s->dev[i].port_regs;
        if (pr->irq_stat & pr->irq_mask) {
            s->control_regs.irqstatus |= (1u << i);
        }
    }
    trace_ahci_check_irq(s, old_irq, s->control_regs.irqstatus);
    // The global enable gates the interrupt alone: with it off, the guest can still poll the
    // summary register and see the pending ports.
    if (s->control_regs.irqstatus && (s->control_regs.ghc & HOST_CTL_IRQ_EN)) {
        ahci_irq_raise(s);
    } else {
        ahci_irq_lower(s);
    }
}

// Latches the cause in the port's status, where it stays until the guest writes the bit back or
// the controller is reset. It is latched even when the mask disables it, so unmasking it later
// raises the interrupt.
void ahci_trigger_irq(AHCIState *s, AHCIDevice *d, int irqbit)
{
    g_assert(unsigned(irqbit) < 32);
    uint32_t irq = 1u << irqbit;
    uint32_t irqstat = d->port_regs.irq_stat | irq;
    trace_ahci_trigger_irq(s, d->port_no, AHCIPortIRQ_lookup[irqbit], irq, d->port_regs.irq_stat,
                           irqstat, irqstat & d->port_regs.irq_mask);
    d->port_regs.irq_stat = irqstat;
    ahci_check_irq(s);
}

// Unmaps *ptr, cleared first: writing a bounced mapping back may reach the
// controller's own registers, whose handler must not unmap it a second
// time.  A mapping that handler made meanwhile goes too (the bounce buffer
// is busy during the write-back, so such a mapping is RAM and this ends).
void unmap_page(AddressSpace *as, uint8_t **ptr, uint32_t len)
{
    while (uint8_t *old = *ptr) {
        *ptr = nullptr;
        dma_memory_unmap(as, old, len, DMA_FROM_DEVICE, len);
    }
}

// Maps all of the wanted bytes or nothing. The previous mapping is dropped first, even if the new
// one then fails. dma_memory_map may shorten len; a mapping of 512 bytes where 1024 were wanted is
// released again and *ptr is null, so users of a non-null pointer can rely on the full length.
bool map_page(AddressSpace *as, uint8_t **ptr, uint64_t addr, uint32_t wanted)
{
    hwaddr len = wanted;
    unmap_page(as, ptr, wanted);
    *ptr = static_cast<uint8_t *>(dma_memory_map(as, addr, &len, DMA_FROM_DEVICE));
    if (*ptr && len < wanted) {
        dma_memory_unmap(as, *ptr, len, DMA_FROM_DEVICE, len);
        *ptr = nullptr;
    }
    return *ptr != nullptr;
}

// Starts or stops the command-list and FIS-receive engines as PxCMD asks.
bool ahci_cond_start_engines(AHCIDevice *ad)
{
    // The requested and running bits are read once, before anything changes, so each engine reacts
    // to a difference between them. When both agree nothing is remapped, and new address registers
    // have no effect on an area that is already mapped.
    AHCIPortRegs *pr = &ad->port_regs;
    bool cmd_start = pr->cmd & PORT_CMD_START;
    bool cmd_on = pr->cmd & PORT_CMD_LIST_ON;
    bool fis_start = pr->cmd & PORT_CMD_FIS_RX;
    bool fis_on = pr->cmd & PORT_CMD_FIS_ON;

    if (cmd_start && !cmd_on) {
        // The engine runs whether or not the list can be reached: a list
        // that cannot is a host bus fatal error when a command is fetched
        // from it, as on hardware, which reads the list only then.
        pr->cmd |= PORT_CMD_LIST_ON;
        if (!ahci_map_clb_address(ad) && zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("ahci: port %d: the command list reaches no memory\n", ad->port_no);
        }
    } else if (!cmd_start && cmd_on) {
        ahci_unmap_clb_address(ad);
    }
    if (!cmd_start) {
        // Clearing ST is how software recovers from a fatal error.
        ad->fatal = false;
    }
    if (fis_start && !fis_on) {
        if (!ahci_map_fis_address(ad)) {
            // Unlike the command list, a FIS area that cannot be mapped refuses the start: the
            // guest reads its enable bit back as 0. ahci_port_write goes on regardless, while
            // ahci_state_post_load fails the load.
            pr->cmd &= ~PORT_CMD_FIS_RX;
            error_report(
                "AHCI: Failed to start FIS receive engine: bad FIS receive buffer address");
            return false;
        }
    } else if (!fis_start && fis_on) {
        ahci_unmap_fis_address(ad);
    }
    return true;
}

// offset counts 32-bit registers, not bytes: ahci_mem_write has already divided it by 4.
void ahci_port_write(AHCIState *s, int port, int offset, uint32_t val)
{
    AHCIPortRegs *pr = &s->dev[port].port_regs;
    trace_ahci_port_write(s, port, offset, val);
    switch (offset) {
    case AHCI_PORT_REG_LST_ADDR:
        // The address registers are stored without being checked. They are used when
        // ahci_map_clb_address or ahci_map_fis_address next runs.
        pr->lst_addr = val;
        break;
    case AHCI_PORT_REG_LST_ADDR_HI:
        pr->lst_addr_hi = val;
        break;
    case AHCI_PORT_REG_FIS_ADDR:
        pr->fis_addr = val;
        break;
    case AHCI_PORT_REG_FIS_ADDR_HI:
        pr->fis_addr_hi = val;
        break;
    case AHCI_PORT_REG_IRQ_STAT:
        // Writing 1 clears a bit: status 5 written with 1 leaves 4. The summary is then
        // recomputed, which may lower the line.
        pr->irq_stat &= ~val;
        ahci_check_irq(s);
        break;
    case AHCI_PORT_REG_IRQ_MASK:
        // Reserved interrupt bits cannot be enabled; they read back as 0.
        pr->irq_mask = val & 0xfdc000ff;
        ahci_check_irq(s);
        break;
    case AHCI_PORT_REG_CMD:
        // Read-only bits kept, ICC forced to 0.
        pr->cmd = (pr->cmd & 0x007dffe0) | (val & 0x0f82001f);
        // The engines come first: the initial FIS needs the receive area mapped, and check_cmd
        // needs the command list. Commands issued while the start bit was clear are still recorded
        // in cmd_issue, and the check_cmd below picks them up.
        ahci_cond_start_engines(&s->dev[port]);
        // The initial D2H FIS waits for the FIS receive engine.
        if ((pr->cmd & PORT_CMD_FIS_ON) && !s->dev[port].init_d2h_sent) {
            ahci_init_d2h(&s->dev[port]);
        }
        check_cmd(s, port);
        break;
    case AHCI_PORT_REG_TFDATA:
    case AHCI_PORT_REG_SIG:
    case AHCI_PORT_REG_SCR_STAT:
        // Read only.
        break;
    case AHCI_PORT_REG_SCR_CTL:
        // The reset happens when the DET field goes from 1 to 0, not when it is set. The old value
        // is needed for this, so scr_ctl is stored only afterwards.
        if (((pr->scr_ctl & AHCI_SCR_SCTL_DET) == 1) && ((val & AHCI_SCR_SCTL_DET) == 0)) {
            ahci_reset_port(s, port);
        }
        pr->scr_ctl = val;
        break;
    case AHCI_PORT_REG_SCR_ERR:
        pr->scr_err &= ~val;
        break;
    case AHCI_PORT_REG_SCR_ACT:
        // RW1.
        pr->scr_act |= val;
        break;
    case AHCI_PORT_REG_CMD_ISSUE:
        // Writing 0 to a bit does not withdraw a command. New commands are started from within
        // this register write if the port is running and idle.
        pr->cmd_issue |= val;
        check_cmd(s, port);
        break;
    default:
        break;
    }
}

uint32_t ahci_port_read(AHCIState *s, int port, int offset)
{
    AHCIDevice *ad = &s->dev[port];
    AHCIPortRegs *pr = &ad->port_regs;
    uint32_t val;
    switch (offset) {
    case AHCI_PORT_REG_LST_ADDR:
        val = pr->lst_addr;
        break;
    case AHCI_PORT_REG_LST_ADDR_HI:
        val = pr->lst_addr_hi;
        break;
    case AHCI_PORT_REG_FIS_ADDR:
        val = pr->fis_addr;
        break;
    case AHCI_PORT_REG_FIS_ADDR_HI:
        val = pr->fis_addr_hi;
        break;
    case AHCI_PORT_REG_IRQ_STAT:
        val = pr->irq_stat;
        break;
    case AHCI_PORT_REG_IRQ_MASK:
        val = pr->irq_mask;
        break;
    case AHCI_PORT_REG_CMD:
        val = pr->cmd;
        break;
    case AHCI_PORT_REG_TFDATA:
        val = pr->tfdata;
        break;
    case AHCI_PORT_REG_SIG:
        val = pr->sig;
        break;
    case AHCI_PORT_REG_SCR_STAT:
        // Derived from whether a drive is attached at the moment of the read; the stored scr_stat
        // is not consulted. An empty port reads 0.
        val = ad->port.ifs[0].blk ? 0x113 : 0;
        break;
    case AHCI_PORT_REG_SCR_CTL:
        val = pr->scr_ctl;
        break;
    case AHCI_PORT_REG_SCR_ERR:
        val = pr->scr_err;
        break;
    case AHCI_PORT_REG_SCR_ACT:
        val = pr->scr_act;
        break;
    case AHCI_PORT_REG_CMD_ISSUE:
        val = pr->cmd_issue;
        break;
    default:
        val = 0;
        break;
    }
    trace_ahci_port_read(s, port, offset, val);
    return val;
}

// Expects an address that is a multiple of 4. Unknown global registers, and ports beyond the
// number configured, read as 0.
uint64_t ahci_mem_read_32(AHCIState *s, hwaddr addr)
{
    uint32_t val = 0;
    if (addr < AHCI_PORT_REGS_START_ADDR) {
        switch (addr) {
        case HOST_CAP:
            val = s->control_regs.cap;
            break;
        case HOST_CTL:
            val = s->control_regs.ghc;
            break;
        case HOST_IRQ_STAT:
            val = s->control_regs.irqstatus;
            break;
        case HOST_PORTS_IMPL:
            val = s->control_regs.impl;
            break;
        case HOST_VERSION:
            val = s->control_regs.version;
            break;
        default:
            break;
        }
    } else if (addr < AHCI_PORT_REGS_START_ADDR + uint64_t(s->ports) * AHCI_PORT_ADDR_OFFSET_LEN) {
        // A port has 128 bytes of registers. Byte 0x98 of the port area is port 1 (0x98 >> 7),
        // byte 0x18 within it, so register 6 is asked for. The mask is applied to the whole
        // address, which relies on the port area starting at a multiple of 128.
        val = ahci_port_read(s, int((addr - AHCI_PORT_REGS_START_ADDR) >> 7),
                             int(addr & (AHCI_PORT_ADDR_OFFSET_LEN - 1)) >> 2);
    }
    trace_ahci_mem_read_32(s, (unsigned long long)addr, val);
    return val;
}

// Reads of any size and alignment: built from the aligned registers.
uint64_t ahci_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    AHCIState *s = static_cast<AHCIState *>(opaque);
    hwaddr aligned = addr & ~hwaddr(3);
    int ofst = int(addr - aligned);
    uint64_t lo = ahci_mem_read_32(s, aligned);
    uint64_t val;
    // A read inside one register is a shift: one byte at offset 2 shifts right by 16. A 4-byte
    // read at offset 2 crosses over, taking the upper half of this register and the lower half of
    // the next, so both are joined in 64 bits first.
    if (ofst + int(size) <= 4) {
        val = lo >> (ofst * 8);
    } else {
        g_assert(size > 1);
        uint64_t hi = ahci_mem_read_32(s, aligned + 4);
        val = (hi << 32 | lo) >> (ofst * 8);
    }
    trace_ahci_mem_read(s, size, (unsigned long long)addr, (unsigned long long)val);
    return val;
}

void ahci_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    AHCIState *s = static_cast<AHCIState *>(opaque);
    trace_ahci_mem_write(s, size, (unsigned long long)addr, (unsigned long long)val);
    // Only aligned writes are allowed on AHCI.
    if (addr & 3) {
        fprintf(stderr, "ahci: Mis-aligned write to addr 0x%016llx\n", (unsigned long long)addr);
        return;
    }
    if (addr < AHCI_PORT_REGS_START_ADDR) {
        switch (addr) {
        case HOST_CAP:
            break;
        case HOST_CTL:
            // A reset takes precedence over the other bits in the same write. It is finished on
            // return and leaves the reset bit clear, so a guest that polls the bit sees it done at
            // once.
            if (val & HOST_CTL_RESET) {
                ahci_reset(s);
            } else {
                // The guest controls just the low two bits, and the AHCI enable bit is forced on.
                // The interrupt enable may have changed, hence the check that follows.
                s->control_regs.ghc = (uint32_t(val) & 0x3) | HOST_CTL_AHCI_EN;
                ahci_check_irq(s);
            }
            break;
        case HOST_IRQ_STAT:
            // The check recomputes the summary from the ports, so a bit cleared here comes back
            // while its port still has an enabled cause pending. The guest has to clear the port's
            // own status first.
            s->control_regs.irqstatus &= ~uint32_t(val);
            ahci_check_irq(s);
            break;
        case HOST_PORTS_IMPL:
        case HOST_VERSION:
            break;
        default:
            trace_ahci_mem_write_unknown(s, size, (unsigned long long)addr,
                                         (unsigned long long)val);
            break;
        }
    } else if (addr < AHCI_PORT_REGS_START_ADDR + uint64_t(s->ports) * AHCI_PORT_ADDR_OFFSET_LEN) {
        ahci_port_write(s, int((addr - AHCI_PORT_REGS_START_ADDR) >> 7),
                        int(addr & (AHCI_PORT_ADDR_OFFSET_LEN - 1)) >> 2, uint32_t(val));
    }
}

const MemoryRegionOps ahci_mem_ops = {
    .read = ahci_mem_read,
    .write = ahci_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// Reaches the registers through an index and data pair at idp_offset and idp_offset + 4; other
// addresses read 0. The index is stored as a multiple of 4, so writes through the data register
// pass the alignment test in ahci_mem_write.
uint64_t ahci_idp_read(void *opaque, hwaddr addr, unsigned size)
{
    AHCIState *s = static_cast<AHCIState *>(opaque);
    if (addr == s->idp_offset) {
        return s->idp_index;
    }
    if (addr == s->idp_offset + 4) {
        // The data register: a register access at the index.
        return ahci_mem_read(opaque, s->idp_index, size);
    }
    return 0;
}

void ahci_idp_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    AHCIState *s = static_cast<AHCIState *>(opaque);
    if (addr == s->idp_offset) {
        // The index register: low 2 bits and above 4 KiB ignored.
        s->idp_index = uint32_t(val) & ((AHCI_MEM_BAR_SIZE - 1) & ~3u);
    } else if (addr == s->idp_offset + 4) {
        ahci_mem_write(opaque, s->idp_index, val, size);
    }
}

const MemoryRegionOps ahci_idp_ops = {
    .read = ahci_idp_read,
    .write = ahci_idp_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void ahci_reg_init(AHCIState *s)
{
    // The capability field holds the number of ports minus one, and the implemented mask one bit
    // per port: 6 ports give 5 and 0x3f. It needs s->ports set and s->dev allocated.
    s->control_regs.cap = uint32_t(s->ports - 1) | HOST_CAP_AHCI;
    // In 64 bits: 32 ports set every bit.
    s->control_regs.impl = uint32_t((uint64_t(1) << s->ports) - 1);
    s->control_regs.version = AHCI_VERSION_1_0;
    for (int i = 0; i < s->ports; i++) {
        s->dev[i].port_state = STATE_RUN;
    }
}

// Maps the command list; CR is the engine's, which runs without it.
bool ahci_map_clb_address(AHCIDevice *ad)
{
    AHCIPortRegs *pr = &ad->port_regs;
    // map_page drops the old mapping, so a header pointer into it must go first. handle_cmd sets
    // cur_cmd again after mapping.
    ad->cur_cmd = nullptr;
    uint64_t addr = (uint64_t(pr->lst_addr_hi) << 32) | pr->lst_addr;
    return map_page(ad->hba->as, &ad->lst, addr, AHCI_CL_SIZE);
}

// The running bit follows the mapping: it is set once the whole receive area is mapped and cleared
// when that fails, so the guest does not see a running engine without an area behind it.
bool ahci_map_fis_address(AHCIDevice *ad)
{
    AHCIPortRegs *pr = &ad->port_regs;
    uint64_t addr = (uint64_t(pr->fis_addr_hi) << 32) | pr->fis_addr;
    if (map_page(ad->hba->as, &ad->res_fis, addr, AHCI_RX_FIS_SIZE)) {
        pr->cmd |= PORT_CMD_FIS_ON;
        return true;
    }
    pr->cmd &= ~PORT_CMD_FIS_ON;
    return false;
}

void ahci_unmap_fis_address(AHCIDevice *ad)
{
    if (ad->res_fis == nullptr) {
        trace_ahci_unmap_fis_address_null(ad->hba, ad->port_no);
        return;
    }
    ad->port_regs.cmd &= ~PORT_CMD_FIS_ON;
    unmap_page(ad->hba->as, &ad->res_fis, AHCI_RX_FIS_SIZE);
}

void ahci_unmap_clb_address(AHCIDevice *ad)
{
    // Cleared before the null test, because the engine may be running with no list mapped;
    // returning first would leave it marked as running.
    ad->port_regs.cmd &= ~PORT_CMD_LIST_ON;
    if (ad->lst == nullptr) {
        trace_ahci_unmap_clb_address_null(ad->hba, ad->port_no);
        return;
    }
    // The header lived in the list: a command still running must not use
    // it any more.
    ad->cur_cmd = nullptr;
    unmap_page(ad->hba->as, &ad->lst, AHCI_CL_SIZE);
}

// Reports finished queued commands. The set in ad->finished covers the whole port, so one FIS may
// report several tags: 5 stands for tags 0 and 2. If the guest has turned FIS receive off, the set
// is kept for the next FIS.
void ahci_write_fis_sdb(AHCIState *s, NCQTransferState *ncq_tfs)
{
    AHCIDevice *ad = ncq_tfs->drive;
    AHCIPortRegs *pr = &ad->port_regs;
    IDEState *ide_state = &ad->port.ifs[0];
    if (!ad->res_fis || !(pr->cmd & PORT_CMD_FIS_RX)) {
        return;
    }
    uint8_t *sdb = &ad->res_fis[RES_FIS_SDBFIS];
    sdb[0] = SATA_FIS_TYPE_SDB;
    // Interrupt bit, always 1 for NCQ.
    sdb[1] = 0x40;
    // The mask 0x77 leaves out BSY (0x80) and DRQ (0x08). Queued completions must not change those
    // two bits in the guest's view, so the shadow register below keeps its old ones.
    sdb[2] = ide_state->status & 0x77;
    sdb[3] = ide_state->error;
    st_le32(&sdb[4], ad->finished);
    // Update the shadow registers: BSY and DRQ of the old value stay.
    pr->tfdata = uint32_t(ad->port.ifs[0].error << 8) | (ad->port.ifs[0].status & 0x77) |
                 (pr->tfdata & 0x88);
    // The finished tags leave the guest's active register here. The set is emptied only after both
    // the FIS and this register have used it, and the interrupt comes last, when the guest can
    // read a consistent state.
    pr->scr_act &= ~ad->finished;
    ad->finished = 0;
    ahci_trigger_irq(s, ad, AHCI_PORT_IRQ_BIT_SDBS);
}

// Tells the guest that a PIO transfer ended, with the drive's registers and len as the number of
// bytes moved. It does nothing when FIS receive is off, and then the task file register keeps its
// old value too.
void ahci_write_fis_pio(AHCIDevice *ad, uint16_t len)
{
    AHCIPortRegs *pr = &ad->port_regs;
    IDEState *s = &ad->port.ifs[0];
    if (!ad->res_fis || !(pr->cmd & PORT_CMD_FIS_RX)) {
        return;
    }
    uint8_t *pio_fis = &ad->res_fis[RES_FIS_PSFIS];
    pio_fis[0] = SATA_FIS_TYPE_PIO_SETUP;
    pio_fis[1] = (ad->hba->control_regs.irqstatus ? 0x40 : 0);
    pio_fis[2] = s->status;
    pio_fis[3] = s->error;
    pio_fis[4] = s->sector;
    pio_fis[5] = s->lcyl;
    pio_fis[6] = s->hcyl;
    pio_fis[7] = s->select;
    pio_fis[8] = s->hob_sector;
    pio_fis[9] = s->hob_lcyl;
    pio_fis[10] = s->hob_hcyl;
    pio_fis[11] = 0;
    // The sector count goes low byte first: 0x0108 is stored as 08, then 01. The length further
    // down is stored likewise, 512 as 00, then 02.
    pio_fis[12] = uint8_t(s->nsector & 0xff);
    pio_fis[13] = uint8_t((s->nsector >> 8) & 0xff);
    pio_fis[14] = 0;
    pio_fis[15] = s->status;
    pio_fis[16] = uint8_t(len & 255);
    pio_fis[17] = uint8_t(len >> 8);
    pio_fis[18] = 0;
    pio_fis[19] = 0;
    // Error in bits 8 to 15, status in bits 0 to 7: error 0x04 with status 0x41 gives 0x0441.
    pr->tfdata = uint32_t(ad->port.ifs[0].error << 8) | ad->port.ifs[0].status;
    if (pio_fis[2] & ERR_STAT) {
        ahci_trigger_irq(ad->hba, ad, AHCI_PORT_IRQ_BIT_TFES);
    }
    ahci_trigger_irq(ad->hba, ad, AHCI_PORT_IRQ_BIT_PSS);
}

// Copies the drive's registers to the guest as a register FIS, with which non-queued commands and
// the initial signature are reported. The result says whether it was posted; ahci_init_d2h depends
// on it to know if it must try again later.
bool ahci_write_fis_d2h(AHCIDevice *ad)
{
    AHCIPortRegs *pr = &ad->port_regs;
    IDEState *s = &ad->port.ifs[0];
    if (!ad->res_fis || !(pr->cmd & PORT_CMD_FIS_RX)) {
        return false;
    }
    uint8_t *d2h_fis = &ad->res_fis[RES_FIS_RFIS];
    d2h_fis[0] = SATA_FIS_TYPE_REGISTER_D2H;
    d2h_fis[1] = (ad->hba->control_regs.irqstatus ? 0x40 : 0);
    d2h_fis[2] = s->status;
    d2h_fis[3] = s->error;
    d2h_fis[4] = s->sector;
    d2h_fis[5] = s->lcyl;
    d2h_fis[6] = s->hcyl;
    d2h_fis[7] = s->select;
    d2h_fis[8] = s->hob_sector;
    d2h_fis[9] = s->hob_lcyl;
    d2h_fis[10] = s->hob_hcyl;
    d2h_fis[11] = 0;
    d2h_fis[12] = uint8_t(s->nsector & 0xff);
    d2h_fis[13] = uint8_t((s->nsector >> 8) & 0xff);
    for (int i = 14; i < 20; i++) {
        d2h_fis[i] = 0;
    }
    pr->tfdata = uint32_t(ad->port.ifs[0].error << 8) | ad->port.ifs[0].status;
    // A drive error raises the task file error cause in addition to the normal one, after the
    // shadow register holds the error for the guest to read.
    if (d2h_fis[2] & ERR_STAT) {
        ahci_trigger_irq(ad->hba, ad, AHCI_PORT_IRQ_BIT_TFES);
    }
    ahci_trigger_irq(ad->hba, ad, AHCI_PORT_IRQ_BIT_DHRS);
    return true;
}

void ahci_init_d2h(AHCIDevice *ad)
{
    IDEState *ide_state = &ad->port.ifs[0];
    AHCIPortRegs *pr = &ad->port_regs;
    // Sent once per port reset. Both the reset itself and each write to the command register try
    // it, because at reset time the guest has often not enabled FIS receive yet.
    if (ad->init_d2h_sent) {
        return;
    }
    if (ahci_write_fis_d2h(ad)) {
        ad->init_d2h_sent = true;
        // The signature registers of the initial FIS.
        pr->sig = (uint32_t(ide_state->hcyl) << 24) | (uint32_t(ide_state->lcyl) << 16) |
                  (uint32_t(ide_state->sector) << 8) | (ide_state->nsector & 0xff);
    }
}

// Spreads the signature over the task file, where the initial FIS picks it up: 0xAABBCCDD gives
// hcyl AA, lcyl BB, sector CC and nsector DD. ahci_init_d2h joins the same four registers back
// into the signature register.
void ahci_set_signature(AHCIDevice *ad, uint32_t sig)
{
    IDEState *s = &ad->port.ifs[0];
    s->hcyl = uint8_t(sig >> 24 & 0xff);
    s->lcyl = uint8_t(sig >> 16 & 0xff);
    s->sector = uint8_t(sig >> 8 & 0xff);
    s->nsector = sig & 0xff;
    trace_ahci_set_signature(ad->hba, ad->port_no, s->nsector, s->sector, s->lcyl, s->hcyl, sig);
}

// Shared by the controller reset, the reset through SControl and the software reset FIS. It leaves
// the port's interrupt registers, command register and mappings alone; ahci_reset sets the
// registers itself before calling this.
void ahci_reset_port(AHCIState *s, int port)
{
    AHCIDevice *d = &s->dev[port];
    AHCIPortRegs *pr = &d->port_regs;
    IDEState *ide_state = &d->port.ifs[0];

    trace_ahci_reset_port(s, port);
    ide_bus_reset(&d->port);
    ide_state->ncq_queues = AHCI_MAX_CMDS;

    pr->scr_stat = 0;
    pr->scr_err = 0;
    pr->scr_act = 0;
    pr->tfdata = 0x7f;
    pr->sig = 0xffffffff;
    // With no busy slot, a bottom half still pending from before the reset will not clear the
    // issue bit of a later command.
    d->busy_slot = -1;
    d->init_d2h_sent = false;

    ide_state = &s->dev[port].port.ifs[0];
    // An empty port stops here: there is no drive whose queued commands need cancelling, and no
    // signature is loaded.
    if (!ide_state->blk) {
        return;
    }
    // Reset NCQ queue.
    for (int i = 0; i < AHCI_MAX_CMDS; i++) {
        NCQTransferState *ncq_tfs = &s->dev[port].ncq_tfs[i];
        // Cleared for unused tags as well, so that ahci_restart cannot run a command again that
        // this reset has dropped.
        ncq_tfs->halt = false;
        if (!ncq_tfs->used) {
            continue;
        }
        if (ncq_tfs->aiocb) {
            // ncq_cb returns early for a cancelled request and keeps the tag marked used, so
            // releasing the list and the tag is left to the code below.
            blk_aio_cancel(ncq_tfs->aiocb);
            ncq_tfs->aiocb = nullptr;
        }
        // The cancel may have completed the slot.
        if (!ncq_tfs->used) {
            continue;
        }
        dma_sglist_destroy(&ncq_tfs->sglist);
        ncq_tfs->used = false;
    }

    s->dev[port].port_state = STATE_RUN;
    if (ide_state->drive_kind == IDE_CD) {
        ahci_set_signature(d, SATA_SIGNATURE_CDROM);
        ide_state->status = 0x70;
    } else {
        ahci_set_signature(d, SATA_SIGNATURE_DISK);
        ide_state->status = 0x30;
    }
    ide_state->error = 1;
    // Must come after the signature, status and error are in place, since the FIS copies them. If
    // FIS receive is off, nothing is sent, and the next command register write that finds the
    // engine running sends it.
    ahci_init_d2h(d);
}

// Returns a pointer straight into the guest's mapped command list, valid only while that mapping
// lasts. Null means a port or slot out of range, or no list mapped.
AHCICmdHdr *get_cmd_header(AHCIState *s, uint8_t port, uint8_t slot)
{
    if (port >= s->ports || slot >= AHCI_MAX_CMDS) {
        return nullptr;
    }
    return s->dev[port].lst ? &(reinterpret_cast<AHCICmdHdr *>(s->dev[port].lst))[slot] : nullptr;
}

// Starts issued commands from the lowest slot up. A slot loses its issue bit when handle_cmd
// returns 0. With slots 1 and 2 issued and slot 1 running on asynchronously, slot 2 is refused as
// busy; both stay issued until ahci_check_cmd_bh clears slot 1 and calls this again.
void check_cmd(AHCIState *s, int port)
{
    AHCIDevice *ad = &s->dev[port];
    AHCIPortRegs *pr = &ad->port_regs;
    if (!(pr->cmd & PORT_CMD_START) || !pr->cmd_issue) {
        return;
    }
    // The conditions are tested again for each slot because running a command can change them: a
    // bus error in one slot keeps the later ones from being fetched.
    for (uint8_t slot = 0; slot < 32 && pr->cmd_issue && !ad->fatal; slot++) {
        if ((pr->cmd_issue & (1u << slot)) && !handle_cmd(s, port, slot)) {
            pr->cmd_issue &= ~(1u << slot);
        }
    }
}

// A command list or command table that cannot be fetched (nothing answers
// there, or an IOMMU refused it): the host bus fatal error.  The command
// stays issued and the port stops until software clears PxCMD.ST.
void ahci_host_bus_fatal(AHCIDevice *ad, const char *what)
{
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("ahci: port %d: the %s reaches no memory: host bus fatal error\n", ad->port_no,
                 what);
    }
    ad->fatal = true;
    ahci_trigger_irq(ad->hba, ad, AHCI_PORT_IRQ_BIT_HBFS);
}

// Runs after ahci_cmd_done, outside the IDE core's own call chain. The bottom half is used once;
// clearing check_bh lets the next completion schedule a new one.
void ahci_check_cmd_bh(void *opaque)
{
    AHCIDevice *ad = static_cast<AHCIDevice *>(opaque);
    bh_delete(ad->check_bh);
    ad->check_bh = nullptr;
    if ((ad->busy_slot != -1) && !(ad->port.ifs[0].status & (BUSY_STAT | DRQ_STAT))) {
        // No longer busy: the guest sees its command done.
        ad->port_regs.cmd_issue &= ~(1u << ad->busy_slot);
        ad->busy_slot = -1;
    }
    // The drive may be free now, so commands that were refused while it was busy get another try.
    check_cmd(ad->hba, ad->port_no);
}

// Builds the list from the header's PRDT: at most limit bytes from byte
// offset of the transfer on.
int ahci_populate_sglist(AHCIDevice *ad, DmaSgList *sglist, AHCICmdHdr *cmd, int64_t limit,
                         uint64_t offset)
{
    uint16_t opts = le16(&cmd->opts);
    uint16_t prdtl = le16(&cmd->prdtl);
    uint64_t cfis_addr = le64(&cmd->tbl_addr);
    // The PRDT follows the 0x80-byte header of the command table, 16 bytes per entry: 3 entries
    // are the 48 bytes from 0x80 to 0xaf.
    uint64_t prdt_addr = cfis_addr + 0x80;
    hwaddr prdt_len = uint64_t(prdtl) * 16;
    hwaddr real_prdt_len = prdt_len;
    int r = 0;
    uint64_t sum = 0;
    int off_idx = -1;
    int64_t off_pos = -1;
    Device *bus_parent = ad->port.parent_obj.parent;
    AHCIState *s = ad->hba;
    uint8_t *prdt;

    trace_ahci_populate_sglist(s, ad->port_no);
    // Like the other failures here, this returns before the list is initialized. Callers that look
    // at the list afterwards must have put it in a known state.
    if (!prdtl) {
        trace_ahci_populate_sglist_no_prdtl(s, ad->port_no, opts);
        return -1;
    }
    prdt = static_cast<uint8_t *>(dma_memory_map(s->as, prdt_addr, &prdt_len, DMA_TO_DEVICE));
    if (!prdt) {
        trace_ahci_populate_sglist_no_map(s, ad->port_no);
        return -1;
    }
    {
        // Through an IOMMU a mapping ends where the translated page does:
        // the table is then copied through the address space, which
        // translates it page by page.
        const uint8_t *table = prdt;
        std::vector<uint8_t> copy;
        if (prdt_len < real_prdt_len) {
            copy.resize(real_prdt_len);
            if (dma_memory_copy(s->as, prdt_addr, copy.data(), int32_t(real_prdt_len),
                                DMA_TO_DEVICE)) {
                trace_ahci_populate_sglist_short_map(s, ad->port_no);
                r = -1;
                goto out;
            }
            table = copy.data();
        }
        // The low 22 bits hold the byte count minus one, so 0x1ff means 512 bytes, and one entry
        // describes between 1 byte and 4 MiB.
        auto tbl_size = [&](int i) { return uint64_t((le32(&table[16 * i + 12]) & 0x3fffff) + 1); };
        auto tbl_addr = [&](int i) { return le64(&table[16 * i]); };
        // Finds the entry that holds the byte at offset. With entries of 4096 and 8192 bytes and
        // offset 5000, the first is passed (sum becomes 4096) and the second matches: off_idx is 1
        // and off_pos is 904.
        for (int i = 0; i < prdtl; i++) {
            uint64_t tsize = tbl_size(i);
            if (offset < sum + tsize) {
                off_idx = i;
                off_pos = int64_t(offset - sum);
                break;
            }
            sum += tsize;
        }
        if ((off_idx == -1) || (off_pos < 0) || uint64_t(off_pos) > tbl_size(off_idx)) {
            trace_ahci_populate_sglist_bad_offset(s, ad->port_no, off_idx, (long long)off_pos);
            r = -1;
            goto out;
        }
        dma_sglist_init(sglist, bus_parent, prdtl - off_idx, s->as);
        // The first piece starts in the middle of its entry and is cut at the limit: in the
        // example above, with a limit of 512, it is 512 bytes from address + 904.
        dma_sglist_add(sglist, tbl_addr(off_idx) + uint64_t(off_pos),
                       std::min<uint64_t>(tbl_size(off_idx) - uint64_t(off_pos), uint64_t(limit)));
        // Stops when the limit is reached, cutting the last entry to fit. A table that is too
        // short still counts as success with a smaller list, so callers have to compare
        // sglist->size with what they need.
        for (int i = off_idx + 1; i < prdtl && int64_t(sglist->size) < limit; i++) {
            dma_sglist_add(sglist, tbl_addr(i),
                           std::min<uint64_t>(tbl_size(i), uint64_t(limit) - sglist->size));
        }
    }

out:
    // Success and failure both pass here once the table is mapped, so the mapping is released in
    // either case.
    dma_memory_unmap(s->as, prdt, prdt_len, DMA_TO_DEVICE, prdt_len);
    return r;
}

// Fails one queued command: the drive shows an abort, the tag is marked in scr_err and its slot
// becomes free. ncq_finish looks at that mark to keep the tag out of the finished set.
void ncq_err(NCQTransferState *ncq_tfs)
{
    IDEState *ide_state = &ncq_tfs->drive->port.ifs[0];
    ide_state->error = ABRT_ERR;
    ide_state->status = READY_STAT | ERR_STAT;
    ncq_tfs->drive->port_regs.scr_err |= (1u << ncq_tfs->tag);
    dma_sglist_destroy(&ncq_tfs->sglist);
    ncq_tfs->used = false;
}

void ncq_finish(NCQTransferState *ncq_tfs)
{
    // Failed tags keep their SActive bit; the others are reported done.
    if (!(ncq_tfs->drive->port_regs.scr_err & (1u << ncq_tfs->tag))) {
        ncq_tfs->drive->finished |= (1u << ncq_tfs->tag);
    }
    // Sends and empties the finished set, so the tag has to be added before this call.
    ahci_write_fis_sdb(ncq_tfs->drive->hba, ncq_tfs);
    trace_ncq_finish(ncq_tfs->drive->hba, ncq_tfs->drive->port_no, ncq_tfs->tag);
    block_acct_done(blk_get_stats(ncq_tfs->drive->port.ifs[0].blk), &ncq_tfs->acct);
    dma_sglist_destroy(&ncq_tfs->sglist);
    ncq_tfs->used = false;
}

// Backend completion of a queued read or write. The request handle is cleared first, because the
// request no longer exists and a port reset must not cancel it.
void ncq_cb(void *opaque, int ret)
{
    NCQTransferState *ncq_tfs = static_cast<NCQTransferState *>(opaque);
    IDEState *ide_state = &ncq_tfs->drive->port.ifs[0];
    ncq_tfs->aiocb = nullptr;
    // A cancelled request is reported to nobody; ahci_reset_port, which cancels, releases the tag
    // itself.
    if (ret == -ECANCELED) {
        return;
    }
    if (ret == -EFAULT) {
        // The PRDT reached no memory: the tag fails whatever the error
        // policy, which is for the disk's own errors.
        ncq_err(ncq_tfs);
    } else if (ret < 0) {
        bool is_read = ncq_tfs->cmd == READ_FPDMA_QUEUED;
        BlockErrorAction action = blk_get_error_action(ide_state->blk, is_read, -ret);
        if (action == BLOCK_ERROR_ACTION_STOP) {
            // Under the stop policy the tag stays in use with its list intact, and the guest is
            // told nothing. ahci_restart runs it again later, and saved state accepts tags in use
            // only in this condition.
            ncq_tfs->halt = true;
            ide_state->bus->error_status = IDE_RETRY_HBA;
        } else if (action == BLOCK_ERROR_ACTION_REPORT) {
            ncq_err(ncq_tfs);
        }
        blk_error_action(ide_state->blk, action, is_read, -ret);
    } else {
        ide_state->status = READY_STAT | SEEK_STAT;
    }
    // An error that the policy neither stops on nor reports also ends here, and the guest sees the
    // tag finished without an error.
    if (!ncq_tfs->halt) {
        ncq_finish(ncq_tfs);
    }
}

// Submits a prepared command. It is called for new commands and again for halted ones, so the
// list, sector and count must already be filled in.
void execute_ncq_command(NCQTransferState *ncq_tfs)
{
    AHCIDevice *ad = ncq_tfs->drive;
    IDEState *ide_state = &ad->port.ifs[0];
    int port = ad->port_no;

    g_assert(is_ncq(ncq_tfs->cmd));
    ncq_tfs->halt = false;
    switch (ncq_tfs->cmd) {
    case READ_FPDMA_QUEUED:
        trace_execute_ncq_command_read(ad->hba, port, ncq_tfs->tag, int(ncq_tfs->sector_count),
                                       (long long)ncq_tfs->lba);
        dma_acct_start(ide_state->blk, &ncq_tfs->acct, &ncq_tfs->sglist, BLOCK_ACCT_READ);
        // The backend takes byte offsets: sector 8, shifted by 9, is byte 4096.
        ncq_tfs->aiocb =
            dma_blk_read(ide_state->blk, &ncq_tfs->sglist, ncq_tfs->lba << 9, 512, ncq_cb, ncq_tfs);
        break;
    case WRITE_FPDMA_QUEUED:
        trace_execute_ncq_command_read(ad->hba, port, ncq_tfs->tag, int(ncq_tfs->sector_count),
                                       (long long)ncq_tfs->lba);
        dma_acct_start(ide_state->blk, &ncq_tfs->acct, &ncq_tfs->sglist, BLOCK_ACCT_WRITE);
        ncq_tfs->aiocb = dma_blk_write(ide_state->blk, &ncq_tfs->sglist, ncq_tfs->lba << 9, 512,
                                       ncq_cb, ncq_tfs);
        break;
    default:
        trace_execute_ncq_command_unsup(ad->hba, port, ncq_tfs->tag, ncq_tfs->cmd);
        ncq_err(ncq_tfs);
        break;
    }
}

// Unpacks a queued command and submits it. The IDE core is not involved and its busy bits do not
// change, so handle_cmd clears the issue bit right away; the guest follows the command through the
// active register instead.
void process_ncq_command(AHCIState *s, int port, const uint8_t *cmd_fis, uint8_t slot)
{
    AHCIDevice *ad = &s->dev[port];
    // The tag is the upper five bits of the byte: 0x28 gives tag 5. It cannot exceed 31.
    uint8_t tag = cmd_fis[12] >> 3;
    NCQTransferState *ncq_tfs = &ad->ncq_tfs[tag];

    g_assert(is_ncq(cmd_fis[2]));
    if (ncq_tfs->used) {
        // A queued command still holds the tag.
        fprintf(stderr, "%s: tag %d already used\n", "process_ncq_command", tag);
        return;
    }
    ncq_tfs->used = true;
    ncq_tfs->drive = ad;
    ncq_tfs->slot = slot;
    ncq_tfs->cmdh = &(reinterpret_cast<AHCICmdHdr *>(ad->lst))[slot];
    ncq_tfs->cmd = cmd_fis[2];
    // The 48-bit sector number lies in two groups, bytes 4 to 6 and 8 to 10; byte 7 between them
    // holds flags.
    ncq_tfs->lba = (uint64_t(cmd_fis[10]) << 40) | (uint64_t(cmd_fis[9]) << 32) |
                   (uint64_t(cmd_fis[8]) << 24) | (uint64_t(cmd_fis[6]) << 16) |
                   (uint64_t(cmd_fis[5]) << 8) | uint64_t(cmd_fis[4]);
    ncq_tfs->tag = tag;

    // Sanity-check what the guest asked for; none of it stops the command.
    if (tag != slot) {
        trace_process_ncq_command_mismatch(s, port, tag, slot);
    }
    if (cmd_fis[16] || cmd_fis[17] || cmd_fis[18] || cmd_fis[19]) {
        trace_process_ncq_command_aux(s, port, tag);
    }
    if (cmd_fis[13] || cmd_fis[14]) {
        trace_process_ncq_command_prioicc(s, port, tag);
    }
    if (cmd_fis[7] & 0x80) {
        trace_process_ncq_command_fua(s, port, tag);
    }
    if (cmd_fis[12] & 0x01) {
        trace_process_ncq_command_rarc(s, port, tag);
    }

    // Queued commands carry the count in the feature bytes, low part in byte 3. Zero stands for
    // 65536 sectors, which is 32 MiB.
    ncq_tfs->sector_count = uint32_t(cmd_fis[3]) | (uint32_t(cmd_fis[11]) << 8);
    if (!ncq_tfs->sector_count) {
        ncq_tfs->sector_count = 0x10000;
    }
    size_t size = size_t(ncq_tfs->sector_count) * 512;
    // ahci_populate_sglist can fail without touching the list, and its result is not looked at
    // here. A zeroed list then has size 0, which the test below catches as too short.
    memset(&ncq_tfs->sglist, 0, sizeof(ncq_tfs->sglist));
    ahci_populate_sglist(ad, &ncq_tfs->sglist, ncq_tfs->cmdh, int64_t(size), 0);

    // A short table fails the command before any data moves, so no partial read or write reaches
    // the disk. The guest gets the overflow interrupt.
    if (ncq_tfs->sglist.size < size) {
        error_report("ahci: PRDT length for NCQ command (0x%zx) is smaller than the requested "
                     "size (0x%zx)",
                     size_t(ncq_tfs->sglist.size), size);
        ncq_err(ncq_tfs);
        ahci_trigger_irq(ad->hba, ad, AHCI_PORT_IRQ_BIT_OFS);
        return;
    }
    if (ncq_tfs->sglist.size != size) {
        trace_process_ncq_command_large(s, port, tag, size_t(ncq_tfs->sglist.size), size);
    }
    trace_process_ncq_command(s, port, tag, ncq_tfs->cmd, (long long)ncq_tfs->lba,
                              (long long)(ncq_tfs->lba + ncq_tfs->sector_count - 1));
    execute_ncq_command(ncq_tfs);
}

// Formats bytes for the dump events.
std::string fis_dump(const uint8_t *fis, int len)
{
    std::string s = "FIS:";
    char t[16];
    for (int i = 0; i < len; i++) {
        if ((i & 0xf) == 0) {
            snprintf(t, sizeof(t), "\n0x%02x: ", i);
            s += t;
        }
        snprintf(t, sizeof(t), "%02x ", fis[i]);
        s += t;
    }
    return s + "\n";
}

// Acts on a host-to-device register FIS. A FIS dropped by one of the first two tests leaves the
// drive untouched, and handle_cmd still counts it as done, so its issue bit is cleared.
void handle_reg_h2d_fis(AHCIState *s, int port, uint8_t slot, const uint8_t *cmd_fis)
{
    IDEState *ide_state = &s->dev[port].port.ifs[0];
    AHCICmdHdr *cmd = s->dev[port].cur_cmd;
    uint16_t opts = le16(&cmd->opts);

    if (cmd_fis[1] & 0x0f) {
        trace_handle_reg_h2d_fis_pmp(s, port, cmd_fis[1], cmd_fis[2], cmd_fis[3]);
        return;
    }
    if (cmd_fis[1] & 0x70) {
        trace_handle_reg_h2d_fis_res(s, port, cmd_fis[1], cmd_fis[2], cmd_fis[3]);
        return;
    }
    // Without the update bit the FIS carries only the control byte. A software reset takes two of
    // them: one with SRST set moves the port to the reset state, and the following one with SRST
    // clear performs the reset.
    if (!(cmd_fis[1] & SATA_FIS_REG_H2D_UPDATE_COMMAND_REGISTER)) {
        switch (s->dev[port].port_state) {
        case STATE_RUN:
            if (cmd_fis[15] & ATA_SRST) {
                s->dev[port].port_state = STATE_RESET;
            }
            break;
        case STATE_RESET:
            if (!(cmd_fis[15] & ATA_SRST)) {
                ahci_reset_port(s, port);
            }
            break;
        default:
            break;
        }
        return;
    }

    // Queued commands bypass the IDE core.
    if (is_ncq(cmd_fis[2])) {
        process_ncq_command(s, port, cmd_fis, slot);
        return;
    }

    // Decompose the FIS into the task file.
    ide_state->feature = cmd_fis[3];
    ide_state->sector = cmd_fis[4];
    ide_state->lcyl = cmd_fis[5];
    ide_state->hcyl = cmd_fis[6];
    ide_state->select = cmd_fis[7];
    ide_state->hob_sector = cmd_fis[8];
    ide_state->hob_lcyl = cmd_fis[9];
    ide_state->hob_hcyl = cmd_fis[10];
    ide_state->hob_feature = cmd_fis[11];
    // Bytes 12 and 13 make a 16-bit count: 08 and 01 give 0x0108.
    ide_state->nsector = uint32_t(cmd_fis[13] << 8) | cmd_fis[12];

    // The ATAPI packet goes to the drive's buffer.
    if (opts & AHCI_CMD_ATAPI) {
        // The packet is 16 bytes at offset 0x40 of the command table. It is copied now, so the IDE
        // core's later request for the packet moves no data.
        memcpy(ide_state->io_buffer, &cmd_fis[0x40], 0x10);
        if (TRACE_HANDLE_REG_H2D_FIS_DUMP_DSTATE.load(std::memory_order_relaxed) != 0) {
            std::string pretty = fis_dump(ide_state->io_buffer, 0x10);
            trace_handle_reg_h2d_fis_dump(s, port, pretty.c_str());
        }
    }

    ide_state->error = 0;
    // Tells ahci_start_transfer that the next transfer of a packet command is the packet itself,
    // not data.
    s->dev[port].done_atapi_packet = false;
    // Reset the transfer count before a new command.
    cmd->status = 0;

    // Start the command: the IDE core calls the provider from here on.
    ide_exec_cmd(&s->dev[port].port, cmd_fis[2]);
}

// Fetches and starts one command. Returning 0 lets check_cmd clear the issue bit; -1 keeps the
// slot issued, because the port is busy, the fetch failed, no drive is attached or the command
// finishes later.
int handle_cmd(AHCIState *s, int port, uint8_t slot)
{
    AHCIDevice *ad = &s->dev[port];

    if (ad->port.ifs[0].status & (BUSY_STAT | DRQ_STAT)) {
        // Engine currently busy, try again later.
        trace_handle_cmd_busy(s, port);
        return -1;
    }
    // The list is fetched again if it could not be when the engine started.
    if (!ad->lst && !ahci_map_clb_address(ad)) {
        trace_handle_cmd_nolist(s, port);
        ahci_host_bus_fatal(ad, "command list");
        return -1;
    }
    // Not null here: the list is mapped and slot is below 32. It is looked up after the mapping
    // step, which clears cur_cmd.
    AHCICmdHdr *cmd = get_cmd_header(s, uint8_t(port), slot);
    // Remember the current command.
    ad->cur_cmd = cmd;

    // The port's drive.
    if (!ad->port.ifs[0].blk) {
        trace_handle_cmd_badport(s, port);
        return -1;
    }

    // The command FIS and the ATAPI command, copied: through an IOMMU a
    // table that is not 128-byte aligned may span two pages.
    uint8_t cmd_fis[AHCI_CMDTBL_HDR_SIZE];
    if (dma_memory_copy(s->as, le64(&cmd->tbl_addr), cmd_fis, AHCI_CMDTBL_HDR_SIZE,
                        DMA_TO_DEVICE)) {
        trace_handle_cmd_badfis(s, port);
        ahci_host_bus_fatal(ad, "command table");
        return -1;
    }
    if (TRACE_HANDLE_CMD_FIS_DUMP_DSTATE.load(std::memory_order_relaxed) != 0) {
        std::string pretty = fis_dump(cmd_fis, 0x80);
        trace_handle_cmd_fis_dump(s, port, pretty.c_str());
    }
    switch (cmd_fis[0]) {
    case SATA_FIS_TYPE_REGISTER_H2D:
        handle_reg_h2d_fis(s, port, slot, cmd_fis);
        break;
    default:
        // An unknown FIS type runs nothing but still counts as handled, so the slot does not stay
        // issued.
        trace_handle_cmd_unhandled_fis(s, port, cmd_fis[0], cmd_fis[1], cmd_fis[2]);
        break;
    }

    if (ad->port.ifs[0].status & (BUSY_STAT | DRQ_STAT)) {
        // Async command, complete later.
        ad->busy_slot = slot;
        return -1;
    }
    // Done handling the command.
    return 0;
}

AHCIDevice *ahci_of(IDEDMA *dma)
{
    // The cast requires dma to be the first member of AHCIDevice.
    return reinterpret_cast<AHCIDevice *>(dma);
}

// A PIO data phase that moved nothing: its PRDT, or the data it points
// at, reached no memory (nothing there, or an IOMMU refused it), or there
// is no PRDT.  The command ends with the drive's error, which the D2H
// register FIS carries to the task file (TFES), as a DMA command does.
void ahci_transfer_fault(AHCIDevice *ad, bool is_atapi, const char *why)
{
    IDEState *s = &ad->port.ifs[0];
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("ahci: port %d: %s\n", ad->port_no, why);
    }
    // Committing 0 bytes releases the list and leaves the transferred count in the command header
    // as it is.
    ide_dma_buf_commit(s, 0);
    if (is_atapi) {
        ide_atapi_cmd_error(s, SENSE_ABORTED_COMMAND, ASC_DATA_PHASE_ERROR);
        return;
    }
    s->status = READY_STAT | ERR_STAT;
    s->error = ABRT_ERR;
    ide_transfer_stop(s);
    ide_set_irq(s->bus);
}

// The PIO data phase: what the IDE core has in its buffer goes to or comes
// from the PRDT in one step.
void ahci_start_transfer(IDEDMA *dma)
{
    AHCIDevice *ad = ahci_of(dma);
    IDEState *s = &ad->port.ifs[0];
    uint32_t size = uint32_t(s->data_end - s->data_ptr);
    // The header may be gone (the command list was unmapped).
    uint16_t opts = ad->cur_cmd ? le16(&ad->cur_cmd->opts) : 0;
    bool is_write = opts & AHCI_CMD_WRITE;
    bool is_atapi = opts & AHCI_CMD_ATAPI;
    bool has_sglist = false;

    // A packet command asks for its packet first. It is already in the buffer, so the step moves 0
    // bytes and sets the flag; later calls for the same command transfer real data.
    if (is_atapi && !ad->done_atapi_packet) {
        // The packet is already in the buffer.
        ad->done_atapi_packet = true;
        size = 0;
        goto out;
    }
    // Any positive size counts as a list here. A table shorter than the block is not refused at
    // this point, unlike on the DMA path.
    if (ahci_dma_prepare_buf(dma, int32_t(size)) > 0) {
        has_sglist = true;
    }
    trace_ahci_start_transfer(ad->hba, ad->port_no, is_write ? "writ" : "read", int(size),
                              is_atapi ? "atapi" : "ata", has_sglist ? "" : "o");
    if (size && !has_sglist) {
        // Without a list the data would go nowhere: a write would store
        // the drive's stale buffer, a read would complete unread.
        ahci_transfer_fault(ad, is_atapi, "PIO data without a PRDT that can be fetched");
        return;
    }
    if (size) {
        bool fault = false;
        if (is_write) {
            dma_buf_write(s->data_ptr, int32_t(size), &s->sg, &fault);
        } else {
            dma_buf_read(s->data_ptr, int32_t(size), &s->sg, &fault);
        }
        if (fault) {
            ahci_transfer_fault(ad, is_atapi, "PRDT data reached no memory");
            return;
        }
    }

out:
    // Update number of transferred bytes, destroy the list.
    s->data_ptr = s->data_end;
    ide_dma_buf_commit(s, size);
    // The IDE core takes its next step here and can change the status, so DRQ is tested only
    // afterwards: if it is still set, more blocks follow and no FIS is posted yet.
    s->end_transfer_func(s);
    if (!(s->status & DRQ_STAT)) {
        // The PIO Setup FIS after the last block.
        ahci_write_fis_pio(ad, ad->cur_cmd ? uint16_t(le32(&ad->cur_cmd->status)) : 0);
    }
}

void ahci_start_dma(IDEDMA *dma, IDEState *s, BlockCompletionFunc *dma_cb)
{
    AHCIDevice *ad = ahci_of(dma);
    trace_ahci_start_dma(ad->hba, ad->port_no);
    s->io_buffer_offset = 0;
    // There is no separate engine to wait for: the core's callback runs at once and asks for the
    // guest's buffers through prepare_buf.
    dma_cb(s, 0);
}

void ahci_restart_dma(IDEDMA *dma)
{
    // Nothing to do: ahci_start_dma already resets io_buffer_offset.
}

// Re-executes the queued commands that the stop policy halted.
void ahci_restart(IDEDMA *dma)
{
    AHCIDevice *ad = ahci_of(dma);
    for (int i = 0; i < AHCI_MAX_CMDS; i++) {
        NCQTransferState *ncq_tfs = &ad->ncq_tfs[i];
        if (ncq_tfs->halt) {
            // The list was kept when the command halted, or rebuilt by ahci_state_post_load, so
            // the command can be submitted as it stands.
            execute_ncq_command(ncq_tfs);
        }
    }
}

int32_t ahci_dma_prepare_buf_fn(IDEDMA *dma, int32_t limit)
{
    // The DMA path asks for the whole rest of the command: a list that
    // cannot hold it would never finish, so it fails as a queued one does.
    int32_t prepared = ahci_dma_prepare_buf(dma, limit);
    // With a limit of 8192 and a table of 4096 bytes this answers -1, where ahci_dma_prepare_buf
    // itself would return 4096.
    return prepared < limit ? -1 : prepared;
}

// Builds the drive's list for the current command, starting at io_buffer_offset so that a command
// done in several steps goes on where it stopped. Returns the bytes covered, at most limit, or -1.
int ahci_dma_prepare_buf(IDEDMA *dma, int32_t limit)
{
    AHCIDevice *ad = ahci_of(dma);
    IDEState *s = &ad->port.ifs[0];
    // Without its header (the list was unmapped) a command has no PRDT.
    if (!ad->cur_cmd ||
        ahci_populate_sglist(ad, &s->sg, ad->cur_cmd, limit, s->io_buffer_offset) == -1) {
        trace_ahci_dma_prepare_buf_fail(ad->hba, ad->port_no);
        return -1;
    }
    s->io_buffer_size = int32_t(s->sg.size);
    trace_ahci_dma_prepare_buf(ad->hba, ad->port_no, limit, s->io_buffer_size);
    return s->io_buffer_size;
}

// Adds to the byte count in the command header, which lives in guest memory: 512 followed by 1024
// leaves 1536. The count was zeroed when the command started. Without a header there is nowhere to
// count.
void ahci_commit_buf(IDEDMA *dma, uint32_t tx_bytes)
{
    AHCIDevice *ad = ahci_of(dma);
    if (!ad->cur_cmd) {
        return;
    }
    tx_bytes += le32(&ad->cur_cmd->status);
    st_le32(&ad->cur_cmd->status, tx_bytes);
}

// Moves what is left in the drive's buffer, for packet commands. Returns 1 when all of it moved
// and 0 after ending the command with an error.
int ahci_dma_rw_buf(IDEDMA *dma, bool is_write)
{
    AHCIDevice *ad = ahci_of(dma);
    IDEState *s = &ad->port.ifs[0];
    uint8_t *p = s->io_buffer + s->io_buffer_index;
    int l = s->io_buffer_size - s->io_buffer_index;

    if (!ad->cur_cmd ||
        ahci_populate_sglist(ad, &s->sg, ad->cur_cmd, l, s->io_buffer_offset) == -1 ||
        int64_t(s->sg.size) < l) {
        // The data has nowhere to go: the packet command ends with an
        // error instead of leaving the drive asking for a transfer.
        dma_sglist_destroy(&s->sg);
        ide_atapi_cmd_error(s, SENSE_ABORTED_COMMAND, ASC_DATA_PHASE_ERROR);
        return 0;
    }
    bool fault = false;
    // is_write means writing to guest memory, the opposite of the flag in ahci_start_transfer, so
    // it pairs with dma_buf_read.
    if (is_write) {
        dma_buf_read(p, l, &s->sg, &fault);
    } else {
        dma_buf_write(p, l, &s->sg, &fault);
    }
    if (fault) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("ahci: port %d: PRDT data reached no memory\n", ad->port_no);
        }
        dma_sglist_destroy(&s->sg);
        ide_atapi_cmd_error(s, SENSE_ABORTED_COMMAND, ASC_DATA_PHASE_ERROR);
        return 0;
    }
    // Free the list and update the transfer count.
    ide_dma_buf_commit(s, uint32_t(l));
    s->io_buffer_index += l;
    trace_ahci_dma_rw_buf(ad->hba, ad->port_no, l);
    return 1;
}

// The end of a non-queued command. The FIS is posted at once, but the issue bit is cleared later
// by the bottom half. One that is already pending is enough, so no second is made.
void ahci_cmd_done(IDEDMA *dma)
{
    AHCIDevice *ad = ahci_of(dma);
    trace_ahci_cmd_done(ad->hba, ad->port_no);
    // Update the D2H status.
    ahci_write_fis_d2h(ad);
    if (!ad->check_bh) {
        // More commands may be waiting: look again from a bottom half
        // (at a logged point under record/replay).
        ad->check_bh = aio_bh_new(zyva_get_aio_context(), ahci_check_cmd_bh, ad);
        replay_bh_schedule_event(ad->check_bh);
    }
}

// The IDE core's own interrupt line does nothing: the guest's interrupts come from the FISes that
// the port posts.
void ahci_irq_set(void *opaque, int n, int level) {}

const IDEDMAOps ahci_dma_ops = {
    .start_dma = ahci_start_dma,
    .start_transfer = ahci_start_transfer,
    .prepare_buf = ahci_dma_prepare_buf_fn,
    .commit_buf = ahci_commit_buf,
    .rw_buf = ahci_dma_rw_buf,
    .restart = ahci_restart,
    .restart_dma = ahci_restart_dma,
    .cmd_done = ahci_cmd_done,
};

// ---- Saved state ----

int ahci_state_post_load(void *opaque, int version_id)
{
    AHCIState *s = static_cast<AHCIState *>(opaque);
    for (int i = 0; i < s->ports; i++) {
        AHCIDevice *ad = &s->dev[i];
        AHCIPortRegs *pr = &ad->port_regs;
        // A saved running bit without its start bit cannot come from a consistent port, so the
        // load is refused.
        if (!(pr->cmd & PORT_CMD_START) && (pr->cmd & PORT_CMD_LIST_ON)) {
            error_report("AHCI: DMA engine should be off, but status bit indicates it is still "
                         "running.");
            return -1;
        }
        if (!(pr->cmd & PORT_CMD_FIS_RX) && (pr->cmd & PORT_CMD_FIS_ON)) {
            error_report("AHCI: FIS RX engine should be off, but status bit indicates it is "
                         "still running.");
            return -1;
        }
        // The mappings are rebuilt: CR and FR are set again by the engines.
        pr->cmd &= ~(PORT_CMD_LIST_ON | PORT_CMD_FIS_ON);
        if (!ahci_cond_start_engines(ad)) {
            return -1;
        }
        for (int j = 0; j < AHCI_MAX_CMDS; j++) {
            NCQTransferState *ncq_tfs = &ad->ncq_tfs[j];
            ncq_tfs->drive = ad;
            // A tag in use must also be halted. A request still in flight cannot be carried over,
            // since its backend handle is not saved.
            if (ncq_tfs->used != ncq_tfs->halt) {
                return -1;
            }
            if (!ncq_tfs->halt) {
                continue;
            }
            if (!is_ncq(ncq_tfs->cmd)) {
                return -1;
            }
            if (ncq_tfs->slot != ncq_tfs->tag) {
                return -1;
            }
            // Pointers are not saved and are found again from the slot. This needs the command
            // list mapped, which the engine start above has just done.
            ncq_tfs->cmdh = get_cmd_header(s, uint8_t(i), ncq_tfs->slot);
            if (!ncq_tfs->cmdh) {
                return -1;
            }
            memset(&ncq_tfs->sglist, 0, sizeof(ncq_tfs->sglist));
            ahci_populate_sglist(ncq_tfs->drive, &ncq_tfs->sglist, ncq_tfs->cmdh,
                                 int64_t(ncq_tfs->sector_count) * 512, 0);
            // Compares in sectors of 512 bytes. A table that no longer covers the command would
            // make the rerun move too little, so the load fails.
            if (ncq_tfs->sector_count != ncq_tfs->sglist.size >> 9) {
                return -1;
            }
        }
        // A non-queued command that was running goes on through the IDE
        // core's restart; otherwise look for new ones.
        if (ad->busy_slot == -1) {
            check_cmd(s, i);
        } else {
            // busy_slot comes from the saved stream and is checked before it is narrowed to 8 bits
            // and used as an index.
            if (ad->busy_slot < 0 || ad->busy_slot >= AHCI_MAX_CMDS) {
                return -1;
            }
            ad->cur_cmd = get_cmd_header(s, uint8_t(i), uint8_t(ad->busy_slot));
        }
    }
    return 0;
}

const VMStateField vmstate_ncq_tfs_fields[] = {
    VMSTATE_UINT32(sector_count, NCQTransferState), VMSTATE_UINT64(lba, NCQTransferState),
    VMSTATE_UINT8(tag, NCQTransferState),           VMSTATE_UINT8(cmd, NCQTransferState),
    VMSTATE_UINT8(slot, NCQTransferState),          VMSTATE_BOOL(used, NCQTransferState),
    VMSTATE_BOOL(halt, NCQTransferState),           VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ncq_tfs = {
    .name = "ncq state",
    .version_id = 1,
    .fields = vmstate_ncq_tfs_fields,
};

const VMStateField vmstate_ahci_device_fields[] = {
    VMSTATE_IDE_BUS(port, AHCIDevice),
    VMSTATE_STRUCT(port.ifs[0], AHCIDevice, 1, vmstate_ide_drive, IDEState),
    VMSTATE_UINT32(port_state, AHCIDevice),
    VMSTATE_UINT32(finished, AHCIDevice),
    VMSTATE_UINT32(port_regs.lst_addr, AHCIDevice),
    VMSTATE_UINT32(port_regs.lst_addr_hi, AHCIDevice),
    VMSTATE_UINT32(port_regs.fis_addr, AHCIDevice),
    VMSTATE_UINT32(port_regs.fis_addr_hi, AHCIDevice),
    VMSTATE_UINT32(port_regs.irq_stat, AHCIDevice),
    VMSTATE_UINT32(port_regs.irq_mask, AHCIDevice),
    VMSTATE_UINT32(port_regs.cmd, AHCIDevice),
    VMSTATE_UINT32(port_regs.tfdata, AHCIDevice),
    VMSTATE_UINT32(port_regs.sig, AHCIDevice),
    VMSTATE_UINT32(port_regs.scr_stat, AHCIDevice),
    VMSTATE_UINT32(port_regs.scr_ctl, AHCIDevice),
    VMSTATE_UINT32(port_regs.scr_err, AHCIDevice),
    VMSTATE_UINT32(port_regs.scr_act, AHCIDevice),
    VMSTATE_UINT32(port_regs.cmd_issue, AHCIDevice),
    VMSTATE_BOOL(done_atapi_packet, AHCIDevice),
    VMSTATE_INT32(busy_slot, AHCIDevice),
    VMSTATE_BOOL(init_d2h_sent, AHCIDevice),
    VMSTATE_STRUCT_ARRAY(ncq_tfs, AHCIDevice, AHCI_MAX_CMDS, 1, vmstate_ncq_tfs, NCQTransferState),
    VMSTATE_END_OF_LIST(),
};

// Decides whether the subsection is written, so a port without a fatal error saves the same data
// as if the field did not exist.
bool ahci_port_fatal_needed(void *opaque)
{
    return static_cast<AHCIDevice *>(opaque)->fatal;
}

const VMStateField vmstate_ahci_port_fatal_fields[] = {
    VMSTATE_BOOL(fatal, AHCIDevice),
    VMSTATE_END_OF_LIST(),
};

// Only a port stopped by a host bus fatal error carries it.
const VMStateDescription vmstate_ahci_port_fatal = {
    .name = "ahci port/fatal",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ahci_port_fatal_needed,
    .fields = vmstate_ahci_port_fatal_fields,
};

const VMStateDescription *const vmstate_ahci_device_subsections[] = {&vmstate_ahci_port_fatal,
                                                                     nullptr};

const VMStateDescription vmstate_ahci_device = {
    .name = "ahci port",
    .version_id = 1,
    .fields = vmstate_ahci_device_fields,
    .subsections = vmstate_ahci_device_subsections,
};

// The port count has to equal the destination's, because the port array was already allocated with
// that length at realize.
const VMStateField vmstate_ahci_fields[] = {
    VMSTATE_STRUCT_VARRAY_POINTER_INT32(dev, AHCIState, ports, vmstate_ahci_device, AHCIDevice),
    VMSTATE_UINT32(control_regs.cap, AHCIState),
    VMSTATE_UINT32(control_regs.ghc, AHCIState),
    VMSTATE_UINT32(control_regs.irqstatus, AHCIState),
    VMSTATE_UINT32(control_regs.impl, AHCIState),
    VMSTATE_UINT32(control_regs.version, AHCIState),
    VMSTATE_UINT32(idp_index, AHCIState),
    VMSTATE_INT32_EQUAL(ports, AHCIState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_ahci = {
    .name = "ahci",
    .version_id = 1,
    .post_load = ahci_state_post_load,
    .fields = vmstate_ahci_fields,
};

// The size is at least the standard region. With 32 ports the port area alone takes 4096 bytes,
// and the global registers before it push the total past 4 KiB.
uint64_t ahci_mem_size(int ports)
{
    uint64_t need = AHCI_PORT_REGS_START_ADDR + uint64_t(ports) * AHCI_PORT_ADDR_OFFSET_LEN;
    return std::max<uint64_t>(AHCI_MEM_BAR_SIZE, need);
}

// First step, before the number of ports is known: it creates the regions so that the owner can
// export them, and touches no port.
void ahci_init(AHCIState *s, Device *container)
{
    s->container = container;
    // The register region; realize grows it when the ports need more.
    memory_region_init_io(&s->mem, OBJECT(container), &ahci_mem_ops, s, "ahci", AHCI_MEM_BAR_SIZE);
    memory_region_init_io(&s->idp, OBJECT(container), &ahci_idp_ops, s, "ahci-idp", AHCI_IDP_BAR_SIZE);
}

bool ahci_realize(AHCIState *s, Device *container, AddressSpace *as, uint32_t ports, Error **errp)
{
    // CAP's NP field and PI hold 1 to 32 ports.
    if (ports < 1 || ports > uint32_t(AHCI_MAX_PORTS)) {
        error_set_generic(errp, "ahci: invalid number of ports %u (must be 1 to %d)", ports,
                          AHCI_MAX_PORTS);
        return false;
    }
    s->as = as;
    s->ports = int32_t(ports);
    // Zeroed, so each port starts with no mappings, no bottom half and no tags in use.
    s->dev = g_new0(AHCIDevice, ports);
    ahci_reg_init(s);
    if (ahci_mem_size(s->ports) > AHCI_MEM_BAR_SIZE) {
        memory_region_set_size(&s->mem, ahci_mem_size(s->ports));
    }
    IrqLine **irqs = irq_allocate_array(ahci_irq_set, s, s->ports);
    for (int i = 0; i < s->ports; i++) {
        AHCIDevice *ad = &s->dev[i];
        ide_bus_new(&ad->port, sizeof(ad->port), container, i, 1);
        ide_bus_init_drives(&ad->port, irqs[i]);
        ad->hba = s;
        ad->port_no = i;
        ad->port.dma = &ad->dma;
        ad->dma.ops = &ahci_dma_ops;
        ide_register_restart_cb(&ad->port);
    }
    // Frees only the array. The lines now belong to the ports' buses, and ahci_uninit frees them
    // one by one.
    g_free(irqs);
    return true;
}

void ahci_uninit(AHCIState *s)
{
    for (int i = 0; i < s->ports; i++) {
        AHCIDevice *ad = &s->dev[i];
        for (int j = 0; j < 2; j++) {
            ide_drive_exit(&ad->port.ifs[j]);
        }
        // The port's line, made at realize, goes with it.
        irq_free(ad->port.irq);
        ad->port.irq = nullptr;
        // The bus object is embedded in the port array, so it has to be detached before the array
        // is freed.
        object_unparent(OBJECT(&ad->port));
    }
    g_free(s->dev);
    s->dev = nullptr;
}

void ahci_reset(AHCIState *s)
{
    trace_ahci_reset(s);
    s->control_regs.irqstatus = 0;
    // AHCI Enable (AE): the HBA has no legacy mode.
    s->control_regs.ghc = HOST_CTL_AHCI_EN;
    for (int i = 0; i < s->ports; i++) {
        AHCIPortRegs *pr = &s->dev[i].port_regs;
        pr->irq_stat = 0;
        pr->irq_mask = 0;
        pr->scr_ctl = 0;
        // FIS receive is off after this, so the port reset below cannot post its initial FIS; that
        // waits until the guest enables the engine.
        pr->cmd = PORT_CMD_SPIN_UP | PORT_CMD_POWER_ON;
        s->dev[i].fatal = false;
        ahci_reset_port(s, i);
    }
}

int ahci_get_num_ports(PCIDevice *dev)
{
    AHCIPCIState *d = ICH9_AHCI(dev);
    return d->ahci.ports;
}

// hd must have an entry for each port; null leaves that port empty. A port takes a single drive,
// as unit 0.
void ahci_ide_create_devs(PCIDevice *dev, DriveInfo **hd)
{
    AHCIPCIState *d = ICH9_AHCI(dev);
    AHCIState *ahci = &d->ahci;
    for (int i = 0; i < ahci->ports; i++) {
        if (hd[i] == nullptr) {
            continue;
        }
        ide_create_drive(&ahci->dev[i].port, 0, hd[i]);
    }
}
