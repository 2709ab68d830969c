// The PC machines' fixed ACPI tables built from machine facts: FADT
// values of both chipsets, FACS, MADT with and without x2APIC CPUs, SRAT
// memory layout around the holes and the hot-plug region, MCFG, DMAR,
// HPET and the RSDP; each finished by a firmware-side run of the linker
// script and read back by acpica's disassembler.
#include "util/osdep.h"

#include "hw/i386/acpi-build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hw/acpi/acpi-fixture.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/boards.h"
#include "hw/core/zdev-test.h"
#include "hw/i386/ich9.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/tpm.h"
#include "zom/object.h"

using acpi_oracle::get_le;
using acpi_oracle::has_field;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t TABLES_ADDRESS = 0x100000;
constexpr uint64_t GiB = 1ull << 30;

struct PcTablesFixture : acpi_oracle::BuiltTablesFixture {
    // Plays the firmware's part: runs the linker script over copies of the built blobs and returns
    // the files as they would lie in guest memory. The blobs in tables stay unlinked, so raw
    // offsets can still be checked afterwards.
    std::map<std::string, acpi_oracle::LoadedFile> run() const
    {
        std::map<std::string, Bytes> files = {
            {ACPI_BUILD_TABLE_FILE, acpi_oracle::bytes_of(tables.table_data)}};
        // Most tests build no RSDP, and the file is then left out of the set.
        if (tables.rsdp->len) {
            files[ACPI_BUILD_RSDP_FILE] = acpi_oracle::bytes_of(tables.rsdp);
        }
        return acpi_oracle::run_linker(acpi_oracle::bytes_of(tables.linker->cmd_blob), files,
                                       TABLES_ADDRESS);
    }

    // The linked table that starts at start.
    Bytes table(unsigned start) const
    {
        const Bytes all = run().at(ACPI_BUILD_TABLE_FILE).bytes;
        // ACPI tables carry their total length in bytes 4 to 7, so a table can be cut out of the
        // blob even when others follow it. FACS has its length there too.
        const uint32_t len = uint32_t(get_le(&all[start + 4], 4));
        return Bytes(all.begin() + start, all.begin() + start + len);
    }
};

// The FADT test expects addresses derived from the 0x600 base: PM1A control at 0x604 and the PM
// timer at 0x608. The GPE0 block at 0x620, 0x10 bytes long, is passed through as given.
constexpr AcpiPmIoFacts ICH9_PM = {0x600, 9, 0x02, 0x03, 0x620, 0x10};

TEST_F(PcTablesFixture, FadtFlagsFollowTheChipsetAndTheCpuCount)
{
    // Going from 8 to 9 CPUs adds 0x00040000 to the flags on both chipsets, and ICH9 adds 0x400,
    // the flag for a reset register. This is why the reset address and value are checked for ICH9
    // only.
    const struct {
        AcpiChipset chipset;
        unsigned max_cpus;
        uint32_t flags;
        uint8_t rev;
        unsigned len;
    } cases[] = {
        {AcpiChipset::Piix4, 8, 0x000081A5, 1, 116},
        {AcpiChipset::Piix4, 9, 0x000481A5, 1, 116},
        {AcpiChipset::Ich9, 8, 0x000085A5, 3, 244},
        {AcpiChipset::Ich9, 9, 0x000485A5, 3, 244},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_cpus);
        const AcpiFadtValues f = acpi_pc_fadt_values(c.chipset, ICH9_PM, c.max_cpus);
        EXPECT_EQ(f.flags, c.flags);
        // The cases append to one blob, so each table is found by the length the blob had before
        // it was built.
        const unsigned start = tables.table_data->len;
        build_fadt(tables.table_data, tables.linker, &f, nullptr, nullptr);
        ASSERT_EQ(tables.table_data->len - start, c.len);
        const std::string asl = acpi_oracle::clean_disassembly(table(start));
        char flags[16];
        snprintf(flags, sizeof flags, "%08X", c.flags);
        EXPECT_TRUE(has_field(asl, "Flags (decoded below)", flags)) << asl;
        EXPECT_TRUE(has_field(asl, "PM1A Control Block Address", "00000604")) << asl;
        EXPECT_TRUE(has_field(asl, "PM Timer Block Address", "00000608")) << asl;
        EXPECT_TRUE(has_field(asl, "GPE0 Block Address", "00000620")) << asl;
        EXPECT_TRUE(has_field(asl, "GPE0 Block Length", "10")) << asl;
        EXPECT_TRUE(has_field(asl, "C2 Latency", "0FFF")) << asl;
        EXPECT_TRUE(has_field(asl, "SMI Command Port", "000000B2")) << asl;
        if (c.chipset == AcpiChipset::Ich9) {
            EXPECT_TRUE(has_field(asl, "Value to cause reset", "0F")) << asl;
            EXPECT_TRUE(has_field(asl, "Address", "0000000000000CF9")) << asl;
        }
    }
}

