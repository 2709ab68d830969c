// The -smbios option: checks each option set against the fields of its
// structure type and keeps the values for the table builder.
#include "util/osdep.h"

#include <map>
#include <string>

#include "hw/smbios/smbios.h"
#include "sysemu/sysemu.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "util/uuid.h"

namespace {

// A structure starts with its type, its formatted length and a 16-bit
// handle.
constexpr size_t SMBIOS_HEADER_SIZE = 4;

struct SmbiosEntries {
    std::vector<std::vector<uint8_t>> files;
    std::map<int, std::map<std::string, std::string>> fields;
    bool has_release = false;
    uint8_t release_major = 0;
    uint8_t release_minor = 0;
};

SmbiosEntries &entries()
{
    static SmbiosEntries e;
    return e;
}

// Every key is checked against the entry's kind in smbios_entry_add.
ZyvaOptsList zyva_smbios_opts = {
    .name = "smbios",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {{}},
};

const ZyvaOptDesc smbios_file_desc[] = {
    {.name = "file", .type = ZYVA_OPT_STRING, .help = "binary file containing an SMBIOS element"},
    {},
};

const ZyvaOptDesc smbios_type0_desc[] = {
    {.name = "type", .type = ZYVA_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "vendor", .type = ZYVA_OPT_STRING, .help = "vendor name"},
    {.name = "version", .type = ZYVA_OPT_STRING, .help = "version number"},
    {.name = "date", .type = ZYVA_OPT_STRING, .help = "release date"},
    {.name = "release", .type = ZYVA_OPT_STRING, .help = "revision number"},
    {},
};

const ZyvaOptDesc smbios_type1_desc[] = {
    {.name = "type", .type = ZYVA_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "manufacturer", .type = ZYVA_OPT_STRING, .help = "manufacturer name"},
    {.name = "product", .type = ZYVA_OPT_STRING, .help = "product name"},
    {.name = "version", .type = ZYVA_OPT_STRING, .help = "version number"},
    {.name = "serial", .type = ZYVA_OPT_STRING, .help = "serial number"},
    {.name = "uuid", .type = ZYVA_OPT_STRING, .help = "UUID"},
    {.name = "sku", .type = ZYVA_OPT_STRING, .help = "SKU number"},
    {.name = "family", .type = ZYVA_OPT_STRING, .help = "family name"},
    {},
};

void smbios_register_opts()
{
    zyva_add_opts(&zyva_smbios_opts);
}

// "major.minor", each 0..255.
bool parse_release(const char *text, uint8_t *major, uint8_t *minor)
{
    unsigned long a = 0, b = 0;
    char *end = nullptr;
    errno = 0;
    a = strtoul(text, &end, 10);
    if (end == text || *end != '.' || errno || a > 255) {
        return false;
    }
    const char *second = end + 1;
    b = strtoul(second, &end, 10);
    return end != second && *end == '\0' && !errno && b <= 255 &&
           (*major = uint8_t(a), *minor = uint8_t(b), true);
}

void add_file_entry(ZyvaOpts *opts, Error **errp)
{
    if (!zyva_opts_validate(opts, smbios_file_desc, errp)) {
        return;
    }
    const char *file = zyva_opt_get(opts, "file");
    gchar *contents = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(file, &contents, &len, nullptr)) {
        error_set_generic(errp, "Cannot read SMBIOS file %s", file);
        return;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(contents);
    // The formatted part must fit in the file; its strings follow it.
    if (len < SMBIOS_HEADER_SIZE || bytes[1] < SMBIOS_HEADER_SIZE || bytes[1] > len) {
        error_set_generic(errp, "Invalid SMBIOS file %s: no complete structure header", file);
        g_free(contents);
        return;
    }
    entries().files.emplace_back(bytes, bytes + len);
    g_free(contents);
}

void keep_fields(int type, ZyvaOpts *opts, const ZyvaOptDesc *desc)
{
    for (const ZyvaOptDesc *d = desc; d->name; d++) {
        const char *value = zyva_opt_get(opts, d->name);
        if (value && strcmp(d->name, "type") != 0) {
            entries().fields[type][d->name] = value;
        }
    }
}

} // namespace

void smbios_entry_add(ZyvaOpts *opts, Error **errp)
{
    if (zyva_opt_get(opts, "file")) {
        add_file_entry(opts, errp);
        return;
    }
    const char *type_text = zyva_opt_get(opts, "type");
    if (!type_text) {
        error_set_generic(errp, "Must specify type= or file=");
        return;
    }
    // The set accepts any key until it is checked against its type's
    // fields: the type is read from its text.
    uint64_t type = 0;
    if (zyva_strtou64(type_text, nullptr, 0, &type) < 0) {
        error_set_generic(errp, "Parameter 'type' expects a number");
        return;
    }
    switch (type) {
    case 0: {
        if (!zyva_opts_validate(opts, smbios_type0_desc, errp)) {
            return;
        }
        uint8_t major = 0, minor = 0;
        const char *release = zyva_opt_get(opts, "release");
        if (release && !parse_release(release, &major, &minor)) {
            error_set_generic(errp, "Invalid release");
            return;
        }
        keep_fields(0, opts, smbios_type0_desc);
        if (release) {
            entries().has_release = true;
            entries().release_major = major;
            entries().release_minor = minor;
        }
        return;
    }
    case 1: {
        if (!zyva_opts_validate(opts, smbios_type1_desc, errp)) {
            return;
        }
        const char *uuid_text = zyva_opt_get(opts, "uuid");
        ZyvaUUID uuid;
        if (uuid_text && zyva_uuid_parse(uuid_text, &uuid) != 0) {
            error_set_generic(errp, "Invalid UUID");
            return;
        }
        keep_fields(1, opts, smbios_type1_desc);
        if (uuid_text) {
            memcpy(zyva_uuid, uuid.data, sizeof(zyva_uuid));
            zyva_uuid_set = true;
        }
        return;
    }
    default:
        error_set_generic(errp, "Don't know how to build fields for SMBIOS type %" PRIu64, type);
        return;
    }
}

const std::vector<std::vector<uint8_t>> &smbios_file_entries()
{
    return entries().files;
}

const char *smbios_type_field(int type, const char *name)
{
    auto t = entries().fields.find(type);
    if (t == entries().fields.end()) {
        return nullptr;
    }
    auto f = t->second.find(name);
    return f == t->second.end() ? nullptr : f->second.c_str();
}

bool smbios_type0_release(uint8_t *major, uint8_t *minor)
{
    if (!entries().has_release) {
        return false;
    }
    *major = entries().release_major;
    *minor = entries().release_minor;
    return true;
}

void smbios_entries_reset()
{
    entries() = SmbiosEntries{};
}

opts_init(smbios_register_opts)
