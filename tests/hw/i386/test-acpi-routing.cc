// PCI interrupt routing and the PCI Express root bridge's _OSC, run by
// acpica's interpreter: the computed PIIX4 _PRT, the Q35 routing
// packages chosen by _PIC, and _OSC's answers.
#include "util/osdep.h"

#include "hw/i386/acpi-build.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hw/acpi/acpi-fixture.h"

namespace {

class RoutingTest : public ::testing::Test {
protected:
    // The allocator opens before a test body makes its first node and closes in the destructor, so
    // tests pass raw Aml pointers around and free none of them.
    RoutingTest() : root_(aml_allocator_begin()) {}
    ~RoutingTest() override { aml_allocator_end(); }

    // \\_SB with the link devices the routing names, and PCI0 with body's
    // objects.
    void build(const std::vector<Aml *> &pci0_objects, const std::vector<Aml *> &top = {})
    {
        // Objects in top go in ahead of \_SB, at the root of the table.
        for (Aml *a : top) {
            aml_append(root_, a);
        }
        Aml *sb = aml_scope("\\_SB");
        // Gives LNKA to LNKH and GSIA to GSIH. They stay empty because a routing entry only has to
        // name a device that exists.
        for (const char *prefix : {"LNK", "GSI"}) {
            for (char c = 'A'; c <= 'H'; c++) {
                aml_append(sb, aml_device("%s%c", prefix, c));
            }
        }
        aml_append(sb, aml_device("LNKS"));
        Aml *pci0 = aml_device("PCI0");
        for (Aml *a : pci0_objects) {
            aml_append(pci0, a);
        }
        aml_append(sb, pci0);
        aml_append(root_, sb);
        // Entry Arg0 of the routing: the whole table is too large for the
        // interpreter's print buffer.
        Aml *prte = aml_method("PRTE", 1, AML_NOTSERIALIZED);
        // Each call evaluates _PRT afresh, so one run can change the interrupt model between two
        // calls and see the other table. DerefOf turns the reference that Index yields into the
        // package itself.
        aml_append(prte, aml_return(aml_derefof(aml_index(aml_call0("\\_SB.PCI0._PRT"),
                                                          aml_arg(0)))));
        aml_append(root_, prte);
    }

    std::string run(const std::string &commands)
    {
        // The table is linked from root_ on each call, so everything must be appended before this.
        // Commands in one string share interpreter state, which the tests of _PIC and _SRS rely
        // on.
        return acpi_oracle::acpiexec(acpi_oracle::linked_ssdt(root_), commands);
    }