TEST_F(PcTablesFixture, FacsIsSixtyFourBytesWithoutHeader)
{
    build_facs(tables.table_data);
    ASSERT_EQ(tables.table_data->len, 64u);
    Bytes want(64, 0);
    memcpy(want.data(), "FACS", 4);
    // Byte 4 holds the length, 64. FACS has no checksum or OEM fields, so all the bytes after it
    // are expected to be zero.
    want[4] = 64;
    EXPECT_EQ(acpi_oracle::bytes_of(tables.table_data), want);
    const std::string asl = acpi_oracle::clean_disassembly(want);
    EXPECT_TRUE(has_field(asl, "Signature", "\"FACS\"")) << asl;
}

TEST_F(PcTablesFixture, MadtEntriesFollowEachCpusApicId)
{
    const struct {
        std::vector<AcpiPossibleCpu> cpus;
        unsigned len;
        // Type of the closing NMI entry. The CPU with APIC ID 255 does not fit the short 8-byte
        // CPU entry and gets the 16-byte x2APIC one, and its presence also switches the NMI entry
        // from type 4 to type 10.
        uint8_t nmi_type;
    } cases[] = {
        // 44 + 2 x 8 + 12 + 5 x 10 + 6
        {{{0, true, 0}, {1, false, 0}}, 44 + 16 + 12 + 50 + 6, 4},
        // 44 + 8 + 8 + 16 + 12 + 5 x 10 + 12
        {{{0, true, 0}, {1, true, 0}, {255, false, 0}}, 44 + 32 + 12 + 50 + 12, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cpus.size());
        const unsigned start = tables.table_data->len;
        build_madt(tables.table_data, tables.linker, c.cpus, true);
        ASSERT_EQ(tables.table_data->len - start, c.len);
        const Bytes madt = table(start);
        // The NMI entry comes last and its size depends on its type, 6 bytes for type 4 and 12 for
        // type 10, so its type byte is found by counting back from the end.
        EXPECT_EQ(madt[c.len - (c.nmi_type == 4 ? 6 : 12)], c.nmi_type);
        const std::string asl = acpi_oracle::clean_disassembly(madt);
        EXPECT_TRUE(has_field(asl, "Local Apic Address", "FEE00000")) << asl;
        EXPECT_TRUE(has_field(asl, "Address", "FEC00000")) << asl;
        EXPECT_TRUE(has_field(asl, "Interrupt", "00000002")) << asl;
        EXPECT_TRUE(has_field(asl, "Interrupt", "0000000B")) << asl;
        EXPECT_TRUE(has_field(asl, "Local Apic ID", "01")) << asl;
        if (c.nmi_type == 10) {
            EXPECT_TRUE(has_field(asl, "Processor x2Apic ID", "000000FF")) << asl;
            EXPECT_TRUE(has_field(asl, "Processor UID", "00000002")) << asl;
            EXPECT_TRUE(has_field(asl, "Subtable Type", "0A [Local x2APIC NMI]")) << asl;
        } else {
            EXPECT_TRUE(has_field(asl, "Subtable Type", "04 [Local APIC NMI]")) << asl;
        }
    }
}

