// The generic reading of a CDB: transfer length in bytes by device type,
// direction of the data phase and logical block address.
#include "util/osdep.h"

#include "hw/scsi/scsi.h"

namespace {

// Turns a raw CDB into the length, byte count, direction and block address of an SCSICommand.
// scsi_cdb_parse picks a table by device type; the tape, changer and scanner tables handle the
// opcodes they read differently and pass the rest to common_xfer. The order matters: xfer must be
// known and the bytes copied into cmd->buf before xfer_mode and scsi_cmd_lba run, since both read
// the command and not the caller's buffer. Multi-byte fields are big-endian.
uint32_t be16(const uint8_t *p)
{
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t be24(const uint8_t *p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
uint32_t be32(const uint8_t *p)
{
    return be24(p) << 8 | p[3];
}

// The unit of ATA PASS-THROUGH data and the field that counts it.
size_t ata_passthrough_xfer(int blocksize, const uint8_t *buf, bool form16)
{
    // Without bit 2 the count is in bytes. For example, buf[2] = 0x06 selects 512-byte units and
    // the second count field, so the 16-byte form with buf[1] = 0 and buf[6] = 8 moves 8 * 512 =
    // 4096 bytes.
    size_t unit = 1;
    if (buf[2] & 0x4) {
        unit = (buf[2] & 0x10) ? size_t(blocksize) : 512;
    }
    uint32_t count;
    switch (buf[2] & 0x3) {
    case 1:
        if (form16) {
            // Bit 0 of buf[1] widens the count to 16 bits; only the 16-byte form has the extra
            // byte.
            count = (buf[1] & 1) ? be16(&buf[3]) : buf[4];
        } else {
            count = buf[3];
        }
        break;
    case 2:
        if (form16) {
            count = (buf[1] & 1) ? be16(&buf[5]) : buf[6];
        } else {
            count = buf[4];
        }
        break;
    default:
        // Selectors 0 and 3 both end here, so the command is taken to carry no data.
        return 0;
    }
    return count * unit;
}

size_t get_performance_xfer(const uint8_t *buf)
{
    // n is the number of descriptors the caller has room for, and each result adds an 8-byte
    // header. With n = 10, type 0 gives 168 bytes, or 68 when either of the low two bits of buf[1]
    // is set.
    size_t n = be16(&buf[8]);
    switch (buf[10]) {
    case 0:
        return (buf[1] & 0x1f & 3) ? 6 * n + 8 : 16 * n + 8;
    case 3:
        return 16 * n + 8;
    case 2:
        return 2048 * n + 8;
    case 1:
    case 4:
    case 5:
        return 8 * n + 8;
    default:
        return 8;
    }
}

// The common table; xfer starts as the transfer-length field.
int common_xfer(int type, int blocksize, SCSICommand *cmd, const uint8_t *buf)
{
    bool rom = type == TYPE_ROM;
    // Opcodes that reach the default case keep this field as a plain byte count, so an unknown
    // opcode is not refused. The step through uint32_t keeps a signed value with its top bit set
    // from being sign-extended to a huge size_t.
    cmd->xfer = size_t(uint32_t(scsi_cdb_xfer(buf)));
    switch (buf[0]) {
    case 0x00:
    case 0x01:
    case 0x0b:
    case 0x10:
    case 0x11:
    case 0x16:
    case 0x17:
    case 0x19:
    case 0x1b:
    case 0x1e:
    case 0x2b:
    case 0x33:
    case 0x34:
    case 0x35:
    case 0x36:
    case 0x3d:
    case 0x3f:
    case 0x53:
    case 0x80:
    case 0x82:
    case 0x90:
    case 0x91:
    case 0x92:
    case 0xa7:
    case 0xbb:
        cmd->xfer = 0;
        break;
    case 0x04:
        if (rom && (buf[1] & 0x10)) {
            cmd->xfer = 12;
        } else if (buf[1] & 0x10) {
            cmd->xfer = (buf[1] & 0x20) ? 8 : 4;
        } else {
            cmd->xfer = 0;
        }
        break;
    case 0x05:
        cmd->xfer = 6;
        break;
    case 0x08:
    case 0x0f:
    case 0x0a:
        cmd->xfer = size_t(scsi_data_cdb_xfer(buf)) * size_t(blocksize);
        break;
    case 0x28:
    case 0xa8:
    case 0x88:
    case 0x2a:
    case 0xaa:
    case 0x8a:
    case 0x2e:
    case 0xae:
    case 0x8e:
        cmd->xfer *= size_t(blocksize);
        break;
    case 0x2f:
    case 0xaf:
    case 0x8f:
        // Bit 1 says whether there is data at all, and bit 2 cuts it to one block whatever the
        // length field says. With a length of 16 and 512-byte blocks, buf[1] = 2 gives 8192, 6
        // gives 512 and 0 gives 0.
        if (!(buf[1] & 2)) {
            cmd->xfer = 0;
        } else if (buf[1] & 4) {
            cmd->xfer = size_t(blocksize);
        } else {
            cmd->xfer *= size_t(blocksize);
        }
        break;
    case 0x12:
    case 0x1c:
    case 0x1d:
        cmd->xfer = be16(&buf[3]);
        break;
    case 0x25:
        cmd->xfer = 8;
        break;
    case 0x3b:
    case 0x3c:
    case 0x5d:
    case 0xbe:
        cmd->xfer = be24(&buf[6]);
        break;
    case 0x41:
    case 0x93:
        cmd->xfer = (buf[1] & 1) ? 0 : size_t(blocksize);
        break;
    case 0x5f:
        cmd->xfer = be32(&buf[5]);
        break;
    case 0x85:
        cmd->xfer = ata_passthrough_xfer(blocksize, buf, true);
        break;
    case 0xa1:
        cmd->xfer = rom ? 0 : ata_passthrough_xfer(blocksize, buf, false);
        break;
    case 0xa3:
    case 0xa4:
    case 0xad:
    case 0xbd:
    case 0xbf:
        // For other device types the generic length field read at the top stands.
        if (rom) {
            cmd->xfer = be16(&buf[8]);
        }
        break;
    case 0xac:
        if (rom) {
            cmd->xfer = get_performance_xfer(buf);
        }
        break;
    case 0xb6:
        cmd->xfer = rom ? be16(&buf[9]) : be16(&buf[8]);
        break;
    default:
        break;
    }
    return 0;
}

// Each opcode listed here overrides the common table, because the same code has another layout or
// meaning on tape. A new tape opcode must be added here if common_xfer would read it differently.
int tape_xfer(int blocksize, SCSICommand *cmd, const uint8_t *buf)
{
    switch (buf[0]) {
    case 0x01:
    case 0x1b:
    case 0x93:
    case 0xac:
        cmd->xfer = 0;
        return 0;
    case 0x04:
        cmd->xfer = be16(&buf[3]);
        return 0;
    case 0x08:
    case 0x0a:
    case 0x0f:
    case 0x14:
        cmd->xfer = be24(&buf[2]);
        // Bit 0 makes the length a count of blocks: a field of 4 with 512-byte blocks is 2048
        // bytes, and without the bit it is 4 bytes.
        if (buf[1] & 1) {
            cmd->xfer *= size_t(blocksize);
        }
        return 0;
    case 0x81:
    case 0x88:
    case 0x8a:
    case 0x8f:
        cmd->xfer = be24(&buf[12]);
        if (buf[1] & 1) {
            cmd->xfer *= size_t(blocksize);
        }
        return 0;
    case 0x34:
        switch (buf[1] & 0x1f) {
        case 0:
        case 1:
            cmd->xfer = 20;
            return 0;
        case 6:
            cmd->xfer = 32;
            return 0;
        case 8:
            cmd->xfer = be16(&buf[7]);
            return 0;
        default:
            // The one refusal in the tables; scsi_cdb_parse passes it on before cmd->buf, mode or
            // lba are filled.
            return -1;
        }
    case 0x91:
        cmd->xfer = be16(&buf[12]);
        return 0;
    default:
        return common_xfer(TYPE_TAPE, blocksize, cmd, buf);
    }
}

int changer_xfer(int blocksize, SCSICommand *cmd, const uint8_t *buf)
{
    switch (buf[0]) {
    case 0x07:
    case 0x2b:
    case 0x37:
    case 0xa5:
    case 0xa6:
        cmd->xfer = 0;
        return 0;
    case 0xb8:
        cmd->xfer = be24(&buf[7]);
        return 0;
    default:
        return common_xfer(TYPE_MEDIUM_CHANGER, blocksize, cmd, buf);
    }
}

// Lengths here are in bytes, so blocksize matters only to opcodes handed to common_xfer.
int scanner_xfer(int blocksize, SCSICommand *cmd, const uint8_t *buf)
{
    switch (buf[0]) {
    case 0x1b:
        cmd->xfer = buf[4];
        return 0;
    case 0x24:
    case 0x25:
    case 0x28:
    case 0x2a:
        cmd->xfer = be24(&buf[6]);
        return 0;
    case 0x31:
        cmd->xfer = 0;
        return 0;
    default:
        return common_xfer(TYPE_SCANNER, blocksize, cmd, buf);
    }
}

// A zero xfer wins over the opcode, so a write of no blocks has no data phase. Opcodes not listed
// count as reads from the device, which means a new writing opcode must be added to the list.
SCSIXferMode xfer_mode(const SCSICommand *cmd)
{
    if (!cmd->xfer) {
        return SCSI_XFER_NONE;
    }
    switch (cmd->buf[0]) {
    case 0x04:
    case 0x07:
    case 0x0a:
    case 0x15:
    case 0x18:
    case 0x1b:
    case 0x1d:
    case 0x24:
    case 0x2a:
    case 0x2e:
    case 0x2f:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x38:
    case 0x39:
    case 0x3a:
    case 0x3b:
    case 0x3d:
    case 0x3f:
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x4c:
    case 0x55:
    case 0x5d:
    case 0x5f:
    case 0x8a:
    case 0x8e:
    case 0x8f:
    case 0x93:
    case 0xa4:
    case 0xaa:
    case 0xae:
    case 0xaf:
    case 0xb0:
    case 0xb1:
    case 0xb2:
    case 0xb6:
    case 0xbf:
        return SCSI_XFER_TO_DEV;
    case 0x85:
    case 0xa1:
        // These two carry their direction in the CDB itself, in bit 3 of byte 2.
        return (cmd->buf[2] & 0x8) ? SCSI_XFER_FROM_DEV : SCSI_XFER_TO_DEV;
    default:
        return SCSI_XFER_FROM_DEV;
    }
}

} // namespace

uint64_t scsi_cmd_lba(const SCSICommand *cmd)
{
    return scsi_cdb_lba(cmd->buf);
}

// Returns 0 or a negative value. On failure lba stays all ones, but len and xfer may already have
// changed, so the caller must not use the command.
int scsi_cdb_parse(int type, int blocksize, SCSICommand *cmd, const uint8_t *buf)
{
    cmd->lba = ~uint64_t(0);
    int len = scsi_cdb_length(buf);
    if (len < 0) {
        return -1;
    }
    cmd->len = len;
    int rc;
    switch (type) {
    case TYPE_TAPE:
        rc = tape_xfer(blocksize, cmd, buf);
        break;
    case TYPE_MEDIUM_CHANGER:
        rc = changer_xfer(blocksize, cmd, buf);
        break;
    case TYPE_SCANNER:
        rc = scanner_xfer(blocksize, cmd, buf);
        break;
    default:
        rc = common_xfer(type, blocksize, cmd, buf);
        break;
    }
    if (rc != 0) {
        return rc;
    }
    // Copied only after the length and the table have accepted the CDB; the two calls below read
    // this copy.
    memcpy(cmd->buf, buf, size_t(cmd->len));
    cmd->mode = xfer_mode(cmd);
    cmd->lba = scsi_cmd_lba(cmd);
    return 0;
}

int scsi_req_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf)
{
    return scsi_cdb_parse(dev->type, dev->blocksize, cmd, buf);
}
