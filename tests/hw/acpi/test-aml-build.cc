// The AML builder: byte-exact encodings of the small cases, then one tree
// per group of terms wrapped as an SSDT and read back through acpica's
// disassembler.
#include "util/osdep.h"

#include "hw/acpi/aml-build.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "acpi-fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct AmlFixture : ::testing::Test {
    Aml *root = aml_allocator_begin();
    ~AmlFixture() override { aml_allocator_end(); }

    // What appending the term to a parent writes.
    static Bytes encode(Aml *term)
    {
        Aml holder = {g_array_new(FALSE, TRUE, 1), 0, AML_NO_OPCODE};
        aml_append(&holder, term);
        Bytes out = acpi_oracle::bytes_of(holder.buf);
        g_array_free(holder.buf, TRUE);
        return out;
    }

    // The root's bytes as an SSDT, its checksum made by the linker script,
    // disassembled.
    std::string disassemble_root()
    {
        AcpiBuildTables tables;
        acpi_build_tables_create(&tables);
        bios_linker_loader_alloc(tables.linker, ACPI_BUILD_TABLE_FILE, tables.table_data, 64,
                                 BiosLinkerZone::High);
        const unsigned start = tables.table_data->len;
        acpi_data_reserve(tables.table_data, sizeof(AcpiTableHeader));
        g_array_append_vals(tables.table_data, root->buf->data, root->buf->len);
        acpi_build_table_header(
            tables.linker, tables.table_data,
            reinterpret_cast<AcpiTableHeader *>(tables.table_data->data + start), "SSDT",
            tables.table_data->len - start, 1, nullptr, nullptr);
        const auto loaded =
            acpi_oracle::run_linker(acpi_oracle::bytes_of(tables.linker->cmd_blob),
                                    {{ACPI_BUILD_TABLE_FILE, acpi_oracle::bytes_of(tables.table_data)}});
        acpi_build_tables_release(&tables, true);
        return acpi_oracle::clean_disassembly(loaded.at(ACPI_BUILD_TABLE_FILE).bytes);
    }
};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(AmlFixture, PackageLengthGrowsToTwoBytesAtSixtyThreeContentBytes)
{
    const struct {
        unsigned content;
        Bytes pkg_length;
    } cases[] = {
        {62, {0x3F}},
        {63, {0x41, 0x04}},
        {4000, {0x42, 0xFA}}, // 4002 in two bytes
        {4094, {0x80 | 0x01, 0x00, 0x01}}, // 4097 in three bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        // The predicate and the rest of the content: one ZeroOp byte each.
        Aml *pkg = aml_if(aml_int(0));
        for (unsigned i = 1; i < c.content; i++) {
            aml_append(pkg, aml_int(0));
        }
        const Bytes enc = encode(pkg);
        ASSERT_GE(enc.size(), 1 + c.pkg_length.size());
        EXPECT_EQ(enc[0], 0xA0);
        EXPECT_EQ(Bytes(enc.begin() + 1, enc.begin() + 1 + long(c.pkg_length.size())),
                  c.pkg_length);
        EXPECT_EQ(enc.size(), 1 + c.pkg_length.size() + c.content);
    }
}

