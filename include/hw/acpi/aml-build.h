// The AML builder: a tree of ACPI Machine Language terms assembled in
// memory and encoded as byte code, and the plain table bytes that every
// ACPI table builder appends (standard header, generic addresses), with
// the generic tables whose layout no machine changes (RSDT, XSDT, SLIT,
// FADT, the SRAT memory entry).
//
// Terms live from aml_allocator_begin to aml_allocator_end and are never
// freed singly.  aml_append copies: the parent receives the child's
// encoding as it stands, so a child is completed before it is appended
// and may be appended to several parents.
//
// Byte arrays are GArrays of element size 1.  Every limit here is a
// programming error of the table builder and asserts: no guest input
// reaches this code.
#pragma once

#include "util/osdep.h"

#include <glib.h>

#include <optional>

#include "hw/acpi/bios-linker-loader.h"

inline constexpr const char *ACPI_BUILD_TABLE_FILE = "etc/acpi/tables";
inline constexpr const char *ACPI_BUILD_RSDP_FILE = "etc/acpi/rsdp";
inline constexpr const char *ACPI_BUILD_TPMLOG_FILE = "etc/tpm/log";

inline constexpr unsigned ACPI_NAMESEG_LEN = 4;

// How a term is wrapped when it is appended to a parent.
enum AmlBlockFlags : uint8_t {
    AML_NO_OPCODE = 0,
    AML_OPCODE = 1,
    AML_PACKAGE = 2,
    AML_EXT_PACKAGE = 3,
    AML_BUFFER = 4,
    AML_RES_TEMPLATE = 5,
};

struct Aml {
    GArray *buf;
    uint8_t op;
    AmlBlockFlags block_flags;
};

enum AmlRegionSpace : uint8_t {
    AML_SYSTEM_MEMORY = 0,
    AML_SYSTEM_IO = 1,
    AML_PCI_CONFIG = 2,
};

enum AmlFieldAccessType : uint8_t {
    AML_ANY_ACC = 0,
    AML_BYTE_ACC = 1,
    AML_WORD_ACC = 2,
    AML_DWORD_ACC = 3,
    AML_QWORD_ACC = 4,
    AML_BUFFER_ACC = 5,
};

enum AmlLockRule : uint8_t { AML_NOLOCK = 0, AML_LOCK = 1 };

enum AmlUpdateRule : uint8_t {
    AML_PRESERVE = 0,
    AML_WRITE_AS_ONES = 1,
    AML_WRITE_AS_ZEROS = 2,
};

enum AmlSerializeFlag : uint8_t { AML_NOTSERIALIZED = 0, AML_SERIALIZED = 1 };

enum AmlIODecode : uint8_t { AML_DECODE10 = 0, AML_DECODE16 = 1 };

enum AmlDecode : uint8_t { AML_POS_DECODE = 0, AML_SUB_DECODE = 2 };

enum AmlMinFixed : uint8_t { AML_MIN_NOT_FIXED = 0, AML_MIN_FIXED = 4 };

enum AmlMaxFixed : uint8_t { AML_MAX_NOT_FIXED = 0, AML_MAX_FIXED = 8 };

enum AmlISARanges : uint8_t {
    AML_ISA_ONLY = 1,
    AML_NON_ISA_ONLY = 2,
    AML_ENTIRE_RANGE = 3,
};

enum AmlCacheable : uint8_t {
    AML_NON_CACHEABLE = 0,
    AML_CACHEABLE = 1,
    AML_WRITE_COMBINING = 2,
    AML_PREFETCHABLE = 3,
};

enum AmlReadAndWrite : uint8_t { AML_READ_ONLY = 0, AML_READ_WRITE = 1 };

enum AmlConsumerAndProducer : uint8_t { AML_CONSUMER_PRODUCER = 0, AML_CONSUMER = 1 };

enum AmlLevelAndEdge : uint8_t { AML_LEVEL = 0, AML_EDGE = 1 };

enum AmlActiveHighAndLow : uint8_t { AML_ACTIVE_HIGH = 0, AML_ACTIVE_LOW = 1 };

