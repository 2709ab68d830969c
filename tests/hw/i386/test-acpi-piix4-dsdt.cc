// The PIIX4 side of the PC tables on a fixture board: the i440FX host at
// "/machine/i440fx" with its PIIX3, and a tests-only "PIIX4_PM" device
// carrying the power-management device's properties (no machine of this
// system has one).  The machine facts read from them, and the DSDT built
// for them, disassembled by iasl and run in acpiexec.
#include "util/osdep.h"

#include "hw/i386/acpi-build.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program-run.h"

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/acpi/acpi-fixture.h"
#include "hw/acpi/acpi.h"
#include "hw/core/zdev-test.h"
#include "hw/i386/pc.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci-host/i440fx.h"
#include "hw/pci/pci-fixture.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/reset.h"
#include "hw/zdev-properties.h"
#include "sysemu/option-groups.h"
#include "take-error.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/intrusive-list.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// Builds a small i440FX board once per process and checks what the PC table code makes of it: the
// facts read from the devices, the DSDT, and the fw_cfg files a guest reads. The fixture holds the
// iothread lock during each test, and its dsdt() helper gathers the facts, builds the table and
// applies the linker script, so that iasl and acpiexec get finished bytes. The tests share the
// global machine and its devices. The publication test also changes the list of user tables and
// clears it before and after.
constexpr uint64_t RAM_SIZE = 128 * 1024 * 1024;
constexpr uint16_t PCIHP_IO_BASE = 0xAE00;
constexpr uint16_t PCIHP_IO_LEN = 0x14;

// The properties the tables read of a PIIX4 power-management function.
struct TestPiix4Pm {
    // Has to stay the first member: a pointer to the object is used as a pointer to its Device
    // part.
    Device parent_obj;
    uint32_t pm_io_base;
    uint32_t sci_int;
    uint8_t acpi_enable_cmd;
    uint8_t acpi_disable_cmd;
    uint32_t gpe0_blk;
    uint8_t gpe0_blk_len;
    uint8_t disable_s3;
    uint8_t disable_s4;
    // Ends up as the first two elements of the _S4 package; the default 2 gives 0x02, 0x02.
    uint8_t s4_val;
    uint16_t pcihp_io_base;
    uint16_t pcihp_io_len;
    bool bridge_hotplug;
};

// Defaults take effect when the object is created, which is why the fixture can use a device it
// never realizes. Each macro has to match the width of its field, and the closing entry ends the
// array.
const DeviceProperty test_piix4_pm_properties[] = {
    DEFINE_PROP_UINT32("pm_io_base", TestPiix4Pm, pm_io_base, 0xB000),
    DEFINE_PROP_UINT32("sci_int", TestPiix4Pm, sci_int, 9),
    DEFINE_PROP_UINT8("acpi_enable_cmd", TestPiix4Pm, acpi_enable_cmd, 0xF1),
    DEFINE_PROP_UINT8("acpi_disable_cmd", TestPiix4Pm, acpi_disable_cmd, 0xF0),
    DEFINE_PROP_UINT32("gpe0_blk", TestPiix4Pm, gpe0_blk, 0xAFE0),
    DEFINE_PROP_UINT8("gpe0_blk_len", TestPiix4Pm, gpe0_blk_len, 4),
    DEFINE_PROP_UINT8("disable_s3", TestPiix4Pm, disable_s3, 1),
    DEFINE_PROP_UINT8("disable_s4", TestPiix4Pm, disable_s4, 0),
    DEFINE_PROP_UINT8("s4_val", TestPiix4Pm, s4_val, 2),
    DEFINE_PROP_UINT16("acpi-pcihp-io-base", TestPiix4Pm, pcihp_io_base, PCIHP_IO_BASE),
    DEFINE_PROP_UINT16("acpi-pcihp-io-len", TestPiix4Pm, pcihp_io_len, PCIHP_IO_LEN),
    DEFINE_PROP_BOOL("acpi-pci-hotplug-with-bridge-support", TestPiix4Pm, bridge_hotplug, true),
    DEFINE_PROP_END_OF_LIST(),
};

