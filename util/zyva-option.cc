// Option lists: groups, sets, options, option strings and dictionaries.
#include "util/osdep.h"
#include "util/option.h"

#include <cassert>
#include <string>
#include <string_view>

#include "util/cutils.h"
#include "util/error.h"
#include "util/id.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

namespace {

// Limits of one element of an option string.  Longer texts are refused, not
// cut, so that nothing reaches a set other than what was written.
constexpr size_t OPT_NAME_MAX = 127;
constexpr size_t OPT_VALUE_MAX = 1023;

// --- List plumbing -------------------------------------------------------

void opt_link_tail(ZyvaOptHead *head, ZyvaOpt *opt)
{
    opt->next = nullptr;
    opt->prev = head->last;
    if (head->last) {
        head->last->next = opt;
    } else {
        head->first = opt;
    }
    head->last = opt;
}

void opt_link_head(ZyvaOptHead *head, ZyvaOpt *opt)
{
    opt->prev = nullptr;
    opt->next = head->first;
    if (head->first) {
        head->first->prev = opt;
    } else {
        head->last = opt;
    }
    head->first = opt;
}

void opt_unlink(ZyvaOptHead *head, ZyvaOpt *opt)
{
    if (opt->prev) {
        opt->prev->next = opt->next;
    } else {
        head->first = opt->next;
    }
    if (opt->next) {
        opt->next->prev = opt->prev;
    } else {
        head->last = opt->prev;
    }
    opt->next = opt->prev = nullptr;
}

void opts_link_tail(ZyvaOptsHead *head, ZyvaOpts *opts)
{
    opts->next = nullptr;
    opts->prev = head->last;
    if (head->last) {
        head->last->next = opts;
    } else {
        head->first = opts;
    }
    head->last = opts;
}

void opts_unlink(ZyvaOptsHead *head, ZyvaOpts *opts)
{
    if (opts->prev) {
        opts->prev->next = opts->next;
    } else {
        head->first = opts->next;
    }
    if (opts->next) {
        opts->next->prev = opts->prev;
    } else {
        head->last = opts->prev;
    }
    opts->next = opts->prev = nullptr;
}

void opt_free(ZyvaOpt *opt)
{
    g_free(opt->name);
    g_free(opt->str);
    delete opt;
}

// --- Option-string scanning ----------------------------------------------

// Reads a value up to the next single comma, with ",," standing for one
// comma.  Returns the position of that comma or of the end of the text.
const char *read_value(const char *p, std::string *out)
{
    out->clear();
    while (*p) {
        if (*p == ',') {
            if (p[1] != ',') {
                break;
            }
            p++;
        }
        out->push_back(*p++);
    }
    return p;
}

// Reads a name up to delim or the end of the text, without unescaping.
const char *read_name(const char *p, char delim, std::string *out)
{
    const char *end = strchrnul(p, delim);
    out->assign(p, end);
    return end;
}

bool check_name_length(const std::string &name, Error **errp)
{
    if (name.size() > OPT_NAME_MAX) {
        error_set_generic(errp, "Parameter name '%s' is too long (at most %zu characters)",
                          name.c_str(), OPT_NAME_MAX);
        return false;
    }
    return true;
}

bool check_value_length(const std::string &name, const std::string &value, Error **errp)
{
    if (value.size() > OPT_VALUE_MAX) {
        error_set_generic(errp, "Value of parameter '%s' is too long (at most %zu characters)",
                          name.c_str(), OPT_VALUE_MAX);
        return false;
    }
    return true;
}

// --- Descriptors and getters ---------------------------------------------

const char *find_default_by_name(ZyvaOpts *opts, const char *name)
{
    const ZyvaOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    return desc ? desc->def_value_str : nullptr;
}

void opt_del_all(ZyvaOpts *opts, const char *name)
{
    ZyvaOpt *next;
    for (ZyvaOpt *opt = opts->head.first; opt; opt = next) {
        next = opt->next;
        if (strcmp(opt->name, name) == 0) {
            zyva_opt_remove(opt);
        }
    }
}

// The typed lookups share one path: a set option wins, then the group's
// default text (which must parse, hence error_abort), then the caller's
// default.  `value` asserts that the option has the asked type and reads
// it; `del` removes every option of the name once it has been read.
template <typename T, typename Value>
T opt_get_typed(ZyvaOpts *opts, const char *name, T defval, bool del,
                bool (*parse)(const char *, const char *, T *, Error **), Value value)
{
    if (!opts) {
        return defval;
    }
    ZyvaOpt *opt = zyva_opt_find(opts, name);
    if (!opt) {
        const char *def = find_default_by_name(opts, name);
        if (def) {
            parse(name, def, &defval, &error_abort);
        }
        return defval;
    }
    T ret = value(opt);
    if (del) {
        opt_del_all(opts, name);
    }
    return ret;
}

bool opt_get_bool_helper(ZyvaOpts *opts, const char *name, bool defval, bool del)
{
    return opt_get_typed(opts, name, defval, del, parse_option_bool, [](const ZyvaOpt *opt) {
        assert(opt->desc && opt->desc->type == ZYVA_OPT_BOOL);
        return opt->value.boolean;
    });
}

uint64_t opt_get_number_helper(ZyvaOpts *opts, const char *name, uint64_t defval, bool del)
{
    return opt_get_typed(opts, name, defval, del, parse_option_number, [](const ZyvaOpt *opt) {
        assert(opt->desc && opt->desc->type == ZYVA_OPT_NUMBER);
        return opt->value.uint;
    });
}

uint64_t opt_get_size_helper(ZyvaOpts *opts, const char *name, uint64_t defval, bool del)
{
    return opt_get_typed(opts, name, defval, del, parse_option_size, [](const ZyvaOpt *opt) {
        assert(opt->desc && opt->desc->type == ZYVA_OPT_SIZE);
        return opt->value.uint;
    });
}

// Adds an option with its descriptor and no parsed value yet; fails only
// for a name the group does not accept.
ZyvaOpt *opt_add(ZyvaOpts *opts, const char *name, const char *str, bool prepend, Error **errp)
{
    const ZyvaOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    if (!desc && !opts_accepts_any(opts)) {
        error_set_generic(errp, "Invalid parameter '%s'", name);
        return nullptr;
    }
    ZyvaOpt *opt = new ZyvaOpt{};
    opt->name = g_strdup(name);
    opt->str = g_strdup(str);
    opt->desc = desc;
    opt->opts = opts;
    if (prepend) {
        opt_link_head(&opts->head, opt);
    } else {
        opt_link_tail(&opts->head, opt);
    }
    return opt;
}

void print_escaped(const char *value)
{
    for (const char *p = value; *p; p++) {
        if (*p == ',') {
            putchar(',');
        }
        putchar(*p);
    }
}

// The text a dictionary member is stored as, or false for members of other
// kinds, which are skipped.
bool dict_member_text(const ZObject *value, char **text)
{
    switch (zobject_type(value)) {
    case ZTYPE_ZSTRING:
        *text = g_strdup(zstring_get_str(zobject_to<ZString>(value)));
        return true;
    case ZTYPE_ZNUM:
        *text = znum_to_string(zobject_to<ZNum>(value));
        return true;
    case ZTYPE_ZBOOL:
        *text = g_strdup(zbool_get_bool(zobject_to<ZBool>(value)) ? "on" : "off");
        return true;
    default:
        return false;
    }
}

bool opts_set_dict_member(ZyvaOpts *opts, const char *key, const ZObject *value, Error **errp)
{
    char *text;
    if (!dict_member_text(value, &text)) {
        return true;
    }
    bool ok = zyva_opt_set(opts, key, text, errp);
    g_free(text);
    return ok;
}

} // namespace