TEST(PcMadtCpuEntry, PresenceSetsTheEnabledFlag)
{
    GArray *entry = g_array_new(FALSE, TRUE, 1);
    // The first argument becomes the processor UID and is separate from the APIC ID: the short
    // entry holds UID 3 and then ID 7. In the long entry for ID 0x1000 the ID comes before the
    // flags and the UID is last.
    build_madt_cpu_entry(3, {7, true, 0}, entry);
    // An absent CPU still gets its entry, with the flags at 0, so that its ID is known before it
    // is plugged in.
    build_madt_cpu_entry(4, {8, false, 0}, entry);
    build_madt_cpu_entry(5, {0x1000, true, 0}, entry);
    EXPECT_EQ(acpi_oracle::bytes_of(entry),
              (Bytes{0, 8, 3, 7, 1, 0, 0, 0, 0, 8, 4, 8, 0, 0, 0, 0,
                     9, 16, 0, 0, 0x00, 0x10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}));
    g_array_free(entry, TRUE);
}

TEST(PcMadtCpuEntry, Ich9LpcGivesTheEntryOfEachPossibleCpu)
{
    zdev_test_init();
    ObjectClass *klass = object_class_by_name(TYPE_ICH9_LPC_DEVICE);
    ASSERT_NE(klass, nullptr);
    AcpiDeviceIfClass *adevc = ACPI_DEVICE_IF_CLASS(klass);
    ASSERT_NE(adevc->madt_cpu, nullptr);

    // Two possible CPUs: the first plugged, the second (x2APIC) not.
    auto *slots = static_cast<CpuSlotList *>(g_malloc0(sizeof(CpuSlotList) + 2 * sizeof(CpuSlot)));
    // The slots follow the list header in the same allocation, which was sized for exactly these
    // two.
    slots->len = 2;
    // Any object will do as the CPU here, as the entry depends on whether the pointer is set and
    // not on what it points to.
    Object *plugged = object_new(TYPE_CONTAINER);
    slots->cpus[0] = {.arch_id = 6, .cpu = plugged};
    slots->cpus[1] = {.arch_id = 300};
    GArray *entry = g_array_new(FALSE, TRUE, 1);
    // The operation is called through the class with no device instance; the slot index serves as
    // the UID.
    adevc->madt_cpu(nullptr, 0, slots, entry);
    adevc->madt_cpu(nullptr, 1, slots, entry);
    // 300 is 0x12C, stored low byte first as 2C 01. It is above the short entry's range, so this
    // slot gets the 16-byte form, with flags 0 because its CPU pointer is null.
    EXPECT_EQ(acpi_oracle::bytes_of(entry), (Bytes{0, 8, 0, 6, 1, 0, 0, 0, 9, 16, 0, 0, 0x2C, 1,
                                                   0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    g_array_free(entry, TRUE);
    object_unref(plugged);
    g_free(slots);
}

TEST(PcTpm, ThisBuildHasNone)
{
    EXPECT_EQ(tpm_find(), nullptr);
    // The null result of tpm_find() is passed straight on: asking for the version without a TPM
    // has to give TPM_VERSION_UNSPEC.
    EXPECT_EQ(tpm_get_version(tpm_find()), TPM_VERSION_UNSPEC);
}

// A decoded memory entry. Comparison lets whole vectors be matched, and the stream operator below
// makes a mismatch readable in hexadecimal.
struct MemEntry {
    uint64_t base, len;
    uint32_t node, flags;
    bool operator==(const MemEntry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const MemEntry &e)
{
    return os << std::hex << "[" << e.base << "+" << e.len << " n" << e.node << " f" << e.flags
              << "]";
}

// The SRAT's memory entries after its CPU entries.
std::vector<MemEntry> memory_entries(const Bytes &srat)
{
    std::vector<MemEntry> out;
    // Entries start after the 36-byte header and 12 more bytes. The second byte of an entry is its
    // length, which lets the loop step over CPU entries of either size.
    for (size_t off = 48; off < srat.size(); off += srat[off + 1]) {
        // Type 1 is a memory entry; the CPU entries have types 0 and 2 and are skipped.
        if (srat[off] != 1) {
            continue;
        }
        EXPECT_EQ(srat[off + 1], 40);
        out.push_back({get_le(&srat[off + 8], 8), get_le(&srat[off + 16], 8),
                       uint32_t(get_le(&srat[off + 2], 4)), uint32_t(get_le(&srat[off + 28], 4))});
    }
    return out;
}

TEST_F(PcTablesFixture, SratLaysTheNodesAroundTheHoles)
{
    const std::vector<AcpiPossibleCpu> cpus = {{0, true, 0}, {1, true, 1}};
    // 256 MiB on node 1, starting 512 MiB into the hot-plug region at 5 GiB, so there is free
    // space on both sides of it.
    const AcpiSratDimm dimm = {0x140000000 + GiB / 2, GiB / 4, 1, true, false};
    // The first case cuts both nodes: node 0 skips 0xA0000 to 0x100000, and node 1 has one GiB at
    // 2 GiB and the other at 4 GiB because only 3 GiB lie below the PCI hole. In the last case the
    // DIMM splits the 1 GiB region into 512, 256 and 256 MiB.
    const struct {
        const char *what;
        std::vector<uint64_t> nodes;
        uint64_t below_4g;
        uint64_t hp_base, hp_size;
        std::vector<AcpiSratDimm> dimms;
        // Besides the hot-plug ranges there are always two more entries than nodes, padded with
        // zero entries where fewer ranges are needed. Flags 1 means enabled and 3 means enabled
        // and hot-pluggable.
        std::vector<MemEntry> want;
    } cases[] = {
        {"two 2 GiB nodes, 3 GiB below 4 GiB",
         {2 * GiB, 2 * GiB},
         3 * GiB,
         0,
         0,
         {},
         {{0, 0xA0000, 0, 1},
          {0x100000, 2 * GiB - 0x100000, 0, 1},
          {2 * GiB, GiB, 1, 1},
          {4 * GiB, GiB, 1, 1}}},
        {"one 2 GiB node",
         {2 * GiB},
         2 * GiB,
         0,
         0,
         {},
         {{0, 0xA0000, 0, 1}, {0x100000, 2 * GiB - 0x100000, 0, 1}, {0, 0, 0, 0}}},
        {"a node ending inside the 640 KiB hole",
         {0xC0000, GiB},
         2 * GiB,
         0,
         0,
         {},
         {{0, 0xA0000, 0, 1}, {0x100000, GiB, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"a hot-plug region without DIMMs",
         {GiB, GiB},
         2 * GiB,
         0x140000000,
         GiB,
         {},
         {{0, 0xA0000, 0, 1},
          {0x100000, GiB - 0x100000, 0, 1},
          {GiB, GiB, 1, 1},
          {0, 0, 0, 0},
          {0x140000000, GiB, 1, 3}}},
        {"a hot-plug region with a DIMM inside",
         {GiB, GiB},
         2 * GiB,
         0x140000000,
         GiB,
         {dimm},
         {{0, 0xA0000, 0, 1},
          {0x100000, GiB - 0x100000, 0, 1},
          {GiB, GiB, 1, 1},
          {0, 0, 0, 0},
          {0x140000000, GiB / 2, 1, 3},
          {0x140000000 + GiB / 2, GiB / 4, 1, 3},
          {0x140000000 + 3 * GiB / 4, GiB / 4, 1, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned start = tables.table_data->len;
        const AcpiSratFacts facts = {cpus, c.nodes, c.below_4g, c.hp_base, c.hp_size, c.dimms};
        build_srat(tables.table_data, tables.linker, facts);
        const Bytes srat = table(start);
        // 48 bytes before the entries, two 16-byte CPU entries, and 40 bytes for each memory entry
        // including the zero ones.
        EXPECT_EQ(srat.size(), 48 + 2 * 16 + 40 * c.want.size());
        EXPECT_EQ(memory_entries(srat), c.want);
        const std::string asl = acpi_oracle::clean_disassembly(srat);
        EXPECT_TRUE(has_field(asl, "Signature", "\"SRAT\"")) << asl;
        EXPECT_TRUE(has_field(asl, "Table Revision", "00000001")) << asl;
    }
}

TEST_F(PcTablesFixture, SratGivesAnX2apicCpuItsLongAffinity)
{
    // ID 1 fits the 16-byte entry and 255 needs the 24-byte x2APIC one. The second CPU is absent,
    // yet its flags at offset 12 are still 1, unlike in the MADT: its node has to be known before
    // it is plugged in.
    const std::vector<AcpiPossibleCpu> cpus = {{1, true, 0}, {255, false, 1}};
    const std::vector<uint64_t> nodes = {GiB, GiB};
    build_srat(tables.table_data, tables.linker, {cpus, nodes, 2 * GiB, 0, 0, {}});
    const Bytes srat = table(0);
    EXPECT_EQ(Bytes(srat.begin() + 48, srat.begin() + 64),
              (Bytes{0, 16, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The second entry starts at 64, right after the 16 bytes of the first. Node 1 is at its
    // offset 4 and the ID 255 at offset 8.
    EXPECT_EQ(Bytes(srat.begin() + 64, srat.begin() + 88),
              (Bytes{2, 24, 0, 0, 1, 0, 0, 0, 255, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const std::string asl = acpi_oracle::clean_disassembly(srat);
    EXPECT_TRUE(has_field(asl, "Subtable Type", "02 [Processor Local x2APIC Affinity]")) << asl;
}

TEST_F(PcTablesFixture, McfgKeepsItsSizeUnderEitherSignature)
{
    const unsigned mapped = tables.table_data->len;
    build_mcfg(tables.table_data, tables.linker, 0xB0000000, 256 << 20);
    const unsigned unmapped = tables.table_data->len;
    // An all-ones base stands for a window that is not mapped. The table is still emitted at full
    // size but under the signature "ZYVA", so the blob does not change length when the guest maps
    // the window.
    build_mcfg(tables.table_data, tables.linker, ~uint64_t{0}, 256 << 20);
    EXPECT_EQ(unmapped - mapped, 60u);
    EXPECT_EQ(tables.table_data->len - unmapped, 60u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data() + unmapped), 4), "ZYVA");
    const Bytes mcfg = table(mapped);
    // Each bus takes 1 MiB of the window, so 256 MiB hold buses 0 to 255.
    EXPECT_EQ(mcfg[55], 0xFF); // end bus of a 256 MiB window
    const std::string asl = acpi_oracle::clean_disassembly(mcfg);
    EXPECT_TRUE(has_field(asl, "Base Address", "00000000B0000000")) << asl;
    EXPECT_TRUE(has_field(asl, "End Bus Number", "FF")) << asl;
    // The checksum must cover the replaced signature as well, so this table also has to sum to
    // zero.
    EXPECT_EQ(acpi_oracle::byte_sum(table(unmapped).data(), 60), 0);
}

TEST_F(PcTablesFixture, DmarHasTheAtsStructureOnlyWithDeviceIotlb)
{
    for (bool iotlb : {false, true}) {
        SCOPED_TRACE(iotlb);
        const unsigned start = tables.table_data->len;
        build_dmar_q35(tables.table_data, tables.linker, {39, true, iotlb});
        const Bytes dmar = table(start);
        // The root port ATS structure accounts for the 8 extra bytes.
        ASSERT_EQ(dmar.size(), iotlb ? 80u : 72u);
        // The table stores the address width minus one: 39 becomes 38, which the disassembler
        // prints as 26 in hexadecimal. The byte after it holds the interrupt remapping flag.
        EXPECT_EQ(dmar[36], 38);
        EXPECT_EQ(dmar[37], 1);
        EXPECT_EQ(get_le(&dmar[56], 8), 0xFED90000u);
        const std::string asl = acpi_oracle::clean_disassembly(dmar);
        EXPECT_TRUE(has_field(asl, "Host Address Width", "26")) << asl;
        EXPECT_TRUE(has_field(asl, "Register Base Address", "00000000FED90000")) << asl;
        EXPECT_TRUE(has_field(asl, "PCI Bus Number", "FF")) << asl;
        EXPECT_EQ(has_field(asl, "Subtable Type", "0002 [Root Port ATS Capability]"), iotlb)
            << asl;
    }
    build_dmar_q35(tables.table_data, tables.linker, {48, false, false});
    // The two tables from the loop take 72 and 80 bytes, so this one starts at 152, and its flags
    // byte must be 0 with interrupt remapping off.
    EXPECT_EQ(data()[72 + 80 + 37], 0);
}

TEST_F(PcTablesFixture, HpetDescribesTheFixedBlock)
{
    build_hpet(tables.table_data, tables.linker);
    const Bytes hpet = table(0);
    ASSERT_EQ(hpet.size(), 56u);
    const std::string asl = acpi_oracle::clean_disassembly(hpet);
    EXPECT_TRUE(has_field(asl, "Hardware Block ID", "8086A201")) << asl;
    EXPECT_TRUE(has_field(asl, "Address", "00000000FED00000")) << asl;
}

TEST_F(PcTablesFixture, RsdpHoldsTheRsdtOffsetUntilTheFirmwareLinksIt)
{
    // Moves the RSDT away from offset 0. Otherwise the offset stored in the RSDP could not be told
    // from a field that was never filled in.
    acpi_data_reserve(tables.table_data, 0x80);
    GArray *offsets = g_array_new(FALSE, TRUE, sizeof(uint32_t));
    const unsigned rsdt = tables.table_data->len;
    build_rsdt(tables.table_data, tables.linker, offsets, nullptr, nullptr);
    build_rsdp(tables.rsdp, tables.linker, rsdt);
    g_array_free(offsets, TRUE);

    ASSERT_EQ(tables.rsdp->len, 36u);
    const auto *r = reinterpret_cast<const uint8_t *>(tables.rsdp->data);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r), 8), "RSD PTR ");
    // Before linking, the address field at byte 16 holds only the offset within the table blob.
    // The script later adds the address at which that blob was loaded.
    EXPECT_EQ(get_le(r + 16, 4), rsdt);
    // The script allocates the RSDP first, in the F segment, aligned to 16.
    const auto *cmd = reinterpret_cast<const uint8_t *>(tables.linker->cmd_blob->data);
    // A script command starts with a 4-byte command code, followed for an allocation by the file
    // name, the alignment at byte 60 and the zone at byte 64.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cmd + 4)), ACPI_BUILD_RSDP_FILE);
    EXPECT_EQ(get_le(cmd + 60, 4), 16u);
    EXPECT_EQ(cmd[64], 2);

    const auto loaded = run();
    const Bytes &linked = loaded.at(ACPI_BUILD_RSDP_FILE).bytes;
    // After linking, the same field is the load address plus the offset, which is where the
    // firmware put the RSDT.
    EXPECT_EQ(get_le(&linked[16], 4), loaded.at(ACPI_BUILD_TABLE_FILE).address + rsdt);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&linked[9]), 6), "BOCHS ");
    EXPECT_EQ(linked[15], 0); // revision
    // The revision-0 checksum covers 20 bytes; the rest is zero, so the
    // whole structure sums to zero too.
    EXPECT_EQ(acpi_oracle::byte_sum(linked.data(), 20), 0);
    EXPECT_EQ(acpi_oracle::byte_sum(linked.data(), 36), 0);
    EXPECT_EQ(Bytes(linked.begin() + 20, linked.end()), Bytes(16, 0));
}

} // namespace

namespace {

// The flag travels alone; a target that receives 1 does not rebuild.
TEST(AcpiBuildState, ThePatchedFlagRoundTrips)
{
    for (uint8_t patched : {0, 1}) {
        AcpiPublishState src = {};
        src.patched = patched;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_acpi_build, &src, &bytes), 0);
        // One byte is the whole stream, so the other members of AcpiPublishState are not migrated.
        EXPECT_EQ(bytes, (std::vector<uint8_t>{patched}));
        AcpiPublishState dst = {};
        // Starts from the opposite value, so the check below fails if loading leaves the field
        // untouched.
        dst.patched = uint8_t(!patched);
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_acpi_build, &dst, bytes), 0);
        EXPECT_EQ(dst.patched, patched);
    }
    EXPECT_STREQ(vmstate_acpi_build.name, "acpi_build");
    EXPECT_EQ(vmstate_acpi_build.version_id, 1);
    EXPECT_EQ(vmstate_acpi_build.minimum_version_id, 1);
}

} // namespace

namespace {

// Both TPM tables point at the one log area, which the first of them
// registers; the control area and start method follow the interface.
TEST_F(PcTablesFixture, TpmTablesPointAtTheirLogArea)
{
    const struct {
        AcpiTpmInterface tpm;
        uint64_t control_area;
        uint32_t start_method;
    } cases[] = {
        {AcpiTpmInterface::Tis, 0, 6},
        {AcpiTpmInterface::Crb, 0xFED40040, 7},
        {AcpiTpmInterface::Other, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.tpm));
        // Each interface gets its own set of blobs, so that the log area is registered afresh and
        // the offsets below start at 0. The set is released at the end of the loop body.
        AcpiBuildTables t;
        acpi_build_tables_create(&t);
        // The table file must be allocated in the script before the builders add commands that
        // refer to it.
        bios_linker_loader_alloc(t.linker, ACPI_BUILD_TABLE_FILE, t.table_data, 64,
                                 BiosLinkerZone::High);
        build_tpm_tcpa(t.table_data, t.linker, t.tcpalog);
        const unsigned tpm2 = t.table_data->len;
        build_tpm2(t.table_data, t.linker, t.tcpalog, c.tpm);
        ASSERT_EQ(tpm2, 50u);
        ASSERT_EQ(t.table_data->len - tpm2, 76u);
        // Still 64 KiB after both builders have run: the second table reuses the area and does not
        // enlarge it.
        EXPECT_EQ(t.tcpalog->len, 0x10000u);

        const auto loaded = acpi_oracle::run_linker(
            acpi_oracle::bytes_of(t.linker->cmd_blob),
            {{ACPI_BUILD_TABLE_FILE, acpi_oracle::bytes_of(t.table_data)},
             {ACPI_BUILD_TPMLOG_FILE, acpi_oracle::bytes_of(t.tcpalog)}},
            TABLES_ADDRESS);
        const Bytes &all = loaded.at(ACPI_BUILD_TABLE_FILE).bytes;
        const uint64_t log = loaded.at(ACPI_BUILD_TPMLOG_FILE).address;
        // The log's length and address sit at bytes 38 and 42 of the TCPA table, and at bytes 64
        // and 68 of the TPM2 table. Both addresses have to match the place where the log file was
        // loaded.
        EXPECT_EQ(get_le(&all[38], 4), 0x10000u);
        EXPECT_EQ(get_le(&all[42], 8), log);
        EXPECT_EQ(get_le(&all[tpm2 + 40], 8), c.control_area);
        EXPECT_EQ(get_le(&all[tpm2 + 48], 4), c.start_method);
        EXPECT_EQ(get_le(&all[tpm2 + 64], 4), 0x10000u);
        EXPECT_EQ(get_le(&all[tpm2 + 68], 8), log);
        acpi_oracle::clean_disassembly(Bytes(all.begin(), all.begin() + tpm2));
        acpi_oracle::clean_disassembly(Bytes(all.begin() + tpm2, all.end()));
        acpi_build_tables_release(&t, true);
    }
}

TEST_F(PcTablesFixture, IvrsDescribesTheAmdIommu)
{
    build_amd_iommu(tables.table_data, tables.linker, {0x0010, 0x40, 0xFED80000});
    ASSERT_EQ(tables.table_data->len, 76u);
    const Bytes t = table(0);
    EXPECT_EQ(get_le(&t[36], 4), 0x2800u);
    EXPECT_EQ(t[48], 0x10);
    EXPECT_EQ(t[49], 0xD1);
    EXPECT_EQ(get_le(&t[50], 2), 0x24u);
    // The three facts passed in come back in order: device ID at 52, capability offset at 54 and
    // the 8-byte MMIO base at 56.
    EXPECT_EQ(get_le(&t[52], 2), 0x10u);
    EXPECT_EQ(get_le(&t[54], 2), 0x40u);
    EXPECT_EQ(get_le(&t[56], 8), 0xFED80000u);
    EXPECT_EQ(get_le(&t[68], 4), 4u);
    EXPECT_EQ(get_le(&t[72], 4), 1u);
    const std::string asl = acpi_oracle::clean_disassembly(t);
    EXPECT_NE(asl.find("IVRS"), std::string::npos) << asl;
}

} // namespace