void test_piix4_pm_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), test_piix4_pm_properties);
}

const TypeRegistration test_piix4_pm_type = {
    .name = "PIIX4_PM",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(TestPiix4Pm),
    .class_init = test_piix4_pm_class_init,
};

void test_piix4_register_types()
{
    type_register_static(&test_piix4_pm_type);
}

type_init(test_piix4_register_types)

// A second root bus under the root bus, numbered 0x80 on node 1, as an
// expander bridge would make one (no device type here does).
#define TYPE_TEST_EXPANDER_BUS "test-expander-bus"
constexpr int EXPANDER_BUS_NUM = 0x80;

// Makes the bus count as a root of its own, so that it gets its own host bridge device in the
// DSDT.
bool expander_is_root(PCIBus *)
{
    return true;
}

// The number shows up in the DSDT as _UID, as _BBN and in the device name PC80, and it also ends
// PCI0's own bus range at 0x7F.
int expander_bus_num(PCIBus *)
{
    return EXPANDER_BUS_NUM;
}

uint16_t expander_numa_node(PCIBus *)
{
    return 1;
}

void test_expander_bus_class_init(ObjectClass *klass, void *data)
{
    PCIBusClass *pbc = PCI_BUS_CLASS(klass);
    pbc->is_root = expander_is_root;
    pbc->bus_num = expander_bus_num;
    pbc->numa_node = expander_numa_node;
}

const TypeRegistration test_expander_bus_type = {
    .name = TYPE_TEST_EXPANDER_BUS,
    .parent = TYPE_PCI_BUS,
    .instance_size = sizeof(PCIBus),
    .class_init = test_expander_bus_class_init,
};

void test_expander_register_types()
{
    type_register_static(&test_expander_bus_type);
}

type_init(test_expander_register_types)

void isa_line(void *, int, int) {}

// The hot-plug controller's selector of the root bus.
void get_bsel(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t bsel = 0;
    visit_type_uint32(v, name, &bsel, errp);
}

Machine *machine;