// --- Value parsers -------------------------------------------------------

bool parse_option_bool(const char *name, const char *value, bool *ret, Error **errp)
{
    if (strcmp(value, "on") == 0) {
        *ret = true;
        return true;
    }
    if (strcmp(value, "off") == 0) {
        *ret = false;
        return true;
    }
    error_set_generic(errp, "Parameter '%s' expects %s", name, "'on' or 'off'");
    return false;
}

bool parse_option_number(const char *name, const char *value, uint64_t *ret, Error **errp)
{
    uint64_t number;
    int err = zyva_strtou64(value, nullptr, 0, &number);
    if (err == -ERANGE) {
        error_set_generic(errp, "Value '%s' is too large for parameter '%s'", value, name);
        return false;
    }
    if (err) {
        error_set_generic(errp, "Parameter '%s' expects %s", name, "a number");
        return false;
    }
    *ret = number;
    return true;
}

bool parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp)
{
    uint64_t size;
    int err = zyva_strtosz(value, nullptr, &size);
    if (err == -ERANGE) {
        error_set_generic(errp, "Value '%s' is out of range for parameter '%s'", value, name);
        return false;
    }
    if (err) {
        error_set_generic(errp, "Parameter '%s' expects %s", name,
                          "a non-negative number below 2^64");
        error_append_hint(errp, "Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, "
                                "tera-, peta-\nand exabytes, respectively.\n");
        return false;
    }
    *ret = size;
    return true;
}

