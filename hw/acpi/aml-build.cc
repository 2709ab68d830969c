// The AML builder and the generic tables: see include/hw/acpi/aml-build.h.
#include "util/osdep.h"

#include "hw/acpi/aml-build.h"

#include <cassert>
#include <cstdarg>
#include <cstring>
#include <optional>

#include "sysemu/numa.h"

namespace {

// Every term of the open run; null while no run is open.
GPtrArray *alloc_list;

// AML opcodes and prefixes.
enum : uint8_t {
    // The byte 0x00 does several jobs: the integer zero here, the null name in name strings and
    // the mark of a reserved field.
    ZERO_OP = 0x00,
    ONE_OP = 0x01,
    ALIAS_OP = 0x06,
    NAME_OP = 0x08,
    BYTE_PREFIX = 0x0A,
    WORD_PREFIX = 0x0B,
    DWORD_PREFIX = 0x0C,
    STRING_PREFIX = 0x0D,
    QWORD_PREFIX = 0x0E,
    SCOPE_OP = 0x10,
    BUFFER_OP = 0x11,
    PACKAGE_OP = 0x12,
    VAR_PACKAGE_OP = 0x13,
    METHOD_OP = 0x14,
    DUAL_NAME_PREFIX = 0x2E,
    MULTI_NAME_PREFIX = 0x2F,
    // Opcodes of the second list are two bytes long, with this one first.
    EXT_OP_PREFIX = 0x5B,
    ROOT_CHAR = 0x5C,
    PARENT_PREFIX_CHAR = 0x5E,
    // aml_local adds 0 to 7 to this, ending at 0x67, right before ARG0_OP.
    LOCAL0_OP = 0x60,
    ARG0_OP = 0x68,
    STORE_OP = 0x70,
    REF_OF_OP = 0x71,
    ADD_OP = 0x72,
    CONCAT_OP = 0x73,
    SUBTRACT_OP = 0x74,
    INCREMENT_OP = 0x75,
    DECREMENT_OP = 0x76,
    SHIFT_LEFT_OP = 0x79,
    SHIFT_RIGHT_OP = 0x7A,
    AND_OP = 0x7B,
    OR_OP = 0x7D,
    DEREF_OF_OP = 0x83,
    NOTIFY_OP = 0x86,
    SIZE_OF_OP = 0x87,
    INDEX_OP = 0x88,
    CREATE_DWORD_FIELD_OP = 0x8A,
    CREATE_QWORD_FIELD_OP = 0x8F,
    OBJECT_TYPE_OP = 0x8E,
    LOR_OP = 0x91,
    LNOT_OP = 0x92,
    LEQUAL_OP = 0x93,
    LGREATER_OP = 0x94,
    LLESS_OP = 0x95,
    TO_BUFFER_OP = 0x96,
    TO_HEX_STRING_OP = 0x98,
    TO_INTEGER_OP = 0x99,
    IF_OP = 0xA0,
    ELSE_OP = 0xA1,
    WHILE_OP = 0xA2,
    RETURN_OP = 0xA4,
};

// Second bytes after EXT_OP_PREFIX.
enum : uint8_t {
    MUTEX_OP = 0x01,
    CREATE_FIELD_OP = 0x13,
    SLEEP_OP = 0x22,
    ACQUIRE_OP = 0x23,
    RELEASE_OP = 0x27,
    DEBUG_OP = 0x31,
    OP_REGION_OP = 0x80,
    FIELD_OP = 0x81,
    DEVICE_OP = 0x82,
    PROCESSOR_OP = 0x83,
};

// Resource descriptor tags.
enum : uint8_t {
    // In the tags below 0x80 the low three bits give the number of bytes that follow: 0x22 has 2
    // and 0x47 has 7. From 0x80 on, a two-byte length follows the tag.
    RES_IRQ_NO_FLAGS = 0x22,
    RES_DMA = 0x2A,
    RES_IO = 0x47,
    RES_END_TAG = 0x79,
    RES_MEMORY32_FIXED = 0x86,
    RES_DWORD_ADDRESS = 0x87,
    RES_WORD_ADDRESS = 0x88,
    RES_EXTENDED_IRQ = 0x89,
    RES_QWORD_ADDRESS = 0x8A,
    RES_GPIO_CONNECTION = 0x8C,
};

// Resource types of the address space descriptors.
enum : uint8_t {
    // Goes into the type byte of a descriptor made by aml_address_space_desc.
    RES_TYPE_MEMORY = 0,
    RES_TYPE_IO = 1,
    RES_TYPE_BUS_NUMBER = 2,
};

// Interrupt descriptor flags.
inline constexpr uint8_t IRQ_FLAG_CONSUMER = 1;
inline constexpr uint8_t IRQ_FLAG_EDGE = 2;
inline constexpr uint8_t IRQ_FLAG_ACTIVE_LOW = 4;
inline constexpr uint8_t IRQ_FLAG_SHARED = 8;

// GPIO connection descriptor: its fixed part before the pin table.
inline constexpr uint16_t GPIO_PIN_TABLE_OFFSET = 23;
inline constexpr uint8_t GPIO_REVISION = 1;
inline constexpr uint8_t GPIO_CONNECTION_INTERRUPT = 0;
// These bits differ from the IRQ_FLAG_ ones: here active low is 2, there 4.
inline constexpr uint16_t GPIO_INT_ACTIVE_LOW = 2;
inline constexpr uint16_t GPIO_INT_SHARED = 8;

inline constexpr size_t ACPI_TABLE_HEADER_CHECKSUM_OFFSET = offsetof(AcpiTableHeader, checksum);

// A byte array without a terminating zero whose new elements are cleared. acpi_data_reserve and
// aml_buffer rely on that clearing.
GArray *build_alloc_array()
{
    return g_array_new(FALSE, TRUE, 1);
}

void build_free_array(GArray *array)
{
    g_array_free(array, TRUE);
}

void build_append_byte(GArray *array, uint8_t val)
{
    g_array_append_val(array, val);
}

// Moves the bytes already there up by one, so offsets taken earlier no longer hold.
void build_prepend_byte(GArray *array, uint8_t val)
{
    g_array_prepend_val(array, val);
}

void build_append_array(GArray *array, const GArray *val)
{
    g_array_append_vals(array, val->data, val->len);
}

// Pads with underscores to the fixed segment length, so "PCI" is written as "PCI_". A longer
// segment trips the assert instead of being cut.
void build_append_nameseg(GArray *array, const char *seg)
{
    const size_t len = strlen(seg);
    assert(len <= ACPI_NAMESEG_LEN);
    g_array_append_vals(array, seg, guint(len));
    for (size_t i = len; i < ACPI_NAMESEG_LEN; i++) {
        build_append_byte(array, '_');
    }
}

// Formats a dotted path and encodes it as an AML name: "\\_SB.PCI0" in C source becomes 5C 2E,
// then "_SB_" and "PCI0". The caller starts and ends the va_list.
void build_append_namestringv(GArray *array, const char *format, va_list ap)
{
    char *s = g_strdup_vprintf(format, ap);
    char **segs = g_strsplit(s, ".", 0);
    const guint seg_count = g_strv_length(segs);
    // The count is written as one byte. An empty string splits into no segments and trips the
    // assert as well.
    assert(seg_count > 0 && seg_count <= 255);

    // Root and parent prefixes stand before the first segment.
    char *first = segs[0];
    // Prefix characters are written unpadded and must stand before the dual or multi prefix, so
    // they are stripped from the first segment here.
    while (*first == ROOT_CHAR || *first == PARENT_PREFIX_CHAR) {
        build_append_byte(array, uint8_t(*first));
        first++;
    }

    switch (seg_count) {
    case 1:
        // Only prefixes, or nothing after them: a bare root is written as 5C 00.
        if (!*first) {
            build_append_byte(array, 0x00); // the null name
        } else {
            build_append_nameseg(array, first);
        }
        break;
    case 2:
        build_append_byte(array, DUAL_NAME_PREFIX);
        build_append_nameseg(array, first);
        build_append_nameseg(array, segs[1]);
        break;
    default:
        build_append_byte(array, MULTI_NAME_PREFIX);
        build_append_byte(array, uint8_t(seg_count));
        build_append_nameseg(array, first);
        for (guint i = 1; i < seg_count; i++) {
            build_append_nameseg(array, segs[i]);
        }
        break;
    }
    g_strfreev(segs);
    g_free(s);
}

// Callers pass ready names through "%s", so a percent sign in a name is not taken as a format.
G_GNUC_PRINTF(2, 3)
void build_append_namestring(GArray *array, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    build_append_namestringv(array, format, ap);
    va_end(ap);
}

// Whether the encoded length includes its own bytes. It does for packages; the widths of field
// elements are written without them.
enum class LengthCounts { Self, NotSelf };

// Puts in front of the measured bytes the PkgLength of length bytes.
void build_prepend_package_length(GArray *package, unsigned length, LengthCounts counts)
{
    unsigned length_bytes;
    // The added number is the size of the length itself. 62 gives 63 and fits one byte; 63 would
    // reach 64, past the six bits, and takes two. NotSelf uses the same limits, so a width of 63
    // also takes two bytes.
    if (length + 1 < (1 << 6)) {
        length_bytes = 1;
    } else if (length + 2 < (1 << 12)) {
        length_bytes = 2;
    } else if (length + 3 < (1 << 20)) {
        length_bytes = 3;
    } else {
        length_bytes = 4;
    }
    if (counts == LengthCounts::Self) {
        length += length_bytes;
    }

    if (length_bytes == 1) {
        // A single byte holds the length in its low six bits, with the top two zero.
        build_prepend_byte(package, uint8_t(length));
        return;
    }
    // Prepended last to first: bits 20-27, 12-19, 4-11, then the lead byte.
    for (unsigned i = length_bytes - 1; i > 0; i--) {
        build_prepend_byte(package, uint8_t(length >> (4 + 8 * (i - 1))));
    }
    // The top two bits tell how many bytes follow, the low four are the lowest bits of the length.
    // 300 content bytes make 302, or 0x12E, written as 4E 12.
    build_prepend_byte(package, uint8_t(((length_bytes - 1) << 6) | (length & 0x0F)));
}

// The encoder works at the front of an array, so the bytes are made in a temporary one and then
// appended.
void build_append_pkg_length(GArray *array, unsigned length, LengthCounts counts)
{
    GArray *tmp = build_alloc_array();
    build_prepend_package_length(tmp, length, counts);
    build_append_array(array, tmp);
    build_free_array(tmp);
}

// Wraps finished content. The length goes in first and the opcode before it, so the opcode is not
// counted.
void build_package(GArray *package, uint8_t op)
{
    build_prepend_package_length(package, package->len, LengthCounts::Self);
    build_prepend_byte(package, op);
}

void build_extop_package(GArray *package, uint8_t op)
{
    build_package(package, op);
    build_prepend_byte(package, EXT_OP_PREFIX);
}

// Writes the low size bytes, lowest first, and drops the higher ones: 0x1234 in two bytes is 34
// 12.
void build_append_int_noprefix(GArray *table, uint64_t value, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        build_append_byte(table, uint8_t(value >> (8 * i)));
    }
}

