// The ACPI tables of a real Q35 machine as its firmware sees them: a test
// BIOS copies "etc/table-loader", "etc/acpi/rsdp" and "etc/acpi/tables"
// out through the debug console in three passes across resets (PCIEXBAR
// at 0xB0000000, off, above 4 GiB).  Each pass's script is carried out by
// the outside linker of acpi-oracle.h; every checksum and pointer is
// checked, the tables are disassembled by acpica's iasl and the DSDT's
// methods run in its acpiexec.  tests/hw/acpi/acpi-tables.py does the
// same from the dump file alone, as a firmware of its own.
#include "util/osdep.h"

#include "program-run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ios>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "hw/acpi/acpi-fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using acpi_oracle::get_le;

constexpr const char *TABLES = "etc/acpi/tables";
constexpr const char *RSDP = "etc/acpi/rsdp";
constexpr const char *LOADER = "etc/table-loader";

// What one pass wrote: the files in the order read (a name may repeat).
struct Pass {
    int number;
    std::vector<std::pair<std::string, Bytes>> files;

    const Bytes &file(const std::string &name, int nth = 0) const
    {
        for (const auto &[n, bytes] : files) {
            if (n == name && nth-- == 0) {
                return bytes;
            }
        }
        static const Bytes none;
        ADD_FAILURE() << "pass " << number << " lacks " << name;
        return none;
    }
};

std::vector<Pass> parse_dump(const std::string &d)
{
    std::vector<Pass> passes;
    size_t at = 0;
    while (at < d.size()) {
        if (d[at] == 'P' && at + 1 < d.size()) {
            passes.push_back({d[at + 1] - '0', {}});
            at += 2;
            continue;
        }
        const size_t end = d.find('\0', at);
        if (passes.empty() || end == std::string::npos || end + 5 > d.size()) {
            ADD_FAILURE() << "malformed dump at " << at;
            break;
        }
        const std::string name = d.substr(at, end - at);
        const auto *p = reinterpret_cast<const uint8_t *>(d.data() + end + 1);
        const size_t len = size_t(get_le(p, 4));
        at = end + 5;
        if (at + len > d.size()) {
            ADD_FAILURE() << name << " cut short";
            break;
        }
        passes.back().files.push_back({name, Bytes(d.begin() + at, d.begin() + at + len)});
        at += len;
    }
    return passes;
}

// The tables after the firmware ran the script, found from the RSDP.
struct Linked {
    Bytes tables;
    uint64_t tables_address = 0;
    // Signatures in RSDT order, and each table's bytes by signature.
    std::vector<std::string> rsdt;
    std::map<std::string, Bytes> by_sig;
    Bytes dsdt;
    Bytes facs;
};

Bytes table_at(const Linked &l, uint64_t address)
{
    const uint64_t off = address - l.tables_address;
    EXPECT_LT(off + 8, l.tables.size()) << std::hex << address;
    if (off + 8 >= l.tables.size()) {
        return {};
    }
    const uint32_t len = uint32_t(get_le(&l.tables[off + 4], 4));
    EXPECT_LE(off + len, l.tables.size());
    return Bytes(l.tables.begin() + ptrdiff_t(off), l.tables.begin() + ptrdiff_t(off + len));
}

std::string sig_of(const Bytes &t)
{
    return t.size() >= 4 ? std::string(t.begin(), t.begin() + 4) : "";
}