// --- Descriptors ---------------------------------------------------------

bool opts_accepts_any(const ZyvaOpts *opts)
{
    return opts->list->desc[0].name == nullptr;
}

const ZyvaOptDesc *find_desc_by_name(const ZyvaOptDesc *desc, const char *name)
{
    for (int i = 0; desc[i].name; i++) {
        if (strcmp(desc[i].name, name) == 0) {
            return &desc[i];
        }
    }
    return nullptr;
}

// --- Options -------------------------------------------------------------

ZyvaOpt *zyva_opt_find(ZyvaOpts *opts, const char *name)
{
    for (ZyvaOpt *opt = opts->head.last; opt; opt = opt->prev) {
        if (strcmp(opt->name, name) == 0) {
            return opt;
        }
    }
    return nullptr;
}

const char *zyva_opt_get(ZyvaOpts *opts, const char *name)
{
    if (!opts) {
        return nullptr;
    }
    ZyvaOpt *opt = zyva_opt_find(opts, name);
    if (!opt) {
        return find_default_by_name(opts, name);
    }
    return opt->str;
}

char *zyva_opt_get_del(ZyvaOpts *opts, const char *name)
{
    if (!opts) {
        return nullptr;
    }
    ZyvaOpt *opt = zyva_opt_find(opts, name);
    if (!opt) {
        return g_strdup(find_default_by_name(opts, name));
    }
    char *str = opt->str;
    opt->str = nullptr;
    opt_del_all(opts, name);
    return str;
}

bool zyva_opt_has_help_opt(ZyvaOpts *opts)
{
    for (ZyvaOpt *opt = opts->head.last; opt; opt = opt->prev) {
        if (strcmp(opt->name, "help") == 0 || strcmp(opt->name, "?") == 0) {
            return true;
        }
    }
    return false;
}

bool zyva_opt_get_bool(ZyvaOpts *opts, const char *name, bool defval)
{
    return opt_get_bool_helper(opts, name, defval, false);
}

uint64_t zyva_opt_get_number(ZyvaOpts *opts, const char *name, uint64_t defval)
{
    return opt_get_number_helper(opts, name, defval, false);
}

uint64_t zyva_opt_get_size(ZyvaOpts *opts, const char *name, uint64_t defval)
{
    return opt_get_size_helper(opts, name, defval, false);
}

bool zyva_opt_get_bool_del(ZyvaOpts *opts, const char *name, bool defval)
{
    return opt_get_bool_helper(opts, name, defval, true);
}

uint64_t zyva_opt_get_number_del(ZyvaOpts *opts, const char *name, uint64_t defval)
{
    return opt_get_number_helper(opts, name, defval, true);
}

uint64_t zyva_opt_get_size_del(ZyvaOpts *opts, const char *name, uint64_t defval)
{
    return opt_get_size_helper(opts, name, defval, true);
}