// Picks the shortest encoding: 1 is the single byte 01, 0x12 is 0A 12, and 0x1234 is 0B 34 12. The
// result therefore has no fixed size, which matters to code that patches values later.
void build_append_int(GArray *table, uint64_t value)
{
    if (value == 0x00) {
        build_append_byte(table, ZERO_OP);
    } else if (value == 0x01) {
        build_append_byte(table, ONE_OP);
    } else if (value <= 0xFF) {
        build_append_byte(table, BYTE_PREFIX);
        build_append_int_noprefix(table, value, 1);
    } else if (value <= 0xFFFF) {
        build_append_byte(table, WORD_PREFIX);
        build_append_int_noprefix(table, value, 2);
    } else if (value <= 0xFFFFFFFF) {
        build_append_byte(table, DWORD_PREFIX);
        build_append_int_noprefix(table, value, 4);
    } else {
        build_append_byte(table, QWORD_PREFIX);
        build_append_int_noprefix(table, value, 8);
    }
}

// Encodes into a temporary array, because the prefix and value bytes have to end up in forward
// order at the front.
void build_prepend_int(GArray *array, uint64_t value)
{
    GArray *tmp = build_alloc_array();
    build_append_int(tmp, value);
    g_array_prepend_vals(array, tmp->data, tmp->len);
    build_free_array(tmp);
}

// BufferOp, PkgLength, BufferSize, then the bytes.
void build_buffer(GArray *array, uint8_t op)
{
    // Must come first: at this point the array holds only the contents. AA BB CC becomes 0A 03 AA
    // BB CC, and the package step then puts 11 06 in front.
    build_prepend_int(array, array->len);
    build_package(array, op);
}

// Makes an empty term owned by the open run. Terms are not freed one by one; aml_allocator_end
// releases them together.
Aml *aml_alloc()
{
    assert(alloc_list);
    auto *var = g_new0(Aml, 1);
    var->buf = build_alloc_array();
    var->op = 0;
    var->block_flags = AML_NO_OPCODE;
    g_ptr_array_add(alloc_list, var);
    return var;
}

// The opcode stays in the op field and is written when aml_append copies the term, ahead of the
// operands in buf.
Aml *aml_opcode(uint8_t op)
{
    Aml *var = aml_alloc();
    var->op = op;
    var->block_flags = AML_OPCODE;
    return var;
}

// For terms with a length in front. Opcode and length are added on append, when the content is
// complete.
Aml *aml_bundle(uint8_t op, AmlBlockFlags flags)
{
    Aml *var = aml_alloc();
    var->op = op;
    var->block_flags = flags;
    return var;
}

// Set as the free function of alloc_list, so it runs for each term when the list is freed.
void aml_free(gpointer data)
{
    auto *var = static_cast<Aml *>(data);
    build_free_array(var->buf);
    g_free(var);
}

// A target operand: the term, or the null name when absent.
void build_append_target(Aml *var, Aml *target)
{
    if (target) {
        aml_append(var, target);
        return;
    }
    build_append_byte(var->buf, 0x00);
}

// Operands are written in order, then the target. Without dst the result is only the value of the
// expression.
Aml *build_opcode_2arg_dst(uint8_t op, Aml *arg1, Aml *arg2, Aml *dst)
{
    Aml *var = aml_opcode(op);
    aml_append(var, arg1);
    aml_append(var, arg2);
    build_append_target(var, dst);
    return var;
}

Aml *build_opcode_1arg(uint8_t op, Aml *arg)
{
    Aml *var = aml_opcode(op);
    aml_append(var, arg);
    return var;
}

Aml *build_opcode_2arg(uint8_t op, Aml *arg1, Aml *arg2)
{
    Aml *var = aml_opcode(op);
    aml_append(var, arg1);
    aml_append(var, arg2);
    return var;
}

// A call has no opcode: it is the method's name followed by its arguments. The count is not
// encoded either, so it must equal the one the method was declared with.
Aml *build_call(const char *method, Aml *const *args, unsigned count)
{
    Aml *var = aml_alloc();
    build_append_namestring(var->buf, "%s", method);
    for (unsigned i = 0; i < count; i++) {
        aml_append(var, args[i]);
    }
    return var;
}

// General flags of the address space descriptors.
uint8_t address_space_flags(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed)
{
    // The enum values are combined unshifted, so they must already sit at their bit positions.
    return uint8_t(unsigned(dec) | unsigned(min_fixed) | unsigned(max_fixed));
}