Linked link(const Pass &pass, int tables_read = 0)
{
    const auto loaded = acpi_oracle::run_linker(
        pass.file(LOADER), {{TABLES, pass.file(TABLES, tables_read)}, {RSDP, pass.file(RSDP)}});
    Linked l;
    if (!loaded.count(TABLES) || !loaded.count(RSDP)) {
        ADD_FAILURE() << "the script allocates neither file";
        return l;
    }
    l.tables = loaded.at(TABLES).bytes;
    l.tables_address = loaded.at(TABLES).address;
    const Bytes &rsdp = loaded.at(RSDP).bytes;
    EXPECT_EQ(rsdp.size(), 36u);
    EXPECT_EQ(std::string(rsdp.begin(), rsdp.begin() + 8), "RSD PTR ");
    EXPECT_EQ(acpi_oracle::byte_sum(rsdp.data(), 20), 0) << "RSDP checksum";

    const Bytes rsdt = table_at(l, get_le(&rsdp[16], 4));
    EXPECT_EQ(sig_of(rsdt), "RSDT");
    EXPECT_EQ(acpi_oracle::byte_sum(rsdt.data(), rsdt.size()), 0) << "RSDT checksum";
    for (size_t i = 36; i + 4 <= rsdt.size(); i += 4) {
        const Bytes t = table_at(l, get_le(&rsdt[i], 4));
        const std::string sig = sig_of(t);
        EXPECT_EQ(acpi_oracle::byte_sum(t.data(), t.size()), 0) << sig << " checksum";
        l.rsdt.push_back(sig);
        l.by_sig[sig] = t;
    }
    const Bytes &fadt = l.by_sig["FACP"];
    if (fadt.size() < 44) {
        ADD_FAILURE() << "no FADT";
        return l;
    }
    l.facs = table_at(l, get_le(&fadt[36], 4));
    EXPECT_EQ(sig_of(l.facs), "FACS");
    l.dsdt = table_at(l, get_le(&fadt[40], 4));
    EXPECT_EQ(sig_of(l.dsdt), "DSDT");
    EXPECT_EQ(acpi_oracle::byte_sum(l.dsdt.data(), l.dsdt.size()), 0) << "DSDT checksum";
    return l;
}

// An -acpitable file: a table "ZYVX" with a five-byte body.
Bytes extra_table()
{
    Bytes t = {'Z', 'Y', 'V', 'X', 41, 0, 0, 0, 1, 0, 'Z', 'O', 'E', 'M', 'I', 'D',
               'Z', 'T', 'A', 'B', 'L', 'E', 'I', 'D', 1, 0, 0, 0, 'Z', 'A', 'S', 'L',
               1, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    t[9] = uint8_t(-acpi_oracle::byte_sum(t.data(), t.size()));
    return t;
}

// Whether asl compiles again with iasl (the disassembly round trip).
bool recompiles(const std::string &asl, std::string *log)
{
    zyva_test::TempDir dir("acpi-asl");
    EXPECT_TRUE(zyva_test::write_file(dir.path("t.dsl"), asl));
    int status = -1;
    *log = command_output("cd " + dir.dir() + " && iasl t.dsl 2>&1", &status);
    return status == 0;
}

class Q35AcpiRun : public ::testing::Test {
protected:
    // The issue's machine: NUMA, the IOMMU, a bridge, pvpanic and a user
    // table.
    static void SetUpTestSuite()
    {
        tmp_ = new zyva_test::TempDir("q35-acpi");
        const Bytes extra = extra_table();
        ASSERT_TRUE(zyva_test::write_file(tmp_->path("extra.dat"),
                                          std::string(extra.begin(), extra.end())));
        run_ = new zyva_test::BiosRun(zyva_test::run_bios(
            tmp_->dir(), Q35_ACPI_DUMP_BIOS,
            "-machine q35 -m 256 -smp 4 -numa node,mem=128M,cpus=0-1 "
            "-numa node,mem=128M,cpus=2-3 -device isa-debug-exit "
            "-device intel-iommu,intremap=on -device pci-bridge,chassis_nr=1,addr=0x05 "
            "-device pvpanic -acpitable file=extra.dat"));
        passes_ = new std::vector<Pass>(parse_dump(run_->debugcon));
    }
    static void TearDownTestSuite()
    {
        delete passes_;
        delete run_;
        delete tmp_;
    }
    void SetUp() override
    {
        ASSERT_EQ(run_->status, 0x21) << run_->err;
        ASSERT_EQ(passes_->size(), 3u) << run_->err;
    }

    static const Pass &pass(int n) { return (*passes_)[size_t(n)]; }

    static zyva_test::TempDir *tmp_;
    static zyva_test::BiosRun *run_;
    static std::vector<Pass> *passes_;
};

zyva_test::TempDir *Q35AcpiRun::tmp_;
zyva_test::BiosRun *Q35AcpiRun::run_;
std::vector<Pass> *Q35AcpiRun::passes_;

TEST_F(Q35AcpiRun, EachPassLinksIntoCheckedTablesOfTheDefaultSizes)
{
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(pass(n).file(TABLES).size(), 0x20000u);
        EXPECT_EQ(pass(n).file(LOADER).size(), 4096u);
        EXPECT_EQ(pass(n).file(RSDP).size(), 36u);
        const Linked l = link(pass(n));
        const std::string mcfg = n == 1 ? "ZYVA" : "MCFG";
        EXPECT_EQ(l.rsdt, (std::vector<std::string>{"FACP", "APIC", "SRAT", mcfg, "DMAR", "ZYVX"}));
        EXPECT_EQ(l.facs.size(), 64u);
    }
}