enum AmlShared : uint8_t { AML_EXCLUSIVE = 0, AML_SHARED = 1 };

enum AmlDmaType : uint8_t {
    AML_COMPATIBILITY = 0,
    AML_TYPEA = 1,
    AML_TYPEB = 2,
    AML_TYPEF = 3,
};

enum AmlDmaBusMaster : uint8_t { AML_NOT_BUS_MASTER = 0, AML_BUS_MASTER = 1 };

enum AmlTransferSize : uint8_t {
    AML_TRANSFER8 = 0,
    AML_TRANSFER8_16 = 1,
    AML_TRANSFER16 = 2,
};

enum AmlPinConfig : uint8_t {
    AML_PULL_DEFAULT = 0,
    AML_PULL_UP = 1,
    AML_PULL_DOWN = 2,
    AML_PULL_NONE = 3,
};

// The standard 36-byte header of every ACPI table.
struct [[gnu::packed]] AcpiTableHeader {
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    char asl_compiler_id[4];
    uint32_t asl_compiler_revision;
};
static_assert(sizeof(AcpiTableHeader) == 36);

inline constexpr const char *ACPI_BUILD_APPNAME6 = "BOCHS ";
inline constexpr const char *ACPI_BUILD_APPNAME4 = "BXPC";

enum AcpiAddressSpace : uint8_t {
    AML_AS_SYSTEM_MEMORY = 0,
    AML_AS_SYSTEM_IO = 1,
};

// A Generic Address Structure (12 bytes when written).
struct AcpiGenericAddress {
    uint8_t space_id;
    uint8_t bit_width;
    uint8_t bit_offset;
    uint8_t access_width;
    uint64_t address;
};

// One table build: the contents of "etc/acpi/tables", "etc/acpi/rsdp"
// and "etc/tpm/log", the VM generation ID bytes, and the script that
// links them.
struct AcpiBuildTables {
    GArray *table_data;
    GArray *rsdp;
    GArray *tcpalog;
    GArray *vmgenid;
    BiosLinker *linker;
};

// ---- Allocation and tree ----

// The root of a table; only one run may be open at a time.
Aml *aml_allocator_begin();
// Frees every term created since aml_allocator_begin.
void aml_allocator_end();
void aml_append(Aml *parent_ctx, Aml *child);

// ---- Plain table bytes ----

// size bytes (1 to 8) of value, least significant first.
void build_append_le(GArray *array, uint64_t value, unsigned size);
void build_append_generic_address(GArray *array, uint8_t space_id, uint8_t bit_width,
                                  uint8_t bit_offset, uint8_t access_width, uint64_t address);
void build_append_generic_address(GArray *array, const AcpiGenericAddress &gas);
// Name(NAME, 0) with a DWord value; returns the offset of the four value
// bytes (for linker commands aimed at them).
unsigned build_append_named_dword_slot(GArray *array, const char *name_format, ...)
    G_GNUC_PRINTF(2, 3);
// n zero bytes at the end; the address of the first.
void *acpi_data_reserve(GArray *table_data, unsigned size);
unsigned acpi_data_size(GArray *table);
// Records the start of the table about to be built.
void acpi_table_offsets_add(GArray *table_offsets, GArray *table_data);
// Fills the header (which lies in table_data, the bytes of
// "etc/acpi/tables") and asks the linker for its checksum over len bytes.
// oem_id and oem_table_id may be null for the defaults.
void acpi_build_table_header(BiosLinker *linker, GArray *table_data, AcpiTableHeader *h,
                             const char *sig, unsigned len, uint8_t rev, const char *oem_id,
                             const char *oem_table_id);
void acpi_build_tables_create(AcpiBuildTables *tables);
// The TPM log and VM generation ID bytes are freed only with
// free_contents (otherwise firmware configuration files still point at
// them).
void acpi_build_tables_release(AcpiBuildTables *tables, bool free_contents);

// ---- Terms ----