// An address space descriptor whose five address fields are field_size
// bytes each.
Aml *aml_address_space_desc(uint8_t tag, unsigned field_size, uint8_t type, uint8_t gflags,
                            uint8_t type_flags, uint64_t addr_gran, uint64_t addr_min,
                            uint64_t addr_max, uint64_t addr_trans, uint64_t len)
{
    // The length written after the tag is 13 for two-byte fields, 23 for four-byte and 43 for
    // eight-byte ones.
    Aml *var = aml_alloc();
    build_append_byte(var->buf, tag);
    // Type, general and type-specific flags, then the five fields.
    build_append_int_noprefix(var->buf, 3 + 5 * field_size, 2);
    build_append_byte(var->buf, type);
    build_append_byte(var->buf, gflags);
    build_append_byte(var->buf, type_flags);
    for (uint64_t field : {addr_gran, addr_min, addr_max, addr_trans, len}) {
        build_append_int_noprefix(var->buf, field, field_size);
    }
    return var;
}

// Used by aml_touuid, whose asserts catch lower-case letters: 'F' gives 15, but 'f' gives 47.
uint8_t hex_digit(char c)
{
    // Upper-case digits only: anything else comes out above 15.
    return c <= '9' ? uint8_t(c - '0') : uint8_t(c - 'A' + 10);
}

} // namespace

// ---- Allocation and tree ----

Aml *aml_allocator_begin()
{
    // One run at a time: the list is shared by the whole builder, and a nested begin would lose
    // the first list.
    assert(!alloc_list);
    alloc_list = g_ptr_array_new_with_free_func(aml_free);
    return aml_alloc();
}

// Frees the terms of the run, including the one returned by aml_allocator_begin. Bytes still
// needed must be copied out before.
void aml_allocator_end()
{
    assert(alloc_list);
    g_ptr_array_free(alloc_list, TRUE);
    alloc_list = nullptr;
}

// Copies the child's encoding to the end of the parent. The child itself is unchanged and may be
// appended again, but later additions to it don't reach the parent, so trees are filled from the
// leaves up.
void aml_append(Aml *parent_ctx, Aml *child)
{
    // Lengths and opcodes are put in front of this copy and not of the child's own bytes, which
    // would otherwise be wrapped again by a second append.
    GArray *buf = build_alloc_array();
    build_append_array(buf, child->buf);

    switch (child->block_flags) {
    // The opcode goes straight into the parent, and the operands follow below: returning One gives
    // A4 01.
    case AML_OPCODE:
        build_append_byte(parent_ctx->buf, child->op);
        break;
    case AML_EXT_PACKAGE:
        build_extop_package(buf, child->op);
        break;
    case AML_PACKAGE:
        build_package(buf, child->op);
        break;
    case AML_RES_TEMPLATE:
        // The end tag with a zero checksum.
        build_append_byte(buf, RES_END_TAG);
        // Zero here counts as a valid checksum. End tag and checksum must be in place before
        // build_buffer, which counts them in the buffer's size.
        build_append_byte(buf, 0);
        build_buffer(buf, child->op);
        break;
    case AML_BUFFER:
        build_buffer(buf, child->op);
        break;
    // The bytes are already a full encoding and are copied as they are.
    case AML_NO_OPCODE:
        break;
    default:
        assert(0);
    }
    build_append_array(parent_ctx->buf, buf);
    build_free_array(buf);
}

// ---- Plain table bytes ----

void build_append_le(GArray *array, uint64_t value, unsigned size)
{
    // A ninth byte would shift a 64-bit value by 64, which C++ leaves undefined.
    assert(size >= 1 && size <= 8);
    build_append_int_noprefix(array, value, size);
}

// Writes 12 bytes: four single-byte fields and an 8-byte address. The FADT offsets below depend on
// this size.
void build_append_generic_address(GArray *array, uint8_t space_id, uint8_t bit_width,
                                  uint8_t bit_offset, uint8_t access_width, uint64_t address)
{
    build_append_byte(array, space_id);
    build_append_byte(array, bit_width);
    build_append_byte(array, bit_offset);
    build_append_byte(array, access_width);
    build_append_int_noprefix(array, address, 8);
}

void build_append_generic_address(GArray *array, const AcpiGenericAddress &gas)
{
    build_append_generic_address(array, gas.space_id, gas.bit_width, gas.bit_offset,
                                 gas.access_width, gas.address);
}

// Declares a named integer whose value is filled in later and returns the offset of its four value
// bytes. The offset holds as long as nothing is put in front of the array.
unsigned build_append_named_dword_slot(GArray *array, const char *name_format, ...)
{
    build_append_byte(array, NAME_OP);
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(array, name_format, ap);
    va_end(ap);
    // Written by hand, because build_append_int would shorten a zero to one byte and leave no room
    // to patch.
    build_append_byte(array, DWORD_PREFIX);
    const unsigned offset = array->len;
    build_append_int_noprefix(array, 0, 4);
    assert(array->len == offset + 4);
    return offset;
}

// Adds size zero bytes and returns their address. The pointer is good only until the array next
// grows, as growth may move the data; keep the offset if more is to be appended.
void *acpi_data_reserve(GArray *table_data, unsigned size)
{
    const unsigned off = table_data->len;
    g_array_set_size(table_data, off + size);
    return table_data->data + off;
}

// The length counts elements, so it is a size in bytes only for one-byte elements.
unsigned acpi_data_size(GArray *table)
{
    assert(g_array_get_element_size(table) == 1);
    return table->len;
}

// Records where the next table will start, so it has to be called before that table is built.
// table_offsets must hold 4-byte elements, as build_root_table reads them as uint32_t.
void acpi_table_offsets_add(GArray *table_offsets, GArray *table_data)
{
    const uint32_t offset = table_data->len;
    g_array_append_val(table_offsets, offset);
}

// Fills a header already reserved inside table_data. Call it once the table is complete: len is
// stored as the length and is also the range of the checksum.
void acpi_build_table_header(BiosLinker *linker, GArray *table_data, AcpiTableHeader *h,
                             const char *sig, unsigned len, uint8_t rev, const char *oem_id,
                             const char *oem_table_id)
{
    memcpy(h->signature, sig, 4);
    h->length = GUINT32_TO_LE(len);
    h->revision = rev;
    // Copies at most the field's width and no terminating zero. A shorter id is padded only
    // because the reserved bytes were zero.
    if (oem_id) {
        memcpy(h->oem_id, oem_id, strnlen(oem_id, sizeof h->oem_id));
    } else {
        memcpy(h->oem_id, ACPI_BUILD_APPNAME6, 6);
    }
    if (oem_table_id) {
        memcpy(h->oem_table_id, oem_table_id, strnlen(oem_table_id, sizeof h->oem_table_id));
    } else {
        // The default table id is four fixed characters followed by the signature, which fills its
        // 8 bytes.
        memcpy(h->oem_table_id, ACPI_BUILD_APPNAME4, 4);
        memcpy(h->oem_table_id + 4, sig, 4);
    }
    h->oem_revision = GUINT32_TO_LE(1);
    memcpy(h->asl_compiler_id, ACPI_BUILD_APPNAME4, 4);
    h->asl_compiler_revision = GUINT32_TO_LE(1);

    // Linker commands work with offsets into the table file, so h must point into table_data.
    const unsigned tbl_offset = unsigned(reinterpret_cast<uint8_t *>(h) - (uint8_t *)table_data->data);
    // The sum is left to a linker command and not computed here, where pointer fields may still be
    // waiting for their own commands.
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_TABLE_FILE, tbl_offset, len,
                                    tbl_offset + ACPI_TABLE_HEADER_CHECKSUM_OFFSET);
}

