// The tables whose layout no machine changes: RSDT and XSDT, SLIT, FADT
// of each revision, the SRAT memory entry and the standard header; each
// finished by a firmware-side run of the linker script and read back by
// acpica's disassembler.
#include "util/osdep.h"

#include "hw/acpi/aml-build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "acpi-fixture.h"
#include "sysemu/numa.h"

using acpi_oracle::get_le;
using acpi_oracle::has_field;

namespace {

using Bytes = std::vector<uint8_t>;

// Passed to run_linker as the first free address. It is already a multiple of the 64-byte
// alignment the fixture's allocate record asks for, so the file lands exactly here and a table at
// offset n ends up at 0x100000 + n.
constexpr uint64_t TABLES_ADDRESS = 0x100000;

// Gives the tests two views of one growing blob: data() shows the bytes as the builders wrote
// them, linked() a copy after the script has run. A test can therefore compare a field before and
// after linking.
struct TablesFixture : acpi_oracle::BuiltTablesFixture {
    // The add-pointer records of the script: (destination offset, size).
    std::vector<std::pair<uint32_t, unsigned>> pointers() const
    {
        std::vector<std::pair<uint32_t, unsigned>> out;
        const auto *r = reinterpret_cast<const uint8_t *>(tables.linker->cmd_blob->data);
        // Records are 128 bytes each. Command 2 adds a pointer; its destination offset is at byte
        // 116 and its width at byte 120, the places run_linker reads too. Results keep the
        // script's order.
        for (size_t off = 0; off < tables.linker->cmd_blob->len; off += 128) {
            if (get_le(r + off, 4) == 2) {
                out.emplace_back(uint32_t(get_le(r + off + 116, 4)), r[off + 120]);
            }
        }
        return out;
    }

    // The table file as the firmware leaves it at TABLES_ADDRESS.
    Bytes linked() const
    {
        // The script runs on copies, so this can be called in the middle of a test and again after
        // more tables are appended. It relies on the allocate record written by the base fixture;
        // without it the lookup by file name would throw.
        return acpi_oracle::run_linker(acpi_oracle::bytes_of(tables.linker->cmd_blob),
                                       {{ACPI_BUILD_TABLE_FILE,
                                         acpi_oracle::bytes_of(tables.table_data)}},
                                       TABLES_ADDRESS)
            .at(ACPI_BUILD_TABLE_FILE)
            .bytes;
    }

    // There is no bounds check: start + len must not pass the end of b.
    static Bytes slice(const Bytes &b, size_t start, size_t len)
    {
        return Bytes(b.begin() + long(start), b.begin() + long(start + len));
    }
};

AcpiFadtValues sample_fadt(uint8_t rev)
{
    // The empty initializer leaves the three table offsets unset. A test that wants the FADT
    // linked to other tables has to set them itself.
    AcpiFadtValues f = {};
    f.rev = rev;
    f.pm1a_evt = {AML_AS_SYSTEM_IO, 32, 0, 0, 0x600};
    f.pm1a_cnt = {AML_AS_SYSTEM_IO, 16, 0, 0, 0x604};
    f.pm_tmr = {AML_AS_SYSTEM_IO, 32, 0, 0, 0x608};
    // The width is in bits: 128 bits are 16 bytes, which the disassembly shows as a GPE0 block
    // length of hex 10.
    f.gpe0_blk = {AML_AS_SYSTEM_IO, 128, 0, 1, 0x620};
    f.reset_reg = {AML_AS_SYSTEM_IO, 8, 0, 0, 0xCF9};
    f.reset_val = 0x0F;
    f.flags = 0x81A5;
    f.smi_cmd = 0xB2;
    f.sci_int = 9;
    f.int_model = 1;
    f.acpi_enable_cmd = 0x02;
    f.acpi_disable_cmd = 0x03;
    f.rtc_century = 0x32;
    f.plvl2_lat = 0xFFF;
    f.plvl3_lat = 0xFFF;
    f.arm_boot_arch = 0x3;
    f.minor_ver = 1;
    return f;
}

TEST_F(TablesFixture, FadtLengthFollowsItsRevision)
{
    // The revision 1 table ends at byte 116, just where the reset register would begin, so that
    // row has no reset value to look for.
    const struct {
        uint8_t rev;
        unsigned len;
        const char *reset;
    } cases[] = {{1, 116, nullptr}, {3, 244, "0F"}, {5, 268, "0F"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.rev));
        // Each pass appends to the same blob, so start moves from 0 to 116 to 360, and every field
        // is read relative to it.
        const unsigned start = tables.table_data->len;
        const AcpiFadtValues f = sample_fadt(c.rev);
        build_fadt(tables.table_data, tables.linker, &f, nullptr, nullptr);
        ASSERT_EQ(tables.table_data->len - start, c.len);
        EXPECT_EQ(get_le(data() + start + 4, 4), c.len);
        EXPECT_EQ(data()[start + 8], c.rev);

        // The disassembler is given the linked bytes because the checksum is filled in only by the
        // script, and clean_disassembly fails on a wrong one.
        const Bytes fadt = slice(linked(), start, c.len);
        const std::string asl = acpi_oracle::clean_disassembly(fadt);
        EXPECT_TRUE(has_field(asl, "PM1A Event Block Address", "00000600")) << asl;
        EXPECT_TRUE(has_field(asl, "PM1A Control Block Address", "00000604")) << asl;
        EXPECT_TRUE(has_field(asl, "PM Timer Block Address", "00000608")) << asl;
        EXPECT_TRUE(has_field(asl, "GPE0 Block Length", "10")) << asl;
        EXPECT_TRUE(has_field(asl, "SCI Interrupt", "0009")) << asl;
        EXPECT_TRUE(has_field(asl, "SMI Command Port", "000000B2")) << asl;
        EXPECT_TRUE(has_field(asl, "RTC Century Index", "32")) << asl;
        EXPECT_TRUE(has_field(asl, "Flags (decoded below)", "000081A5")) << asl;
        if (c.reset) {
            EXPECT_TRUE(has_field(asl, "Value to cause reset", c.reset)) << asl;
            // The reset register is a 12-byte generic address at 116: four bytes of space, width,
            // offset and access size, then the 8-byte address.
            EXPECT_EQ(get_le(&fadt[116 + 4], 8), 0xCF9u);
        }
    }
    // No table offsets given: no pointer records.
    EXPECT_TRUE(pointers().empty());
}