TEST_F(AmlFixture, SmallTermsEncodeByteExact)
{
    const uint32_t three_irqs[] = {5, 10, 11};
    const struct {
        const char *what;
        std::function<Aml *()> make;
        Bytes bytes;
    } cases[] = {
        {"named field of 32 bits", [] { return aml_named_field("CPEN", 32); },
         {'C', 'P', 'E', 'N', 0x20}},
        {"reserved field of 64 bits", [] { return aml_reserved_field(64); }, {0x00, 0x40, 0x04}},
        {"int 0", [] { return aml_int(0); }, {0x00}},
        {"int 1", [] { return aml_int(1); }, {0x01}},
        {"int 2", [] { return aml_int(2); }, {0x0A, 0x02}},
        {"int 0x100", [] { return aml_int(0x100); }, {0x0B, 0x00, 0x01}},
        {"int 0x10000", [] { return aml_int(0x10000); }, {0x0C, 0x00, 0x00, 0x01, 0x00}},
        {"int 0x100000000", [] { return aml_int(0x100000000); },
         {0x0E, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"\\_SB.PCI0", [] { return aml_name("\\_SB.PCI0"); },
         {0x5C, 0x2E, '_', 'S', 'B', '_', 'P', 'C', 'I', '0'}},
        {"_SB.PCI0.ISA", [] { return aml_name("_SB.PCI0.ISA"); },
         {0x2F, 0x03, '_', 'S', 'B', '_', 'P', 'C', 'I', '0', 'I', 'S', 'A', '_'}},
        {"^S08.PCNT", [] { return aml_name("^S%.02X.PCNT", 8); },
         {0x5E, 0x2E, 'S', '0', '8', '_', 'P', 'C', 'N', 'T'}},
        {"root alone", [] { return aml_name("\\"); }, {0x5C, 0x00}},
        {"empty resource template in a Name",
         [] { return aml_name_decl("_CRS", aml_resource_template()); },
         {0x08, '_', 'C', 'R', 'S', 0x11, 0x05, 0x0A, 0x02, 0x79, 0x00}},
        {"LGreaterEqual", [] { return aml_lgreater_equal(aml_arg(0), aml_local(1)); },
         {0x92, 0x95, 0x68, 0x61}},
        {"Unicode abc", [] { return aml_unicode("abc"); },
         {0x11, 0x0B, 0x0A, 0x08, 'a', 0, 'b', 0, 'c', 0, 0, 0}},
        {"Interrupt with three numbers",
         [&] {
             return aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, three_irqs,
                                  3);
         },
         {0x89, 14, 0, 0x09, 3, 5, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0}},
        {"ToUUID", [] { return aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766"); },
         {0x11, 0x13, 0x0A, 0x10, 0x5B, 0x4D, 0xDB, 0x33, 0xF7, 0x1F, 0x1C, 0x40, 0x96, 0x57,
          0x74, 0x41, 0xC0, 0x3D, 0xD7, 0x66}},
        {"EISAID PNP0A03", [] { return aml_eisaid("PNP0A03"); }, {0x0C, 0x41, 0xD0, 0x0A, 0x03}},
        {"Store with a null target of Add",
         [] { return aml_store(aml_add(aml_arg(0), aml_int(5), nullptr), aml_local(0)); },
         {0x70, 0x72, 0x68, 0x0A, 0x05, 0x00, 0x60}},
        {"Method flags", [] { return aml_method("M", 3, AML_SERIALIZED); },
         {0x14, 0x06, 'M', '_', '_', '_', 0x0B}},
        {"Device", [] { return aml_device("D"); }, {0x5B, 0x82, 0x05, 'D', '_', '_', '_'}},
        {"Debug", [] { return aml_debug(); }, {0x5B, 0x31}},
        {"String", [] { return aml_string("a%d", 7); }, {0x0D, 'a', '7', 0x00}},
        {"Memory32Fixed", [] { return aml_memory32_fixed(0xFED00000, 0x400, AML_READ_ONLY); },
         {0x86, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x04, 0x00, 0x00}},
        {"IO", [] { return aml_io(AML_DECODE16, 0x70, 0x71, 0x01, 0x08); },
         {0x47, 0x01, 0x70, 0x00, 0x71, 0x00, 0x01, 0x08}},
        {"IRQNoFlags", [] { return aml_irq_no_flags(8); }, {0x22, 0x00, 0x01}},
        {"DMA", [] { return aml_dma(AML_TYPEF, AML_BUS_MASTER, AML_TRANSFER16, 2); },
         {0x2A, 0x04, 0x66}},
        {"WordBusNumber",
         [] {
             return aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, 0, 0xFF,
                                        0, 0x100);
         },
         {0x88, 13, 0, 2, 0x0C, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0x00, 0x01}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode(c.make()), c.bytes);
    }
}

