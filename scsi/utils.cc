// SCSI CDB fields by group code, sense builders and converters, the
// sense-to-errno map and the opcode names.
#include "util/osdep.h"

#include "scsi/utils.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace {

uint32_t be16(const uint8_t *p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

// Each byte is widened before its shift: a plain uint8_t promotes to int, and 0x80 << 24 does not
// fit a 32-bit int.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t *p)
{
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Built at compile time and indexed by opcode. Slots not assigned stay null, and opcodes from 0xc0
// up have no slot, so a lookup has to check both. A slash joins the names of commands that share
// an opcode.
constexpr std::array<const char *, 0xc0> command_names = [] {
    std::array<const char *, 0xc0> n{};
    n[0x00] = "TEST_UNIT_READY";
    n[0x01] = "REWIND";
    n[0x03] = "REQUEST_SENSE";
    n[0x04] = "FORMAT_UNIT";
    n[0x05] = "READ_BLOCK_LIMITS";
    n[0x07] = "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS";
    n[0x08] = "READ_6";
    n[0x0a] = "WRITE_6";
    n[0x0b] = "SET_CAPACITY";
    n[0x0f] = "READ_REVERSE";
    n[0x10] = "WRITE_FILEMARKS";
    n[0x11] = "SPACE";
    n[0x12] = "INQUIRY";
    n[0x14] = "RECOVER_BUFFERED_DATA";
    n[0x15] = "MODE_SELECT";
    n[0x16] = "RESERVE";
    n[0x17] = "RELEASE";
    n[0x18] = "COPY";
    n[0x19] = "ERASE";
    n[0x1a] = "MODE_SENSE";
    n[0x1b] = "START_STOP/LOAD_UNLOAD";
    n[0x1c] = "RECEIVE_DIAGNOSTIC";
    n[0x1d] = "SEND_DIAGNOSTIC";
    n[0x1e] = "ALLOW_MEDIUM_REMOVAL";
    n[0x25] = "READ_CAPACITY_10";
    n[0x28] = "READ_10";
    n[0x2a] = "WRITE_10";
    n[0x2b] = "SEEK_10/POSITION_TO_ELEMENT";
    n[0x2e] = "WRITE_VERIFY_10";
    n[0x2f] = "VERIFY_10";
    n[0x30] = "SEARCH_HIGH";
    n[0x31] = "SEARCH_EQUAL";
    n[0x32] = "SEARCH_LOW";
    n[0x33] = "SET_LIMITS";
    n[0x34] = "PRE_FETCH/READ_POSITION";
    n[0x35] = "SYNCHRONIZE_CACHE";
    n[0x36] = "LOCK_UNLOCK_CACHE";
    n[0x37] = "READ_DEFECT_DATA/INITIALIZE_ELEMENT_STATUS_WITH_RANGE";
    n[0x38] = "MEDIUM_SCAN";
    n[0x39] = "COMPARE";
    n[0x3a] = "COPY_VERIFY";
    n[0x3b] = "WRITE_BUFFER";
    n[0x3c] = "READ_BUFFER";
    n[0x3d] = "UPDATE_BLOCK";
    n[0x3e] = "READ_LONG_10";
    n[0x3f] = "WRITE_LONG_10";
    n[0x40] = "CHANGE_DEFINITION";
    n[0x41] = "WRITE_SAME_10";
    n[0x42] = "UNMAP";
    n[0x43] = "READ_TOC";
    n[0x44] = "REPORT_DENSITY_SUPPORT";
    n[0x46] = "GET_CONFIGURATION";
    n[0x48] = "SANITIZE";
    n[0x4a] = "GET_EVENT_STATUS_NOTIFICATION";
    n[0x4c] = "LOG_SELECT";
    n[0x4d] = "LOG_SENSE";
    n[0x51] = "READ_DISC_INFORMATION";
    n[0x53] = "RESERVE_TRACK";
    n[0x55] = "MODE_SELECT_10";
    n[0x56] = "RESERVE_10";
    n[0x57] = "RELEASE_10";
    n[0x5a] = "MODE_SENSE_10";
    n[0x5d] = "SEND_CUE_SHEET";
    n[0x5e] = "PERSISTENT_RESERVE_IN";
    n[0x5f] = "PERSISTENT_RESERVE_OUT";
    n[0x80] = "WRITE_FILEMARKS_16";
    n[0x82] = "ALLOW_OVERWRITE";
    n[0x83] = "EXTENDED_COPY";
    n[0x85] = "ATA_PASSTHROUGH_16";
    n[0x86] = "ACCESS_CONTROL_IN";
    n[0x87] = "ACCESS_CONTROL_OUT";
    n[0x88] = "READ_16";
    n[0x89] = "COMPARE_AND_WRITE";
    n[0x8a] = "WRITE_16";
    n[0x8e] = "WRITE_VERIFY_16";
    n[0x8f] = "VERIFY_16";
    n[0x90] = "PRE_FETCH_16";
    n[0x91] = "SPACE_16/SYNCHRONIZE_CACHE_16";
    n[0x92] = "LOCATE_16";
    n[0x93] = "ERASE_16/WRITE_SAME_16";
    n[0x9e] = "SERVICE_ACTION_IN_16";
    n[0x9f] = "WRITE_LONG_16";
    n[0xa0] = "REPORT_LUNS";
    n[0xa1] = "BLANK/ATA_PASSTHROUGH_12";
    n[0xa3] = "MAINTENANCE_IN";
    n[0xa4] = "MAINTENANCE_OUT";
    n[0xa5] = "MOVE_MEDIUM";
    n[0xa6] = "EXCHANGE MEDIUM";
    n[0xa7] = "SET_READ_AHEAD";
    n[0xa8] = "READ_12";
    n[0xaa] = "WRITE_12";
    n[0xab] = "SERVICE_ACTION_IN_12";
    n[0xac] = "ERASE_12/GET_PERFORMANCE";
    n[0xad] = "READ_DVD_STRUCTURE";
    n[0xae] = "WRITE_VERIFY_12";
    n[0xaf] = "VERIFY_12";
    n[0xb0] = "SEARCH_HIGH_12";
    n[0xb1] = "SEARCH_EQUAL_12";
    n[0xb2] = "SEARCH_LOW_12";
    n[0xb6] = "SEND_VOLUME_TAG/SET_STREAMING";
    n[0xb7] = "READ_DEFECT_DATA_12";
    n[0xb8] = "READ_ELEMENT_STATUS";
    n[0xbb] = "SET_CD_SPEED";
    n[0xbd] = "MECHANISM_STATUS";
    n[0xbe] = "READ_CD";
    n[0xbf] = "SEND_DVD_STRUCTURE";
    return n;
}();

} // namespace

// The top three bits of the opcode are its group, which fixes the length: 0x28 >> 5 is 1, giving
// 10 bytes, and 0x88 >> 5 is 4, giving 16. Groups 3, 6 and 7 have no length here and give -1.
int scsi_cdb_length(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return -1;
    }
}