TEST_F(TablesFixture, FadtArmFieldsOnlyFromRevisionFiveWithAMinorVersion)
{
    const struct {
        uint8_t rev, minor;
        uint16_t arm;
        uint8_t minor_written;
    } cases[] = {{3, 1, 0, 0}, {5, 0, 0, 0}, {5, 1, 3, 1}};
    // Only the last row, revision 5 with minor version 1, keeps the ARM boot flags and the minor
    // version. In the others both must read 0 although sample_fadt sets arm_boot_arch to 3.
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.rev) * 10 + c.minor);
        const unsigned start = tables.table_data->len;
        AcpiFadtValues f = sample_fadt(c.rev);
        f.minor_ver = c.minor;
        build_fadt(tables.table_data, tables.linker, &f, nullptr, nullptr);
        EXPECT_EQ(get_le(data() + start + 129, 2), c.arm);
        EXPECT_EQ(data()[start + 131], c.minor_written);
    }
}

TEST_F(TablesFixture, FadtLinksTheGivenTables)
{
    // The FACS sits at offset 0, the DSDT at 0x40 and the FADT at 0x64, after the 0x24 bytes
    // reserved for the DSDT.
    acpi_data_reserve(tables.table_data, 0x40); // a FACS
    const unsigned dsdt = tables.table_data->len;
    acpi_data_reserve(tables.table_data, 0x24);
    const unsigned start = tables.table_data->len;
    AcpiFadtValues f = sample_fadt(3);
    // Zero is a given offset here, not an absent one: the pointer record at start + 36 is expected
    // for it.
    f.facs_tbl_offset = 0;
    f.dsdt_tbl_offset = dsdt;
    f.xdsdt_tbl_offset = dsdt;
    build_fadt(tables.table_data, tables.linker, &f, nullptr, nullptr);

    using P = std::pair<uint32_t, unsigned>;
    // The comparison includes the order of the records as well as their places. With start at 100
    // they patch bytes 136, 140 and 240, the last one eight bytes wide.
    EXPECT_EQ(pointers(), (std::vector<P>{{start + 36, 4}, {start + 40, 4}, {start + 140, 8}}));
    const Bytes b = linked();
    EXPECT_EQ(get_le(&b[start + 36], 4), TABLES_ADDRESS);
    EXPECT_EQ(get_le(&b[start + 40], 4), TABLES_ADDRESS + dsdt);
    EXPECT_EQ(get_le(&b[start + 132], 8), 0u); // X_FIRMWARE_CTRL is never linked
    EXPECT_EQ(get_le(&b[start + 140], 8), TABLES_ADDRESS + dsdt);
}

TEST_F(TablesFixture, FadtRevisionAboveFiveAsserts)
{
    // In this style the child process runs the test again from its beginning up to the death
    // statement, so the abort leaves the parent's tables alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const AcpiFadtValues f = sample_fadt(6);
    EXPECT_DEATH(build_fadt(tables.table_data, tables.linker, &f, nullptr, nullptr),
                 "aml-build.*f->rev == 5");
}