int zyva_opt_unset(ZyvaOpts *opts, const char *name)
{
    assert(opts_accepts_any(opts));
    ZyvaOpt *opt = zyva_opt_find(opts, name);
    if (!opt) {
        return -1;
    }
    zyva_opt_remove(opt);
    return 0;
}

void zyva_opt_remove(ZyvaOpt *opt)
{
    opt_unlink(&opt->opts->head, opt);
    opt_free(opt);
}

void zyva_opt_remove_all(ZyvaOpts *opts, const char *name)
{
    opt_del_all(opts, name);
}

bool zyva_opt_parse_value(ZyvaOpt *opt, Error **errp)
{
    if (!opt->desc) {
        return true;
    }
    switch (opt->desc->type) {
    case ZYVA_OPT_STRING:
        return true;
    case ZYVA_OPT_BOOL:
        return parse_option_bool(opt->name, opt->str, &opt->value.boolean, errp);
    case ZYVA_OPT_NUMBER:
        return parse_option_number(opt->name, opt->str, &opt->value.uint, errp);
    case ZYVA_OPT_SIZE:
        return parse_option_size(opt->name, opt->str, &opt->value.uint, errp);
    }
    g_assert_not_reached();
}

bool opt_set(ZyvaOpts *opts, const char *name, const char *value, bool prepend, Error **errp)
{
    ZyvaOpt *opt = opt_add(opts, name, value, prepend, errp);
    if (!opt) {
        return false;
    }
    if (!zyva_opt_parse_value(opt, errp)) {
        zyva_opt_remove(opt);
        return false;
    }
    return true;
}

bool zyva_opt_set(ZyvaOpts *opts, const char *name, const char *value, Error **errp)
{
    return opt_set(opts, name, value, false, errp);
}

bool zyva_opt_set_bool(ZyvaOpts *opts, const char *name, bool val, Error **errp)
{
    ZyvaOpt *opt = opt_add(opts, name, val ? "on" : "off", false, errp);
    if (!opt) {
        return false;
    }
    opt->value.boolean = val;
    return true;
}

bool zyva_opt_set_number(ZyvaOpts *opts, const char *name, uint64_t val, Error **errp)
{
    // Values above INT64_MAX print negative; the number parser negates in
    // the unsigned type, so the text still reads back as the same value.
    char text[32];
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(val));
    ZyvaOpt *opt = opt_add(opts, name, text, false, errp);
    if (!opt) {
        return false;
    }
    opt->value.uint = val;
    return true;
}

int zyva_opt_foreach(ZyvaOpts *opts, ZyvaOptLoopFunc func, void *opaque, Error **errp)
{
    for (ZyvaOpt *opt = opts->head.first; opt; opt = opt->next) {
        int rc = func(opaque, opt->name, opt->str, errp);
        if (rc) {
            return rc;
        }
        assert(!errp || !*errp);
    }
    return 0;
}

void zyva_opt_walk_start(ZyvaOptsIter *iter, ZyvaOpts *opts, const char *name)
{
    iter->opts = opts;
    iter->ci = opts->head.first;
    iter->name = name;
}

const char *zyva_opt_walk_next(ZyvaOptsIter *iter)
{
    while (iter->ci) {
        ZyvaOpt *opt = iter->ci;
        iter->ci = opt->next;
        if (!iter->name || strcmp(iter->name, opt->name) == 0) {
            return opt->str;
        }
    }
    return nullptr;
}

// --- Sets ----------------------------------------------------------------

ZyvaOpts *zyva_opts_find(ZyvaOptsList *list, const char *id)
{
    for (ZyvaOpts *opts = list->head.first; opts; opts = opts->next) {
        if (!opts->id) {
            if (!id) {
                return opts;
            }
            continue;
        }
        if (id && strcmp(opts->id, id) == 0) {
            return opts;
        }
    }
    return nullptr;
}