// Static setup makes the board and dsdt() builds a new table on each call. A change a test makes
// to the board stays for the tests after it.
class Piix4DsdtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Guards against a second run of the suite setup in the same process, as with
        // --gtest_repeat: the board and the global machine must be made only once.
        static std::once_flag once;
        std::call_once(once, [] {
            zdev_test_init();
            zyva_mutex_lock_iothread();
            // A PC machine object, not built: the board below is the
            // fixture's.
            Object *m = object_new(MACHINE_TYPE_NAME("q35"));
            // The type is Q35 although the board is an i440FX; the facts test therefore shows that
            // the chipset is told by the devices present, not by the machine type.
            object_property_add_child(object_get_root(), "machine", m, &error_abort);
            machine = MACHINE(m);
            exec_memory_init();
            auto *ram = g_new0(MemoryRegion, 1);
            memory_region_init_ram(ram, nullptr, "piix4-dsdt.ram", RAM_SIZE, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0, ram);
            auto *pci_mem = g_new0(MemoryRegion, 1);
            memory_region_init(pci_mem, nullptr, "piix4-dsdt.pci", UINT64_MAX);
            IrqLine **pic = irq_allocate_array(isa_line, nullptr, ISA_NUM_IRQS);
            I440FXDevice *i440fx = nullptr;
            int piix_devfn = 0;
            ISABus *isa_bus = nullptr;
            PCIBus *bus = i440fx_init(TYPE_I440FX_PCI_HOST_BRIDGE, TYPE_I440FX_PCI_DEVICE, &i440fx,
                                      &piix_devfn, &isa_bus, pic, get_system_memory(),
                                      get_system_io(), RAM_SIZE, RAM_SIZE, 0, pci_mem, ram);
            // The machine was never initialised, so the bus, and further down fw_cfg and acpi_dev,
            // are stored in it by hand.
            PC_MACHINE(m)->bus = bus;
            object_property_add(OBJECT(bus), "acpi-pcihp-bsel", "uint32", get_bsel, nullptr,
                                nullptr, nullptr, &error_abort);

            // The expander with one function: memory BAR 0 at 0xC00FF000
            // (4 KiB), I/O BAR 1 at 0x1000 (8 bytes).
            PCIBus *expander = pci_root_bus_new(DEVICE(object_resolve_path("/machine/i440fx",
                                                                           nullptr)),
                                                "pc80", get_system_memory(), get_system_io(), 0,
                                                TYPE_TEST_EXPANDER_BUS);
            // A bus made as a root is no child of another bus by itself. Linking it in by hand
            // lets a walk from the root bus reach it and its function.
            ilist_insert_head<&PCIBus::sibling>(&bus->child, expander);
            PCIDevice *fn = pci_create_simple(expander, PCI_DEVFN(1, 0), TYPE_TP_DEV);
            fn->config_write(fn, PCI_BASE_ADDRESS_0, 0xC00FF000, 4);
            fn->config_write(fn, PCI_BASE_ADDRESS_0 + 4, 0x1000, 4);
            // Turns on I/O and memory decoding; until then a PCI function does not answer at the
            // addresses in its BARs.
            fn->config_write(fn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);

            PC_MACHINE(m)->fw_cfg = fw_cfg_init_io(FW_CFG_IO_BASE);

            // Only its properties are read: it needs no realize.
            Object *pm = object_new("PIIX4_PM");
            object_property_add_child(m, "pm", pm, &error_abort);
            object_unref(pm);
            PC_MACHINE(m)->acpi_dev = pm;
            zyva_register_option_groups();
            zyva_mutex_unlock_iothread();
        });
    }
    void SetUp() override { zyva_mutex_lock_iothread(); }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // The DSDT of the fixture board, linked.
    static std::vector<uint8_t> dsdt()
    {
        AcpiPmFacts pm;
        AcpiMiscFacts misc;
        std::optional<CrsRange> hole, hole64;
        acpi_pm_facts(machine, &pm);
        acpi_misc_facts(&misc);
        acpi_get_pci_holes(&hole, &hole64);
        AcpiBuildTables tables;
        acpi_build_tables_create(&tables);
        // The file has to be announced to the linker before build_dsdt adds records that refer to
        // it, as a script can only patch or checksum what it has already allocated.
        bios_linker_loader_alloc(tables.linker, ACPI_BUILD_TABLE_FILE, tables.table_data, 64,
                                 BiosLinkerZone::High);
        build_dsdt(tables.table_data, tables.linker, pm, misc, hole, hole64, machine);
        // Carries out the script as firmware would, which gives the DSDT its final checksum.
        // Nothing else is written to the file here, so its bytes are the DSDT alone.
        const auto loaded = acpi_oracle::run_linker(
            acpi_oracle::bytes_of(tables.linker->cmd_blob),
            {{ACPI_BUILD_TABLE_FILE, acpi_oracle::bytes_of(tables.table_data)}});
        acpi_build_tables_release(&tables, true);
        return loaded.at(ACPI_BUILD_TABLE_FILE).bytes;
    }
};