TEST_F(TablesFixture, RsdtEntriesHoldTheOffsetsUntilTheFirmwareLinksThem)
{
    GArray *offsets = g_array_new(FALSE, TRUE, sizeof(uint32_t));
    for (unsigned i = 0; i < 5; i++) {
        // The offset is noted before the table's bytes are reserved, so that it names the table's
        // first byte and not its end.
        acpi_table_offsets_add(offsets, tables.table_data);
        // Five small tables, each with its header.
        const unsigned start = tables.table_data->len;
        // The lengths run from 36 to 40, which puts the tables at 0, 36, 73, 111 and 150 and the
        // RSDT at 190. The header pointer is computed after this call because growing the array
        // may move its data.
        acpi_data_reserve(tables.table_data, 36 + i);
        acpi_build_table_header(tables.linker, tables.table_data,
                                reinterpret_cast<AcpiTableHeader *>(tables.table_data->data + start),
                                "TST0", 36 + i, 1, nullptr, nullptr);
    }
    const unsigned rsdt = tables.table_data->len;
    build_rsdt(tables.table_data, tables.linker, offsets, "OEMID1", "OEMTABLE");
    // A 36-byte header and five 4-byte entries.
    ASSERT_EQ(tables.table_data->len - rsdt, 56u);
    const Bytes b = linked();
    for (unsigned i = 0; i < 5; i++) {
        const uint32_t offset = g_array_index(offsets, uint32_t, i);
        // The firmware adds the file's address to what the field already holds, so the unlinked
        // entry has to contain the offset.
        EXPECT_EQ(get_le(data() + rsdt + 36 + 4 * i, 4), offset);
        EXPECT_EQ(get_le(&b[rsdt + 36 + 4 * i], 4), TABLES_ADDRESS + offset);
    }
    const std::string asl = acpi_oracle::clean_disassembly(slice(b, rsdt, 56));
    EXPECT_TRUE(has_field(asl, "Oem ID", "\"OEMID1\"")) << asl;
    EXPECT_TRUE(has_field(asl, "Oem Table ID", "\"OEMTABLE\"")) << asl;
    char last[16];
    // The disassembler numbers entries from 0, so its entry 4 is the fifth table: offset 150 is
    // 0x96, giving 00100096.
    snprintf(last, sizeof last, "%08X",
             unsigned(TABLES_ADDRESS + g_array_index(offsets, uint32_t, 4)));
    EXPECT_TRUE(has_field(asl, "ACPI Table Address   4", last))
        << asl;
    g_array_free(offsets, TRUE);
}

TEST_F(TablesFixture, XsdtHasEightByteEntries)
{
    GArray *offsets = g_array_new(FALSE, TRUE, sizeof(uint32_t));
    acpi_table_offsets_add(offsets, tables.table_data);
    acpi_data_reserve(tables.table_data, 36);
    acpi_build_table_header(tables.linker, tables.table_data,
                            reinterpret_cast<AcpiTableHeader *>(tables.table_data->data), "TST0",
                            36, 1, nullptr, nullptr);
    build_xsdt(tables.table_data, tables.linker, offsets, nullptr, nullptr);
    EXPECT_EQ(tables.table_data->len - 36, 44u);
    const Bytes b = linked();
    // The first 36 skips the small table, the second the XSDT's own header. The offsets array
    // still has 4-byte elements; only the entries in the table are wider.
    EXPECT_EQ(get_le(&b[36 + 36], 8), TABLES_ADDRESS);
    const std::string asl = acpi_oracle::clean_disassembly(slice(b, 36, 44));
    EXPECT_TRUE(has_field(asl, "Signature", "\"XSDT\"")) << asl;
    g_array_free(offsets, TRUE);
}

// Sets up two nodes in the process-wide NUMA state. The two cross distances differ, 20 and 21, so
// a table written column by column would not match.
struct SlitFixture : TablesFixture {
    SlitFixture()
    {
        nb_numa_nodes = 2;
        memset(numa_info, 0, sizeof numa_info);
        numa_info[0].distance[0] = numa_info[1].distance[1] = 10;
        numa_info[0].distance[1] = 20;
        numa_info[1].distance[0] = 21;
    }
    ~SlitFixture() override
    {
        // These globals outlive the fixture, so they are cleared to keep the two nodes from
        // showing up in later tests.
        nb_numa_nodes = 0;
        memset(numa_info, 0, sizeof numa_info);
    }
};