// Returns the length field as stored, in whatever unit the command uses; a zero in a 6-byte CDB
// stays zero. The buffer must hold the whole CDB for its group, as up to byte 13 is read.
int scsi_cdb_xfer(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return buf[4];
    case 1:
    case 2:
        return int(be16(&buf[7]));
    case 4:
        // A 32-bit field: above INT_MAX it stays as stored, bit for bit.
        return int(be32(&buf[10]));
    case 5:
        return int(be32(&buf[6]));
    default:
        return -1;
    }
}

// In a 6-byte CDB a length of 0 stands for 256, so that group yields 1 to 256. For the others the
// cast back to unsigned restores 32-bit lengths above INT_MAX; an unknown group's -1 becomes
// 0xffffffff.
uint32_t scsi_data_cdb_xfer(const uint8_t *buf)
{
    if ((buf[0] >> 5) == 0 && buf[4] == 0) {
        return 256;
    }
    return uint32_t(scsi_cdb_xfer(buf));
}

uint64_t scsi_cdb_lba(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        // The address is the low 21 bits of bytes 0 to 3; the mask drops the opcode and the top
        // three bits of byte 1. Bytes 08 e1 02 03 load as 0x08e10203 and give 0x010203.
        return be32(&buf[0]) & 0x1fffff;
    case 1:
    case 2:
    case 5:
        return be32(&buf[2]);
    case 4:
        return be64(&buf[2]);
    default:
        // All ones marks an unknown group, as 0 is a valid address.
        return ~uint64_t(0);
    }
}

// Bit 1 of the first byte tells the formats apart: set in 0x72 (descriptor), clear in 0x70
// (fixed). Each keeps key, ASC and ASCQ at its own offsets, and a buffer too short to reach its
// ASCQ yields the I/O error sense instead. An empty buffer trips the assertion, so callers deal
// with that first.
SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len)
{
    assert(in_len > 0);
    if (in_buf[0] & 2) {
        if (in_len < 4) {
            return sense_code_IO_ERROR;
        }
        return {in_buf[1], in_buf[2], in_buf[3]};
    }
    if (in_len < 14) {
        return sense_code_IO_ERROR;
    }
    return {in_buf[2], in_buf[12], in_buf[13]};
}