TEST_F(Piix4DsdtTest, TheFactsComeFromThePiix4Device)
{
    AcpiPmFacts pm;
    acpi_pm_facts(machine, &pm);
    EXPECT_EQ(pm.chipset, AcpiChipset::Piix4);
    EXPECT_TRUE(pm.s3_disabled);
    EXPECT_FALSE(pm.s4_disabled);
    EXPECT_EQ(pm.s4_val, 2);
    EXPECT_TRUE(pm.pcihp_bridge_en);
    EXPECT_EQ(pm.cpu_hp_io_base, 0xAF00);
    EXPECT_EQ(pm.pcihp_io_base, PCIHP_IO_BASE);
    EXPECT_EQ(pm.pcihp_io_len, PCIHP_IO_LEN);
    EXPECT_EQ(pm.fadt.rev, 1);
    EXPECT_EQ(pm.fadt.flags, 0x81A5u);
    EXPECT_EQ(pm.fadt.sci_int, 9);
    // pm_io_base plus 4: 0xB000 + 4 = 0xB004.
    EXPECT_EQ(pm.fadt.pm1a_cnt.address, 0xB004u);
    EXPECT_EQ(pm.fadt.gpe0_blk.address, 0xAFE0u);
    // The length property counts bytes, the register description bits: 4 * 8 = 32.
    EXPECT_EQ(pm.fadt.gpe0_blk.bit_width, 32);
    EXPECT_EQ(pm.fadt.reset_reg.address, 0u);

    AcpiMiscFacts misc;
    acpi_misc_facts(&misc);
    EXPECT_TRUE(misc.is_piix4);
    EXPECT_FALSE(misc.has_hpet);
    EXPECT_EQ(misc.tpm_version, 0u);
    EXPECT_EQ(misc.pvpanic_port, 0);

    // The i440FX's hole above RAM; it has no configuration window.
    std::optional<CrsRange> hole, hole64;
    acpi_get_pci_holes(&hole, &hole64);
    ASSERT_TRUE(hole.has_value());
    EXPECT_EQ(*hole, (CrsRange{RAM_SIZE, 0xFEBFFFFF}));
    EXPECT_FALSE(acpi_get_mcfg().has_value());
}

TEST_F(Piix4DsdtTest, TheDsdtHasThePiix4Objects)
{
    // Addresses in the expected lines hold the slot in the upper half and the function in the
    // lower: 0x00010003 is slot 1, function 3. The device name S18 is the hexadecimal devfn, 3 * 8
    // + 0 = 0x18, which belongs to _SUN 3 and _ADR 0x00030000.
    const std::string asl = acpi_oracle::clean_disassembly(dsdt());
    for (const std::vector<std::string> &want : std::vector<std::vector<std::string>>{
             {"Device (PX13)", "{", "Name (_ADR, 0x00010003)  // _ADR: Address",
              "OperationRegion (P13C, PCI_Config, Zero, 0xFF)"},
             {"Device (ISA)", "{", "Name (_ADR, 0x00010000)  // _ADR: Address",
              "OperationRegion (P40C, PCI_Config, 0x60, 0x04)"},
             {"Mutex (BLCK, 0x00)"},
             {"Method (_E01, 0, NotSerialized)  // _Exx: Edge-Triggered GPE, xx=0x00-0xFF", "{",
              "Acquire (\\_SB.PCI0.BLCK, 0xFFFF)", "\\_SB.PCI0.PCNT ()",
              "Release (\\_SB.PCI0.BLCK)", "}"},
             {"Device (S18)", "{", "Name (_SUN, 0x03)  // _SUN: Slot User Number",
              "Name (_ADR, 0x00030000)  // _ADR: Address",
              "Method (_EJ0, 1, NotSerialized)  // _EJx: Eject Device, x=0-9"},
             {"Device (PHPR)", "{",
              "Name (_HID, \"PNP0A06\" /* Generic Container Device */)  // _HID: Hardware ID"},
         }) {
        EXPECT_TRUE(acpi_oracle::has_lines(asl, want)) << want[0] << "\n" << asl;
    }
    const std::string flat = acpi_oracle::without_blanks(asl);
    EXPECT_NE(flat.find("Name(_S5,Package(0x04)"), std::string::npos);
    EXPECT_NE(flat.find("Name(_S4,Package(0x04){0x02,0x02,"), std::string::npos);
    // S3 is disabled; no floppy controller, no pvpanic, no Q35 routing;
    // the board without fw_cfg still gets the 2-byte FWCF.
    for (const char *absent : {"Name(_S3", "Device(FDC0)", "Device(PEVT)", "PRTA", "_PIC"}) {
        EXPECT_EQ(flat.find(absent), std::string::npos) << absent;
    }
    EXPECT_NE(flat.find("IO(Decode16,0x0510,0x0510,0x01,0x02,)"), std::string::npos);
    EXPECT_NE(flat.find("IO(Decode16,0xAE00,0xAE00,0x01,0x14,)"), std::string::npos);
}

