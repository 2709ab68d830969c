// The table linker script: record layout, the order of its records, the
// bytes it pre-writes into the files, and its assertions.
#include "util/osdep.h"

#include "hw/acpi/bios-linker-loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acpi-fixture.h"
#include "hw/core/zdev-test.h"
#include "hw/nvram/fw-cfg-reader.h"
#include "hw/nvram/fw_cfg.h"
#include "util/main-loop.h"

using acpi_oracle::get_le;

namespace {

// Issues bios_linker_loader calls on small in-memory files, then compares the command blob and the
// file bytes with values written out by hand. The fixture gives its tests a fresh linker and three
// zeroed byte arrays; a test allocates a file under a name before other commands refer to that
// name. Most tests decode single records by offset, one hands the whole script to
// acpi_oracle::run_linker to see its combined effect, and the last provokes assertions in child
// processes.
constexpr size_t RECORD = 128;

struct LinkerFixture : ::testing::Test {
    BiosLinker *linker = bios_linker_loader_init();
    GArray *tables = g_array_new(FALSE, TRUE, 1);
    GArray *tpmlog = g_array_new(FALSE, TRUE, 1);
    GArray *rsdp = g_array_new(FALSE, TRUE, 1);

    LinkerFixture()
    {
        // The arrays are created with the clear flag, so growing them yields zero bytes. The
        // length 0x100 is also the limit that the out-of-range cases in
        // ViolatedPreconditionsAssert are built around.
        g_array_set_size(tables, 0x100);
        g_array_set_size(tpmlog, 0x40);
        g_array_set_size(rsdp, 20);
    }
    ~LinkerFixture() override
    {
        // The linker is released before the arrays it was given; the arrays stay the fixture's to
        // free.
        bios_linker_loader_cleanup(linker);
        g_array_free(tables, TRUE);
        g_array_free(tpmlog, TRUE);
        g_array_free(rsdp, TRUE);
    }

    // The division drops an incomplete trailing record, so a test that cares about the exact
    // length compares cmd_blob->len itself.
    size_t records() const { return linker->cmd_blob->len / RECORD; }
    const uint8_t *record(size_t i) const
    {
        // The index must be below records(). The pointer leads into the blob's own buffer, which
        // may move when a later command makes the blob grow, so fetch it after the last command.
        return reinterpret_cast<const uint8_t *>(linker->cmd_blob->data) + i * RECORD;
    }
    static std::string name_at(const uint8_t *p)
    {
        // A name field spans 56 bytes, and the bound stops the scan there even if no terminator is
        // found.
        return std::string(reinterpret_cast<const char *>(p), strnlen((const char *)p, 56));
    }
};

TEST_F(LinkerFixture, AllocateRecordsHeadTheScriptInReverseCallOrder)
{
    // Allocations are mixed with other commands on purpose. Each allocation goes to the front,
    // giving rsdp, log, tables, while the checksum and the pointer keep their call order behind
    // them. A file is therefore allocated before any command that uses it.
    bios_linker_loader_alloc(linker, "etc/acpi/tables", tables, 64, BiosLinkerZone::High);
    bios_linker_loader_add_checksum(linker, "etc/acpi/tables", 0, 0x24, 9);
    bios_linker_loader_alloc(linker, "etc/tpm/log", tpmlog, 4096, BiosLinkerZone::High);
    bios_linker_loader_add_pointer(linker, "etc/acpi/tables", 0x40, 4, "etc/tpm/log", 0);
    bios_linker_loader_alloc(linker, "etc/acpi/rsdp", rsdp, 16, BiosLinkerZone::FSeg);

    // Fatal on mismatch, because the checks below read five records without looking at the length
    // again.
    ASSERT_EQ(linker->cmd_blob->len, 5 * RECORD);
    const struct {
        uint32_t command;
        const char *file;
    } want[] = {
        {1, "etc/acpi/rsdp"},   {1, "etc/tpm/log"},     {1, "etc/acpi/tables"},
        {3, "etc/acpi/tables"}, {2, "etc/acpi/tables"},
    };
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(get_le(record(i), 4), want[i].command);
        EXPECT_EQ(name_at(record(i) + 4), want[i].file);
    }
    // Alignment and zone of each allocation.
    EXPECT_EQ(get_le(record(0) + 60, 4), 16u);
    // The zone is a single byte right after the 4-byte alignment: 2 for FSeg, 1 for High.
    EXPECT_EQ(record(0)[64], 2);
    EXPECT_EQ(get_le(record(1) + 60, 4), 4096u);
    EXPECT_EQ(record(1)[64], 1);
    EXPECT_EQ(get_le(record(2) + 60, 4), 64u);
    EXPECT_EQ(record(2)[64], 1);
}