ZyvaOpts *zyva_opts_create(ZyvaOptsList *list, const char *id, bool fail_if_exists,
                           Error **errp)
{
    if (id) {
        if (!id_check_wellformed(id, errp)) {
            return nullptr;
        }
        ZyvaOpts *opts = zyva_opts_find(list, id);
        if (opts) {
            if (list->merge_lists || !fail_if_exists) {
                return opts;
            }
            error_set_generic(errp, "Duplicate ID '%s' for %s", id, list->name);
            return nullptr;
        }
    } else if (list->merge_lists) {
        ZyvaOpts *opts = zyva_opts_find(list, nullptr);
        if (opts) {
            return opts;
        }
    }
    ZyvaOpts *opts = new ZyvaOpts{};
    opts->id = g_strdup(id);
    opts->list = list;
    loc_save(&opts->loc);
    opts_link_tail(&list->head, opts);
    return opts;
}

const char *zyva_opts_id(ZyvaOpts *opts)
{
    return opts->id;
}

void zyva_opts_set_id(ZyvaOpts *opts, char *id)
{
    opts->id = id;
}

void zyva_opts_del(ZyvaOpts *opts)
{
    if (!opts) {
        return;
    }
    while (opts->head.first) {
        zyva_opt_remove(opts->head.first);
    }
    opts_unlink(&opts->list->head, opts);
    g_free(opts->id);
    delete opts;
}

void zyva_opts_reset(ZyvaOptsList *list)
{
    while (list->head.first) {
        zyva_opts_del(list->head.first);
    }
}

void zyva_opts_loc_restore(ZyvaOpts *opts)
{
    loc_restore(&opts->loc);
}

bool zyva_opts_set(ZyvaOptsList *list, const char *id, const char *name, const char *value,
                   Error **errp)
{
    ZyvaOpts *opts = zyva_opts_create(list, id, true, errp);
    if (!opts) {
        return false;
    }
    return zyva_opt_set(opts, name, value, errp);
}

int zyva_opts_foreach(ZyvaOptsList *list, ZyvaOptsLoopFunc func, void *opaque, Error **errp)
{
    Location loc;
    int rc = 0;

    loc_push_none(&loc);
    ZyvaOpts *next;
    for (ZyvaOpts *opts = list->head.first; opts; opts = next) {
        // The function may delete the set it is given.
        next = opts->next;
        loc_restore(&opts->loc);
        rc = func(opaque, opts, errp);
        if (rc) {
            break;
        }
        assert(!errp || !*errp);
    }
    loc_pop(&loc);
    return rc;
}

bool zyva_opts_validate(ZyvaOpts *opts, const ZyvaOptDesc *desc, Error **errp)
{
    assert(opts_accepts_any(opts));
    for (ZyvaOpt *opt = opts->head.first; opt; opt = opt->next) {
        opt->desc = find_desc_by_name(desc, opt->name);
        if (!opt->desc) {
            error_set_generic(errp, "Invalid parameter '%s'", opt->name);
            return false;
        }
        if (!zyva_opt_parse_value(opt, errp)) {
            return false;
        }
    }
    return true;
}

void zyva_opts_print(ZyvaOpts *opts, const char *sep)
{
    const char *cur_sep = "";

    if (opts->id) {
        printf("id=%s", opts->id);
        cur_sep = sep;
    }
    if (opts_accepts_any(opts)) {
        for (ZyvaOpt *opt = opts->head.first; opt; opt = opt->next) {
            printf("%s%s=", cur_sep, opt->name);
            print_escaped(opt->str);
            cur_sep = sep;
        }
        return;
    }
    for (const ZyvaOptDesc *desc = opts->list->desc; desc->name; desc++) {
        ZyvaOpt *opt = zyva_opt_find(opts, desc->name);
        const char *value = opt ? opt->str : desc->def_value_str;
        if (!value) {
            continue;
        }
        if (desc->type == ZYVA_OPT_STRING) {
            printf("%s%s=", cur_sep, desc->name);
            print_escaped(value);
        } else if ((desc->type == ZYVA_OPT_NUMBER || desc->type == ZYVA_OPT_SIZE) && opt) {
            printf("%s%s=%lld", cur_sep, desc->name, static_cast<long long>(opt->value.uint));
        } else {
            printf("%s%s=%s", cur_sep, desc->name, value);
        }
        cur_sep = sep;
    }
}

