// The PM SMBus host controller register block.
#include "util/osdep.h"

#include "hw/i2c/pm_smbus.h"
#include "hw/i2c/smbus.h"
#include "util/log.h"
#include "zom/object.h"

namespace {

// Values of the three-bit protocol field in the control register. The gaps, 4, 6 and 7, end in the
// default case of pm_smbus_transaction and are reported as a device error.
enum Protocol : uint8_t {
    PROT_QUICK = 0,
    PROT_BYTE = 1,
    PROT_BYTE_DATA = 2,
    PROT_WORD_DATA = 3,
    PROT_BLOCK_DATA = 5,
};

// Runs the transaction the guest started, at the status read that found
// it pending.
void pm_smbus_transaction(PMSMBusRegisters *s)
{
    // Busy is dropped before anything else, so that even the early return below leaves no start
    // pending and the next status read does not run it again.
    s->smb_stat &= static_cast<uint8_t>(~STS_HOST_BUSY);
    // An error the guest has not cleared holds every new transaction back.
    if (s->smb_stat & STS_DEV_ERR) {
        return;
    }

    uint8_t prot = (s->smb_ctl >> CTL_PROTOCOL_SHIFT) & 0x07;
    // The address register holds the seven-bit address above the direction bit: 0xa1 means a read
    // from slave 0x50, 0xa0 a write to it.
    uint8_t addr = s->smb_addr >> 1;
    bool read = s->smb_addr & 0x01;
    uint8_t cmd = s->smb_cmd;
    I2CBus *bus = s->smbus;
    int ret;

    switch (prot) {
    case PROT_QUICK:
        ret = smbus_quick_command(bus, addr, read);
        break;
    case PROT_BYTE:
        if (read) {
            ret = smbus_receive_byte(bus, addr);
            if (ret >= 0) {
                s->smb_data0 = static_cast<uint8_t>(ret);
            }
        } else {
            // This protocol has no separate data byte, so the command register supplies the one
            // that is sent.
            ret = smbus_send_byte(bus, addr, cmd);
        }
        break;
    case PROT_BYTE_DATA:
        if (read) {
            ret = smbus_read_byte(bus, addr, cmd);
            if (ret >= 0) {
                s->smb_data0 = static_cast<uint8_t>(ret);
            }
        } else {
            ret = smbus_write_byte(bus, addr, cmd, s->smb_data0);
        }
        break;
    case PROT_WORD_DATA:
        if (read) {
            ret = smbus_read_word(bus, addr, cmd);
            if (ret >= 0) {
                // The low byte belongs in data register 0: a result of 0x1234 leaves 0x12 in
                // smb_data1 and 0x34 in smb_data0. The write below joins them in the same order.
                s->smb_data1 = static_cast<uint8_t>(ret >> 8);
                s->smb_data0 = static_cast<uint8_t>(ret);
            }
        } else {
            ret = smbus_write_word(bus, addr, cmd,
                                   static_cast<uint16_t>(s->smb_data1 << 8 | s->smb_data0));
        }
        break;
    case PROT_BLOCK_DATA:
        if (read) {
            ret = smbus_read_block(bus, addr, cmd, s->smb_data);
            if (ret >= 0) {
                // For blocks, data register 0 holds the byte count in both directions, while the
                // bytes themselves pass through smb_data.
                s->smb_data0 = static_cast<uint8_t>(ret);
            }
        } else {
            ret = smbus_write_block(bus, addr, cmd, s->smb_data, s->smb_data0);
        }
        break;
    default:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("pm-smbus: invalid protocol %u\n", prot);
        }
        ret = -1;
        break;
    }

    // Unsupported protocols arrive here as well. A failed read leaves smb_data0 and smb_data1 as
    // they were, and the error bit stays until the guest clears it.
    if (ret < 0) {
        s->smb_stat |= STS_DEV_ERR;
        return;
    }
    s->smb_stat |= STS_BYTE_DONE | STS_INTR;
}

// Wraps to 0 after the last byte, so the index stays below PM_SMBUS_BLOCK_SIZE however often the
// guest touches the block data port.
void advance_index(PMSMBusRegisters *s)
{
    if (++s->smb_index >= PM_SMBUS_BLOCK_SIZE) {
        s->smb_index = 0;
    }
}

void smb_ioport_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned width)
{
    auto *s = static_cast<PMSMBusRegisters *>(opaque);
    auto v = static_cast<uint8_t>(val);
    switch (addr) {
    case SMBHSTSTS:
        // Each bit written as one is cleared: status 0x42 written with 0x02 becomes 0x40. Clearing
        // the busy bit this way also drops a start that has not run yet.
        s->smb_stat &= static_cast<uint8_t>(~v);
        s->smb_index = 0;
        break;
    case SMBHSTCNT:
        s->smb_ctl = v;
        // A start only marks the host busy. The transaction runs at the next status read, using
        // the register values of that moment, so a guest that never polls the status gets no
        // transfer.
        if (v & CTL_START) {
            s->smb_stat |= STS_HOST_BUSY;
        }
        break;
    case SMBHSTCMD:
        s->smb_cmd = v;
        break;
    case SMBHSTADD:
        s->smb_addr = v;
        break;
    case SMBHSTDAT0:
        s->smb_data0 = v;
        break;
    case SMBHSTDAT1:
        s->smb_data1 = v;
        break;
    case SMBBLKDAT:
        s->smb_data[s->smb_index] = v;
        advance_index(s);
        break;
    default:
        break;
    }
}

// Several reads have side effects: status may run the pending transaction, control rewinds the
// block index, and block data steps it.
uint64_t smb_ioport_readb(void *opaque, hwaddr addr, unsigned width)
{
    auto *s = static_cast<PMSMBusRegisters *>(opaque);
    uint8_t val = 0;
    switch (addr) {
    case SMBHSTSTS:
        val = s->smb_stat;
        if (s->smb_stat & STS_HOST_BUSY) {
            // This read still shows busy; the next one the result.
            pm_smbus_transaction(s);
        }
        break;
    case SMBHSTCNT:
        // Lets the guest fetch a block from its first byte by reading the control register
        // beforehand.
        s->smb_index = 0;
        val = s->smb_ctl & 0x1f;
        break;
    case SMBHSTCMD:
        val = s->smb_cmd;
        break;
    case SMBHSTADD:
        val = s->smb_addr;
        break;
    case SMBHSTDAT0:
        val = s->smb_data0;
        break;
    case SMBHSTDAT1:
        val = s->smb_data1;
        break;
    case SMBBLKDAT:
        val = s->smb_data[s->smb_index];
        advance_index(s);
        break;
    default:
        break;
    }
    return val;
}

const MemoryRegionOps pm_smbus_ops = {
    .read = smb_ioport_readb,
    .write = smb_ioport_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
};

} // namespace

// The region keeps smb as its handler argument, so the structure must outlive it. Mapping smb->io
// into an address space is left to the caller.
void pm_smbus_init(Device *parent, PMSMBusRegisters *smb)
{
    smb->smbus = i2c_init_bus(parent, "i2c");
    memory_region_init_io(&smb->io, OBJECT(parent), &pm_smbus_ops, smb, "pm-smbus", 64);
}
