// The -acpitable option: the "acpi" option group and the tables it gives.
//
// With file= the files' concatenated bytes are one complete table, whose
// length field must match them; header fields given beside it replace the
// file's.  With data= the files' bytes are the table body and the header
// is built from the fields (a signature is required).  Either way the
// checksum is made right again, so that what the table builders append is
// a valid table.
#include "util/osdep.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hw/acpi/acpi.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi-gen/zapi-visit-misc.h"
#include "zapi/opts-visitor.h"
#include "zapi/visitor.h"

namespace {

// The standard table header: signature[4], length (le32), revision,
// checksum, OEM id[6], OEM table id[8], OEM revision (le32), compiler
// id[4], compiler revision (le32).
constexpr size_t HDR_SIZE = 36;
// Each offset is the end of the field before: the length at 4 takes four bytes up to 8, and the
// compiler revision at 32 ends at 36, which is HDR_SIZE.
constexpr size_t OFF_LENGTH = 4;
constexpr size_t OFF_REVISION = 8;
constexpr size_t OFF_CHECKSUM = 9;
constexpr size_t OFF_OEM_ID = 10;
constexpr size_t OFF_OEM_TABLE_ID = 16;
constexpr size_t OFF_OEM_REVISION = 24;
constexpr size_t OFF_ASL_ID = 28;
constexpr size_t OFF_ASL_REVISION = 32;

// Defaults of a header built for data=.
constexpr uint8_t DEFAULT_REVISION = 1;
// Text defaults must fit their fields of 6, 8 and 4 bytes; put_text fills the rest with zeros.
constexpr const char *DEFAULT_OEM_ID = "ZYVA";
constexpr const char *DEFAULT_OEM_TABLE_ID = "ZYVATBL";
constexpr uint32_t DEFAULT_OEM_REVISION = 1;
constexpr const char *DEFAULT_ASL_ID = "ZYVA";
constexpr uint32_t DEFAULT_ASL_REVISION = 1;

// Built on first use, so it does not depend on the order of static initialisation. The pointers
// handed out by acpi_table_first point into the inner vectors, whose bytes stay in place when the
// outer one grows.
std::vector<std::vector<uint8_t>> &tables()
{
    static std::vector<std::vector<uint8_t>> list;
    return list;
}

// The visitor in acpi_table_add turns these options into AcpiTableOptions; the empty entry closes
// the list.
ZyvaOptsList zyva_acpi_opts = {
    .name = "acpi",
    .implied_opt_name = "data",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "sig", .type = ZYVA_OPT_STRING},
        {.name = "rev", .type = ZYVA_OPT_NUMBER},
        {.name = "oem_id", .type = ZYVA_OPT_STRING},
        {.name = "oem_table_id", .type = ZYVA_OPT_STRING},
        {.name = "oem_rev", .type = ZYVA_OPT_NUMBER},
        {.name = "asl_compiler_id", .type = ZYVA_OPT_STRING},
        {.name = "asl_compiler_rev", .type = ZYVA_OPT_NUMBER},
        {.name = "file", .type = ZYVA_OPT_STRING},
        {.name = "data", .type = ZYVA_OPT_STRING},
        {},
    },
};

void acpi_register_opts()
{
    zyva_add_opts(&zyva_acpi_opts);
}

// Writes byte by byte, so neither host byte order nor alignment matters: 0x12345678 becomes 78 56
// 34 12.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

