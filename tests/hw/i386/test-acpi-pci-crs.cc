// The PCI resources of the PC DSDT: the range lists that split the root
// bridge's windows around what expander buses use, the root bridge's
// _CRS read back by acpica's disassembler, and the PIIX4 hot-plug
// registers and slot notifications.
#include "hw/i386/acpi-build.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hw/acpi/acpi-fixture.h"

namespace {

// Checks the range arithmetic on plain tables of inclusive ranges, then checks the AML built from
// such ranges as text. The AML tests append objects to the fixture's root, turn it into an SSDT,
// disassemble it and search the result, stripped of comments and blanks, for expected descriptors.
// The expected text is one joined string, so a match also proves the order of the descriptors and
// that nothing stands between them. The root belongs to the AML allocator, so building must happen
// between its begin and end calls.
constexpr uint64_t TOP = ~uint64_t{0};

// Two ranges join when one ends exactly one below the next base: 0x1FFF and 0x2000 join, while
// 0x1FFF and 0x2001 leave the address 0x2000 between them. The results come out ordered by base
// even when the input is not. In the last case TOP + 1 would wrap to 0 and make the range at 0
// look adjacent.
TEST(CrsRanges, AdjacentRangesJoinAndOthersStayApart)
{
    const struct {
        CrsRangeList in, out;
    } cases[] = {
        {{}, {}},
        {{{0x2000, 0x2FFF}, {0x1000, 0x1FFF}}, {{0x1000, 0x2FFF}}},
        {{{0x1000, 0x1FFF}, {0x2001, 0x2FFF}}, {{0x1000, 0x1FFF}, {0x2001, 0x2FFF}}},
        // Overlapping and nested ranges are not merged.
        {{{0x1000, 0x2FFF}, {0x2000, 0x3FFF}}, {{0x1000, 0x2FFF}, {0x2000, 0x3FFF}}},
        {{{0x1000, 0x1FFF}, {0x2000, 0x2FFF}, {0x3000, 0x3FFF}}, {{0x1000, 0x3FFF}}},
        // Nothing follows a range that ends at the top.
        {{{0xFFFF000000000000, TOP}, {0, 0xFFF}}, {{0, 0xFFF}, {0xFFFF000000000000, TOP}}},
    };
    for (const auto &c : cases) {
        // The helper rewrites its argument, so it works on a copy of the const table row.
        CrsRangeList ranges = c.in;
        crs_range_join_adjacent(ranges);
        EXPECT_EQ(ranges, c.out) << ranges.size();
    }
}

TEST(CrsRanges, FreeGapsAreWhatTheUsedRangesLeave)
{
    const struct {
        const char *what;
        CrsRangeList used;
        // Both bounds are inclusive, as in the ranges: with nothing used, the single gap is start
        // to end itself.
        uint64_t start, end;
        CrsRangeList free;
    } cases[] = {
        {"nothing used", {}, 0x0D00, 0xFFFF, {{0x0D00, 0xFFFF}}},
        {"one I/O range", {{0x1000, 0x1FFF}}, 0x0D00, 0xFFFF, {{0x0D00, 0x0FFF}, {0x2000, 0xFFFF}}},
        {"unsorted", {{0x3000, 0x3FFF}, {0x1000, 0x1FFF}}, 0x0D00, 0xFFFF,
         {{0x0D00, 0x0FFF}, {0x2000, 0x2FFF}, {0x4000, 0xFFFF}}},
        {"a range at the start", {{0x0D00, 0x0DFF}}, 0x0D00, 0xFFFF, {{0x0E00, 0xFFFF}}},
        {"a range ending at the end", {{0x8000, 0xFFFF}}, 0x0D00, 0xFFFF, {{0x0D00, 0x7FFF}}},
        // The cursor only moves forward: the nested range must not give
        // back what the outer one uses.
        {"a nested range", {{0x1000, 0x3FFF}, {0x2000, 0x2FFF}}, 0x0D00, 0xFFFF,
         {{0x0D00, 0x0FFF}, {0x4000, 0xFFFF}}},
        // A 64-bit window ending at 2^64 - 1 ends the walk; the cursor
        // does not wrap to 0 and hand the whole hole back.
        {"a window ending at the top", {{0x8000000000, TOP}}, 0x100000000, 0x7FFFFFFFFF + 0x1000,
         {{0x100000000, 0x7FFFFFFFFF}}},
        {"a window ending at the top after another", {{0x200000000, 0x2FFFFFFFF}, {0x400000000, TOP}},
         0x100000000, 0xFFFFFFFFFF,
         {{0x100000000, 0x1FFFFFFFF}, {0x300000000, 0x3FFFFFFFF}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CrsRangeList ranges = c.used;
        crs_range_free_gaps(ranges, c.start, c.end);
        // The list of used ranges has been replaced by the gaps. A wrong count must end the test
        // here, because the loop below indexes both lists with the same i.
        ASSERT_EQ(ranges.size(), c.free.size());
        for (size_t i = 0; i < ranges.size(); i++) {
            EXPECT_EQ(ranges[i].base, c.free[i].base) << i;
            EXPECT_EQ(ranges[i].limit, c.free[i].limit) << i;
        }
    }
}

// The disassembly without comments and blanks, so that a descriptor reads
// as one word.
std::string compact(const std::string &asl)
{
    std::string out;
    for (size_t i = 0; i < asl.size(); i++) {
        // Near the end of the text compare() clips to the characters left, so a lone last slash is
        // no match and is kept.
        if (asl.compare(i, 2, "//") == 0) {
            i = asl.find('\n', i);
            // A line comment may end the text without a newline. Going on from npos would wrap i
            // to 0 and start the scan again.
            if (i == std::string::npos) {
                break;
            }
            continue;
        }
        if (asl.compare(i, 2, "/*") == 0) {
            // Leaves i on the closing slash, which the loop's own increment then steps over.
            i = asl.find("*/", i) + 1;
            continue;
        }
        // Blanks inside string literals go too, so expected strings must be written without them,
        // as in "PCIHotplugresources". The cast is needed because isspace() is undefined for
        // negative char values.
        if (!isspace(static_cast<unsigned char>(asl[i]))) {
            out += asl[i];
        }
    }
    return out;
}

struct DsdtPiecesFixture : ::testing::Test {
    Aml *root = aml_allocator_begin();
    ~DsdtPiecesFixture() override { aml_allocator_end(); }

    // The root's bytes as a finished SSDT, disassembled and compacted.
    std::string disassemble()
    {
        // The readable text stays in asl_ for failure messages, while the tests search the
        // compacted copy. Another call overwrites it.
        asl_ = acpi_oracle::clean_disassembly(acpi_oracle::linked_ssdt(root));
        return compact(asl_);
    }

    // Puts the template at \_SB.PCI0._CRS under the current root. Call it once per root, since a
    // second call would declare PCI0 again.
    void add_pci0_crs(Aml *crs)
    {
        Aml *scope = aml_scope("\\_SB");
        Aml *dev = aml_device("PCI0");
        aml_append(dev, aml_name_decl("_CRS", crs));
        aml_append(scope, dev);
        aml_append(root, scope);
    }

    std::string asl_;
};

// The arguments are pasted in as text, so they need the disassembler's four-digit form. The length
// is not computed: it must be max - min + 1, such as 0xFFFF - 0x0D00 + 1 = 0xF300.
std::string word_io(const char *min, const char *max, const char *len)
{
    return std::string("WordIO(ResourceProducer,MinFixed,MaxFixed,PosDecode,EntireRange,0x0000,") +
           min + "," + max + ",0x0000," + len + ",,,,TypeStatic,DenseTranslation)";
}

std::string dword_memory(const char *cache, const char *min, const char *max, const char *len)
{
    return std::string("DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,") + cache +
           ",ReadWrite,0x00000000," + min + "," + max + ",0x00000000," + len +
           ",,,,AddressRangeMemory,TypeStatic)";
}

// Takes sixteen-digit values and, unlike the 32-bit helper, fixes the window as Cacheable.
std::string qword_memory(const char *min, const char *max, const char *len)
{
    return std::string("QWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,Cacheable,"
                       "ReadWrite,0x0000000000000000,") +
           min + "," + max + ",0x0000000000000000," + len + ",,,,AddressRangeMemory,TypeStatic)";
}

TEST_F(DsdtPiecesFixture, RootBridgeWithoutExpandersClaimsEveryWindow)
{
    add_pci0_crs(build_pci0_crs(0xFF, {}, CrsRange{0xC0000000, 0xFEBFFFFF},
                                CrsRange{0x100000000, 0x8FFFFFFFF}, false));
    const std::string asl = disassemble();
    // The I/O space is split around the eight ports from 0x0CF8, so the windows stop at 0x0CF7 and
    // resume at 0x0D00. The first argument, 0xFF, is the last bus number, which gives a length of
    // 0x100.
    const std::string want =
        "WordBusNumber(ResourceProducer,MinFixed,MaxFixed,PosDecode,0x0000,0x0000,0x00FF,0x0000,"
        "0x0100,,,)"
        "IO(Decode16,0x0CF8,0x0CF8,0x01,0x08,)" +
        word_io("0x0000", "0x0CF7", "0x0CF8") + word_io("0x0D00", "0xFFFF", "0xF300") +
        dword_memory("Cacheable", "0x000A0000", "0x000BFFFF", "0x00020000") +
        dword_memory("NonCacheable", "0xC0000000", "0xFEBFFFFF", "0x3EC00000") +
        qword_memory("0x0000000100000000", "0x00000008FFFFFFFF", "0x0000000800000000");
    EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
}

TEST_F(DsdtPiecesFixture, RootBridgeKeepsTheGapsAroundTheExpanders)
{
    CrsRangeSet expanders;
    crs_range_add(expanders.io_ranges, 0x1000, 0x1FFF);
    // This range starts where the 32-bit hole does, so no window precedes it and one remains, from
    // 0xC0100000 with length 0x3EB00000.
    crs_range_add(expanders.mem_ranges, 0xC0000000, 0xC00FFFFF);
    crs_range_add(expanders.mem_64bit_ranges, 0x200000000, 0x2FFFFFFFF);
    // Runs past the end of the 64-bit hole at 0x8FFFFFFFF, so the last free window stops at
    // 0x7FFFFFFFF and nothing follows it.
    crs_range_add(expanders.mem_64bit_ranges, 0x800000000, TOP);
    // With true as the last argument, a fixed memory block follows the windows. The MMCONFIG cases
    // pass false and their template closes right after the windows.
    add_pci0_crs(build_pci0_crs(0x7F, expanders, CrsRange{0xC0000000, 0xFEBFFFFF},
                                CrsRange{0x100000000, 0x8FFFFFFFF}, true));
    const std::string asl = disassemble();
    const std::string want =
        "WordBusNumber(ResourceProducer,MinFixed,MaxFixed,PosDecode,0x0000,0x0000,0x007F,0x0000,"
        "0x0080,,,)"
        "IO(Decode16,0x0CF8,0x0CF8,0x01,0x08,)" +
        word_io("0x0000", "0x0CF7", "0x0CF8") + word_io("0x0D00", "0x0FFF", "0x0300") +
        word_io("0x2000", "0xFFFF", "0xE000") +
        dword_memory("Cacheable", "0x000A0000", "0x000BFFFF", "0x00020000") +
        dword_memory("NonCacheable", "0xC0100000", "0xFEBFFFFF", "0x3EB00000") +
        qword_memory("0x0000000100000000", "0x00000001FFFFFFFF", "0x0000000100000000") +
        qword_memory("0x0000000300000000", "0x00000007FFFFFFFF", "0x0000000500000000") +
        "Memory32Fixed(ReadWrite,0xFED40000,0x00005000,)";
    EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
}

// The guest's MMCONFIG window at the start of the 64-bit hole (no RAM above
// 4 GiB) or inside the 32-bit one is cut out of it; one outside the holes
// changes nothing.
TEST_F(DsdtPiecesFixture, RootBridgeLeavesTheMmconfigWindowOut)
{
    struct Case {
        CrsRange mmcfg;
        std::string windows;
    };
    const std::string low_whole = dword_memory("NonCacheable", "0xC0000000", "0xFEBFFFFF",
                                               "0x3EC00000");
    const std::string high_whole =
        qword_memory("0x0000000100000000", "0x00000008FFFFFFFF", "0x0000000800000000");
    // The first window covers the start of the 64-bit hole, leaving 0x900000000 - 0x110000000 =
    // 0x7F0000000 bytes. The second and third lie inside a hole and split it in two. The last ends
    // at 0xBFFFFFFF, one below the 32-bit hole, and so tests the boundary from outside.
    const Case cases[] = {
        {{0x100000000, 0x10FFFFFFF},
         low_whole + qword_memory("0x0000000110000000", "0x00000008FFFFFFFF", "0x00000007F0000000")},
        {{0x400000000, 0x403FFFFFF},
         low_whole + qword_memory("0x0000000100000000", "0x00000003FFFFFFFF", "0x0000000300000000") +
             qword_memory("0x0000000404000000", "0x00000008FFFFFFFF", "0x00000004FC000000")},
        {{0xE0000000, 0xE7FFFFFF},
         dword_memory("NonCacheable", "0xC0000000", "0xDFFFFFFF", "0x20000000") +
             dword_memory("NonCacheable", "0xE8000000", "0xFEBFFFFF", "0x16C00000") + high_whole},
        {{0xB0000000, 0xBFFFFFFF}, low_whole + high_whole},
    };
    for (const Case &c : cases) {
        // Each case needs a fresh root, or PCI0 would pile up in one table. Ending before
        // beginning keeps the calls paired, and the fixture's destructor ends the last one.
        aml_allocator_end();
        root = aml_allocator_begin();
        add_pci0_crs(build_pci0_crs(0xFF, {}, CrsRange{0xC0000000, 0xFEBFFFFF},
                                    CrsRange{0x100000000, 0x8FFFFFFFF}, false, c.mmcfg));
        const std::string asl = disassemble();
        // The closing "})" ends the template and the _CRS name, so an extra window after the
        // expected ones fails the match.
        const std::string want =
            dword_memory("Cacheable", "0x000A0000", "0x000BFFFF", "0x00020000") + c.windows + "})";
        EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
    }
}

TEST_F(DsdtPiecesFixture, AnEmptyPciHoleAddsNoWindow)
{
    add_pci0_crs(build_pci0_crs(0xFF, {}, std::nullopt, std::nullopt, false));
    const std::string asl = disassemble();
    const std::string want = dword_memory("Cacheable", "0x000A0000", "0x000BFFFF", "0x00020000") +
                             "})";
    EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
    // These searches cover the whole table, so a stray window is caught wherever it stands. The
    // legacy window at 0x000A0000 is plain Cacheable and does not match.
    EXPECT_EQ(asl.find("NonCacheable"), std::string::npos) << asl_;
    EXPECT_EQ(asl.find("QWordMemory"), std::string::npos) << asl_;
}

TEST_F(DsdtPiecesFixture, Piix4HotplugRegistersAndSlotNotifications)
{
    Aml *scope = aml_scope("\\_SB");
    Aml *pci0 = aml_device("PCI0");
    piix4_pcihp_aml(pci0);
    // The length 0x14 claims ports 0xAE00 to 0xAE13, which takes in the last register, four bytes
    // at 0xAE10.
    aml_append(pci0, build_pci_hotplug_resources(0xAE00, 0x14));
    Aml *dvnt = aml_method("DVNT", 2, AML_NOTSERIALIZED);
    // Slot 3 becomes the mask 1 << 3 = 0x08 tested against Arg0, and Arg1 is passed on as the
    // notification value.
    pcihp_dvnt_add_slot(dvnt, 3);
    aml_append(pci0, dvnt);
    // The notify method refers to this device by name. S18 is slot 3, function 0 in hex (3 << 3 =
    // 0x18), and _ADR carries the slot in its upper word, hence 0x30000.
    Aml *s18 = aml_device("S18");
    aml_append(s18, aml_name_decl("_ADR", aml_int(0x30000)));
    aml_append(pci0, s18);
    aml_append(scope, pci0);
    aml_append(root, scope);

    const std::string asl = disassemble();
    // The three pieces are searched for separately, so their order in PCI0 is free, but the text
    // inside each must match exactly. In PCEJ that pins the bus number being written before the
    // eject bit, both under the BLCK mutex, so that two ejects cannot mix their bus and slot.
    for (const char *want : {
             "OperationRegion(PCST,SystemIO,0xAE00,0x08)"
             "Field(PCST,DWordAcc,NoLock,WriteAsZeros){PCIU,32,PCID,32}"
             "OperationRegion(SEJ,SystemIO,0xAE08,0x04)"
             "Field(SEJ,DWordAcc,NoLock,WriteAsZeros){B0EJ,32}"
             "OperationRegion(BNMR,SystemIO,0xAE10,0x04)"
             "Field(BNMR,DWordAcc,NoLock,WriteAsZeros){BNUM,32}"
             "Mutex(BLCK,0x00)"
             "Method(PCEJ,2,NotSerialized){Acquire(BLCK,0xFFFF)BNUM=Arg0B0EJ=(One<<Arg1)"
             "Release(BLCK)Return(Zero)}",
             "Device(PHPR){Name(_HID,\"PNP0A06\")Name(_UID,\"PCIHotplugresources\")"
             "Name(_STA,0x0B)Name(_CRS,ResourceTemplate(){IO(Decode16,0xAE00,0xAE00,0x01,0x14,)})}",
             "Method(DVNT,2,NotSerialized){If((Arg0&0x08)){Notify(S18,Arg1)}}",
         }) {
        EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
    }
}

} // namespace