TEST_F(LinkerFixture, RecordsCarryTheirFieldsAtTheirOffsetsAndZeroElsewhere)
{
    // These two allocations fill records 0 and 1, so the three commands under test start at record
    // 2.
    bios_linker_loader_alloc(linker, "a", tables, 8, BiosLinkerZone::High);
    bios_linker_loader_alloc(linker, "b", tpmlog, 8, BiosLinkerZone::High);
    bios_linker_loader_add_pointer(linker, "a", 0x10, 8, "b", 0x3F);
    bios_linker_loader_add_checksum(linker, "a", 0x20, 0x30, 0x29);
    bios_linker_loader_write_pointer(linker, "etc/out", 0x8, 2, "b", 0x4);

    // The fields of each record: (offset, size, value); every other byte
    // of the record is 0.
    struct Field {
        size_t off, size;
        uint64_t value;
    };
    // The add-pointer row has no field for its source offset 0x3F, because that value goes into
    // the destination file instead. The write-pointer record does carry its source offset, at 120,
    // which puts the size at 124 rather than 120. Its destination "etc/out" is never allocated
    // here.
    const std::vector<Field> want[] = {
        {{0, 4, 2}, {4, 1, 'a'}, {60, 1, 'b'}, {116, 4, 0x10}, {120, 1, 8}},
        {{0, 4, 3}, {4, 1, 'a'}, {60, 4, 0x29}, {64, 4, 0x20}, {68, 4, 0x30}},
        {{0, 4, 4},
         {4, 4, uint32_t('e' | 't' << 8 | 'c' << 16 | '/' << 24)},
         {8, 3, uint32_t('o' | 'u' << 8 | 't' << 16)},
         {60, 1, 'b'},
         {116, 4, 0x8},
         {120, 4, 0x4},
         {124, 1, 2}},
    };
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> expect(RECORD, 0);
        for (const Field &f : want[i]) {
            for (size_t b = 0; b < f.size; b++) {
                // Values are laid out lowest byte first: 0x10 with size 4 at offset 116 becomes 10
                // 00 00 00. Comparing all 128 bytes afterwards also catches a stray write between
                // fields.
                expect[f.off + b] = uint8_t(f.value >> (8 * b));
            }
        }
        const uint8_t *r = record(2 + i);
        EXPECT_EQ(std::vector<uint8_t>(r, r + RECORD), expect);
    }
}

TEST_F(LinkerFixture, AddPointerPreWritesTheSourceOffsetInItsSize)
{
    bios_linker_loader_alloc(linker, "etc/acpi/tables", tables, 64, BiosLinkerZone::High);
    // A non-zero fill makes the pointer's upper zero bytes visible. On the zeroed array, a 4-byte
    // field for 0x24 would look right even if only its first byte had been written.
    memset(tables->data, 0xEE, tables->len);
    const struct {
        uint32_t at;
        uint8_t size;
        uint32_t src_offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0x10, 4, 0x24, {0x24, 0x00, 0x00, 0x00}},
        {0x20, 1, 0x7F, {0x7F}},
        {0x30, 2, 0xAB, {0xAB, 0x00}},
        {0x40, 8, 0xFF, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The fields start 16 bytes apart and are at most 8 long, so the byte checked after each one
    // still has its fill value.
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.size));
        bios_linker_loader_add_pointer(linker, "etc/acpi/tables", c.at, c.size, "etc/acpi/tables",
                                       c.src_offset);
        const auto *p = reinterpret_cast<const uint8_t *>(tables->data) + c.at;
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.size), c.bytes);
        // The bytes after the field are not touched.
        EXPECT_EQ(p[c.size], 0xEE);
    }
}