TEST_F(AmlFixture, AppendingCopiesTheChildAsItStands)
{
    Aml *pkg = aml_package(3);
    Aml *one = aml_int(0x42);
    for (int i = 0; i < 3; i++) {
        aml_append(pkg, one);
    }
    Aml *tmpl = aml_resource_template();
    aml_append(tmpl, aml_irq_no_flags(1));
    Aml *dev = aml_device("D");
    aml_append(dev, aml_name_decl("_PRS", tmpl));
    aml_append(dev, aml_name_decl("_CRS", tmpl));
    const Bytes before = encode(dev);
    // A later change of the child does not reach the parent.
    aml_append(tmpl, aml_irq_no_flags(3));
    EXPECT_EQ(encode(dev), before);
    EXPECT_EQ(encode(pkg), (Bytes{0x12, 0x08, 0x03, 0x0A, 0x42, 0x0A, 0x42, 0x0A, 0x42}));

    const Bytes crs = {0x11, 0x08, 0x0A, 0x05, 0x22, 0x02, 0x00, 0x79, 0x00};
    const Bytes want_body = concat({{0x08, '_', 'P', 'R', 'S'}, crs, {0x08, '_', 'C', 'R', 'S'}, crs});
    EXPECT_EQ(Bytes(before.end() - long(want_body.size()), before.end()), want_body);
}

TEST_F(AmlFixture, ControlFlowDisassembles)
{
    Aml *scope = aml_scope("\\_SB");
    Aml *method = aml_method("MTH1", 2, AML_SERIALIZED);
    Aml *if_ctx = aml_if(aml_lequal(aml_arg(0), aml_int(1)));
    aml_append(if_ctx, aml_return(aml_arg(1)));
    aml_append(method, if_ctx);
    Aml *else_ctx = aml_else();
    Aml *while_ctx = aml_while(aml_lless(aml_local(0), aml_int(0x10)));
    aml_append(while_ctx, aml_increment(aml_local(0)));
    aml_append(while_ctx, aml_sleep(10));
    aml_append(else_ctx, while_ctx);
    aml_append(method, else_ctx);
    aml_append(method, aml_return(aml_local(0)));
    aml_append(scope, method);

    aml_append(scope, aml_mutex("MTX0", 3));
    Aml *locked = aml_method("MTH2", 0, AML_NOTSERIALIZED);
    aml_append(locked, aml_acquire(aml_name("MTX0"), 0xFFFF));
    aml_append(locked, aml_notify(aml_name("\\_SB.DEV0"), aml_int(1)));
    aml_append(locked, aml_call2("MTH1", aml_int(1), aml_int(2)));
    aml_append(locked, aml_release(aml_name("MTX0")));
    aml_append(scope, locked);
    Aml *dev = aml_device("DEV0");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    aml_append(scope, dev);
    aml_append(root, scope);
    aml_append(root, aml_processor(1, 0, 0, "C%03X", 1));

    const std::string asl = disassemble_root();
    const std::vector<std::vector<std::string>> want = {
        {"Method (MTH1, 2, Serialized)", "{", "If ((Arg0 == One))", "{", "Return (Arg1)", "}",
         "Else", "{", "While ((Local0 < 0x10))", "{", "Local0++", "Sleep (0x0A)", "}", "}",
         "Return (Local0)", "}"},
        {"Mutex (MTX0, 0x03)"},
        {"Method (MTH2, 0, NotSerialized)", "{", "Acquire (MTX0, 0xFFFF)",
         "Notify (\\_SB.DEV0, One) // Device Check", "MTH1 (One, 0x02)", "Release (MTX0)", "}"},
        {"Device (DEV0)", "{", "Name (_HID, EisaId (\"PNP0A03\") /* PCI Bus */)  // _HID: Hardware ID",
         "}"},
        {"Processor (C001, 0x01, 0x00000000, 0x00) {}"},
    };
    for (const auto &lines : want) {
        EXPECT_TRUE(acpi_oracle::has_lines(asl, lines)) << lines[0] << "\n" << asl;
    }
}