Aml *aml_scope(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
Aml *aml_device(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
Aml *aml_method(const char *name, unsigned arg_count, AmlSerializeFlag sflag);
Aml *aml_processor(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len,
                   const char *name_format, ...) G_GNUC_PRINTF(4, 5);
Aml *aml_if(Aml *predicate);
Aml *aml_else();
Aml *aml_while(Aml *predicate);
Aml *aml_return(Aml *val);
Aml *aml_name_decl(const char *name, Aml *val);
Aml *aml_name(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
Aml *aml_call0(const char *method);
Aml *aml_call1(const char *method, Aml *arg1);
Aml *aml_call2(const char *method, Aml *arg1, Aml *arg2);
Aml *aml_call3(const char *method, Aml *arg1, Aml *arg2, Aml *arg3);
Aml *aml_call4(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4);
Aml *aml_call5(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4, Aml *arg5);
Aml *aml_int(uint64_t val);
Aml *aml_string(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
Aml *aml_arg(int pos);
Aml *aml_local(int num);
Aml *aml_debug();
Aml *aml_store(Aml *val, Aml *target);
// A null target is written as the null name.
Aml *aml_add(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_subtract(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_increment(Aml *arg);
Aml *aml_decrement(Aml *arg);
Aml *aml_shiftleft(Aml *arg1, Aml *count);
Aml *aml_shiftright(Aml *arg1, Aml *count, Aml *dst);
Aml *aml_and(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_or(Aml *arg1, Aml *arg2, Aml *dst);
Aml *aml_concatenate(Aml *source1, Aml *source2, Aml *target);
Aml *aml_refof(Aml *arg);
Aml *aml_derefof(Aml *arg);
Aml *aml_notify(Aml *arg1, Aml *arg2);
Aml *aml_sizeof(Aml *arg);
Aml *aml_index(Aml *arg1, Aml *idx);
Aml *aml_object_type(Aml *object);
Aml *aml_lor(Aml *arg1, Aml *arg2);
Aml *aml_lnot(Aml *arg);
Aml *aml_lequal(Aml *arg1, Aml *arg2);
Aml *aml_lgreater(Aml *arg1, Aml *arg2);
Aml *aml_lless(Aml *arg1, Aml *arg2);
Aml *aml_lgreater_equal(Aml *arg1, Aml *arg2);
Aml *aml_to_buffer(Aml *src, Aml *dst);
Aml *aml_to_hexstring(Aml *src, Aml *dst);
Aml *aml_to_integer(Aml *arg);
Aml *aml_alias(const char *source_object, const char *alias_object);
// byte_list null gives buffer_size zeros.
Aml *aml_buffer(unsigned buffer_size, const uint8_t *byte_list);
Aml *aml_resource_template();
Aml *aml_package(uint8_t num_elements);
Aml *aml_varpackage(uint32_t num_elements);
Aml *aml_operation_region(const char *name, AmlRegionSpace rs, Aml *offset, uint32_t len);
Aml *aml_field(const char *name, AmlFieldAccessType type, AmlLockRule lock, AmlUpdateRule rule);
Aml *aml_named_field(const char *name, unsigned length);
Aml *aml_reserved_field(unsigned length);
Aml *aml_create_dword_field(Aml *srcbuf, Aml *index, const char *name);
Aml *aml_create_qword_field(Aml *srcbuf, Aml *index, const char *name);
Aml *aml_create_field(Aml *srcbuf, Aml *bit_index, Aml *num_bits, const char *name);
Aml *aml_mutex(const char *name, uint8_t sync_level);
Aml *aml_acquire(Aml *mutex, uint16_t timeout);
Aml *aml_release(Aml *mutex);
Aml *aml_sleep(uint64_t msec);
// Three upper-case letters and four upper-case hexadecimal digits.
Aml *aml_eisaid(const char *str);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case digits.
Aml *aml_touuid(const char *uuid);
Aml *aml_unicode(const char *str);

// ---- Resource descriptors (appended to a resource template) ----

Aml *aml_io(AmlIODecode dec, uint16_t min_base, uint16_t max_base, uint8_t aln, uint8_t len);
Aml *aml_irq_no_flags(uint8_t irq);
Aml *aml_dma(AmlDmaType typ, AmlDmaBusMaster bm, AmlTransferSize sz, uint8_t channel);
Aml *aml_memory32_fixed(uint32_t addr, uint32_t size, AmlReadAndWrite read_and_write);
Aml *aml_interrupt(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge level_and_edge,
                   AmlActiveHighAndLow high_and_low, AmlShared shared, const uint32_t *irq_list,
                   uint8_t irq_count);
Aml *aml_word_bus_number(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                         uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                         uint16_t addr_trans, uint16_t len);
Aml *aml_word_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                 AmlISARanges isa_ranges, uint16_t addr_gran, uint16_t addr_min,
                 uint16_t addr_max, uint16_t addr_trans, uint16_t len);
Aml *aml_dword_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                  AmlISARanges isa_ranges, uint32_t addr_gran, uint32_t addr_min,
                  uint32_t addr_max, uint32_t addr_trans, uint32_t len);
Aml *aml_dword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint32_t addr_gran,
                      uint32_t addr_min, uint32_t addr_max, uint32_t addr_trans, uint32_t len);
Aml *aml_qword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint64_t addr_gran,
                      uint64_t addr_min, uint64_t addr_max, uint64_t addr_trans, uint64_t len);
// An interrupt connection; vendor_data may be null when vendor_data_len
// is 0.
Aml *aml_gpio_int(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge edge_level,
                  AmlActiveHighAndLow active_level, AmlShared shared, AmlPinConfig pin_config,
                  uint16_t debounce_timeout, const uint32_t pin_list[], uint32_t pin_count,
                  const char *resource_source_name, const uint8_t *vendor_data,
                  uint16_t vendor_data_len);

// ---- Generic tables (appended to "etc/acpi/tables") ----

// The values of one FADT.  The offsets are those of the tables within
// "etc/acpi/tables"; an absent one leaves its field 0 and unlinked.
struct AcpiFadtValues {
    AcpiGenericAddress pm1a_cnt;
    AcpiGenericAddress pm1a_evt;
    AcpiGenericAddress pm_tmr;
    AcpiGenericAddress gpe0_blk;
    AcpiGenericAddress reset_reg;
    uint8_t reset_val;
    uint8_t rev; // 1 to 5
    uint32_t flags;
    uint32_t smi_cmd;
    uint16_t sci_int;
    uint8_t int_model;
    uint8_t acpi_enable_cmd;
    uint8_t acpi_disable_cmd;
    uint8_t rtc_century;
    uint16_t plvl2_lat;
    uint16_t plvl3_lat;
    uint16_t arm_boot_arch;
    uint8_t minor_ver;
    std::optional<uint32_t> facs_tbl_offset;
    std::optional<uint32_t> dsdt_tbl_offset;
    std::optional<uint32_t> xdsdt_tbl_offset;
};

// SRAT memory affinity flags.
inline constexpr uint32_t MEM_AFFINITY_ENABLED = 1 << 0;
inline constexpr uint32_t MEM_AFFINITY_HOTPLUGGABLE = 1 << 1;
inline constexpr uint32_t MEM_AFFINITY_NON_VOLATILE = 1 << 2;

// One SRAT memory affinity structure.
struct [[gnu::packed]] AcpiSratMemoryAffinity {
    uint8_t type;
    uint8_t length;
    uint32_t proximity;
    uint16_t reserved1;
    uint64_t base_addr;
    uint64_t range_length;
    uint32_t reserved2;
    uint32_t flags;
    uint32_t reserved3[2];
};
static_assert(sizeof(AcpiSratMemoryAffinity) == 40);

// table_offsets: uint32_t offsets of the tables to list.
void build_rsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id);
void build_xsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id);
// From the NUMA configuration, whose distances are all filled.
void build_slit(GArray *table_data, BiosLinker *linker);
void build_fadt(GArray *tbl, BiosLinker *linker, const AcpiFadtValues *f, const char *oem_id,
                const char *oem_table_id);
// Fills space the caller reserved.
void build_srat_memory(AcpiSratMemoryAffinity *numamem, uint64_t base, uint64_t len, int node,
                       uint32_t flags);