uint32_t get_le32(const uint8_t *p)
{
    // Widened before the shift: a top byte of 0x80 or more would not fit a signed int after
    // shifting by 24.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A text field of the header: at most width characters, zero-padded.
bool put_text(uint8_t *p, size_t width, const char *what, const char *text, Error **errp)
{
    size_t len = strlen(text);
    // A text of exactly width characters is accepted and then has no terminating zero.
    if (len > width) {
        error_set_generic(errp, "'-acpitable' %s may be at most %zu characters", what, width);
        return false;
    }
    // Clears the whole field first, so a short text leaves no tail of the file's longer one.
    memset(p, 0, width);
    memcpy(p, text, len);
    return true;
}

// The colon-separated files' bytes, one after the other.
bool read_files(const char *list, std::vector<uint8_t> *out, Error **errp)
{
    g_auto(GStrv) names = g_strsplit(list, ":", 0);
    for (char **name = names; *name; name++) {
        gchar *contents = nullptr;
        gsize len = 0;
        GError *gerr = nullptr;
        if (!g_file_get_contents(*name, &contents, &len, &gerr)) {
            error_set_generic(errp, "can't read file %s: %s", *name, gerr->message);
            g_error_free(gerr);
            return false;
        }
        out->insert(out->end(), contents, contents + len);
        g_free(contents);
        // The length field of the header has only 32 bits.
        if (out->size() > UINT32_MAX) {
            error_set_generic(errp, "'-acpitable' table is too large");
            return false;
        }
    }
    return true;
}

// Checks or builds the header, applies the given fields, sets the checksum and moves the blob into
// the list. On failure nothing is added to the list.
bool acpi_table_install(const AcpiTableOptions *hdrs, std::vector<uint8_t> *blob, Error **errp)
{
    bool has_header = hdrs->has_file;
    if (has_header) {
        if (blob->size() < HDR_SIZE) {
            error_set_generic(errp, "ACPI table is shorter than its %zu-byte header", HDR_SIZE);
            return false;
        }
        uint32_t claimed = get_le32(blob->data() + OFF_LENGTH);
        if (claimed != blob->size()) {
            error_set_generic(errp, "ACPI table claiming size %u, real size %zu", claimed,
                              blob->size());
            return false;
        }
    } else {
        // Unlike the other fields, the signature has no default.
        if (!hdrs->has_sig) {
            error_set_generic(errp, "'-acpitable' data requires a signature (sig)");
            return false;
        }
        std::vector<uint8_t> table(HDR_SIZE, 0);
        table.insert(table.end(), blob->begin(), blob->end());
        // Taken after the insert, which may have moved the bytes.
        uint8_t *h = table.data();
        put_le32(h + OFF_LENGTH, uint32_t(table.size()));
        h[OFF_REVISION] = DEFAULT_REVISION;
        // The defaults fit their widths, so the results of these put_text calls need no check.
        put_text(h + OFF_OEM_ID, 6, "oem_id", DEFAULT_OEM_ID, errp);
        put_text(h + OFF_OEM_TABLE_ID, 8, "oem_table_id", DEFAULT_OEM_TABLE_ID, errp);
        put_le32(h + OFF_OEM_REVISION, DEFAULT_OEM_REVISION);
        put_text(h + OFF_ASL_ID, 4, "asl_compiler_id", DEFAULT_ASL_ID, errp);
        put_le32(h + OFF_ASL_REVISION, DEFAULT_ASL_REVISION);
        *blob = std::move(table);
    }

    // Fetched anew, because the data= branch replaced the blob's storage.
    uint8_t *h = blob->data();
    // The signature stands at offset 0. Fields that were not given keep the file's value or the
    // default.
    if (hdrs->has_sig && !put_text(h, 4, "sig", hdrs->sig, errp)) {
        return false;
    }
    if (hdrs->has_rev) {
        h[OFF_REVISION] = hdrs->rev;
    }
    if (hdrs->has_oem_id && !put_text(h + OFF_OEM_ID, 6, "oem_id", hdrs->oem_id, errp)) {
        return false;
    }
    if (hdrs->has_oem_table_id &&
        !put_text(h + OFF_OEM_TABLE_ID, 8, "oem_table_id", hdrs->oem_table_id, errp)) {
        return false;
    }
    if (hdrs->has_oem_rev) {
        put_le32(h + OFF_OEM_REVISION, hdrs->oem_rev);
    }
    if (hdrs->has_asl_compiler_id &&
        !put_text(h + OFF_ASL_ID, 4, "asl_compiler_id", hdrs->asl_compiler_id, errp)) {
        return false;
    }
    if (hdrs->has_asl_compiler_rev) {
        put_le32(h + OFF_ASL_REVISION, hdrs->asl_compiler_rev);
    }

    // All bytes of the table sum to 0 modulo 256.
    h[OFF_CHECKSUM] = 0;
    uint8_t sum = 0;
    for (uint8_t b : *blob) {
        sum = uint8_t(sum + b);
    }
    // The byte that brings the sum to 0: if the others add up to 0x1F0, sum is 0xF0 and the
    // checksum 0x10.
    h[OFF_CHECKSUM] = uint8_t(-sum);
    tables().push_back(std::move(*blob));
    return true;
}

} // namespace

// Parses one option into a table. Errors go to errp, and the parsed options are freed on each way
// out.
void acpi_table_add(ZyvaOpts *opts, Error **errp)
{
    AcpiTableOptions *hdrs = nullptr;
    Error *err = nullptr;
    Visitor *v = opts_visitor_new(opts);
    visit_type_AcpiTableOptions(v, nullptr, &hdrs, &err);
    visit_free(v);
    if (err) {
        error_propagate(errp, err);
        zapi_free_AcpiTableOptions(hdrs);
        return;
    }
    // Equal flags mean both or neither was given.
    if (hdrs->has_file == hdrs->has_data) {
        error_set_generic(errp, "'-acpitable' requires one of 'data' or 'file'");
        zapi_free_AcpiTableOptions(hdrs);
        return;
    }
    std::vector<uint8_t> blob;
    if (read_files(hdrs->has_file ? hdrs->file : hdrs->data, &blob, errp)) {
        acpi_table_install(hdrs, &blob, errp);
    }
    zapi_free_AcpiTableOptions(hdrs);
}

uint8_t *acpi_table_first()
{
    return tables().empty() ? nullptr : tables().front().data();
}

// Finds the table by its address, so current must be a pointer from acpi_table_first or an earlier
// call. Returns null after the last table and for an unknown pointer.
uint8_t *acpi_table_next(uint8_t *current)
{
    auto &list = tables();
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const std::vector<uint8_t> &t) { return t.data() == current; });
    // The iterator is advanced only if the first test found the table, so it does not step past
    // the end.
    if (it == list.end() || ++it == list.end()) {
        return nullptr;
    }
    return it->data();
}

// Reads the table's own length field, which acpi_table_install has made or checked to match the
// real size.
unsigned acpi_table_len(const uint8_t *current)
{
    return get_le32(current + OFF_LENGTH);
}

// Pointers handed out earlier are dangling after this.
void acpi_tables_reset()
{
    tables().clear();
}

opts_init(acpi_register_opts)