TEST_F(AmlFixture, ArithmeticDisassembles)
{
    Aml *m = aml_method("ARIT", 2, AML_NOTSERIALIZED);
    aml_append(m, aml_store(aml_add(aml_arg(0), aml_int(5), nullptr), aml_local(0)));
    aml_append(m, aml_add(aml_arg(0), aml_arg(1), aml_local(1)));
    aml_append(m, aml_subtract(aml_local(1), aml_int(2), aml_local(2)));
    aml_append(m, aml_store(aml_shiftleft(aml_local(0), aml_int(3)), aml_local(3)));
    aml_append(m, aml_shiftright(aml_local(3), aml_int(4), aml_local(4)));
    aml_append(m, aml_and(aml_local(4), aml_int(0xFF), aml_local(5)));
    aml_append(m, aml_or(aml_local(5), aml_int(0x100), aml_local(6)));
    aml_append(m, aml_decrement(aml_local(6)));
    aml_append(m, aml_concatenate(aml_string("A"), aml_string("B"), aml_local(7)));
    aml_append(m, aml_store(aml_sizeof(aml_arg(1)), aml_local(0)));
    aml_append(m, aml_store(aml_derefof(aml_index(aml_arg(1), aml_int(2))), aml_local(1)));
    aml_append(m, aml_store(aml_to_integer(aml_arg(0)), aml_local(2)));
    aml_append(m, aml_to_buffer(aml_arg(0), aml_local(3)));
    aml_append(m, aml_to_hexstring(aml_arg(0), aml_local(4)));
    aml_append(m, aml_store(aml_object_type(aml_arg(0)), aml_local(5)));
    aml_append(m, aml_store(aml_refof(aml_arg(0)), aml_local(6)));
    Aml *cond = aml_if(aml_lor(aml_lgreater_equal(aml_arg(0), aml_arg(1)),
                               aml_lnot(aml_lgreater(aml_arg(1), aml_int(0x10000)))));
    aml_append(cond, aml_store(aml_int(0x100000000), aml_debug()));
    aml_append(m, cond);
    aml_append(root, m);

    const std::string asl = disassemble_root();
    const std::vector<std::string> want = {
        "Local0 = (Arg0 + 0x05)",
        "Local1 = (Arg0 + Arg1)",
        "Local2 = (Local1 - 0x02)",
        "Local3 = (Local0 << 0x03)",
        "Local4 = (Local3 >> 0x04)",
        "Local5 = (Local4 & 0xFF)",
        "Local6 = (Local5 | 0x0100)",
        "Local6--",
        "Concatenate (\"A\", \"B\", Local7)",
        "Local0 = SizeOf (Arg1)",
        "Local1 = DerefOf (Arg1 [0x02])",
        "Local2 = ToInteger (Arg0)",
        "ToBuffer (Arg0, Local3)",
        "ToHexString (Arg0, Local4)",
        "Local5 = ObjectType (Arg0)",
        "Local6 = RefOf (Arg0)",
        "If (((Arg0 >= Arg1) || (Arg1 <= 0x00010000)))",
        "Debug = 0x0000000100000000",
    };
    for (const auto &line : want) {
        EXPECT_TRUE(acpi_oracle::has_lines(asl, {line})) << line << "\n" << asl;
    }
}

TEST_F(AmlFixture, FieldsAndRegionsDisassemble)
{
    Aml *dev = aml_device("FLD0");
    aml_append(dev, aml_operation_region("PRST", AML_SYSTEM_IO, aml_int(0x0AF8), 0x18));
    Aml *field = aml_field("PRST", AML_BYTE_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_reserved_field(32));
    aml_append(field, aml_named_field("CPEN", 1));
    aml_append(field, aml_named_field("CINS", 1));
    aml_append(field, aml_reserved_field(6));
    aml_append(field, aml_named_field("CCMD", 8));
    aml_append(dev, field);
    aml_append(dev, aml_operation_region("MEMR", AML_SYSTEM_MEMORY, aml_int(0xFED00000), 0x400));
    Aml *mfield = aml_field("MEMR", AML_DWORD_ACC, AML_LOCK, AML_PRESERVE);
    aml_append(mfield, aml_named_field("VEND", 32));
    aml_append(dev, mfield);
    aml_append(dev, aml_operation_region("PCST", AML_PCI_CONFIG, aml_int(0x40), 0x10));
    Aml *m = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    aml_append(m, aml_create_dword_field(aml_arg(3), aml_int(4), "CDW2"));
    aml_append(m, aml_create_qword_field(aml_arg(3), aml_int(8), "CQW1"));
    aml_append(m, aml_create_field(aml_arg(3), aml_int(0x80), aml_int(8), "CFL1"));
    aml_append(m, aml_return(aml_arg(3)));
    aml_append(dev, m);
    aml_append(root, dev);
    aml_append(root, aml_alias("\\FLD0", "\\FLDA"));

    const std::string asl = disassemble_root();
    const std::vector<std::vector<std::string>> want = {
        {"OperationRegion (PRST, SystemIO, 0x0AF8, 0x18)"},
        {"Field (PRST, ByteAcc, NoLock, WriteAsZeros)", "{", "Offset (0x04),", "CPEN,   1,",
         "CINS,   1,", "Offset (0x05),", "CCMD,   8", "}"},
        {"OperationRegion (MEMR, SystemMemory, 0xFED00000, 0x0400)"},
        {"Field (MEMR, DWordAcc, Lock, Preserve)", "{", "VEND,   32", "}"},
        {"OperationRegion (PCST, PCI_Config, 0x40, 0x10)"},
        {"CreateDWordField (Arg3, 0x04, CDW2)"},
        {"CreateQWordField (Arg3, 0x08, CQW1)"},
        {"CreateField (Arg3, 0x80, 0x08, CFL1)"},
        {"Alias (\\FLD0, \\FLDA)"},
    };
    for (const auto &lines : want) {
        EXPECT_TRUE(acpi_oracle::has_lines(asl, lines)) << lines[0] << "\n" << asl;
    }
}