// Must be paired with acpi_build_tables_release, which frees the arrays and the linker.
void acpi_build_tables_create(AcpiBuildTables *tables)
{
    tables->table_data = build_alloc_array();
    tables->tcpalog = build_alloc_array();
    tables->vmgenid = build_alloc_array();
    tables->rsdp = build_alloc_array();
    tables->linker = bios_linker_loader_init();
}

// With free_contents false, the bytes of tcpalog and vmgenid outlive their GArray wrappers, so
// someone else must already hold and later free them. The other arrays are freed in both cases.
void acpi_build_tables_release(AcpiBuildTables *tables, bool free_contents)
{
    bios_linker_loader_cleanup(tables->linker);
    g_array_free(tables->rsdp, TRUE);
    g_array_free(tables->table_data, TRUE);
    g_array_free(tables->tcpalog, free_contents);
    g_array_free(tables->vmgenid, free_contents);
}

// ---- Terms ----

Aml *aml_scope(const char *name_format, ...)
{
    // Only the name is written now; terms appended to the result later become the body of the
    // scope.
    Aml *var = aml_bundle(SCOPE_OP, AML_PACKAGE);
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

Aml *aml_device(const char *name_format, ...)
{
    // A package as in aml_scope, but with a two-byte opcode, hence the different flag.
    Aml *var = aml_bundle(DEVICE_OP, AML_EXT_PACKAGE);
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

Aml *aml_method(const char *name, unsigned arg_count, AmlSerializeFlag sflag)
{
    // The argument count has three bits in the flags byte.
    assert(arg_count < 8);
    Aml *var = aml_bundle(METHOD_OP, AML_PACKAGE);
    build_append_namestring(var->buf, "%s", name);
    // Bit 3 marks a serialized method: two arguments and AML_SERIALIZED give 0x0A.
    build_append_byte(var->buf, uint8_t(arg_count | (sflag == AML_SERIALIZED ? 8 : 0)));
    return var;
}

Aml *aml_processor(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len,
                   const char *name_format, ...)
{
    Aml *var = aml_bundle(PROCESSOR_OP, AML_EXT_PACKAGE);
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    // Id, address and block length have fixed sizes here, so they carry no integer prefixes.
    build_append_byte(var->buf, proc_id);
    build_append_int_noprefix(var->buf, pblk_addr, 4);
    build_append_byte(var->buf, pblk_len);
    return var;
}

// The predicate has to be the first content; terms appended afterwards form the body.
Aml *aml_if(Aml *predicate)
{
    Aml *var = aml_bundle(IF_OP, AML_PACKAGE);
    aml_append(var, predicate);
    return var;
}

// Takes no predicate. It has to be appended to the same parent directly after the If it belongs
// to.
Aml *aml_else()
{
    return aml_bundle(ELSE_OP, AML_PACKAGE);
}

// Laid out like aml_if: the predicate, then whatever the caller appends as the loop's body.
Aml *aml_while(Aml *predicate)
{
    Aml *var = aml_bundle(WHILE_OP, AML_PACKAGE);
    aml_append(var, predicate);
    return var;
}

Aml *aml_return(Aml *val)
{
    return build_opcode_1arg(RETURN_OP, val);
}

// Name and initial value are both operands of the opcode, so nothing needs to be appended to the
// result.
Aml *aml_name_decl(const char *name, Aml *val)
{
    Aml *var = aml_opcode(NAME_OP);
    build_append_namestring(var->buf, "%s", name);
    aml_append(var, val);
    return var;
}

// A bare reference to an object: the encoded name with no opcode in front.
Aml *aml_name(const char *name_format, ...)
{
    Aml *var = aml_alloc();
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

// The aml_call functions differ only in the number of arguments, which must fit the method, since
// the AML bytes do not record it.
Aml *aml_call0(const char *method)
{
    return build_call(method, nullptr, 0);
}

Aml *aml_call1(const char *method, Aml *arg1)
{
    Aml *const args[] = {arg1};
    return build_call(method, args, 1);
}

Aml *aml_call2(const char *method, Aml *arg1, Aml *arg2)
{
    Aml *const args[] = {arg1, arg2};
    return build_call(method, args, 2);
}

Aml *aml_call3(const char *method, Aml *arg1, Aml *arg2, Aml *arg3)
{
    Aml *const args[] = {arg1, arg2, arg3};
    return build_call(method, args, 3);
}

Aml *aml_call4(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4)
{
    Aml *const args[] = {arg1, arg2, arg3, arg4};
    return build_call(method, args, 4);
}

Aml *aml_call5(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4, Aml *arg5)
{
    Aml *const args[] = {arg1, arg2, arg3, arg4, arg5};
    return build_call(method, args, 5);
}

// The constant's size depends on its value, as build_append_int takes the shortest form.
Aml *aml_int(uint64_t val)
{
    Aml *var = aml_alloc();
    build_append_int(var->buf, val);
    return var;
}

Aml *aml_string(const char *name_format, ...)
{
    // The prefix byte acts as the opcode here, so aml_append writes it before the characters.
    Aml *var = aml_opcode(STRING_PREFIX);
    va_list ap;
    va_start(ap, name_format);
    char *s = g_strdup_vprintf(name_format, ap);
    va_end(ap);
    // The characters and the terminating zero.
    g_array_append_vals(var->buf, s, guint(strlen(s) + 1));
    g_free(s);
    return var;
}

Aml *aml_arg(int pos)
{
    // Arguments are 0 to 6, with opcodes 0x68 to 0x6E.
    assert(pos <= 6);
    return aml_opcode(uint8_t(ARG0_OP + pos));
}

Aml *aml_local(int num)
{
    // An eighth local would come out as 0x68, which is argument 0.
    assert(num <= 7);
    return aml_opcode(uint8_t(LOCAL0_OP + num));
}

// The two-byte opcode does not fit the op field, so it is written into the bytes of a plain term.
Aml *aml_debug()
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, EXT_OP_PREFIX);
    build_append_byte(var->buf, DEBUG_OP);
    return var;
}

// The value comes first and the target second, in the parameters as in the encoding.
Aml *aml_store(Aml *val, Aml *target)
{
    return build_opcode_2arg(STORE_OP, val, target);
}

Aml *aml_add(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_opcode_2arg_dst(ADD_OP, arg1, arg2, dst);
}

Aml *aml_subtract(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_opcode_2arg_dst(SUBTRACT_OP, arg1, arg2, dst);
}

Aml *aml_increment(Aml *arg)
{
    return build_opcode_1arg(INCREMENT_OP, arg);
}

Aml *aml_decrement(Aml *arg)
{
    return build_opcode_1arg(DECREMENT_OP, arg);
}

// Has no dst parameter, unlike aml_shiftright: the null target is written, and the result is used
// as a value or passed to aml_store.
Aml *aml_shiftleft(Aml *arg1, Aml *count)
{
    return build_opcode_2arg_dst(SHIFT_LEFT_OP, arg1, count, nullptr);
}

// dst may be null, as for the other operations that pass it to build_opcode_2arg_dst.
Aml *aml_shiftright(Aml *arg1, Aml *count, Aml *dst)
{
    return build_opcode_2arg_dst(SHIFT_RIGHT_OP, arg1, count, dst);
}

Aml *aml_and(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_opcode_2arg_dst(AND_OP, arg1, arg2, dst);
}

Aml *aml_or(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_opcode_2arg_dst(OR_OP, arg1, arg2, dst);
}

Aml *aml_concatenate(Aml *source1, Aml *source2, Aml *target)
{
    return build_opcode_2arg_dst(CONCAT_OP, source1, source2, target);
}

Aml *aml_refof(Aml *arg)
{
    return build_opcode_1arg(REF_OF_OP, arg);
}

Aml *aml_derefof(Aml *arg)
{
    return build_opcode_1arg(DEREF_OF_OP, arg);
}

// arg1 is the object notified and arg2 the notification value, written in that order.
Aml *aml_notify(Aml *arg1, Aml *arg2)
{
    return build_opcode_2arg(NOTIFY_OP, arg1, arg2);
}

Aml *aml_sizeof(Aml *arg)
{
    return build_opcode_1arg(SIZE_OF_OP, arg);
}

// Writes the null target, so the reference is available only as the value of this term.
Aml *aml_index(Aml *arg1, Aml *idx)
{
    return build_opcode_2arg_dst(INDEX_OP, arg1, idx, nullptr);
}

Aml *aml_object_type(Aml *object)
{
    return build_opcode_1arg(OBJECT_TYPE_OP, object);
}

Aml *aml_lor(Aml *arg1, Aml *arg2)
{
    return build_opcode_2arg(LOR_OP, arg1, arg2);
}

Aml *aml_lnot(Aml *arg)
{
    return build_opcode_1arg(LNOT_OP, arg);
}

Aml *aml_lequal(Aml *arg1, Aml *arg2)
{
    return build_opcode_2arg(LEQUAL_OP, arg1, arg2);
}

Aml *aml_lgreater(Aml *arg1, Aml *arg2)
{
    return build_opcode_2arg(LGREATER_OP, arg1, arg2);
}

Aml *aml_lless(Aml *arg1, Aml *arg2)
{
    return build_opcode_2arg(LLESS_OP, arg1, arg2);
}

// LNot(LLess(a, b)): AML has no greater-or-equal opcode.
Aml *aml_lgreater_equal(Aml *arg1, Aml *arg2)
{
    Aml *var = aml_opcode(LNOT_OP);
    // The inner opcode is written directly, in front of the two operands: the bytes are 92 95,
    // then arg1 and arg2.
    build_append_byte(var->buf, LLESS_OP);
    aml_append(var, arg1);
    aml_append(var, arg2);
    return var;
}

Aml *aml_to_buffer(Aml *src, Aml *dst)
{
    Aml *var = aml_opcode(TO_BUFFER_OP);
    aml_append(var, src);
    build_append_target(var, dst);
    return var;
}

Aml *aml_to_hexstring(Aml *src, Aml *dst)
{
    Aml *var = aml_opcode(TO_HEX_STRING_OP);
    aml_append(var, src);
    build_append_target(var, dst);
    return var;
}

Aml *aml_to_integer(Aml *arg)
{
    Aml *var = aml_opcode(TO_INTEGER_OP);
    aml_append(var, arg);
    // The target operand is part of the encoding even if unused; without it the next term would be
    // read as the target.
    build_append_target(var, nullptr);
    return var;
}

// The existing object comes first and the new name second.
Aml *aml_alias(const char *source_object, const char *alias_object)
{
    Aml *var = aml_opcode(ALIAS_OP);
    aml_append(var, aml_name("%s", source_object));
    aml_append(var, aml_name("%s", alias_object));
    return var;
}

// With a null byte_list the buffer holds buffer_size zero bytes. The declared size is not written
// here: build_buffer takes it from the contents on append.
Aml *aml_buffer(unsigned buffer_size, const uint8_t *byte_list)
{
    Aml *var = aml_bundle(BUFFER_OP, AML_BUFFER);
    if (byte_list) {
        g_array_append_vals(var->buf, byte_list, buffer_size);
    } else {
        // Growing the array clears the new bytes, because build_alloc_array asks for that.
        g_array_set_size(var->buf, buffer_size);
    }
    return var;
}

// Resource descriptors are appended to the result. The end tag is added to a copy when the
// template itself is appended, so callers must not add one.
Aml *aml_resource_template()
{
    return aml_bundle(BUFFER_OP, AML_RES_TEMPLATE);
}

// num_elements is written as given and not checked against the elements appended later, so the
// caller has to keep them in step.
Aml *aml_package(uint8_t num_elements)
{
    Aml *var = aml_bundle(PACKAGE_OP, AML_PACKAGE);
    build_append_byte(var->buf, num_elements);
    return var;
}

// The count is written as an integer term, so it may exceed the single byte that aml_package has.
Aml *aml_varpackage(uint32_t num_elements)
{
    Aml *var = aml_bundle(VAR_PACKAGE_OP, AML_PACKAGE);
    build_append_int(var->buf, num_elements);
    return var;
}

Aml *aml_operation_region(const char *name, AmlRegionSpace rs, Aml *offset, uint32_t len)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, EXT_OP_PREFIX);
    build_append_byte(var->buf, OP_REGION_OP);
    build_append_namestring(var->buf, "%s", name);
    // The space is a raw byte, while the offset is a term and the length an encoded integer.
    build_append_byte(var->buf, rs);
    aml_append(var, offset);
    build_append_int(var->buf, len);
    return var;
}