void zyva_opts_list_help(ZyvaOptsList *list)
{
    assert(list);
    printf("Supported options:\n");
    for (const ZyvaOptDesc *desc = list->desc; desc->name; desc++) {
        printf("%-16s %s\n", desc->name, desc->help ? desc->help : "No description available");
    }
}

// --- Option strings ------------------------------------------------------

bool opts_fill_from_string(ZyvaOpts *opts, const char *params, const char *firstname,
                           bool prepend, Error **errp)
{
    std::string name;
    std::string value;
    const char *p = params;

    while (*p) {
        const char *pe = strchr(p, '=');
        const char *pc = strchr(p, ',');
        if (!pe || (pc && pc < pe)) {
            if (p == params && firstname) {
                name = firstname;
                p = read_value(p, &value);
                if (!check_value_length(name, value, errp)) {
                    return false;
                }
            } else {
                // A flag: "foo" is foo=on, "nofoo" is foo=off.
                p = read_name(p, ',', &name);
                if (!check_name_length(name, errp)) {
                    return false;
                }
                if (name.starts_with("no")) {
                    name.erase(0, 2);
                    value = "off";
                } else {
                    value = "on";
                }
            }
        } else {
            p = read_name(p, '=', &name);
            if (!check_name_length(name, errp)) {
                return false;
            }
            p = read_value(p + 1, &value);
            if (!check_value_length(name, value, errp)) {
                return false;
            }
        }
        // The id was taken when the set was made.
        if (name != "id" && !opt_set(opts, name.c_str(), value.c_str(), prepend, errp)) {
            return false;
        }
        if (*p != ',') {
            break;
        }
        p++;
    }
    return true;
}

ZyvaOpts *opts_string_to_set(ZyvaOptsList *list, const char *params, bool permit_abbrev,
                             bool defaults, Error **errp)
{
    assert(!permit_abbrev || list->implied_opt_name);
    assert(!defaults || list->merge_lists);
    const char *firstname = permit_abbrev ? list->implied_opt_name : nullptr;

    std::string id;
    bool has_id = false;
    if (strncmp(params, "id=", 3) == 0) {
        read_value(params + 3, &id);
        has_id = true;
    } else if (const char *p = strstr(params, ",id=")) {
        read_value(p + 4, &id);
        has_id = true;
    }
    if (has_id && !check_value_length("id", id, errp)) {
        return nullptr;
    }

    ZyvaOpts *opts = zyva_opts_create(list, has_id ? id.c_str() : nullptr, !defaults, errp);
    if (!opts) {
        return nullptr;
    }
    if (!opts_fill_from_string(opts, params, firstname, defaults, errp)) {
        zyva_opts_del(opts);
        return nullptr;
    }
    return opts;
}

ZyvaOpts *zyva_opts_from_string(ZyvaOptsList *list, const char *params, bool permit_abbrev,
                                Error **errp)
{
    return opts_string_to_set(list, params, permit_abbrev, false, errp);
}

ZyvaOpts *zyva_opts_parse_noisily(ZyvaOptsList *list, const char *params, bool permit_abbrev)
{
    Error *err = nullptr;
    ZyvaOpts *opts = opts_string_to_set(list, params, permit_abbrev, false, &err);
    if (err) {
        error_report_err(err);
    }
    return opts;
}

void zyva_opts_set_defaults(ZyvaOptsList *list, const char *params, bool permit_abbrev)
{
    ZyvaOpts *opts = opts_string_to_set(list, params, permit_abbrev, true, nullptr);
    assert(opts);
    (void)opts;
}

bool zyva_opts_do_parse(ZyvaOpts *opts, const char *params, const char *firstname, Error **errp)
{
    return opts_fill_from_string(opts, params, firstname, false, errp);
}

bool opts_string_has_help(const char *params)
{
    std::string element;
    const char *p = params;
    for (;;) {
        p = read_value(p, &element);
        if (element == "help" || element == "?") {
            return true;
        }
        if (*p != ',') {
            return false;
        }
        p++;
    }
}