TEST_F(Q35AcpiRun, TheMcfgFollowsTheWindowAtTheFirstReadAfterEachReset)
{
    // The window the guest enabled before the first read; turned off
    // before the second read, which must not rebuild.
    for (int read = 0; read < 2; read++) {
        const Linked l = link(pass(0), read);
        const Bytes &mcfg = l.by_sig.at("MCFG");
        ASSERT_EQ(mcfg.size(), 60u);
        EXPECT_EQ(get_le(&mcfg[44], 8), 0xB0000000u) << read;
        EXPECT_EQ(mcfg[55], 0xFF);
    }
    EXPECT_EQ(pass(0).file(TABLES, 0), pass(0).file(TABLES, 1));

    // Off after the reset: the reserved signature, same size.
    const Linked off = link(pass(1));
    ASSERT_EQ(off.by_sig.at("ZYVA").size(), 60u);
    EXPECT_EQ(get_le(&off.by_sig.at("ZYVA")[44], 8), ~uint64_t{0});

    const Linked high = link(pass(2));
    EXPECT_EQ(get_le(&high.by_sig.at("MCFG")[44], 8), 0x100000000u);
}

TEST_F(Q35AcpiRun, TheFixedTablesDescribeTheMachine)
{
    const Linked l = link(pass(0));
    EXPECT_EQ(l.by_sig.count("SLIT"), 0u) << "no distances were given";

    const Bytes &dmar = l.by_sig.at("DMAR");
    EXPECT_EQ(dmar[37], 1) << "interrupt remapping";

    // Four CPU affinities on nodes 0, 0, 1, 1; memory [0, 640K) and
    // [1M, 128M) on node 0, [128M, 256M) on node 1, one zeroed entry.
    const Bytes &srat = l.by_sig.at("SRAT");
    std::vector<int> cpu_nodes;
    std::vector<std::array<uint64_t, 3>> mem;
    for (size_t at = 48; at + 2 <= srat.size(); at += srat[at + 1]) {
        ASSERT_GT(srat[at + 1], 0);
        if (srat[at] == 0) {
            cpu_nodes.push_back(srat[at + 2]);
        } else if (srat[at] == 1) {
            mem.push_back({get_le(&srat[at + 2], 4), get_le(&srat[at + 8], 8),
                           get_le(&srat[at + 16], 8)});
        }
    }
    EXPECT_EQ(cpu_nodes, (std::vector<int>{0, 0, 1, 1}));
    const std::vector<std::array<uint64_t, 3>> want_mem = {
        {0, 0, 0xA0000}, {0, 0x100000, 0x7F00000}, {1, 0x8000000, 0x8000000}, {0, 0, 0}};
    EXPECT_EQ(mem, want_mem);

    // The MADT lists the four CPUs, all present.
    const Bytes &madt = l.by_sig.at("APIC");
    int cpus = 0;
    for (size_t at = 44; at + 2 <= madt.size(); at += madt[at + 1]) {
        ASSERT_GT(madt[at + 1], 0);
        if (madt[at] == 0) {
            EXPECT_EQ(madt[at + 2], cpus);
            EXPECT_EQ(get_le(&madt[at + 4], 4), 1u);
            cpus++;
        }
    }
    EXPECT_EQ(cpus, 4);

    for (const auto &[sig, t] : l.by_sig) {
        SCOPED_TRACE(sig);
        acpi_oracle::clean_disassembly(t);
    }
}