TEST_F(SlitFixture, TwoNodesGiveTheirDistancesRowByRow)
{
    build_slit(tables.table_data, tables.linker);
    // A 36-byte header, an 8-byte node count and 2 * 2 one-byte distances.
    ASSERT_EQ(tables.table_data->len, 48u);
    EXPECT_EQ(get_le(data() + 36, 8), 2u);
    EXPECT_EQ(Bytes(data() + 44, data() + 48), (Bytes{10, 20, 21, 10}));
    const std::string asl = acpi_oracle::clean_disassembly(linked());
    EXPECT_TRUE(has_field(asl, "Localities", "0000000000000002")) << asl;
    EXPECT_TRUE(has_field(asl, "Oem ID", "\"BOCHS \"")) << asl;
    EXPECT_TRUE(has_field(asl, "Oem Table ID", "\"BXPCSLIT\"")) << asl;
    EXPECT_TRUE(has_field(asl, "Locality   0", "0A 14")) << asl;
    EXPECT_TRUE(has_field(asl, "Locality   1", "15 0A")) << asl;
}

TEST_F(SlitFixture, AMissingDistanceAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Zero stands for a distance nobody set. The brackets and dots in the pattern are escaped so
    // that they match the assertion's text literally.
    numa_info[1].distance[0] = 0;
    EXPECT_DEATH(build_slit(tables.table_data, tables.linker),
                 "aml-build.*numa_info\\[i\\]\\.distance\\[j\\]");
}

TEST(SratMemory, FillsTheFortyByteEntry)
{
    AcpiSratMemoryAffinity entry;
    // A non-zero fill makes any byte the builder leaves unwritten show up, since the reserved
    // bytes are expected to be 0.
    memset(&entry, 0xEE, sizeof entry);
    build_srat_memory(&entry, 0x100000000, 0x80000000, 3,
                      MEM_AFFINITY_ENABLED | MEM_AFFINITY_HOTPLUGGABLE);
    Bytes want(40, 0);
    want[0] = 1;
    want[1] = 40;
    want[2] = 3;
    // The base starts at byte 8, low byte first, so byte 12 carries bits 32 to 39.
    want[12] = 1;                     // base 1 << 32
    want[16 + 3] = 0x80;              // length 0x80000000
    want[28] = 3;                     // flags
    const auto *p = reinterpret_cast<const uint8_t *>(&entry);
    EXPECT_EQ(Bytes(p, p + 40), want);
}

TEST_F(TablesFixture, HeaderCarriesDefaultOrGivenIdsAndAChecksumRecord)
{
    // Keeps the first table away from offset 0, so a checksum record that ignored the table's
    // start would be noticed. The two tables begin at 8 and 48.
    acpi_data_reserve(tables.table_data, 8);
    for (const char *oem : {static_cast<const char *>(nullptr), "ABCDEFGH"}) {
        const unsigned start = tables.table_data->len;
        auto *h = static_cast<AcpiTableHeader *>(acpi_data_reserve(tables.table_data, 40));
        // A leftover value, so that the 0 expected below must come from the header builder and not
        // from freshly reserved memory.
        h->checksum = 0x77;
        acpi_build_table_header(tables.linker, tables.table_data, h, "TEST", 40, 2, oem, oem);
        h = reinterpret_cast<AcpiTableHeader *>(tables.table_data->data + start);
        EXPECT_EQ(std::string(h->signature, 4), "TEST");
        EXPECT_EQ(h->length, 40u);
        EXPECT_EQ(h->revision, 2);
        EXPECT_EQ(h->checksum, 0);
        // The ID fields have no terminating null, hence the explicit lengths. The OEM ID holds six
        // characters, so the given string is cut to ABCDEF, and the default is padded with a
        // blank.
        EXPECT_EQ(std::string(h->oem_id, 6), oem ? "ABCDEF" : "BOCHS ");
        EXPECT_EQ(std::string(h->oem_table_id, 8), oem ? "ABCDEFGH" : "BXPCTEST");
        EXPECT_EQ(h->oem_revision, 1u);
        EXPECT_EQ(std::string(h->asl_compiler_id, 4), "BXPC");
        EXPECT_EQ(h->asl_compiler_revision, 1u);

        // The last record asks for the checksum of exactly this table.
        const auto *r = reinterpret_cast<const uint8_t *>(tables.linker->cmd_blob->data) +
                        tables.linker->cmd_blob->len - 128;
        EXPECT_EQ(get_le(r, 4), 3u);
        // The checksum is byte 9 of the header, so the records name offsets 17 and 57.
        EXPECT_EQ(get_le(r + 60, 4), start + 9);
        EXPECT_EQ(get_le(r + 64, 4), start);
        EXPECT_EQ(get_le(r + 68, 4), 40u);
        const Bytes b = linked();
        // Once the script has stored the checksum, the table's 40 bytes add up to 0 modulo 256.
        EXPECT_EQ(acpi_oracle::byte_sum(&b[start], 40), 0);
    }
}

} // namespace