bool opts_string_is_valid(const char *params)
{
    if (!*params) {
        return true;
    }
    const char *p = params;
    for (;;) {
        // An empty element, one that begins with an escaped comma, or a text
        // ending in a single comma.
        if (*p == ',' || *p == '\0') {
            return false;
        }
        while (*p) {
            if (*p == ',') {
                if (p[1] != ',') {
                    break;
                }
                p++;
            }
            p++;
        }
        if (!*p) {
            return true;
        }
        p++;
    }
}

// --- Dictionaries --------------------------------------------------------

ZyvaOpts *zyva_opts_from_dict(ZyvaOptsList *list, const ZDict *zdict, Error **errp)
{
    ZyvaOpts *opts = zyva_opts_create(list, zdict_get_try_str(zdict, "id"), true, errp);
    if (!opts) {
        return nullptr;
    }
    assert(opts != nullptr);
    for (const ZDictEntry *e = zdict_first(zdict); e; e = zdict_next(zdict, e)) {
        if (strcmp(zdict_entry_key(e), "id") == 0) {
            continue;
        }
        if (!opts_set_dict_member(opts, zdict_entry_key(e), zdict_entry_value(e), errp)) {
            zyva_opts_del(opts);
            return nullptr;
        }
    }
    return opts;
}

bool zyva_opts_absorb_dict(ZyvaOpts *opts, ZDict *zdict, Error **errp)
{
    const ZDictEntry *next;
    for (const ZDictEntry *e = zdict_first(zdict); e; e = next) {
        next = zdict_next(zdict, e);
        const char *key = zdict_entry_key(e);
        if (!find_desc_by_name(opts->list->desc, key)) {
            continue;
        }
        if (!opts_set_dict_member(opts, key, zdict_entry_value(e), errp)) {
            return false;
        }
        zdict_del(zdict, key);
    }
    return true;
}

ZDict *zyva_opts_to_dict_filtered(ZyvaOpts *opts, ZDict *zdict, ZyvaOptsList *list, bool del)
{
    if (!zdict) {
        zdict = zdict_new();
    }
    if (opts->id) {
        zdict_put_str(zdict, "id", opts->id);
    }
    ZyvaOpt *next;
    for (ZyvaOpt *opt = opts->head.first; opt; opt = next) {
        next = opt->next;
        if (list && !find_desc_by_name(list->desc, opt->name)) {
            continue;
        }
        zdict_put_str(zdict, opt->name, opt->str);
        if (del) {
            zyva_opt_remove(opt);
        }
    }
    return zdict;
}

ZDict *zyva_opts_to_dict(ZyvaOpts *opts, ZDict *zdict)
{
    return zyva_opts_to_dict_filtered(opts, zdict, nullptr, false);
}

// --- Merged descriptor tables --------------------------------------------

ZyvaOptsList *zyva_opts_append(ZyvaOptsList *dst, ZyvaOptsList *list)
{
    size_t num_opts = 0;
    size_t num_dst_opts = 0;

    if (dst) {
        while (dst->desc[num_dst_opts].name) {
            num_dst_opts++;
        }
    }
    while (list->desc[num_opts].name) {
        num_opts++;
    }
    num_opts += num_dst_opts;

    bool fresh = !dst;
    size_t bytes = sizeof(ZyvaOptsList) + (num_opts + 1) * sizeof(ZyvaOptDesc);
    dst = static_cast<ZyvaOptsList *>(g_realloc(dst, bytes));
    if (fresh) {
        dst->name = nullptr;
        dst->implied_opt_name = nullptr;
        dst->merge_lists = false;
        dst->head = {};
    }
    dst->desc[num_dst_opts].name = nullptr;

    for (const ZyvaOptDesc *desc = list->desc; desc->name; desc++) {
        if (!find_desc_by_name(dst->desc, desc->name)) {
            dst->desc[num_dst_opts++] = *desc;
            dst->desc[num_dst_opts].name = nullptr;
        }
    }
    return dst;
}

void zyva_opts_free(ZyvaOptsList *list)
{
    g_free(list);
}