TEST_F(Q35AcpiRun, TheDsdtDisassemblesAndCompilesAgain)
{
    const Linked l = link(pass(0));
    const std::string asl = acpi_oracle::clean_disassembly(l.dsdt);
    std::string log;
    EXPECT_TRUE(recompiles(asl, &log)) << log;

    for (const std::vector<std::string> &want : std::vector<std::vector<std::string>>{
             {"Device (PCI0)", "{",
              "Name (_HID, EisaId (\"PNP0A08\") /* PCI Express Bus */)  // _HID: Hardware ID",
              "Name (_CID, EisaId (\"PNP0A03\") /* PCI Bus */)  // _CID: Compatible ID"},
             {"Device (ISA)", "{", "Name (_ADR, 0x001F0000)  // _ADR: Address"},
             {"Device (PEVT)", "{", "Name (_HID, \"ZYVA0001\")  // _HID: Hardware ID"},
             {"Device (FWCF)", "{", "Name (_HID, \"ZYVA0002\")  // _HID: Hardware ID"},
             {"Scope (_GPE)", "{",
              "Name (_HID, \"ACPI0006\" /* GPE Block Device */)  // _HID: Hardware ID"},
         }) {
        EXPECT_TRUE(acpi_oracle::has_lines(asl, want)) << want[0] << "\n" << asl;
    }
    const std::string flat = acpi_oracle::without_blanks(asl);
    for (const char *device :
         {"Device(RTC)", "Device(KBD)", "Device(MOU)", "Device(LPT)", "Device(COM1)",
          "Device(COM2)", "Device(HPET)", "Device(GPE0)", "Device(LNKH)", "Device(GSIH)",
          "Processor(C003,0x03,", "Device(S28)"}) {
        EXPECT_NE(flat.find(device), std::string::npos) << device;
    }
    // No floppy controller, no PIIX4 objects, S3 and S4 offered.
    for (const char *absent : {"Device(FDC0)", "Device(PX13)", "Device(PHPR)", "_E01", "LNKS"}) {
        EXPECT_EQ(flat.find(absent), std::string::npos) << absent;
    }
    EXPECT_NE(flat.find("IO(Decode16,0x0510,0x0510,0x01,0x02,)"), std::string::npos);
}

// The root bridge's windows, as the disassembler reads its resource
// template: with the hole below 4 GiB, and without (PCIEXBAR at 4 GiB).
TEST_F(Q35AcpiRun, TheRootBridgeOffersTheHoleOnlyWhileThereIsOne)
{
    const std::string bus_range =
        "WordBusNumber(ResourceProducer,MinFixed,MaxFixed,PosDecode,0x0000,0x0000,0x00FF,0x0000,"
        "0x0100,,,)";
    const std::string vga =
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,Cacheable,ReadWrite,0x00000000,"
        "0x000A0000,0x000BFFFF,0x00000000,0x00020000,,,,AddressRangeMemory,TypeStatic)";
    const std::string hole =
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x00000000,0xC0000000,0xFEBFFFFF,0x00000000,0x3EC00000,,,,AddressRangeMemory,"
        "TypeStatic)";
    const std::string io_after_config =
        "WordIO(ResourceProducer,MinFixed,MaxFixed,PosDecode,EntireRange,0x0000,0x0D00,0xFFFF,"
        "0x0000,0xF300,,,,TypeStatic,DenseTranslation)";
    const std::string low =
        acpi_oracle::without_blanks(acpi_oracle::clean_disassembly(link(pass(0)).dsdt));
    for (const std::string &want : {bus_range, vga, hole, io_after_config}) {
        EXPECT_NE(low.find(want), std::string::npos) << want;
    }
    const std::string high =
        acpi_oracle::without_blanks(acpi_oracle::clean_disassembly(link(pass(2)).dsdt));
    EXPECT_NE(high.find(vga), std::string::npos);
    EXPECT_EQ(high.find("NonCacheable,ReadWrite,0x00000000,0xC0000000"), std::string::npos)
        << "an empty hole adds no window";
    // With no RAM above 4 GiB the 64-bit window would start where the
    // guest put the configuration window: it starts past it.
    EXPECT_EQ(high.find("0x0000000100000000,"), std::string::npos) << high;
    EXPECT_NE(high.find("QWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,Cacheable,"
                        "ReadWrite,0x0000000000000000,0x0000000110000000,"),
              std::string::npos)
        << high;
}