TEST_F(LinkerFixture, LongNameIsCutInTheRecordButFoundInFull)
{
    // Sixty characters exceed the 55 that fit in the field beside the terminator.
    const std::string name(60, 'n');
    bios_linker_loader_alloc(linker, name.c_str(), tables, 1, BiosLinkerZone::High);
    ASSERT_NE(bios_linker_find_file(linker, name.c_str()), nullptr);
    // This prefix is exactly what the record stores, so finding no file shows that the lookup
    // compares full names and not the shortened ones.
    EXPECT_EQ(bios_linker_find_file(linker, name.substr(0, 55).c_str()), nullptr);
    // Commands naming the file by its full name still find it.
    bios_linker_loader_add_checksum(linker, name.c_str(), 0, 16, 4);

    ASSERT_EQ(records(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(name_at(record(i) + 4), std::string(55, 'n'));
        EXPECT_EQ(record(i)[4 + 55], 0);
    }
}

TEST_F(LinkerFixture, AddChecksumZeroesTheChecksumByte)
{
    bios_linker_loader_alloc(linker, "etc/acpi/tables", tables, 64, BiosLinkerZone::High);
    // Both bytes lie inside the summed range 0 to 35, yet only the one at the checksum offset may
    // change.
    tables->data[9] = char(0x5A);
    tables->data[10] = char(0x33);
    bios_linker_loader_add_checksum(linker, "etc/acpi/tables", 0, 36, 9);
    EXPECT_EQ(uint8_t(tables->data[9]), 0);
    EXPECT_EQ(uint8_t(tables->data[10]), 0x33);
}

TEST_F(LinkerFixture, ScriptRunByAFirmwareLinksAndChecksums)
{
    bios_linker_loader_alloc(linker, "etc/acpi/tables", tables, 64, BiosLinkerZone::High);
    bios_linker_loader_alloc(linker, "etc/acpi/rsdp", rsdp, 16, BiosLinkerZone::FSeg);
    tables->data[0x50] = 0x11;
    // The pointer must precede the checksum. Linking rewrites bytes 16 to 19, which lie inside the
    // summed 20 bytes, so a checksum computed earlier would no longer match once the address is
    // added.
    bios_linker_loader_add_pointer(linker, "etc/acpi/rsdp", 16, 4, "etc/acpi/tables", 0x50);
    bios_linker_loader_add_checksum(linker, "etc/acpi/rsdp", 0, 20, 8);

    const auto loaded = acpi_oracle::run_linker(
        acpi_oracle::bytes_of(linker->cmd_blob),
        {{"etc/acpi/tables", acpi_oracle::bytes_of(tables)},
         {"etc/acpi/rsdp", acpi_oracle::bytes_of(rsdp)}});
    const auto &r = loaded.at("etc/acpi/rsdp");
    // The file already held 0x50 before the run; linking adds the load address of the tables to
    // it.
    EXPECT_EQ(get_le(&r.bytes[16], 4), loaded.at("etc/acpi/tables").address + 0x50);
    EXPECT_EQ(acpi_oracle::byte_sum(r.bytes.data(), 20), 0);
}

// The answer is false for two separate reasons, so it is asked twice: first with no device at all,
// then with one that lacks DMA.
TEST(LinkerWritePointer, NeedsADmaCapableConfigurationDevice)
{
    zdev_test_init();
    zyva_mutex_lock_iothread();
    fw_cfg_test_memory_init();
    EXPECT_FALSE(bios_linker_loader_can_write_pointer());
    // The device here moves items only through its data port.
    ASSERT_NE(fw_cfg_init_io(0x510), nullptr);
    EXPECT_FALSE(bios_linker_loader_can_write_pointer());
    zyva_mutex_unlock_iothread();
}

TEST_F(LinkerFixture, ViolatedPreconditionsAssert)
{
    // In this style each death test runs the binary again in a child, so the fixture and the
    // allocation of "t" are set up anew there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bios_linker_loader_alloc(linker, "t", tables, 1, BiosLinkerZone::High);
    // Each call is stored, not run, so that it fails only inside EXPECT_DEATH. Arguments sit just
    // past a limit while satisfying the other checks: 0x10 + 0xF1 is 0x101, one over the length,
    // and size 0 at 0x100 passes the end check but fails the start check.
    const struct {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"!(alloc_align & (alloc_align - 1))",
         [&] { bios_linker_loader_alloc(linker, "u", tpmlog, 3, BiosLinkerZone::High); }},
        {"!bios_linker_find_file(linker, file_name)",
         [&] { bios_linker_loader_alloc(linker, "t", tpmlog, 1, BiosLinkerZone::High); }},
        {"file", [&] { bios_linker_loader_add_checksum(linker, "nosuch", 0, 1, 0); }},
        {"start_offset < file->blob->len",
         [&] { bios_linker_loader_add_checksum(linker, "t", 0x100, 0, 0x100); }},
        {"start_offset + size <= file->blob->len",
         [&] { bios_linker_loader_add_checksum(linker, "t", 0x10, 0xF1, 0x10); }},
        {"checksum_offset >= start_offset",
         [&] { bios_linker_loader_add_checksum(linker, "t", 0x10, 0x10, 0xF); }},
        {"checksum_offset + 1 <= start_offset + size",
         [&] { bios_linker_loader_add_checksum(linker, "t", 0x10, 0x10, 0x20); }},
        {"dst_file", [&] { bios_linker_loader_add_pointer(linker, "nosuch", 0, 4, "t", 0); }},
        {"source_file", [&] { bios_linker_loader_add_pointer(linker, "t", 0, 4, "nosuch", 0); }},
        {"dst_patched_offset < dst_file->blob->len",
         [&] { bios_linker_loader_add_pointer(linker, "t", 0x100, 1, "t", 0); }},
        {"dst_patched_offset + dst_patched_size <= dst_file->blob->len",
         [&] { bios_linker_loader_add_pointer(linker, "t", 0xFE, 4, "t", 0); }},
        {"src_offset < source_file->blob->len",
         [&] { bios_linker_loader_add_pointer(linker, "t", 0, 4, "t", 0x100); }},
        {"valid_pointer_size(dst_patched_size)",
         [&] { bios_linker_loader_add_pointer(linker, "t", 0, 3, "t", 0); }},
        {"source_file", [&] { bios_linker_loader_write_pointer(linker, "o", 0, 4, "nosuch", 0); }},
        {"src_offset < source_file->blob->len",
         [&] { bios_linker_loader_write_pointer(linker, "o", 0, 4, "t", 0x100); }},
        {"valid_pointer_size(dst_patched_size)",
         [&] { bios_linker_loader_write_pointer(linker, "o", 0, 5, "t", 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The assertion text contains characters such as parentheses and plus signs, so it is
        // escaped to match literally.
        EXPECT_DEATH(c.call(), "bios-linker-loader.*" + acpi_oracle::escape_regex(c.what));
    }
}

} // namespace