TEST_F(AmlFixture, ResourceDescriptorsDisassemble)
{
    const uint32_t irqs[] = {5, 10, 11};
    const uint32_t pins[] = {7};
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, 0x70, 0x70, 0x01, 0x08));
    aml_append(crs, aml_irq_no_flags(8));
    aml_append(crs, aml_dma(AML_COMPATIBILITY, AML_NOT_BUS_MASTER, AML_TRANSFER8, 2));
    aml_append(crs, aml_memory32_fixed(0xFED00000, 0x400, AML_READ_ONLY));
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_EDGE, AML_ACTIVE_LOW, AML_EXCLUSIVE, irqs, 3));
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0x0000,
                                        0x0000, 0x00FF, 0x0000, 0x0100));
    aml_append(crs, aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                0x0000, 0x0D00, 0xFFFF, 0x0000, 0xF300));
    aml_append(crs, aml_dword_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                 0x0, 0x1000, 0x1FFF, 0x0, 0x1000));
    aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_CACHEABLE,
                                     AML_READ_WRITE, 0, 0x000A0000, 0x000BFFFF, 0, 0x00020000));
    aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                     AML_NON_CACHEABLE, AML_READ_WRITE, 0, 0x100000000,
                                     0x1FFFFFFFF, 0, 0x100000000));
    aml_append(crs, aml_gpio_int(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE,
                                 AML_PULL_UP, 0, pins, 1, "GPO0", nullptr, 0));
    aml_append(root, aml_name_decl("RES0", crs));

    const std::string asl = disassemble_root();
    const std::vector<std::vector<std::string>> want = {
        {"IO (Decode16,", "0x0070,             // Range Minimum",
         "0x0070,             // Range Maximum", "0x01,               // Alignment",
         "0x08,               // Length", ")"},
        {"IRQNoFlags ()", "{8}"},
        {"DMA (Compatibility, NotBusMaster, Transfer8, )", "{2}"},
        {"Memory32Fixed (ReadOnly,", "0xFED00000,         // Address Base",
         "0x00000400,         // Address Length", ")"},
        {"Interrupt (ResourceConsumer, Edge, ActiveLow, Exclusive, ,, )", "{",
         "0x00000005,", "0x0000000A,", "0x0000000B,", "}"},
        {"WordBusNumber (ResourceProducer, MinFixed, MaxFixed, PosDecode,"},
        {"WordIO (ResourceProducer, MinFixed, MaxFixed, PosDecode, EntireRange,"},
        {"DWordIO (ResourceProducer, MinFixed, MaxFixed, PosDecode, EntireRange,"},
        {"DWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, Cacheable, ReadWrite,"},
        {"QWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, NonCacheable, ReadWrite,"},
        {"0x0000000100000000, // Range Minimum", "0x00000001FFFFFFFF, // Range Maximum"},
        {"GpioInt (Edge, ActiveHigh, Exclusive, PullUp, 0x0000,", "\"GPO0\", 0x00, ResourceConsumer, ,",
         ")", "{   // Pin list", "0x0007", "}"},
    };
    for (const auto &lines : want) {
        EXPECT_TRUE(acpi_oracle::has_lines(asl, lines)) << lines[0] << "\n" << asl;
    }
}