// The expander's resources are its own, and PCI0 keeps the rest: bus
// numbers below 0x80, the I/O and 32-bit hole around the BARs.
TEST_F(Piix4DsdtTest, AnExpanderBusGetsItsDeviceAndPci0TheGaps)
{
    const std::string asl = acpi_oracle::clean_disassembly(dsdt());
    EXPECT_TRUE(acpi_oracle::has_lines(
        asl, {"Device (PC80)", "{", "Name (_UID, 0x80)  // _UID: Unique ID",
              "Name (_HID, EisaId (\"PNP0A03\") /* PCI Bus */)  // _HID: Hardware ID",
              "Name (_BBN, 0x80)  // _BBN: BIOS Bus Number",
              "Name (_PXM, One)  // _PXM: Device Proximity"}))
        << asl;
    const std::string flat = acpi_oracle::without_blanks(asl);
    // One string for three descriptors, so the test also fixes their order and that nothing stands
    // between them. The lengths follow from the bounds: 0x1007 - 0x1000 + 1 = 8 ports, 0xC00FFFFF
    // - 0xC00FF000 + 1 = 0x1000 bytes.
    const std::string expander =
        "WordIO(ResourceProducer,MinFixed,MaxFixed,PosDecode,EntireRange,0x0000,0x1000,0x1007,"
        "0x0000,0x0008,,,,TypeStatic,DenseTranslation)"
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x00000000,0xC00FF000,0xC00FFFFF,0x00000000,0x00001000,,,,AddressRangeMemory,TypeStatic)"
        "WordBusNumber(ResourceProducer,MinFixed,MaxFixed,PosDecode,0x0000,0x0080,0x0080,0x0000,"
        "0x0001,,,)";
    EXPECT_NE(flat.find(expander), std::string::npos) << expander << "\n" << asl;
    const std::string pci0 =
        "WordBusNumber(ResourceProducer,MinFixed,MaxFixed,PosDecode,0x0000,0x0000,0x007F,0x0000,"
        "0x0080,,,)";
    EXPECT_NE(flat.find(pci0), std::string::npos) << asl;
    // The I/O strings run minimum, maximum, translation, length. Taking 0x1000-0x1007 out of
    // 0x0D00-0xFFFF leaves 0x0D00-0x0FFF (0x300 ports) and 0x1008-0xFFFF (0xEFF8 ports); the page
    // at 0xC00FF000 splits the memory hole in the same way.
    for (const char *gap : {"0x0D00,0x0FFF,0x0000,0x0300", "0x1008,0xFFFF,0x0000,0xEFF8",
                            "0x08000000,0xC00FEFFF", "0xC0100000,0xFEBFFFFF"}) {
        EXPECT_NE(flat.find(gap), std::string::npos) << gap << "\n" << asl;
    }
}

// _PRT entries through a helper in a second table: the whole routing
// package is too large for the interpreter's print buffer.
TEST_F(Piix4DsdtTest, ThePiix4RoutingNamesLnksForSlotOnePinA)
{
    const std::vector<uint8_t> table = dsdt();
    Aml *root = aml_allocator_begin();
    Aml *prte = aml_method("PRTE", 1, AML_NOTSERIALIZED);
    // PRTE(n) returns element n of the routing package. Four entries stand for each slot, one per
    // pin, so n = 4 * slot + pin: 4 is slot 1 pin A, 5 is slot 1 pin B and 0 is slot 0 pin A.
    aml_append(prte, aml_return(aml_derefof(aml_index(aml_call0("\\_SB.PCI0._PRT"), aml_arg(0)))));
    aml_append(root, prte);
    const std::vector<uint8_t> helper = acpi_oracle::linked_ssdt(root);
    aml_allocator_end();

    const std::string out = acpi_oracle::acpiexec(
        {table, helper}, "Execute \\PRTE 4; Execute \\PRTE 5; Execute \\PRTE 0; "
                         "Evaluate \\_SB.LNKS._CRS; Evaluate \\_SB.C000._STA");
    std::vector<std::string> links;
    const std::regex link(R"(Name (LNK\w) Device)");
    // Matches come in output order, so the list pairs up with the calls for entries 4, 5 and 0.
    for (std::sregex_iterator it(out.begin(), out.end(), link), end; it != end; ++it) {
        links.push_back((*it)[1].str());
    }
    EXPECT_EQ(links, (std::vector<std::string>{"LNKS", "LNKB", "LNKD"})) << out;
    // LNKS offers GSI 9 only; the one possible CPU was never plugged.
    EXPECT_NE(out.find("0000: 89 06 00 09 01 09 00 00 00 79 00"), std::string::npos) << out;
    EXPECT_NE(out.find("[Integer] = 0000000000000000"), std::string::npos) << out;
}