// Refers to a region by name; the named and reserved fields appended to it describe the region's
// bits in order.
Aml *aml_field(const char *name, AmlFieldAccessType type, AmlLockRule lock, AmlUpdateRule rule)
{
    Aml *var = aml_bundle(FIELD_OP, AML_EXT_PACKAGE);
    build_append_namestring(var->buf, "%s", name);
    // Access type in the low four bits, lock rule in bit 4 and update rule from bit 5: type 1,
    // lock 1 and rule 2 give 0x51.
    build_append_byte(var->buf, uint8_t(type | (lock << 4) | (rule << 5)));
    return var;
}

// length is in bits, so a 32-bit register is the name followed by 20. The name is one padded
// segment and not a path.
Aml *aml_named_field(const char *name, unsigned length)
{
    Aml *var = aml_alloc();
    build_append_nameseg(var->buf, name);
    build_append_pkg_length(var->buf, length, LengthCounts::NotSelf);
    return var;
}

Aml *aml_reserved_field(unsigned length)
{
    Aml *var = aml_alloc();
    // A zero byte takes the place of the name, and the length tells how many bits are skipped.
    build_append_byte(var->buf, 0x00);
    build_append_pkg_length(var->buf, length, LengthCounts::NotSelf);
    return var;
}

// The index counts bytes in srcbuf. The new field's name is a plain name string after both
// operands.
Aml *aml_create_dword_field(Aml *srcbuf, Aml *index, const char *name)
{
    Aml *var = build_opcode_2arg(CREATE_DWORD_FIELD_OP, srcbuf, index);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

Aml *aml_create_qword_field(Aml *srcbuf, Aml *index, const char *name)
{
    Aml *var = build_opcode_2arg(CREATE_QWORD_FIELD_OP, srcbuf, index);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

// Unlike the dword and qword forms, position and width are terms counted in bits, and the opcode
// has two bytes.
Aml *aml_create_field(Aml *srcbuf, Aml *bit_index, Aml *num_bits, const char *name)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, EXT_OP_PREFIX);
    build_append_byte(var->buf, CREATE_FIELD_OP);
    aml_append(var, srcbuf);
    aml_append(var, bit_index);
    aml_append(var, num_bits);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

Aml *aml_mutex(const char *name, uint8_t sync_level)
{
    // The level has four bits; the upper half of its byte must stay zero.
    assert(!(sync_level & 0xF0));
    Aml *var = aml_alloc();
    build_append_byte(var->buf, EXT_OP_PREFIX);
    build_append_byte(var->buf, MUTEX_OP);
    build_append_namestring(var->buf, "%s", name);
    build_append_byte(var->buf, sync_level);
    return var;
}

Aml *aml_acquire(Aml *mutex, uint16_t timeout)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, EXT_OP_PREFIX);
    build_append_byte(var->buf, ACQUIRE_OP);
    aml_append(var, mutex);
    // A fixed two-byte value with no integer prefix; 0xFFFF means wait without a limit.
    build_append_int_noprefix(var->buf, timeout, 2);
    return var;
}

Aml *aml_release(Aml *mutex)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, EXT_OP_PREFIX);
    build_append_byte(var->buf, RELEASE_OP);
    aml_append(var, mutex);
    return var;
}

