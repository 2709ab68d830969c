// SCSI without a device: the CDB fields of each group code, the generic
// parse (transfer length, direction, LBA) by device type, and the sense
// builders and converters, whose output sg_decode_sense reads.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "command-output.h"
#include "hw/scsi/scsi.h"
#include "scsi/utils.h"

namespace {

std::string hex_args(const uint8_t *b, int n)
{
    std::string s;
    char t[4];
    for (int i = 0; i < n; i++) {
        snprintf(t, sizeof(t), "%02x ", b[i]);
        s += t;
    }
    return s;
}

TEST(ScsiCdb, FieldsByGroupCode)
{
    uint8_t read6[6] = {0x08, 0x00, 0x00, 0x10, 0x00, 0x00};
    EXPECT_EQ(scsi_cdb_length(read6), 6);
    EXPECT_EQ(scsi_cdb_xfer(read6), 0);
    EXPECT_EQ(scsi_data_cdb_xfer(read6), 256u);
    EXPECT_EQ(scsi_cdb_lba(read6), 0x10u);
    uint8_t lba21[6] = {0x08, 0xff, 0xff, 0xff, 0x01, 0x00};
    EXPECT_EQ(scsi_cdb_lba(lba21), 0x1fffffu);
    uint8_t r10[10] = {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x02, 0};
    EXPECT_EQ(scsi_cdb_length(r10), 10);
    EXPECT_EQ(scsi_cdb_xfer(r10), 0x102);
    EXPECT_EQ(scsi_cdb_lba(r10), 0x12345678u);
    uint8_t r16[16] = {0x88, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x10, 0, 0, 0};
    EXPECT_EQ(scsi_cdb_length(r16), 16);
    EXPECT_EQ(scsi_cdb_xfer(r16), 0x1000);
    EXPECT_EQ(scsi_cdb_lba(r16), 0x0102030405060708u);
    uint8_t r12[12] = {0xa8, 0, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0};
    EXPECT_EQ(scsi_cdb_length(r12), 12);
    EXPECT_EQ(scsi_cdb_xfer(r12), 3);
    EXPECT_EQ(scsi_cdb_lba(r12), 9u);
    for (uint8_t op : {0x60, 0x7f, 0xc0, 0xff}) {
        uint8_t b[16] = {op};
        EXPECT_EQ(scsi_cdb_length(b), -1) << int(op);
        EXPECT_EQ(scsi_cdb_xfer(b), -1) << int(op);
        EXPECT_EQ(scsi_cdb_lba(b), ~uint64_t(0)) << int(op);
    }
}

TEST(ScsiCdb, CommandNames)
{
    EXPECT_STREQ(scsi_command_name(0x28), "READ_10");
    EXPECT_STREQ(scsi_command_name(0x93), "ERASE_16/WRITE_SAME_16");
    EXPECT_STREQ(scsi_command_name(0xbf), "SEND_DVD_STRUCTURE");
    EXPECT_STREQ(scsi_command_name(0x02), "*UNKNOWN*");
    EXPECT_STREQ(scsi_command_name(0xc0), "*UNKNOWN*");
    int named = 0;
    for (int op = 0; op < 256; op++) {
        named += strcmp(scsi_command_name(uint8_t(op)), "*UNKNOWN*") != 0;
    }
    EXPECT_EQ(named, 106);
}

struct ParseCase {
    const char *what;
    int type;
    std::vector<uint8_t> cdb;
    int rc;
    size_t xfer;
    SCSIXferMode mode;
};

TEST(ScsiParse, TransferLengthDirectionAndLba)
{
    const ParseCase cases[] = {
        {"READ(6) of 0 blocks is 256",
         TYPE_DISK,
         {0x08, 0x00, 0x00, 0x10, 0x00, 0},
         0,
         131072,
         SCSI_XFER_FROM_DEV},
        {"WRITE(10) of 0 blocks",
         TYPE_DISK,
         {0x2a, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         0,
         0,
         SCSI_XFER_NONE},
        {"WRITE(10) of 2 blocks",
         TYPE_DISK,
         {0x2a, 0, 0, 0, 0, 1, 0, 0, 2, 0},
         0,
         1024,
         SCSI_XFER_TO_DEV},
        {"VERIFY(10) BYTCHK clear",
         TYPE_DISK,
         {0x2f, 0, 0, 0, 0, 0, 0, 0, 9, 0},
         0,
         0,
         SCSI_XFER_NONE},
        {"VERIFY(10) BYTCHK and bit 2",
         TYPE_DISK,
         {0x2f, 6, 0, 0, 0, 0, 0, 0, 9, 0},
         0,
         512,
         SCSI_XFER_TO_DEV},
        {"VERIFY(10) BYTCHK alone",
         TYPE_DISK,
         {0x2f, 2, 0, 0, 0, 0, 0, 0, 9, 0},
         0,
         9 * 512,
         SCSI_XFER_TO_DEV},
        {"WRITE SAME(16) NDOB",
         TYPE_DISK,
         {0x93, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0},
         0,
         0,
         SCSI_XFER_NONE},
        {"WRITE SAME(16) with data",
         TYPE_DISK,
         {0x93, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0},
         0,
         512,
         SCSI_XFER_TO_DEV},
        {"ATA PASS-THROUGH(12) sector count",
         TYPE_DISK,
         {0xa1, 0, 0x0e, 0, 4, 0, 0, 0, 0, 0, 0, 0},
         0,
         2048,
         SCSI_XFER_FROM_DEV},
        {"ATA PASS-THROUGH(12) to the device",
         TYPE_DISK,
         {0xa1, 0, 0x06, 0, 4, 0, 0, 0, 0, 0, 0, 0},
         0,
         2048,
         SCSI_XFER_TO_DEV},
        {"ATA PASS-THROUGH(16) extended features",
         TYPE_DISK,
         {0x85, 1, 0x1d, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0x102 * 512,
         SCSI_XFER_FROM_DEV},
        {"BLANK on a CD",
         TYPE_ROM,
         {0xa1, 0, 0x0e, 0, 4, 0, 0, 0, 0, 0, 0, 0},
         0,
         0,
         SCSI_XFER_NONE},
        {"GET PERFORMANCE type 0",
         TYPE_ROM,
         {0xac, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0},
         0,
         56,
         SCSI_XFER_FROM_DEV},
        {"GET PERFORMANCE data type 1",
         TYPE_ROM,
         {0xac, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0},
         0,
         26,
         SCSI_XFER_FROM_DEV},
        {"GET PERFORMANCE type 2",
         TYPE_ROM,
         {0xac, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0},
         0,
         2056,
         SCSI_XFER_FROM_DEV},
        {"START STOP UNIT on a disk", TYPE_DISK, {0x1b, 0, 0, 0, 3, 0}, 0, 0, SCSI_XFER_NONE},
        {"SCAN on a scanner", TYPE_SCANNER, {0x1b, 0, 0, 0, 20, 0}, 0, 20, SCSI_XFER_TO_DEV},
        {"INQUIRY of 256", TYPE_DISK, {0x12, 0, 0, 0x01, 0x00, 0}, 0, 256, SCSI_XFER_FROM_DEV},
        {"READ CAPACITY(10)",
         TYPE_DISK,
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         8,
         SCSI_XFER_FROM_DEV},
        {"FORMAT UNIT with a list on a CD",
         TYPE_ROM,
         {0x04, 0x10, 0, 0, 0, 0},
         0,
         12,
         SCSI_XFER_TO_DEV},
        {"FORMAT UNIT long list", TYPE_DISK, {0x04, 0x30, 0, 0, 0, 0}, 0, 8, SCSI_XFER_TO_DEV},
        {"READ CD",
         TYPE_ROM,
         {0xbe, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0},
         0,
         4096,
         SCSI_XFER_FROM_DEV},
        {"MECHANISM STATUS on a CD",
         TYPE_ROM,
         {0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0},
         0,
         8,
         SCSI_XFER_FROM_DEV},
        {"SET STREAMING on a CD",
         TYPE_ROM,
         {0xb6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0},
         0,
         28,
         SCSI_XFER_TO_DEV},
        {"tape READ(6) fixed", TYPE_TAPE, {0x08, 1, 0, 0, 3, 0}, 0, 3 * 512, SCSI_XFER_FROM_DEV},
        {"tape READ POSITION 6",
         TYPE_TAPE,
         {0x34, 6, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         32,
         SCSI_XFER_FROM_DEV},
        {"tape READ POSITION 2 fails",
         TYPE_TAPE,
         {0x34, 2, 0, 0, 0, 0, 0, 0, 0, 0},
         -1,
         0,
         SCSI_XFER_NONE},
        {"changer READ ELEMENT STATUS",
         TYPE_MEDIUM_CHANGER,
         {0xb8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
         0,
         256,
         SCSI_XFER_FROM_DEV},
        {"group 3 fails", TYPE_DISK, {0x60, 0, 0, 0, 0, 0}, -1, 0, SCSI_XFER_NONE},
        {"group 6 fails", TYPE_DISK, {0xc0, 0, 0, 0, 0, 0}, -1, 0, SCSI_XFER_NONE},
        {"group 7 fails", TYPE_DISK, {0xff, 0, 0, 0, 0, 0}, -1, 0, SCSI_XFER_NONE},
    };
    for (const ParseCase &c : cases) {
        SCSICommand cmd = {};
        std::vector<uint8_t> cdb = c.cdb;
        cdb.resize(16);
        int rc = scsi_cdb_parse(c.type, 512, &cmd, cdb.data());
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc == 0) {
            EXPECT_EQ(cmd.xfer, c.xfer) << c.what;
            EXPECT_EQ(cmd.mode, c.mode) << c.what;
            EXPECT_EQ(cmd.len, scsi_cdb_length(cdb.data())) << c.what;
        }
    }
    // The LBA of a READ(6) comes from bytes 1-3.
    uint8_t read6[16] = {0x08, 0x01, 0x02, 0x03, 0x00};
    SCSICommand cmd = {};
    ASSERT_EQ(scsi_cdb_parse(TYPE_DISK, 512, &cmd, read6), 0);
    EXPECT_EQ(cmd.lba, 0x010203u);
    // A command without an LBA field keeps all ones only when unparsed.
    uint8_t bad[16] = {0x7f};
    EXPECT_EQ(scsi_cdb_parse(TYPE_DISK, 512, &cmd, bad), -1);
    EXPECT_EQ(cmd.lba, ~uint64_t(0));
}

TEST(ScsiSense, BuildersDecodeWithSgDecodeSense)
{
    uint8_t buf[18];
    ASSERT_EQ(scsi_build_sense(buf, sense_code_INVALID_FIELD), 18);
    std::string out = command_output("sg_decode_sense " + hex_args(buf, 18) + " 2>&1");
    EXPECT_NE(out.find("Fixed format, current"), std::string::npos) << out;
    EXPECT_NE(out.find("Illegal Request"), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid field in cdb"), std::string::npos) << out;

    uint8_t d[8];
    ASSERT_EQ(scsi_build_sense_buf(d, sizeof(d), sense_code_RESET, false), 8);
    out = command_output("sg_decode_sense " + hex_args(d, 8) + " 2>&1");
    EXPECT_NE(out.find("Descriptor format, current"), std::string::npos) << out;
    EXPECT_NE(out.find("Unit Attention"), std::string::npos) << out;
    EXPECT_NE(out.find("Power on, reset, or bus device reset occurred"), std::string::npos) << out;

    // Fixed to descriptor and back, through the decoder each time.
    uint8_t conv[18];
    ASSERT_EQ(scsi_convert_sense(buf, 18, conv, 8, false), 8);
    EXPECT_EQ(std::vector<uint8_t>(conv, conv + 8),
              (std::vector<uint8_t>{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}));
    out = command_output("sg_decode_sense " + hex_args(conv, 8) + " 2>&1");
    EXPECT_NE(out.find("Descriptor format"), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid field in cdb"), std::string::npos) << out;
    uint8_t back[18];
    ASSERT_EQ(scsi_convert_sense(conv, 8, back, 18, true), 18);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 18), std::vector<uint8_t>(buf, buf + 18));
    out = command_output("sg_decode_sense " + hex_args(back, 18) + " 2>&1");
    EXPECT_NE(out.find("Fixed format"), std::string::npos) << out;
    for (SCSISense s :
         {sense_code_NO_MEDIUM, sense_code_LBA_OUT_OF_RANGE, sense_code_SPACE_ALLOC_FAILED,
          sense_code_IO_ERROR, sense_code_CAPACITY_CHANGED}) {
        uint8_t b[18];
        scsi_build_sense(b, s);
        EXPECT_EQ(scsi_parse_sense_buf(b, 18), s);
    }
}

TEST(ScsiSense, ConversionEdges)
{
    uint8_t buf[18];
    scsi_build_sense(buf, sense_code_INVALID_FIELD);
    uint8_t four[4];
    EXPECT_EQ(scsi_convert_sense(buf, 18, four, 4, false), 4);
    EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{0x72, 0x05, 0x24, 0}));
    uint8_t none[14];
    memset(none, 0xee, sizeof(none));
    EXPECT_EQ(scsi_convert_sense(nullptr, 0, none, 14, true), 14);
    EXPECT_EQ(std::vector<uint8_t>(none, none + 14),
              (std::vector<uint8_t>{0x70, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0, 0}));
    // Same format: copied as it is.
    uint8_t same[18];
    EXPECT_EQ(scsi_convert_sense(buf, 18, same, 10, true), 10);
    EXPECT_EQ(memcmp(same, buf, 10), 0);
    // Too short to hold a key.
    EXPECT_EQ(scsi_parse_sense_buf(buf, 10), sense_code_IO_ERROR);
    uint8_t shortd[3] = {0x72, 5, 0x24};
    EXPECT_EQ(scsi_parse_sense_buf(shortd, 3), sense_code_IO_ERROR);
}

TEST(ScsiSense, ErrnoMap)
{
    struct {
        int key, asc, ascq, err;
    } cases[] = {
        {0x02, 0x3a, 0x01, ENOMEDIUM}, {0x05, 0x24, 0x00, EINVAL}, {0x06, 0x29, 0x00, 0},
        {0x0b, 0x12, 0x34, ECANCELED}, {0x03, 0x11, 0x00, EIO},    {0x02, 0x04, 0x01, EAGAIN},
        {0x02, 0x04, 0x02, ENOTCONN},  {0x05, 0x21, 0x00, ENOSPC}, {0x07, 0x27, 0x07, ENOSPC},
        {0x05, 0x25, 0x00, ENOTSUP},   {0x07, 0x27, 0x00, EACCES}, {0x05, 0x99, 0x00, EIO},
        {0x00, 0x00, 0x00, 0},         {0x01, 0x17, 0x00, 0},
    };
    for (auto c : cases) {
        EXPECT_EQ(scsi_sense_to_errno(c.key, c.asc, c.ascq), c.err)
            << c.key << "/" << c.asc << "/" << c.ascq;
    }
    EXPECT_EQ(scsi_sense_buf_to_errno(nullptr, 0), EIO);
    uint8_t b[18];
    scsi_build_sense(b, sense_code_NO_MEDIUM);
    EXPECT_EQ(scsi_sense_buf_to_errno(b, 18), ENOMEDIUM);
}

} // namespace