// _PRT through a helper in a second table (the whole package is too large
// for the interpreter's print buffer): slot 1's pins before and after the
// guest chose the APIC model.
TEST_F(Q35AcpiRun, TheRoutingFollowsTheInterruptModel)
{
    const Linked l = link(pass(0));
    Aml *root = aml_allocator_begin();
    Aml *prte = aml_method("PRTE", 1, AML_NOTSERIALIZED);
    aml_append(prte, aml_return(aml_derefof(aml_index(aml_call0("\\_SB.PCI0._PRT"),
                                                      aml_arg(0)))));
    aml_append(root, prte);
    const Bytes helper = acpi_oracle::linked_ssdt(root);
    aml_allocator_end();

    const std::string pins = "Execute \\PRTE 4; Execute \\PRTE 5; Execute \\PRTE 6; "
                             "Execute \\PRTE 7";
    const std::string out =
        acpi_oracle::acpiexec({l.dsdt, helper}, pins + "; Execute \\_PIC 1; " + pins);
    std::vector<std::string> links;
    const std::regex link(R"(Name ((LNK|GSI)\w) Device)");
    for (std::sregex_iterator it(out.begin(), out.end(), link), end; it != end; ++it) {
        links.push_back((*it)[1].str());
    }
    EXPECT_EQ(links, (std::vector<std::string>{"LNKF", "LNKG", "LNKH", "LNKE", "GSIF", "GSIG",
                                               "GSIH", "GSIE"}))
        << out;
}