    Aml *root_;
};

// One routing entry without its fourth element, which the parser counts but does not keep.
struct PrtEntry {
    uint64_t address;
    uint64_t pin;
    std::string link;
    bool operator==(const PrtEntry &) const = default;
};

// GoogleTest prints mismatched entries through this, found because it shares PrtEntry's namespace.
std::ostream &operator<<(std::ostream &os, const PrtEntry &e)
{
    return os << std::hex << "{" << e.address << ", " << e.pin << ", " << e.link << "}";
}

// The packages that each "Execute \PRTE n" returned, in order.
std::vector<PrtEntry> returned_entries(const std::string &out)
{
    std::vector<PrtEntry> entries;
    // Group 1 is an integer's hex digits, group 2 a device's four-character name; exactly one of
    // them matches on a line.
    const std::regex element(R"(\[Integer\] = ([0-9A-F]+)|Name (\w{4}) Device)");
    std::istringstream in(out);
    std::vector<std::string> fields;
    for (std::string line; std::getline(in, line);) {
        // The header of a routing package starts a new entry and drops whatever was collected
        // before it.
        if (line.find("Contains 4 Elements") != std::string::npos) {
            fields.clear();
            continue;
        }
        std::smatch m;
        if (!std::regex_search(line, m, element)) {
            continue;
        }
        fields.push_back(m[1].matched ? m[1].str() : m[2].str());
        // Equality gives one entry per package: integers printed later, such as another command's
        // result, push the size past four and are ignored until the next header.
        if (fields.size() == 4) {
            entries.push_back({std::stoull(fields[0], nullptr, 16),
                               std::stoull(fields[1], nullptr, 16), fields[2]});
        }
    }
    return entries;
}

std::string execute_entries(const std::vector<int> &indices)
{
    std::string cmds;
    for (int i : indices) {
        // {4, 5} becomes "Execute \PRTE 4; Execute \PRTE 5", with no separator in front of the
        // first command.
        cmds += (cmds.empty() ? "" : "; ") + std::string("Execute \\PRTE ") + std::to_string(i);
    }
    return cmds;
}

TEST_F(RoutingTest, Piix4RoutingRotatesTheLinksAndGivesSlotOnePinALnks)
{
    build({build_prt(AcpiPrtBus::Pci0)});
    // Index n is slot n / 4, pin n % 4, and the link is (slot + pin - 1) & 3 counted from LNKA.
    // Index 127 is slot 31, pin 3: 33 & 3 = 1, LNKB. Slot 0, pin 0 wraps to 3, LNKD. Index 4 would
    // be LNKA by this rule but is LNKS.
    const std::string out = run(execute_entries({4, 5, 0, 7, 9, 127}));
    const std::vector<PrtEntry> want = {
        {0x1FFFF, 0, "LNKS"},  {0x1FFFF, 1, "LNKB"},  {0x0FFFF, 0, "LNKD"},
        {0x1FFFF, 3, "LNKD"},  {0x2FFFF, 1, "LNKC"},  {0x1FFFFF, 3, "LNKB"},
    };
    EXPECT_EQ(returned_entries(out), want) << out;
}

TEST_F(RoutingTest, OtherBusesRouteSlotOnePinAToLnka)
{
    build({build_prt(AcpiPrtBus::Other)});
    // The same two entries as on the root bus: only index 4 differs, following the plain rotation
    // here.
    const std::string out = run(execute_entries({4, 5}));
    const std::vector<PrtEntry> want = {{0x1FFFF, 0, "LNKA"}, {0x1FFFF, 1, "LNKB"}};
    EXPECT_EQ(returned_entries(out), want) << out;
}

TEST_F(RoutingTest, Q35RoutingFollowsTheInterruptModel)
{
    Aml *table_top = aml_scope("\\");
    build_q35_pic_objects(table_top);
    build({}, {table_top});
    // PCI0's routing, in the device that build() made.
    Aml *pci0 = aml_scope("\\_SB.PCI0");
    build_q35_pci0_routing(pci0);
    aml_append(root_, pci0);

    // These are table indices, not slot numbers. Slots 1, 3 and 24 rotate through LNKE to LNKH, so
    // index 5 is 1 + 1 = 2 steps past LNKE, LNKG. Slots 25 and 31 start at LNKA, and slot 30 at
    // LNKE.
    const std::vector<int> slots = {4, 5, 6, 7, 12, 96, 100, 120, 124, 127};
    const std::string out =
        run(execute_entries(slots) + "; Execute \\_PIC 1; " + execute_entries({4, 5, 6, 7}));
    // Index 127 gives address 0x1FFFFF and pin 3; the low word 0xFFFF stands for all functions of
    // the slot.
    auto e = [](int n, const char *link) {
        return PrtEntry{(uint64_t(n >> 2) << 16) | 0xFFFF, uint64_t(n & 3), link};
    };
    const std::vector<PrtEntry> want = {
        e(4, "LNKF"),   e(5, "LNKG"),   e(6, "LNKH"),   e(7, "LNKE"),   e(12, "LNKH"),
        e(96, "LNKE"),  e(100, "LNKA"), e(120, "LNKE"), e(124, "LNKA"), e(127, "LNKD"),
        e(4, "GSIF"),   e(5, "GSIG"),   e(6, "GSIH"),   e(7, "GSIE"),
    };
    EXPECT_EQ(returned_entries(out), want) << out;
}

TEST_F(RoutingTest, OscGrantsTheExpressControlsAndRefusesOtherUuids)
{
    build({build_q35_osc_method()});
    const std::string express = "(5B 4D DB 33 F7 1F 1C 40 96 57 74 41 C0 3D D7 66)";
    const std::string other = "(00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF)";
    // The third dword holds the controls, little-endian. Asking for 0xFF grants 0xFF & 0x1F = 0x1F
    // and sets 0x10 in the first dword because bits were dropped; asking for 0x1F drops none and
    // leaves it zero. A wrong revision sets 0x08 and a wrong UUID 0x04, the latter returning 0xFF
    // unmasked.
    const struct {
        const char *what;
        std::string uuid;
        int revision;
        const char *caps;
        const char *answer;
    } cases[] = {
        {"all controls asked", express, 1, "(00 00 00 00 00 00 00 00 FF 00 00 00)",
         "0000: 10 00 00 00 00 00 00 00 1F 00 00 00"},
        {"granted controls asked", express, 1, "(00 00 00 00 00 00 00 00 1F 00 00 00)",
         "0000: 00 00 00 00 00 00 00 00 1F 00 00 00"},
        {"another revision", express, 2, "(00 00 00 00 00 00 00 00 05 00 00 00)",
         "0000: 08 00 00 00 00 00 00 00 05 00 00 00"},
        {"another UUID", other, 1, "(00 00 00 00 00 00 00 00 FF 00 00 00)",
         "0000: 04 00 00 00 00 00 00 00 FF 00 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The 3 is the count of dwords in the 12-byte capabilities buffer.
        const std::string out = run("Execute \\_SB.PCI0._OSC " + c.uuid + " " +
                                    std::to_string(c.revision) + " 3 " + c.caps);
        EXPECT_NE(out.find(c.answer), std::string::npos) << out;
    }
}

TEST_F(RoutingTest, LinkDevicesFollowTheirRoutingRegister)
{
    // A register in a memory region, as the chipsets' routing bytes are
    // fields of the bridge's configuration space.
    Aml *sb = aml_scope("\\_SB");
    aml_append(sb, aml_operation_region("PIRQ", AML_SYSTEM_MEMORY, aml_int(0x10000), 4));
    Aml *field = aml_field("PIRQ", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("PRQA", 8));
    aml_append(sb, field);
    aml_append(sb, build_iqst_method());
    aml_append(sb, build_iqcr_method(AcpiChipset::Ich9));
    aml_append(sb, build_link_dev("LNKA", 0, "PRQA"));
    aml_append(sb, build_gsi_link_dev("GSIA", 0, 0x10));
    aml_append(root_, sb);

    // Order matters: _SRS stores interrupt 0x0B in PRQA, the next _STA and _CRS read it back, and
    // _DIS then turns _STA from 0x0B to 9. _SRS and _DIS are checked only through those later
    // reads.
    const std::string out = run(
        "Execute \\_SB.IQST 0x85; Execute \\_SB.IQST 0x05; Execute \\_SB.IQCR 0x8A; "
        "Execute \\_SB.LNKA._SRS (89 06 00 09 01 0B 00 00 00 79 00); Evaluate \\_SB.LNKA._STA; "
        "Evaluate \\_SB.LNKA._CRS; Execute \\_SB.LNKA._DIS; Evaluate \\_SB.LNKA._STA; "
        "Evaluate \\_SB.GSIA._CRS");
    const std::vector<std::string> want = {
        "[Integer] = 0000000000000009",
        "[Integer] = 000000000000000B",
        // Q35 keeps the low four bits of a disabled register.
        "0000: 89 06 00 09 01 0A 00 00 00 79 00",
        "[Integer] = 000000000000000B",
        "0000: 89 06 00 09 01 0B 00 00 00 79 00",
        "[Integer] = 0000000000000009",
        "0000: 89 06 00 09 01 10 00 00 00 79 00",
    };
    size_t at = 0;
    for (const std::string &w : want) {
        // Searching on from the previous match enforces the order, which matters because 9 and
        // 0x0B are each expected twice.
        const size_t found = out.find(w, at);
        ASSERT_NE(found, std::string::npos) << w << "\n" << out;
        at = found + w.size();
    }
}

TEST_F(RoutingTest, Piix4CrsOfADisabledRegisterIsIrqZero)
{
    Aml *sb = aml_scope("\\_SB");
    aml_append(sb, build_iqcr_method(AcpiChipset::Piix4));
    aml_append(root_, sb);
    // For the same 0x8A the ICH9 method reports interrupt 0x0A, while this one reports 0; 0x0B,
    // with bit 7 clear, comes back unchanged.
    const std::string out = run("Execute \\_SB.IQCR 0x8A; Execute \\_SB.IQCR 0x0B");
    const size_t disabled = out.find("0000: 89 06 00 09 01 00 00 00 00 79 00");
    ASSERT_NE(disabled, std::string::npos) << out;
    EXPECT_NE(out.find("0000: 89 06 00 09 01 0B 00 00 00 79 00", disabled), std::string::npos)
        << out;
}

} // namespace