TEST_F(AmlFixture, PackagesAndBuffersDisassemble)
{
    Aml *s5 = aml_package(4);
    aml_append(s5, aml_int(5));
    aml_append(s5, aml_int(0));
    aml_append(s5, aml_string("x"));
    aml_append(s5, aml_name("\\_SB"));
    aml_append(root, aml_name_decl("_S5", s5));
    Aml *var = aml_varpackage(2);
    aml_append(var, aml_int(0x1234));
    aml_append(var, aml_int(0xFFFFFFFF));
    aml_append(root, aml_name_decl("VPKG", var));
    const uint8_t data[] = {1, 2, 3};
    aml_append(root, aml_name_decl("BUF0", aml_buffer(3, data)));
    aml_append(root, aml_name_decl("BUF1", aml_buffer(2, nullptr)));
    aml_append(root, aml_name_decl("UNI0", aml_unicode("abc")));
    aml_append(root, aml_name_decl("UID0", aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766")));
    const unsigned slot = build_append_named_dword_slot(root->buf, "SLT%d", 1);
    EXPECT_EQ(slot + 4, root->buf->len);

    const std::string asl = disassemble_root();
    const std::vector<std::vector<std::string>> want = {
        {"Name (_S5, Package (0x04)  // _S5_: S5 System State", "{", "0x05,", "Zero,", "\"x\",",
         "\\_SB", "})"},
        {"Name (VPKG, Package (0x02)", "{", "0x1234,", "0xFFFFFFFF", "})"},
        {"Name (BUF0, Buffer (0x03)", "{", "0x01, 0x02, 0x03                                 // ...",
         "})"},
        {"Name (BUF1, Buffer (0x02)", "{", "0x00, 0x00                                       // ..",
         "})"},
        {"Name (UNI0, Unicode (\"abc\"))"},
        {"Name (UID0, ToUUID (\"33db4d5b-1ff7-401c-9657-7441c03dd766\") /* PCI Host Bridge "
         "Device */)"},
        {"Name (SLT1, 0x00000000)"},
    };
    for (const auto &lines : want) {
        EXPECT_TRUE(acpi_oracle::has_lines(asl, lines)) << lines[0] << "\n" << asl;
    }
}

TEST_F(AmlFixture, CallerLimitsAssert)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t pin = 1;
    const struct {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"len <= ACPI_NAMESEG_LEN", [] { aml_name("ABCDE"); }},
        {"seg_count > 0 && seg_count <= 255",
         [] {
             std::string name = "A";
             for (int i = 0; i < 255; i++) {
                 name += ".A";
             }
             aml_name("%s", name.c_str());
         }},
        {"pos <= 6", [] { aml_arg(7); }},
        {"num <= 7", [] { aml_local(8); }},
        {"arg_count < 8", [] { aml_method("M", 8, AML_NOTSERIALIZED); }},
        {"irq < 16", [] { aml_irq_no_flags(16); }},
        {"channel < 8", [] { aml_dma(AML_COMPATIBILITY, AML_NOT_BUS_MASTER, AML_TRANSFER8, 8); }},
        {"irq_count > 0",
         [] { aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, nullptr, 0); }},
        {"!(sync_level & 0xF0)", [] { aml_mutex("MTX0", 16); }},
        {"strlen(str) == 7", [] { aml_eisaid("PNP0A0"); }},
        {"strlen(uuid) == 36", [] { aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD76"); }},
        {"uuid[13] == '-'", [] { aml_touuid("33DB4D5B-1FF7x401C-9657-7441C03DD766"); }},
        {"hi <= 15", [] { aml_touuid("G3DB4D5B-1FF7-401C-9657-7441C03DD766"); }},
        {"lo <= 15", [] { aml_touuid("33Db4D5B-1FF7-401C-9657-7441C03DD766"); }},
        {"resource_source_name",
         [&] {
             aml_gpio_int(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE, AML_PULL_UP, 0,
                          &pin, 1, nullptr, nullptr, 0);
         }},
        {"!alloc_list", [] { aml_allocator_begin(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.call(), "aml-build.*" + acpi_oracle::escape_regex(c.what));
    }
}

TEST_F(AmlFixture, UnknownBlockKindAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Aml *bad = aml_int(2);
    bad->block_flags = AmlBlockFlags(6);
    EXPECT_DEATH(aml_append(root, bad), "aml-build");
}

} // namespace