// ---- Publication ----

// A firmware's view of fw_cfg: the file's item from the directory, then
// its bytes (selecting runs the file's callback).
std::vector<uint8_t> fw_cfg_read_file(const char *name)
{
    // Writing a key to the 16-bit selector port starts that item at its first byte; each read of
    // the data port then gives the next byte.
    auto select = [](uint16_t key) { cpu_outw(FW_CFG_IO_BASE, key); };
    auto read = [](size_t n) {
        std::vector<uint8_t> bytes(n);
        for (uint8_t &b : bytes) {
            b = cpu_inb(FW_CFG_IO_BASE + 1);
        }
        return bytes;
    };
    select(FW_CFG_FILE_DIR);
    const std::vector<uint8_t> count = read(4);
    // The count is big-endian in four bytes, of which the low two are used: 00 00 00 05 gives 5.
    // Entries follow one another at 64 bytes each, so skipping one means just reading the next.
    for (unsigned i = 0, n = (count[2] << 8) | count[3]; i < n; i++) {
        const std::vector<uint8_t> e = read(64);
        // An entry has the size in bytes 0-3, the key in 4-5 and the name from 8 on; the limit of
        // 56 keeps the comparison inside the entry even if the name has no terminator.
        if (strncmp(reinterpret_cast<const char *>(&e[8]), name, 56) != 0) {
            continue;
        }
        // Big-endian as well: 00 02 00 00 is 0x20000. The top byte is widened first, since
        // shifting 0x80 or more by 24 would overflow an int.
        const size_t size = (size_t(e[0]) << 24) | (e[1] << 16) | (e[2] << 8) | e[3];
        select(uint16_t((e[4] << 8) | e[5]));
        return read(size);
    }
    ADD_FAILURE() << "no file " << name;
    return {};
}

// The signatures the RSDT of a read lists, after the outside linker ran.
std::vector<std::string> rsdt_signatures(const std::vector<uint8_t> &loader,
                                         const std::vector<uint8_t> &tables,
                                         const std::vector<uint8_t> &rsdp)
{
    const auto loaded = acpi_oracle::run_linker(
        loader, {{ACPI_BUILD_TABLE_FILE, tables}, {ACPI_BUILD_RSDP_FILE, rsdp}});
    const auto &t = loaded.at(ACPI_BUILD_TABLE_FILE);
    // Bytes 16-19 of the RSDP hold the RSDT's address; less the file's load address that is its
    // offset in t.bytes. The table pointers below are converted in the same way.
    const uint64_t rsdt = acpi_oracle::get_le(&loaded.at(ACPI_BUILD_RSDP_FILE).bytes[16], 4) -
                          t.address;
    const uint32_t len = uint32_t(acpi_oracle::get_le(&t.bytes[rsdt + 4], 4));
    EXPECT_EQ(acpi_oracle::byte_sum(&t.bytes[rsdt], len), 0);
    std::vector<std::string> sigs;
    // Pointers of four bytes follow the 36-byte header: with two tables the length is 44 and the
    // loop reads at 36 and 40.
    for (uint64_t at = rsdt + 36; at < rsdt + len; at += 4) {
        const uint64_t off = acpi_oracle::get_le(&t.bytes[at], 4) - t.address;
        sigs.emplace_back(reinterpret_cast<const char *>(&t.bytes[off]), 4);
    }
    return sigs;
}