TEST_F(Q35AcpiRun, TheDsdtMethodsRunInTheInterpreter)
{
    const Linked l = link(pass(0));
    const std::string express = "(5B 4D DB 33 F7 1F 1C 40 96 57 74 41 C0 3D D7 66)";
    const std::string other = "(00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF)";
    const std::string caps = "(00 00 00 00 00 00 00 00 1F 00 00 00)";
    const std::string out = acpi_oracle::acpiexec(
        l.dsdt, "Evaluate \\_SB.PCI0._CRS; Execute \\_SB.PCI0._OSC " + express + " 1 3 " +
                    caps + "; Execute \\_SB.PCI0._OSC " + other + " 1 3 " + caps +
                    "; Evaluate \\_S5; "
                    "Execute \\_SB.PCI0.ISA.PEVT.WRPT 1; Evaluate \\_SB.PCI0.ISA.PEVT._STA; "
                    "Evaluate \\_SB.C002._STA");
    for (const char *error : {"AE_NOT_FOUND", "AE_AML_", "AE_BAD_"}) {
        EXPECT_EQ(out.find(error), std::string::npos) << out;
    }
    for (const char *want : {"0000: 00 00 00 00 00 00 00 00 1F 00 00 00",
                             "0000: 04 00 00 00 00 00 00 00 1F 00 00 00",
                             "[Package] Contains 4 Elements", "[Integer] = 000000000000000F"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
}

// ---- The outside script ----

// passes written back in the dump's format.
std::string serialize(const std::vector<Pass> &passes)
{
    std::string d;
    for (const Pass &p : passes) {
        d += 'P';
        d += char('0' + p.number);
        for (const auto &[name, bytes] : p.files) {
            d += name;
            d += '\0';
            for (int i = 0; i < 4; i++) {
                d += char(bytes.size() >> (8 * i));
            }
            d.append(bytes.begin(), bytes.end());
        }
    }
    return d;
}

struct ScriptRun {
    int status;
    std::string out;
    std::string err;
};

// acpi-tables.py on dump, its tables written under out (which the caller
// removes).
ScriptRun run_script(const zyva_test::TempDir &dir, const std::string &dump, const std::string &out)
{
    EXPECT_TRUE(zyva_test::write_file(dir.path("fw.bin"), dump));
    const zyva_test::ProgramRun r = zyva_test::run_command(
        dir.dir(), PYTHON3 " " ACPI_TABLES_SCRIPT " fw.bin '" + out + "'", 60);
    return {r.status, r.out, r.err};
}

Bytes read_bytes(const std::string &path)
{
    const std::string s = zyva_test::read_file(path);
    return Bytes(s.begin(), s.end());
}

// The issue's run as the script sees it: every read links, checks and is
// written out; each table written disassembles cleanly, and those without
// pointers are byte for byte what the C++ linker found.
TEST_F(Q35AcpiRun, TheOutsideScriptFinishesEveryReadAndWritesTablesForTheDisassembler)
{
    zyva_test::TempDir dir("acpi-script");
    const std::string out = dir.path("out");
    const ScriptRun r = run_script(dir, run_->debugcon, out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "pass 0 read 0: loader 4096 rsdp 36 tables 131072: FACP APIC SRAT MCFG DMAR ZYVX\n"
              "pass 0 read 1: loader 4096 rsdp 36 tables 131072: FACP APIC SRAT MCFG DMAR ZYVX\n"
              "pass 1 read 0: loader 4096 rsdp 36 tables 131072: FACP APIC SRAT ZYVA DMAR ZYVX\n"
              "pass 2 read 0: loader 4096 rsdp 36 tables 131072: FACP APIC SRAT MCFG DMAR ZYVX\n");

    const struct {
        const char *dir;
        int pass;
        int read;
        const char *mcfg;
    } reads[] = {{"pass0", 0, 0, "MCFG"}, {"pass0-read1", 0, 1, "MCFG"}, {"pass1", 1, 0, "ZYVA"},
                 {"pass2", 2, 0, "MCFG"}};
    for (const auto &read : reads) {
        SCOPED_TRACE(read.dir);
        const std::string at = out + "/" + read.dir + "/";
        const Linked l = link(pass(read.pass), read.read);
        for (const std::string sig : {"FACP", "FACS", "DSDT", "RSDT", "APIC", "SRAT", "DMAR",
                                      "ZYVX", read.mcfg}) {
            SCOPED_TRACE(sig);
            const Bytes t = read_bytes(at + sig + ".dat");
            ASSERT_GE(t.size(), 36u);
            EXPECT_EQ(sig_of(t), sig);
            acpi_oracle::clean_disassembly(t);
            if (sig == "DSDT") {
                EXPECT_EQ(t, l.dsdt);
            } else if (sig == "FACS") {
                EXPECT_EQ(t, l.facs);
            } else if (sig != "FACP" && sig != "RSDT") {
                EXPECT_EQ(t, l.by_sig.at(sig));
            }
        }
        std::vector<std::string> written;
        g_autoptr(GDir) d = g_dir_open(at.c_str(), 0, nullptr);
        while (const char *name = d ? g_dir_read_name(d) : nullptr) {
            written.push_back(name);
        }
        std::sort(written.begin(), written.end());
        std::vector<std::string> want = {"APIC.dat", "DMAR.dat", "DSDT.dat", "FACP.dat",
                                         "FACS.dat", "RSDT.dat", "SRAT.dat", "ZYVX.dat",
                                         std::string(read.mcfg) + ".dat", "rsdp.bin"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(written, want);
        const Bytes rsdp = read_bytes(at + "rsdp.bin");
        ASSERT_EQ(rsdp.size(), 20u) << "revision 0: the first 20 bytes";
        EXPECT_EQ(std::string(rsdp.begin(), rsdp.begin() + 8), "RSD PTR ");
    }
    std::string log;
    EXPECT_TRUE(recompiles(acpi_oracle::clean_disassembly(read_bytes(out + "/pass0/DSDT.dat")),
                           &log))
        << log;
    command_output("rm -rf '" + out + "'");
}

// The script is a checker: each fault planted in pass 0's first read is
// named, and the run fails.
TEST_F(Q35AcpiRun, TheOutsideScriptNamesEachFaultPlantedInTheDump)
{
    // The record that checksums the DSDT, which follows the 64-byte FACS.
    const Bytes &loader = pass(0).file(LOADER);
    size_t dsdt_sum = 0;
    for (size_t at = 0; at + 128 <= loader.size(); at += 128) {
        if (get_le(&loader[at], 4) == 3 && get_le(&loader[at + 64], 4) == 64) {
            dsdt_sum = at;
        }
    }
    ASSERT_NE(dsdt_sum, 0u);
    const Linked l = link(pass(0));
    // The cut below changes only the length's low byte.
    ASSERT_EQ(get_le(&loader[dsdt_sum + 68], 4), l.dsdt.size());
    ASSERT_NE(l.dsdt.size() & 0xFF, 0u);
    const struct {
        const char *what;
        const char *file;
        size_t at;
        uint8_t value;
        std::string message;
    } cases[] = {
        {"the DSDT's checksum record dropped", LOADER, dsdt_sum, 0,
         "FADT's DSDT DSDT at 0xffe0040: checksum off"},
        // One byte short of the DSDT.
        {"the DSDT's checksum record cut short", LOADER, dsdt_sum + 68,
         uint8_t(l.dsdt.size() - 1),
         "record " + std::to_string(dsdt_sum / 128) + ": DSDT checksum at +0x9 over " +
             std::to_string(l.dsdt.size() - 1) + " bytes, not +0x9 over " +
             std::to_string(l.dsdt.size())},
        {"a byte in the padding", TABLES, 0x1FFFF, 0x01,
         "'etc/acpi/tables': 1 bytes from offset 0x1ffff belong to no table reached"},
        {"the RSDP's signature", RSDP, 0, 'r',
         "no RSDP with a valid checksum on a 16-byte boundary of the F segment"},
        // The first record allocates the RSDP file.
        {"the first allocation's name", LOADER, 4, 'x',
         "record 0: allocate of 'xtc/acpi/rsdp', which fw_cfg does not offer"},
        {"the first allocation's alignment", LOADER, 60, 3,
         "record 0: alignment 0x3 of 'etc/acpi/rsdp' is not a power of two"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Pass> planted = *passes_;
        for (auto &[name, bytes] : planted[0].files) {
            if (name == c.file) {
                ASSERT_NE(bytes.at(c.at), c.value);
                bytes.at(c.at) = c.value;
                break;
            }
        }
        zyva_test::TempDir dir("acpi-script-fault");
        const std::string out = dir.path("out");
        const ScriptRun r = run_script(dir, serialize(planted), out);
        command_output("rm -rf '" + out + "'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("pass 0 read 0: ") + c.message), std::string::npos)
            << r.err;
        // The other passes stay clean.
        EXPECT_EQ(r.err.find("pass 1"), std::string::npos) << r.err;
    }

    // A dump cut inside a file is no dump at all.
    zyva_test::TempDir dir("acpi-script-cut");
    const ScriptRun r = run_script(dir, run_->debugcon.substr(0, 1000), dir.path("out"));
    command_output("rm -rf '" + dir.path("out") + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("etc/table-loader cut short"), std::string::npos) << r.err;
}

// The board has no ISA DMA controller, so a floppy controller there has
// no channel: it is declared without one, on the line it was given.
TEST(AcpiFloppy, TheControllerIsDeclaredWithItsOwnLineAndNoChannel)
{
    struct Case {
        const char *props;
        const char *irq;
    } const cases[] = {
        {",dma=-1", "IRQNoFlags(){6}"},
        {",irq=5,dma=-1", "IRQNoFlags(){5}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.props);
        zyva_test::TempDir tmp("acpi-fdc");
        const zyva_test::BiosRun r = zyva_test::run_bios(
            tmp.dir(), Q35_ACPI_DUMP_BIOS,
            std::string("-machine q35 -device isa-debug-exit -device isa-fdc") + c.props);
        ASSERT_EQ(r.status, 0x21) << r.err;
        const std::vector<Pass> passes = parse_dump(r.debugcon);
        ASSERT_EQ(passes.size(), 3u) << r.err;
        const std::string flat =
            acpi_oracle::without_blanks(acpi_oracle::clean_disassembly(link(passes[0]).dsdt));
        const size_t fdc = flat.find("Device(FDC0)");
        ASSERT_NE(fdc, std::string::npos) << flat;
        const size_t end = flat.find("Name(_FDE", fdc);
        ASSERT_NE(end, std::string::npos) << flat;
        const std::string crs = flat.substr(fdc, end - fdc);
        EXPECT_NE(crs.find(c.irq), std::string::npos) << crs;
        EXPECT_EQ(crs.find("DMA("), std::string::npos) << crs;
    }
}

// -no-acpi, and the ISA-only PC, which has firmware configuration but
// builds no tables: the guest finds no "etc/table-loader" and exits with
// 0x01.
TEST(AcpiOff, NoTableFileIsPublished)
{
    for (const char *machine : {"-machine q35 -no-acpi", "-machine isapc"}) {
        SCOPED_TRACE(machine);
        zyva_test::TempDir tmp("acpi-off");
        const zyva_test::BiosRun r = zyva_test::run_bios(
            tmp.dir(), Q35_ACPI_DUMP_BIOS, std::string(machine) + " -device isa-debug-exit");
        EXPECT_EQ(r.status, 0x03) << r.err;
        EXPECT_EQ(r.debugcon, "P0");
    }
}

} // namespace
