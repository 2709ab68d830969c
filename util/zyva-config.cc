// The option-group registry, configuration files, "-set", dictionary
// sections and "query-command-line-options".
#include "util/osdep.h"
#include "util/config-file.h"

#include <cassert>
#include <cctype>
#include <string>

#include "zapi-gen/zapi-commands-misc.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zobject/zdict.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zlist.h"

namespace {

// The last slot of each table stays null and ends it.
ZyvaOptsList *vm_config_groups[48];
ZyvaOptsList *drive_config_groups[5];

// Described only for "query-command-line-options": the "machine" group
// itself accepts any option.
constexpr ZyvaOptDesc machine_opt_descs[] = {
    {.name = "type", .type = ZYVA_OPT_STRING, .help = "emulated machine"},
    {.name = "accel", .type = ZYVA_OPT_STRING, .help = "accelerator list"},
    {.name = "kernel_irqchip", .type = ZYVA_OPT_BOOL, .help = "use KVM in-kernel irqchip"},
    {.name = "kvm_shadow_mem", .type = ZYVA_OPT_SIZE, .help = "KVM shadow MMU size"},
    {.name = "kernel", .type = ZYVA_OPT_STRING, .help = "Linux kernel image file"},
    {.name = "initrd", .type = ZYVA_OPT_STRING, .help = "Linux initial ramdisk file"},
    {.name = "append", .type = ZYVA_OPT_STRING, .help = "Linux kernel command line"},
    {.name = "dtb", .type = ZYVA_OPT_STRING, .help = "Linux kernel device tree file"},
    {.name = "dumpdtb", .type = ZYVA_OPT_STRING, .help = "Dump current dtb to a file and quit"},
    {.name = "phandle_start", .type = ZYVA_OPT_NUMBER,
     .help = "The first phandle ID we may generate dynamically"},
    {.name = "dt_compatible", .type = ZYVA_OPT_STRING,
     .help = "Overrides the \"compatible\" property of the dt root node"},
    {.name = "dump-guest-core", .type = ZYVA_OPT_BOOL,
     .help = "Include guest memory in  a core dump"},
    {.name = "mem-merge", .type = ZYVA_OPT_BOOL, .help = "enable/disable memory merge support"},
    {.name = "usb", .type = ZYVA_OPT_BOOL, .help = "Set on/off to enable/disable usb"},
    {.name = "firmware", .type = ZYVA_OPT_STRING, .help = "firmware image"},
    {.name = "iommu", .type = ZYVA_OPT_BOOL,
     .help = "Set on/off to enable/disable Intel IOMMU (VT-d)"},
    {.name = "suppress-vmdesc", .type = ZYVA_OPT_BOOL,
     .help = "Set on to disable self-describing migration"},
    {.name = "aes-key-wrap", .type = ZYVA_OPT_BOOL,
     .help = "enable/disable AES key wrapping using the CPACF wrapping key"},
    {.name = "dea-key-wrap", .type = ZYVA_OPT_BOOL,
     .help = "enable/disable DEA key wrapping using the CPACF wrapping key"},
    {.name = "loadparm", .type = ZYVA_OPT_STRING,
     .help = "Up to 8 chars in set of [A-Za-z0-9. ](lower case chars converted to upper "
             "case) to pass to machine loader, boot manager, and guest kernel"},
    {},
};

void add_to_table(ZyvaOptsList **lists, size_t slots, const char *table_name,
                  ZyvaOptsList *list)
{
    for (size_t i = 0; i < slots - 1; i++) {
        if (!lists[i]) {
            lists[i] = list;
            return;
        }
    }
    fprintf(stderr, "ran out of space in %s", table_name);
    abort();
}

// --- "query-command-line-options" ----------------------------------------

// The parameters of a table, last descriptor first.
CommandLineParameterInfoList *query_option_descs(const ZyvaOptDesc *desc)
{
    CommandLineParameterInfoList *params = nullptr;
    for (; desc->name; desc++) {
        auto *info = g_new0(CommandLineParameterInfo, 1);
        info->name = g_strdup(desc->name);
        switch (desc->type) {
        case ZYVA_OPT_STRING:
            info->type = COMMAND_LINE_PARAMETER_TYPE_STRING;
            break;
        case ZYVA_OPT_BOOL:
            info->type = COMMAND_LINE_PARAMETER_TYPE_BOOLEAN;
            break;
        case ZYVA_OPT_NUMBER:
            info->type = COMMAND_LINE_PARAMETER_TYPE_NUMBER;
            break;
        case ZYVA_OPT_SIZE:
            info->type = COMMAND_LINE_PARAMETER_TYPE_SIZE;
            break;
        }
        if (desc->help) {
            info->has_help = true;
            info->help = g_strdup(desc->help);
        }
        if (desc->def_value_str) {
            info->has_z_default = true;
            info->z_default = g_strdup(desc->def_value_str);
        }
        auto *entry = g_new0(CommandLineParameterInfoList, 1);
        entry->value = info;
        entry->next = params;
        params = entry;
    }
    return params;
}

// The drive groups' parameters joined in registration order, keeping the
// first parameter of each name.
CommandLineParameterInfoList *get_drive_infolist()
{
    CommandLineParameterInfoList *head = nullptr;
    CommandLineParameterInfoList **tail = &head;

    for (int i = 0; drive_config_groups[i]; i++) {
        *tail = query_option_descs(drive_config_groups[i]->desc);
        while (*tail) {
            tail = &(*tail)->next;
        }
    }
    for (CommandLineParameterInfoList *cur = head; cur; cur = cur->next) {
        CommandLineParameterInfoList **link = &cur->next;
        while (*link) {
            CommandLineParameterInfoList *later = *link;
            if (strcmp(later->value->name, cur->value->name) == 0) {
                *link = later->next;
                later->next = nullptr;
                zapi_free_CommandLineParameterInfoList(later);
            } else {
                link = &later->next;
            }
        }
    }
    return head;
}

// --- Configuration files -------------------------------------------------

struct ConfigWriteData {
    ZyvaOptsList *list;
    FILE *fp;
};

// Whether the reader's key pattern takes the name back whole.
bool config_key_readable(const char *name)
{
    if (!*name) {
        return false;
    }
    for (const char *p = name; *p; p++) {
        if (isspace(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

int config_check_opt(void *opaque, const char *name, const char *value, Error **errp)
{
    auto *data = static_cast<ConfigWriteData *>(opaque);
    const char *group = data->list->name;

    if (strlen(name) > CONFIG_NAME_MAX) {
        error_set_generic(errp, "Option '%s' of [%s] cannot be written: its name is longer "
                                "than %zu characters", name, group, CONFIG_NAME_MAX);
        return -1;
    }
    if (!config_key_readable(name)) {
        error_set_generic(errp, "Option '%s' of [%s] cannot be written: its name is empty "
                                "or holds a blank", name, group);
        return -1;
    }
    if (strchr(value, '"')) {
        error_set_generic(errp, "Option '%s' of [%s] cannot be written: its value holds a "
                                "double quote", name, group);
        return -1;
    }
    if (strchr(value, '\n')) {
        error_set_generic(errp, "Option '%s' of [%s] cannot be written: its value holds a "
                                "newline", name, group);
        return -1;
    }
    // "  name = \"value\"" without the newline.
    size_t line = 2 + strlen(name) + 4 + strlen(value) + 1;
    if (line > CONFIG_LINE_MAX) {
        error_set_generic(errp, "Option '%s' of [%s] cannot be written: its line would be "
                                "longer than %zu characters", name, group, CONFIG_LINE_MAX);
        return -1;
    }
    return 0;
}

int config_check_opts(void *opaque, ZyvaOpts *opts, Error **errp)
{
    auto *data = static_cast<ConfigWriteData *>(opaque);
    if (opts->id && strlen(opts->id) > CONFIG_NAME_MAX) {
        error_set_generic(errp, "Id '%s' of [%s] cannot be written: it is longer than %zu "
                                "characters", opts->id, data->list->name, CONFIG_NAME_MAX);
        return -1;
    }
    return zyva_opt_foreach(opts, config_check_opt, opaque, errp);
}

int config_write_opt(void *opaque, const char *name, const char *value, Error **errp)
{
    auto *data = static_cast<ConfigWriteData *>(opaque);
    fprintf(data->fp, "  %s = \"%s\"\n", name, value);
    return 0;
}

int config_write_opts(void *opaque, ZyvaOpts *opts, Error **errp)
{
    auto *data = static_cast<ConfigWriteData *>(opaque);
    if (opts->id) {
        fprintf(data->fp, "[%s \"%s\"]\n", data->list->name, opts->id);
    } else {
        fprintf(data->fp, "[%s]\n", data->list->name);
    }
    zyva_opt_foreach(opts, config_write_opt, data, nullptr);
    fprintf(data->fp, "\n");
    return 0;
}

// Reads one line of at most CONFIG_LINE_MAX characters into buf (with its
// newline when it has one).  Returns false at the end of the stream or on
// a read error; *too_long when the line does not fit.
bool config_read_line(FILE *fp, char (&buf)[CONFIG_LINE_MAX + 1], bool *too_long)
{
    *too_long = false;
    if (!fgets(buf, sizeof(buf), fp)) {
        return false;
    }
    size_t len = strlen(buf);
    if (len < CONFIG_LINE_MAX || buf[len - 1] == '\n') {
        return true;
    }
    // The buffer is full without a newline: the line fits only when its
    // newline or the end of the stream comes next.
    int c = getc(fp);
    if (c == EOF || c == '\n') {
        return true;
    }
    *too_long = true;
    // Skip the rest of the line so that it is never read as lines of its
    // own; the reader stops at this error anyway.
    while (c != EOF && c != '\n') {
        c = getc(fp);
    }
    return true;
}

bool is_blank(char c)
{
    return isspace(static_cast<unsigned char>(c));
}

// Reads a key line: the key (no blanks, at most CONFIG_NAME_MAX
// characters) and "=" between any blanks, then the value: in double quotes,
// with nothing but blanks after the closing one, or else the rest of the
// line without the blanks around it, which then holds no double quote.
// False for any other line.
bool config_parse_key_line(const char *line, std::string *key, std::string *value)
{
    const char *p = line;
    while (is_blank(*p)) {
        p++;
    }
    const char *k = p;
    while (*p && !is_blank(*p)) {
        p++;
    }
    size_t key_len = size_t(p - k);
    // A key may hold "=": "a=b = \"c\"" sets "a=b", as the writer writes it.
    if (key_len == 0 || key_len > CONFIG_NAME_MAX) {
        return false;
    }
    while (is_blank(*p)) {
        p++;
    }
    if (*p++ != '=') {
        return false;
    }
    while (is_blank(*p)) {
        p++;
    }
    const char *v = p;
    const char *end;
    if (*v == '"') {
        v++;
        const char *close = strchr(v, '"');
        if (!close) {
            return false;
        }
        end = close;
        p = close + 1;
    } else {
        end = v + strlen(v);
        while (end > v && is_blank(end[-1])) {
            end--;
        }
        if (end == v || memchr(v, '"', size_t(end - v))) {
            return false;
        }
        p = end;
    }
    while (is_blank(*p)) {
        p++;
    }
    if (*p) {
        return false;
    }
    key->assign(k, key_len);
    value->assign(v, size_t(end - v));
    return true;
}

} // namespace

// --- Registry ------------------------------------------------------------

void zyva_add_opts(ZyvaOptsList *list)
{
    add_to_table(vm_config_groups, ARRAY_SIZE(vm_config_groups), "vm_config_groups", list);
}

void zyva_add_drive_opts(ZyvaOptsList *list)
{
    add_to_table(drive_config_groups, ARRAY_SIZE(drive_config_groups), "drive_config_groups",
                 list);
}

ZyvaOptsList *find_list(ZyvaOptsList **lists, const char *group, Error **errp)
{
    for (int i = 0; lists[i]; i++) {
        if (strcmp(lists[i]->name, group) == 0) {
            return lists[i];
        }
    }
    error_set_generic(errp, "There is no option group '%s'", group);
    return nullptr;
}

ZyvaOptsList *zyva_find_opts_err(const char *group, Error **errp)
{
    return find_list(vm_config_groups, group, errp);
}

ZyvaOptsList *zyva_find_opts(const char *group)
{
    Error *err = nullptr;
    ZyvaOptsList *list = find_list(vm_config_groups, group, &err);
    if (err) {
        error_report_err(err);
    }
    return list;
}

ZyvaOpts *zyva_find_opts_singleton(const char *group)
{
    ZyvaOptsList *list = zyva_find_opts(group);
    assert(list);
    ZyvaOpts *opts = zyva_opts_find(list, nullptr);
    if (!opts) {
        opts = zyva_opts_create(list, nullptr, false, &error_abort);
    }
    return opts;
}

CommandLineOptionInfoList *zmp_query_command_line_options(bool has_option, const char *option,
                                                          Error **errp)
{
    CommandLineOptionInfoList *conf_list = nullptr;

    for (int i = 0; vm_config_groups[i]; i++) {
        ZyvaOptsList *list = vm_config_groups[i];
        if (has_option && strcmp(option, list->name) != 0) {
            continue;
        }
        auto *info = g_new0(CommandLineOptionInfo, 1);
        info->option = g_strdup(list->name);
        if (strcmp(list->name, "drive") == 0) {
            info->parameters = get_drive_infolist();
        } else if (strcmp(list->name, "machine") == 0) {
            info->parameters = query_option_descs(machine_opt_descs);
        } else {
            info->parameters = query_option_descs(list->desc);
        }
        auto *entry = g_new0(CommandLineOptionInfoList, 1);
        entry->value = info;
        entry->next = conf_list;
        conf_list = entry;
    }
    if (!conf_list) {
        error_set_generic(errp, "invalid option name: %s", has_option ? option : "");
    }
    return conf_list;
}

// --- "-set" --------------------------------------------------------------

namespace {

// Sets an option that the user names.  A set's id is given when the set is
// made (in "id=" or in a section header); an option named "id" would only
// shadow it, and the visitors that turn sets into records refuse one, so it
// is refused here where the user can still be told.
bool user_opt_set(ZyvaOpts *opts, const char *name, const char *value, Error **errp)
{
    if (strcmp(name, "id") == 0) {
        error_set_generic(errp, "Invalid parameter '%s'", name);
        return false;
    }
    return zyva_opt_set(opts, name, value, errp);
}

} // namespace

int zyva_set_option(const char *str)
{
    char group[64];
    char id[64];
    char arg[64];
    int offset = 0;

    int rc = sscanf(str, "%63[^.].%63[^.].%63[^=]%n", group, id, arg, &offset);
    if (rc < 3 || str[offset] != '=') {
        error_report("can't parse: \"%s\"", str);
        return -1;
    }
    ZyvaOptsList *list = zyva_find_opts(group);
    if (!list) {
        return -1;
    }
    ZyvaOpts *opts = zyva_opts_find(list, id);
    if (!opts) {
        error_report("there is no %s \"%s\" defined", list->name, id);
        return -1;
    }
    Error *err = nullptr;
    if (!user_opt_set(opts, arg, str + offset + 1, &err)) {
        error_report_err(err);
        return -1;
    }
    return 0;
}

// --- Configuration files -------------------------------------------------

int zyva_config_read_stream(FILE *fp, ZyvaOptsList **lists, const char *fname)
{
    char line[CONFIG_LINE_MAX + 1];
    char group[64];
    char id[64];
    std::string arg;
    std::string value;
    Location loc;
    ZyvaOpts *opts = nullptr;
    int lno = 0;
    int count = 0;
    int ret = -EINVAL;
    bool too_long;

    loc_push_none(&loc);
    while (config_read_line(fp, line, &too_long)) {
        loc_set_file(fname, ++lno);
        if (too_long) {
            error_report("line too long (at most %zu characters)", CONFIG_LINE_MAX);
            goto out;
        }
        if (line[0] == '\n' || line[0] == '#') {
            continue;
        }
        if (sscanf(line, "[%63s \"%63[^\"]\"]", group, id) == 2) {
            // A header with id: an invalid or duplicate id is its error.
            Error *err = nullptr;
            ZyvaOptsList *list = find_list(lists, group, &err);
            if (!list) {
                error_report_err(err);
                goto out;
            }
            opts = zyva_opts_create(list, id, true, &err);
            if (!opts) {
                error_report_err(err);
                goto out;
            }
            count++;
            continue;
        }
        if (sscanf(line, "[%63[^]]]", group) == 1) {
            Error *err = nullptr;
            ZyvaOptsList *list = find_list(lists, group, &err);
            if (!list) {
                error_report_err(err);
                goto out;
            }
            opts = zyva_opts_create(list, nullptr, false, &error_abort);
            count++;
            continue;
        }
        if (config_parse_key_line(line, &arg, &value)) {
            if (!opts) {
                error_report("no group defined");
                goto out;
            }
            Error *err = nullptr;
            if (!user_opt_set(opts, arg.c_str(), value.c_str(), &err)) {
                error_report_err(err);
                goto out;
            }
            continue;
        }
        error_report("parse error");
        goto out;
    }
    if (ferror(fp)) {
        error_report("error reading file");
        goto out;
    }
    ret = count;
out:
    loc_pop(&loc);
    return ret;
}

int zyva_read_config_file(const char *filename)
{
    FILE *f = fopen(filename, "r");
    if (!f) {
        return -errno;
    }
    int ret = zyva_config_read_stream(f, vm_config_groups, filename);
    fclose(f);
    return ret;
}

bool zyva_config_write(FILE *fp, Error **errp)
{
    ConfigWriteData data = {.list = nullptr, .fp = fp};

    // Check everything first, so that a refused configuration leaves no
    // partial file behind.
    for (int i = 0; vm_config_groups[i]; i++) {
        data.list = vm_config_groups[i];
        if (zyva_opts_foreach(data.list, config_check_opts, &data, errp)) {
            return false;
        }
    }
    fprintf(fp, "# zyva config file\n\n");
    for (int i = 0; vm_config_groups[i]; i++) {
        data.list = vm_config_groups[i];
        zyva_opts_foreach(data.list, config_write_opts, &data, nullptr);
    }
    return true;
}

// --- Dictionary sections -------------------------------------------------

bool config_parse_zdict_section(ZDict *options, ZyvaOptsList *opts, Error **errp)
{
    ZDict *subzdict;
    ZList *list = nullptr;
    bool ok = false;

    char *prefix = g_strdup_printf("%s.", opts->name);
    zdict_extract_subzdict(options, &subzdict, prefix);
    g_free(prefix);

    size_t orig_size = zdict_size(subzdict);
    if (!orig_size) {
        ok = true;
        goto out;
    }
    {
        ZyvaOpts *subopts = zyva_opts_create(opts, nullptr, false, errp);
        if (!subopts) {
            goto out;
        }
        if (!zyva_opts_absorb_dict(subopts, subzdict, errp)) {
            goto out;
        }
        size_t end_size = zdict_size(subzdict);
        if (end_size && end_size < orig_size) {
            error_set_generic(errp, "Unknown option '%s' for [%s]",
                              zdict_entry_key(zdict_first(subzdict)), opts->name);
            goto out;
        }
        if (end_size) {
            // No member was an option of the group: they are numbered
            // sections, "group.0.key", "group.1.key"...
            zyva_opts_del(subopts);
            zdict_array_split(subzdict, &list);
            if (zdict_size(subzdict)) {
                error_set_generic(errp, "Unused option '%s' for [%s]",
                                  zdict_entry_key(zdict_first(subzdict)), opts->name);
                goto out;
            }
            unsigned i = 0;
            for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e), i++) {
                ZDict *section = zobject_to<ZDict>(zlist_entry_obj(e));
                if (!section) {
                    error_set_generic(errp, "[%s] section (index %u) does not consist of keys",
                                      opts->name, i);
                    goto out;
                }
                char *id = g_strdup_printf("%s.%u", opts->name, i);
                subopts = zyva_opts_create(opts, id, true, errp);
                g_free(id);
                if (!subopts) {
                    goto out;
                }
                if (!zyva_opts_absorb_dict(subopts, section, errp)) {
                    zyva_opts_del(subopts);
                    goto out;
                }
                if (zdict_size(section)) {
                    error_set_generic(errp, "[%s] section doesn't support the option '%s'",
                                      opts->name, zdict_entry_key(zdict_first(section)));
                    zyva_opts_del(subopts);
                    goto out;
                }
            }
        }
    }
    ok = true;
out:
    zobject_unref(subzdict);
    zobject_unref(list);
    return ok;
}

bool zyva_config_apply_dict(ZDict *options, ZyvaOptsList **lists, Error **errp)
{
    for (int i = 0; lists[i]; i++) {
        if (!config_parse_zdict_section(options, lists[i], errp)) {
            return false;
        }
    }
    return true;
}