Aml *aml_sleep(uint64_t msec)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, EXT_OP_PREFIX);
    build_append_byte(var->buf, SLEEP_OP);
    // An integer term with a prefix where needed, unlike the raw timeout of aml_acquire.
    build_append_int(var->buf, msec);
    return var;
}

// Three letters of 5 bits each, then four hexadecimal digits; the value
// is written most significant byte first.
Aml *aml_eisaid(const char *str)
{
    // Only the length is checked; letters and hexadecimal digits must be upper case.
    assert(strlen(str) == 7);
    auto digit = [](char c) { return c <= 0x40 ? uint32_t(c - 0x30) : uint32_t(c - 0x41 + 10); };
    // 'A' counts as 1. For "PNP0A03" the letters are 0x10, 0x0E and 0x10, which gives 0x41D00000,
    // and with the digits 0x41D00A03.
    const uint32_t id = uint32_t(str[0] - 0x40) << 26 | uint32_t(str[1] - 0x40) << 21 |
                        uint32_t(str[2] - 0x40) << 16 | digit(str[3]) << 12 |
                        digit(str[4]) << 8 | digit(str[5]) << 4 | digit(str[6]);
    Aml *var = aml_alloc();
    // The prefix is written by hand, because build_append_int would store the bytes lowest first.
    // The example becomes 0C 41 D0 0A 03.
    build_append_byte(var->buf, DWORD_PREFIX);
    for (int shift = 24; shift >= 0; shift -= 8) {
        build_append_byte(var->buf, uint8_t(id >> shift));
    }
    return var;
}

// The first three groups are stored byte-reversed, the last two as
// written.
Aml *aml_touuid(const char *uuid)
{
    // Index of the first digit of each output byte. "00112233-4455-6677-8899-AABBCCDDEEFF" is
    // stored as 33 22 11 00 55 44 77 66 88 99 and then AA to FF in order.
    static constexpr unsigned byte_positions[16] = {6,  4,  2,  0,  11, 9,  16, 14,
                                                    19, 21, 24, 26, 28, 30, 32, 34};
    // The positions above are fixed, so the length and the four dashes are checked before any
    // digit is read.
    assert(strlen(uuid) == 36);
    assert(uuid[8] == '-');
    assert(uuid[13] == '-');
    assert(uuid[18] == '-');
    assert(uuid[23] == '-');
    Aml *var = aml_bundle(BUFFER_OP, AML_BUFFER);
    for (unsigned pos : byte_positions) {
        const uint8_t hi = hex_digit(uuid[pos]);
        const uint8_t lo = hex_digit(uuid[pos + 1]);
        assert(hi <= 15);
        assert(lo <= 15);
        build_append_byte(var->buf, uint8_t(hi << 4 | lo));
    }
    return var;
}

// Widens each byte with a zero, which gives right UTF-16 only for ASCII text: "Hi" becomes 48 00
// 69 00 00 00.
Aml *aml_unicode(const char *str)
{
    Aml *var = aml_bundle(BUFFER_OP, AML_BUFFER);
    // Each character and the terminating zero as two bytes.
    const size_t len = strlen(str);
    for (size_t i = 0; i <= len; i++) {
        build_append_byte(var->buf, uint8_t(str[i]));
        build_append_byte(var->buf, 0);
    }
    return var;
}

// ---- Resource descriptors ----

Aml *aml_io(AmlIODecode dec, uint16_t min_base, uint16_t max_base, uint8_t aln, uint8_t len)
{
    Aml *var = aml_alloc();
    // The seven bytes written after the tag match the length in its low bits.
    build_append_byte(var->buf, RES_IO);
    build_append_byte(var->buf, dec);
    build_append_int_noprefix(var->buf, min_base, 2);
    build_append_int_noprefix(var->buf, max_base, 2);
    build_append_byte(var->buf, aln);
    build_append_byte(var->buf, len);
    return var;
}

Aml *aml_irq_no_flags(uint8_t irq)
{
    assert(irq < 16);
    Aml *var = aml_alloc();
    build_append_byte(var->buf, RES_IRQ_NO_FLAGS);
    // The descriptor holds a mask with one bit per line: irq 5 is 0x0020, written as 20 00. This
    // is why irq must be below 16.
    build_append_int_noprefix(var->buf, 1u << irq, 2);
    return var;
}

Aml *aml_dma(AmlDmaType typ, AmlDmaBusMaster bm, AmlTransferSize sz, uint8_t channel)
{
    assert(channel < 8);
    Aml *var = aml_alloc();
    build_append_byte(var->buf, RES_DMA);
    // A mask again, one bit per channel: channel 2 is 0x04.
    build_append_byte(var->buf, uint8_t(1u << channel));
    // Transfer size from bit 0, bus master in bit 2 and the DMA type from bit 5.
    build_append_byte(var->buf, uint8_t(sz | (bm << 2) | (typ << 5)));
    return var;
}

Aml *aml_memory32_fixed(uint32_t addr, uint32_t size, AmlReadAndWrite read_and_write)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, RES_MEMORY32_FIXED);
    // One flag byte and two 4-byte fields follow the length.
    build_append_int_noprefix(var->buf, 9, 2);
    build_append_byte(var->buf, read_and_write);
    build_append_int_noprefix(var->buf, addr, 4);
    build_append_int_noprefix(var->buf, size, 4);
    return var;
}

// Lists whole interrupt numbers of four bytes each, so it is not held to the 16 lines of
// aml_irq_no_flags.
Aml *aml_interrupt(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge level_and_edge,
                   AmlActiveHighAndLow high_and_low, AmlShared shared, const uint32_t *irq_list,
                   uint8_t irq_count)
{
    assert(irq_count > 0);
    uint8_t flags = 0;
    flags |= con_and_pro == AML_CONSUMER ? IRQ_FLAG_CONSUMER : 0;
    flags |= level_and_edge == AML_EDGE ? IRQ_FLAG_EDGE : 0;
    flags |= high_and_low == AML_ACTIVE_LOW ? IRQ_FLAG_ACTIVE_LOW : 0;
    flags |= shared == AML_SHARED ? IRQ_FLAG_SHARED : 0;

    Aml *var = aml_alloc();
    build_append_byte(var->buf, RES_EXTENDED_IRQ);
    // Flags and count take two bytes and each interrupt four: one interrupt gives 6, three give
    // 14.
    build_append_int_noprefix(var->buf, 2 + 4u * irq_count, 2);
    build_append_byte(var->buf, flags);
    build_append_byte(var->buf, irq_count);
    for (unsigned i = 0; i < irq_count; i++) {
        build_append_int_noprefix(var->buf, irq_list[i], 4);
    }
    return var;
}

// Bus numbers have no type-specific flags, so a zero is passed in their place.
Aml *aml_word_bus_number(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                         uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                         uint16_t addr_trans, uint16_t len)
{
    return aml_address_space_desc(RES_WORD_ADDRESS, 2, RES_TYPE_BUS_NUMBER,
                                  address_space_flags(dec, min_fixed, max_fixed), 0, addr_gran,
                                  addr_min, addr_max, addr_trans, len);
}

// Takes the fixed flags first and the decode last, while address_space_flags expects the decode
// first. The ISA ranges go into the type-specific flags.
Aml *aml_word_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                 AmlISARanges isa_ranges, uint16_t addr_gran, uint16_t addr_min,
                 uint16_t addr_max, uint16_t addr_trans, uint16_t len)
{
    return aml_address_space_desc(RES_WORD_ADDRESS, 2, RES_TYPE_IO,
                                  address_space_flags(dec, min_fixed, max_fixed), isa_ranges,
                                  addr_gran, addr_min, addr_max, addr_trans, len);
}

