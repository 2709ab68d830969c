// SCSI command descriptor blocks and sense data, without any device: the
// lengths and fields a CDB's group code gives, the fixed and descriptor
// sense formats and the conversion between them, the sense-to-errno map,
// the opcode names for diagnostics, and the sense codes the disk models
// report.  Multi-byte CDB fields are big-endian.
#pragma once

#include "util/osdep.h"

// Status codes.
inline constexpr int GOOD = 0x00;
inline constexpr int CHECK_CONDITION = 0x02;

// Sense keys.
inline constexpr uint8_t NO_SENSE = 0x00;
inline constexpr uint8_t RECOVERED_ERROR = 0x01;
inline constexpr uint8_t NOT_READY = 0x02;
inline constexpr uint8_t MEDIUM_ERROR = 0x03;
inline constexpr uint8_t HARDWARE_ERROR = 0x04;
inline constexpr uint8_t ILLEGAL_REQUEST = 0x05;
inline constexpr uint8_t UNIT_ATTENTION = 0x06;
inline constexpr uint8_t DATA_PROTECT = 0x07;
inline constexpr uint8_t ABORTED_COMMAND = 0x0b;

// Peripheral device types.
inline constexpr int TYPE_DISK = 0x00;
inline constexpr int TYPE_TAPE = 0x01;
inline constexpr int TYPE_ROM = 0x05;
inline constexpr int TYPE_SCANNER = 0x06;
inline constexpr int TYPE_MEDIUM_CHANGER = 0x08;
inline constexpr int TYPE_NO_LUN = 0x7f;

// Opcodes the SCSI layer and the disk models look at.
enum : uint8_t {
    TEST_UNIT_READY = 0x00,
    REQUEST_SENSE = 0x03,
    FORMAT_UNIT = 0x04,
    READ_6 = 0x08,
    WRITE_6 = 0x0a,
    READ_REVERSE = 0x0f,
    INQUIRY = 0x12,
    MODE_SELECT = 0x15,
    RESERVE = 0x16,
    RELEASE = 0x17,
    MODE_SENSE = 0x1a,
    START_STOP = 0x1b,
    ALLOW_MEDIUM_REMOVAL = 0x1e,
    READ_CAPACITY_10 = 0x25,
    READ_10 = 0x28,
    WRITE_10 = 0x2a,
    SEEK_10 = 0x2b,
    WRITE_VERIFY_10 = 0x2e,
    VERIFY_10 = 0x2f,
    SYNCHRONIZE_CACHE = 0x35,
    WRITE_SAME_10 = 0x41,
    UNMAP = 0x42,
    READ_TOC = 0x43,
    GET_CONFIGURATION = 0x46,
    GET_EVENT_STATUS_NOTIFICATION = 0x4a,
    READ_DISC_INFORMATION = 0x51,
    MODE_SELECT_10 = 0x55,
    RESERVE_10 = 0x56,
    RELEASE_10 = 0x57,
    MODE_SENSE_10 = 0x5a,
    ATA_PASSTHROUGH_16 = 0x85,
    READ_16 = 0x88,
    WRITE_16 = 0x8a,
    WRITE_VERIFY_16 = 0x8e,
    VERIFY_16 = 0x8f,
    SYNCHRONIZE_CACHE_16 = 0x91,
    WRITE_SAME_16 = 0x93,
    SERVICE_ACTION_IN_16 = 0x9e,
    REPORT_LUNS = 0xa0,
    ATA_PASSTHROUGH_12 = 0xa1,
    READ_12 = 0xa8,
    WRITE_12 = 0xaa,
    GET_PERFORMANCE = 0xac,
    READ_DVD_STRUCTURE = 0xad,
    WRITE_VERIFY_12 = 0xae,
    VERIFY_12 = 0xaf,
    MECHANISM_STATUS = 0xbd,
};
inline constexpr uint8_t SAI_READ_CAPACITY_16 = 0x10;

struct SCSISense {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
    constexpr bool operator==(const SCSISense &) const = default;
};

inline constexpr int SCSI_SENSE_LEN = 18;
inline constexpr int SCSI_SENSE_LEN_SCANNER = 32;
inline constexpr int SCSI_SENSE_BUF_SIZE = 252;

inline constexpr SCSISense sense_code_NO_SENSE = {0x00, 0x00, 0x00};
inline constexpr SCSISense sense_code_LUN_NOT_READY = {0x02, 0x04, 0x03};
inline constexpr SCSISense sense_code_NO_MEDIUM = {0x02, 0x3a, 0x00};
inline constexpr SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED = {0x02, 0x53, 0x02};
inline constexpr SCSISense sense_code_TARGET_FAILURE = {0x04, 0x44, 0x00};
inline constexpr SCSISense sense_code_INVALID_PARAM_LEN = {0x05, 0x1a, 0x00};
inline constexpr SCSISense sense_code_INVALID_OPCODE = {0x05, 0x20, 0x00};
inline constexpr SCSISense sense_code_LBA_OUT_OF_RANGE = {0x05, 0x21, 0x00};
inline constexpr SCSISense sense_code_INVALID_FIELD = {0x05, 0x24, 0x00};
inline constexpr SCSISense sense_code_LUN_NOT_SUPPORTED = {0x05, 0x25, 0x00};
inline constexpr SCSISense sense_code_INVALID_PARAM = {0x05, 0x26, 0x00};
inline constexpr SCSISense sense_code_INCOMPATIBLE_FORMAT = {0x05, 0x30, 0x00};
inline constexpr SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED = {0x05, 0x39, 0x00};
inline constexpr SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED = {0x05, 0x53, 0x02};
inline constexpr SCSISense sense_code_MEDIUM_CHANGED = {0x06, 0x28, 0x00};
inline constexpr SCSISense sense_code_RESET = {0x06, 0x29, 0x00};
inline constexpr SCSISense sense_code_CAPACITY_CHANGED = {0x06, 0x2a, 0x09};
inline constexpr SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM = {0x06, 0x3a, 0x00};
inline constexpr SCSISense sense_code_REPORTED_LUNS_CHANGED = {0x06, 0x3f, 0x0e};
inline constexpr SCSISense sense_code_WRITE_PROTECTED = {0x07, 0x27, 0x00};
inline constexpr SCSISense sense_code_SPACE_ALLOC_FAILED = {0x07, 0x27, 0x07};
inline constexpr SCSISense sense_code_IO_ERROR = {0x0b, 0x00, 0x06};

// 6, 10, 12 or 16; -1 for group codes 3, 6 and 7.
int scsi_cdb_length(const uint8_t *buf);
// The transfer-length field as stored; -1 without one.
int scsi_cdb_xfer(const uint8_t *buf);
// A block count: a 6-byte CDB's 0 means 256.
uint32_t scsi_data_cdb_xfer(const uint8_t *buf);
// The LBA field; all ones for group codes 3, 6 and 7.
uint64_t scsi_cdb_lba(const uint8_t *buf);

// len > 0.  Too short a buffer parses as ABORTED COMMAND, I/O PROCESS
// TERMINATED.
SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len);
// The 18-byte fixed or 8-byte descriptor form, cut to len; bytes written.
int scsi_build_sense_buf(uint8_t *buf, size_t len, SCSISense sense, bool fixed);
// The whole fixed form into buf (18 bytes).
int scsi_build_sense(uint8_t *buf, SCSISense sense);
int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed);
// 0 for none.
int scsi_sense_to_errno(int key, int asc, int ascq);
int scsi_sense_buf_to_errno(const uint8_t *sense, size_t sense_size);
const char *scsi_command_name(uint8_t cmd);