// Adds a user table from a "file=" option and returns the error text. The options are dropped on
// success and failure alike, after acpi_table_add has read them.
std::string add_acpitable(const std::string &path)
{
    ZyvaOpts *opts =
        zyva_opts_parse_noisily(zyva_find_opts("acpi"), ("file=" + path).c_str(), true);
    Error *err = nullptr;
    acpi_table_add(opts, &err);
    zyva_opts_del(opts);
    return take_error(err);
}

// One process, one publication: the reads after each reset see the
// machine as it is then (here the user tables added meanwhile); a
// rebuild whose linker script outgrows its file changes none of the
// three files.
TEST_F(Piix4DsdtTest, ReadsAfterAResetRebuildOnceAndATooLargeRebuildChangesNothing)
{
    zyva_test::TempDir dir("piix4-publish");
    const std::vector<uint8_t> user = {'Z', 'Y', 'V', 'U', 36, 0, 0, 0, 1, 0xE5, 'Z', 'O',
                                       'E', 'M', 'I', 'D', 'Z', 'T', 'A', 'B', 'L', 'E', 'I', 'D',
                                       1, 0, 0, 0, 'Z', 'A', 'S', 'L', 1, 0, 0, 0};
    std::vector<uint8_t> table = user;
    // The checksum byte must be 0 while summing; its final value is the negated sum, which brings
    // the whole table to 0 modulo 256.
    table[9] = 0;
    table[9] = uint8_t(-acpi_oracle::byte_sum(table.data(), table.size()));
    ASSERT_TRUE(
        zyva_test::write_file(dir.path("user.dat"), std::string(table.begin(), table.end())));

    // Clears user tables first, since the first read is expected to list the built tables alone.
    acpi_tables_reset();
    acpi_setup();
    const std::vector<std::string> built = {"FACP", "APIC"};
    // Index 0 is the loader, 1 the tables, 2 the RSDP, the order of rsdt_signatures' parameters.
    // The first selection after a reset does the rebuild that all three files then show.
    auto read_all = [] {
        return std::array<std::vector<uint8_t>, 3>{fw_cfg_read_file("etc/table-loader"),
                                                   fw_cfg_read_file(ACPI_BUILD_TABLE_FILE),
                                                   fw_cfg_read_file(ACPI_BUILD_RSDP_FILE)};
    };
    auto first = read_all();
    EXPECT_EQ(first[0].size(), 4096u);
    EXPECT_EQ(first[1].size(), 0x20000u);
    EXPECT_EQ(first[2].size(), 36u);
    EXPECT_EQ(rsdt_signatures(first[0], first[1], first[2]), built);

    // No reset yet: the table added now is not there.
    ASSERT_EQ(add_acpitable(dir.path("user.dat")), "");
    EXPECT_EQ(read_all(), first);

    // Only makes a rebuild due; the reads that follow carry it out.
    reset_handlers_run();
    auto second = read_all();
    std::vector<std::string> with_user = built;
    with_user.push_back("ZYVU");
    EXPECT_EQ(rsdt_signatures(second[0], second[1], second[2]), with_user);
    EXPECT_EQ(second[1].size(), 0x20000u);

    // Each user table adds a pointer record to the script: 32 more need
    // more than its 4096 bytes.
    for (int i = 0; i < 32; i++) {
        // A script record takes 128 bytes, so 32 pointer records fill 4096 bytes on their own,
        // before the records for the other tables.
        ASSERT_EQ(add_acpitable(dir.path("user.dat")), "");
    }
    reset_handlers_run();
    // Capturing starts after the reset, since the rebuild and its warning happen during the reads.
    testing::internal::CaptureStderr();
    const auto third = read_all();
    const std::string warning = testing::internal::GetCapturedStderr();
    // The files keep the content of the last build that fitted, the one with a single user table.
    EXPECT_EQ(third, second);
    EXPECT_NE(warning.find("exceed their published files"), std::string::npos) << warning;
    acpi_tables_reset();
}

} // namespace