// The same layout as aml_word_io with four-byte fields.
Aml *aml_dword_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                  AmlISARanges isa_ranges, uint32_t addr_gran, uint32_t addr_min,
                  uint32_t addr_max, uint32_t addr_trans, uint32_t len)
{
    return aml_address_space_desc(RES_DWORD_ADDRESS, 4, RES_TYPE_IO,
                                  address_space_flags(dec, min_fixed, max_fixed), isa_ranges,
                                  addr_gran, addr_min, addr_max, addr_trans, len);
}

// Here the decode comes first, unlike in the I/O functions. The type-specific flags hold the
// read-write bit at bit 0 and the cacheability from bit 1.
Aml *aml_dword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint32_t addr_gran,
                      uint32_t addr_min, uint32_t addr_max, uint32_t addr_trans, uint32_t len)
{
    return aml_address_space_desc(RES_DWORD_ADDRESS, 4, RES_TYPE_MEMORY,
                                  address_space_flags(dec, min_fixed, max_fixed),
                                  uint8_t(read_and_write | (cacheable << 1)), addr_gran,
                                  addr_min, addr_max, addr_trans, len);
}

// For ranges that need 64-bit addresses; the flags are built as in aml_dword_memory.
Aml *aml_qword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint64_t addr_gran,
                      uint64_t addr_min, uint64_t addr_max, uint64_t addr_trans, uint64_t len)
{
    return aml_address_space_desc(RES_QWORD_ADDRESS, 8, RES_TYPE_MEMORY,
                                  address_space_flags(dec, min_fixed, max_fixed),
                                  uint8_t(read_and_write | (cacheable << 1)), addr_gran,
                                  addr_min, addr_max, addr_trans, len);
}

// Writes a fixed part, then the pin table, the name of the controller and the vendor bytes. The
// offsets of these parts are computed beforehand, because they are stored in the fixed part.
Aml *aml_gpio_int(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge edge_level,
                  AmlActiveHighAndLow active_level, AmlShared shared, AmlPinConfig pin_config,
                  uint16_t debounce_timeout, const uint32_t pin_list[], uint32_t pin_count,
                  const char *resource_source_name, const uint8_t *vendor_data,
                  uint16_t vendor_data_len)
{
    assert(resource_source_name);
    // The terminating zero is stored too.
    const uint16_t name_len = uint16_t(strlen(resource_source_name) + 1);
    // Offsets count from the tag byte. One pin and the 9 characters of \_SB.GPO0 give a name
    // offset of 25, a vendor offset of 35 and, with no vendor data, a length of 32.
    const uint16_t name_offset = uint16_t(GPIO_PIN_TABLE_OFFSET + 2 * pin_count);
    const uint16_t vendor_offset = uint16_t(name_offset + name_len);
    // Everything after the tag and this length field.
    const uint16_t length = uint16_t(vendor_offset + vendor_data_len - 3);

    uint16_t int_flags = edge_level;
    int_flags |= active_level == AML_ACTIVE_LOW ? GPIO_INT_ACTIVE_LOW : 0;
    int_flags |= shared == AML_SHARED ? GPIO_INT_SHARED : 0;

    Aml *var = aml_alloc();
    // The fields from here to the vendor length add up to 23 bytes. Adding or resizing one needs
    // GPIO_PIN_TABLE_OFFSET changed with it.
    build_append_byte(var->buf, RES_GPIO_CONNECTION);
    build_append_int_noprefix(var->buf, length, 2);
    build_append_byte(var->buf, GPIO_REVISION);
    build_append_byte(var->buf, GPIO_CONNECTION_INTERRUPT);
    build_append_int_noprefix(var->buf, con_and_pro, 2);
    build_append_int_noprefix(var->buf, int_flags, 2);
    build_append_byte(var->buf, pin_config);
    build_append_int_noprefix(var->buf, 0, 2); // output drive strength
    build_append_int_noprefix(var->buf, debounce_timeout, 2);
    build_append_int_noprefix(var->buf, GPIO_PIN_TABLE_OFFSET, 2);
    build_append_byte(var->buf, 0); // resource source index
    build_append_int_noprefix(var->buf, name_offset, 2);
    build_append_int_noprefix(var->buf, vendor_offset, 2);
    build_append_int_noprefix(var->buf, vendor_data_len, 2);
    for (uint32_t i = 0; i < pin_count; i++) {
        // Pins come in as 32-bit values, but only the low 16 bits are stored.
        build_append_int_noprefix(var->buf, pin_list[i], 2);
    }
    g_array_append_vals(var->buf, resource_source_name, name_len);
    // vendor_data is not touched for a length of 0, so it may be null then.
    if (vendor_data_len) {
        g_array_append_vals(var->buf, vendor_data, vendor_data_len);
    }
    return var;
}

// ---- Generic tables ----

namespace {

inline constexpr size_t HEADER_SIZE = sizeof(AcpiTableHeader);

// FADT field offsets that carry linker commands, and the lengths at
// which the revisions end.
inline constexpr unsigned FADT_FIRMWARE_CTRL_OFFSET = 36;
// Offsets from the start of the table; they must agree with the order in which build_fadt and its
// helper append the fields.
inline constexpr unsigned FADT_DSDT_OFFSET = 40;
inline constexpr unsigned FADT_X_DSDT_OFFSET = 140;
inline constexpr unsigned FADT_REV1_LEN = 116;
inline constexpr unsigned FADT_REV4_LEN = 244;
inline constexpr unsigned FADT_REV5_LEN = 268;

// A root table of entry_size-byte entries, each pointing at one table.
void build_root_table(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                      const char *sig, unsigned entry_size, const char *oem_id,
                      const char *oem_table_id)
{
    // Kept as an offset, because the reserve below may move the array's data.
    const unsigned rsdt_start = table_data->len;
    // For three tables the length is 36 + 3 * 4 = 48 with 4-byte entries and 36 + 3 * 8 = 60 with
    // 8-byte ones.
    const unsigned rsdt_len = unsigned(HEADER_SIZE + entry_size * table_offsets->len);
    acpi_data_reserve(table_data, rsdt_len);
    for (guint i = 0; i < table_offsets->len; i++) {
        const unsigned entry = unsigned(rsdt_start + HEADER_SIZE + entry_size * i);
        // The entries themselves stay zero here; a linker command per entry names the table's
        // offset as the target.
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, entry, uint8_t(entry_size),
                                       ACPI_BUILD_TABLE_FILE,
                                       g_array_index(table_offsets, uint32_t, i));
    }
    acpi_build_table_header(linker, table_data,
                            reinterpret_cast<AcpiTableHeader *>(table_data->data + rsdt_start),
                            sig, rsdt_len, 1, oem_id, oem_table_id);
}

// A size-byte field at offset, linked to the table at target when given.
void build_fadt_pointer(GArray *tbl, BiosLinker *linker, unsigned fadt_start, unsigned offset,
                        unsigned size, const std::optional<uint32_t> &target)
{
    // The field is written even without a target, to keep the later fields at their offsets. It
    // then stays zero and gets no command.
    build_append_le(tbl, 0, size);
    if (target) {
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, fadt_start + offset,
                                       uint8_t(size), ACPI_BUILD_TABLE_FILE, *target);
    }
}