// Builds the sense in a zeroed local buffer, then copies as much as fits and returns the count
// copied. With size 4, descriptor format still delivers key, ASC and ASCQ, while fixed format is
// cut before its ASC at byte 12.
int scsi_build_sense_buf(uint8_t *out_buf, size_t size, SCSISense sense, bool fixed)
{
    uint8_t buf[SCSI_SENSE_LEN] = {};
    size_t len;
    if (fixed) {
        buf[0] = 0x70;
        buf[2] = sense.key;
        // The additional length counts the bytes after this one: 8 + 10 makes the 18 set below.
        // The descriptor form leaves its byte 7 at zero, as no descriptors follow its 8-byte
        // header.
        buf[7] = 10;
        buf[12] = sense.asc;
        buf[13] = sense.ascq;
        len = 18;
    } else {
        buf[0] = 0x72;
        buf[1] = sense.key;
        buf[2] = sense.asc;
        buf[3] = sense.ascq;
        len = 8;
    }
    len = std::min(len, size);
    memcpy(out_buf, buf, len);
    return int(len);
}

// The size passed is a constant, not the caller's own, so buf must have room for all 18 bytes of
// fixed sense.
int scsi_build_sense(uint8_t *buf, SCSISense sense)
{
    return scsi_build_sense_buf(buf, SCSI_SENSE_LEN, sense, true);
}

// Sense already in the wanted format is copied byte for byte, cut to len, and keeps its extra
// fields. Across formats only key, ASC and ASCQ survive, and input too short to parse comes out as
// an I/O error. Empty input becomes NO_SENSE. len must not be negative, since it is cast to
// size_t.
int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed)
{
    if (in_len == 0) {
        return scsi_build_sense_buf(buf, size_t(len), sense_code_NO_SENSE, fixed);
    }
    // Has to test the same bit as scsi_parse_sense_buf, or the two would disagree on the format.
    bool in_fixed = !(in_buf[0] & 2);
    if (in_fixed == fixed) {
        int n = std::min(in_len, len);
        memcpy(buf, in_buf, size_t(n));
        return n;
    }
    return scsi_build_sense_buf(buf, size_t(len), scsi_parse_sense_buf(in_buf, in_len), fixed);
}

// Returns a positive errno, or 0 for keys not treated as errors. The key alone settles most cases;
// only NOT_READY, ILLEGAL_REQUEST and DATA_PROTECT go on to the additional codes.
int scsi_sense_to_errno(int key, int asc, int ascq)
{
    switch (key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
    case UNIT_ATTENTION:
        return 0;
    case ABORTED_COMMAND:
        return ECANCELED;
    case NOT_READY:
    case ILLEGAL_REQUEST:
    case DATA_PROTECT:
        break;
    default:
        return EIO;
    }
    // Packs both codes into one number: ASC 0x27 with ASCQ 0x07 is 0x2707, out of space, while
    // ASCQ 0 gives 0x2700, access denied. Unlisted pairs fall back to EIO.
    switch ((asc << 8) | ascq) {
    case 0x0401:
        return EAGAIN;
    case 0x0402:
        return ENOTCONN;
    case 0x1a00:
    case 0x2000:
    case 0x2400:
    case 0x2600:
        return EINVAL;
    case 0x2100:
    case 0x2707:
        return ENOSPC;
    case 0x2500:
        return ENOTSUP;
    case 0x2700:
        return EACCES;
    case 0x3a00:
    case 0x3a01:
    case 0x3a02:
        return ENOMEDIUM;
    default:
        return EIO;
    }
}

int scsi_sense_buf_to_errno(const uint8_t *sense, size_t sense_size)
{
    // Keeps an empty buffer away from the parser's assertion.
    if (sense_size < 1) {
        return EIO;
    }
    // The size is capped before it is narrowed to int, so a huge one cannot turn negative and trip
    // that assertion.
    SCSISense s = scsi_parse_sense_buf(sense, int(std::min<size_t>(sense_size, 0x7fffffff)));
    return scsi_sense_to_errno(s.key, s.asc, s.ascq);
}

// Never returns null, so the result can go straight into a message; it is a string literal and
// must not be freed.
const char *scsi_command_name(uint8_t cmd)
{
    // The bounds test has to come first, as it guards the index in the second: 0xc0 fails the
    // first, 0x02 the second.
    if (cmd >= command_names.size() || !command_names[cmd]) {
        return "*UNKNOWN*";
    }
    return command_names[cmd];
}