// The fields past revision 1: up to 244 bytes, 268 with revision 5.
void build_fadt_extended_fields(GArray *tbl, BiosLinker *linker, unsigned fadt_start,
                                const AcpiFadtValues *f)
{
    build_append_generic_address(tbl, f->reset_reg);
    build_append_le(tbl, f->reset_val, 1);
    // Revision 5 with minor version 0 leaves both fields zero.
    const bool arm_fields = f->rev > 5 || (f->rev == 5 && f->minor_ver);
    build_append_le(tbl, arm_fields ? f->arm_boot_arch : 0, 2);
    build_append_le(tbl, arm_fields ? f->minor_ver : 0, 1);
    build_append_le(tbl, 0, 8); // X_FIRMWARE_CTRL, never linked
    // 116 bytes of revision 1 plus 12 + 1 + 2 + 1 + 8 from the lines above make 140, the offset
    // used for this command.
    build_fadt_pointer(tbl, linker, fadt_start, FADT_X_DSDT_OFFSET, 8, f->xdsdt_tbl_offset);
    build_append_generic_address(tbl, f->pm1a_evt);
    build_append_generic_address(tbl, AcpiGenericAddress{}); // X_PM1b_EVT_BLK
    build_append_generic_address(tbl, f->pm1a_cnt);
    build_append_generic_address(tbl, AcpiGenericAddress{}); // X_PM1b_CNT_BLK
    build_append_generic_address(tbl, AcpiGenericAddress{}); // X_PM2_CNT_BLK
    build_append_generic_address(tbl, f->pm_tmr);
    build_append_generic_address(tbl, f->gpe0_blk);
    build_append_generic_address(tbl, AcpiGenericAddress{}); // X_GPE1_BLK
    // After the 8-byte X_DSDT at 140 come eight addresses of 12 bytes: 148 + 96 = 244.
    assert(tbl->len - fadt_start == FADT_REV4_LEN);
    if (f->rev <= 4) {
        return;
    }

    assert(f->rev == 5);
    build_append_generic_address(tbl, AcpiGenericAddress{}); // SLEEP_CONTROL_REG
    build_append_generic_address(tbl, AcpiGenericAddress{}); // SLEEP_STATUS_REG
    // Two more addresses of 12 bytes: 244 + 24 = 268.
    assert(tbl->len - fadt_start == FADT_REV5_LEN);
}

} // namespace

// table_offsets must hold the offsets of the finished tables from acpi_table_offsets_add; each
// becomes a 4-byte entry.
void build_rsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id)
{
    build_root_table(table_data, linker, table_offsets, "RSDT", 4, oem_id, oem_table_id);
}

// Same list as build_rsdt, with 8-byte entries.
void build_xsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id)
{
    build_root_table(table_data, linker, table_offsets, "XSDT", 8, oem_id, oem_table_id);
}

// Writes the number of nodes and then a row of one-byte distances per node. Two nodes give 36 + 8
// + 4 = 48 bytes.
void build_slit(GArray *table_data, BiosLinker *linker)
{
    const unsigned slit_start = table_data->len;
    acpi_data_reserve(table_data, HEADER_SIZE);
    build_append_le(table_data, uint64_t(nb_numa_nodes), 8);
    for (int i = 0; i < nb_numa_nodes; i++) {
        for (int j = 0; j < nb_numa_nodes; j++) {
            // The distances must be complete before this is called; a zero stands for one that was
            // not set.
            assert(numa_info[i].distance[j]);
            build_append_le(table_data, numa_info[i].distance[j], 1);
        }
    }
    acpi_build_table_header(linker, table_data,
                            reinterpret_cast<AcpiTableHeader *>(table_data->data + slit_start),
                            "SLIT", table_data->len - slit_start, 1, nullptr, nullptr);
}

// Appends the fixed fields one after the other with no offsets of their own, so a field must not
// be added, dropped or resized without moving those behind it. The asserts check the totals for
// each revision.
void build_fadt(GArray *tbl, BiosLinker *linker, const AcpiFadtValues *f, const char *oem_id,
                const char *oem_table_id)
{
    const unsigned fadt_start = tbl->len;
    acpi_data_reserve(tbl, HEADER_SIZE);

    // Stands right behind the 36-byte header, at offset 36, and the DSDT pointer at 40.
    build_fadt_pointer(tbl, linker, fadt_start, FADT_FIRMWARE_CTRL_OFFSET, 4, f->facs_tbl_offset);
    build_fadt_pointer(tbl, linker, fadt_start, FADT_DSDT_OFFSET, 4, f->dsdt_tbl_offset);

    build_append_le(tbl, f->int_model, 1);
    build_append_le(tbl, 0, 1); // Preferred_PM_Profile
    build_append_le(tbl, f->sci_int, 2);
    build_append_le(tbl, f->smi_cmd, 4);
    build_append_le(tbl, f->acpi_enable_cmd, 1);
    build_append_le(tbl, f->acpi_disable_cmd, 1);
    build_append_le(tbl, 0, 1); // S4BIOS_REQ
    build_append_le(tbl, 0, 1); // PSTATE_CNT
    // These older fields hold only 32 bits of the address; the extended part repeats the full
    // generic addresses.
    build_append_le(tbl, uint32_t(f->pm1a_evt.address), 4);
    build_append_le(tbl, 0, 4); // PM1b_EVT_BLK
    build_append_le(tbl, f->pm1a_cnt.address, 4);
    build_append_le(tbl, 0, 4); // PM1b_CNT_BLK
    build_append_le(tbl, 0, 4); // PM2_CNT_BLK
    build_append_le(tbl, f->pm_tmr.address, 4);
    build_append_le(tbl, f->gpe0_blk.address, 4);
    build_append_le(tbl, 0, 4); // GPE1_BLK
    // Register widths are given in bits but stored in bytes: 32 becomes 4.
    build_append_le(tbl, f->pm1a_evt.bit_width / 8, 1);
    build_append_le(tbl, f->pm1a_cnt.bit_width / 8, 1);
    build_append_le(tbl, 0, 1); // PM2_CNT_LEN
    build_append_le(tbl, f->pm_tmr.bit_width / 8, 1);
    build_append_le(tbl, f->gpe0_blk.bit_width / 8, 1);
    build_append_le(tbl, 0, 1); // GPE1_BLK_LEN
    build_append_le(tbl, 0, 1); // GPE1_BASE
    build_append_le(tbl, 0, 1); // CST_CNT
    build_append_le(tbl, f->plvl2_lat, 2);
    build_append_le(tbl, f->plvl3_lat, 2);
    build_append_le(tbl, 0, 2); // FLUSH_SIZE
    build_append_le(tbl, 0, 2); // FLUSH_STRIDE
    build_append_le(tbl, 0, 1); // DUTY_OFFSET
    build_append_le(tbl, 0, 1); // DUTY_WIDTH
    build_append_le(tbl, 0, 1); // DAY_ALRM
    build_append_le(tbl, 0, 1); // MON_ALRM
    build_append_le(tbl, f->rtc_century, 1);
    build_append_le(tbl, 0, 2); // IAPC_BOOT_ARCH
    build_append_le(tbl, 0, 1); // reserved
    build_append_le(tbl, f->flags, 4);
    // Catches a change in the fields above before the extended part and its linker offset are laid
    // on top.
    assert(tbl->len - fadt_start == FADT_REV1_LEN);
    if (f->rev > 1) {
        build_fadt_extended_fields(tbl, linker, fadt_start, f);
    }
    // Done last: by now the length is final, and the header's address is taken after the last
    // growth of the array.
    acpi_build_table_header(linker, tbl,
                            reinterpret_cast<AcpiTableHeader *>(tbl->data + fadt_start), "FACP",
                            tbl->len - fadt_start, f->rev, oem_id, oem_table_id);
}

// Fills an entry the caller has already reserved and appends nothing itself. The numbers are
// stored little-endian whatever the host is.
void build_srat_memory(AcpiSratMemoryAffinity *numamem, uint64_t base, uint64_t len, int node,
                       uint32_t flags)
{
    // Clears the fields not set below as well.
    memset(numamem, 0, sizeof *numamem);
    numamem->type = 1;
    numamem->length = sizeof *numamem;
    numamem->proximity = GUINT32_TO_LE(uint32_t(node));
    numamem->base_addr = GUINT64_TO_LE(base);
    numamem->range_length = GUINT64_TO_LE(len);
    numamem->flags = GUINT32_TO_LE(flags);
}
