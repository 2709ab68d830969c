// The human monitor's argument language: the word tokenizer, the parser
// that turns the rest of a command line into a dictionary by a row's
// args_type, and the integer expression evaluator with access to the
// selected CPU's registers.
//
// Expressions are signed 64-bit integers that wrap.  An evaluation error
// abandons the whole expression: every level returns false at once and
// get_expr() fails after the message.
#include "util/osdep.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "hmp-internal.h"
#include "hw/core/cpu.h"
#include "monitor/hmp.h"
#include "monitor/monitor-reg.h"
#include "monitor/monitor.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/option.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"

int monitor_last_format = 'x';
int monitor_last_size = 4;

namespace {

// A register name keeps at most 127 characters.
constexpr size_t kRegNameSize = 128;

bool is_blank(char c)
{
    return g_ascii_isspace(c);
}

const char *skip_blanks(const char *p)
{
    while (is_blank(*p)) {
        p++;
    }
    return p;
}

} // namespace

int get_str(char *buf, int buf_size, const char **pp)
{
    const char *p = skip_blanks(*pp);
    char *q = buf;
    auto put = [&](char c) {
        if (q - buf < buf_size - 1) {
            *q++ = c;
        }
    };
    int ret = -1;
    if (*p == '\0') {
        goto out;
    }
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"') {
            if (*p != '\\') {
                put(*p++);
                continue;
            }
            p++;
            char c = *p;
            if (c == '\0') {
                // The backslash ended the text: nothing closes the quote.
                break;
            }
            p++;
            switch (c) {
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case '\\':
            case '\'':
            case '"':
                break;
            default:
                // The tokenizer's own messages go to standard output.
                printf("unsupported escape code: '\\%c'\n", c);
                goto out;
            }
            put(c);
        }
        if (*p != '"') {
            printf("unterminated string\n");
            goto out;
        }
        p++;
    } else {
        while (*p != '\0' && !is_blank(*p)) {
            put(*p++);
        }
    }
    ret = 0;
out:
    *q = '\0';
    *pp = p;
    return ret;
}

void free_cmdline_args(char **args, int nb_args)
{
    for (int i = 0; i < nb_args; i++) {
        g_free(args[i]);
    }
}

int parse_cmdline(const char *line, int *pnb_args, char **args)
{
    const char *p = line;
    int nb_args = 0;
    std::string word(strlen(line) + 1, '\0');
    for (;;) {
        p = skip_blanks(p);
        if (*p == '\0') {
            break;
        }
        if (nb_args >= HMP_MAX_ARGS || get_str(word.data(), int(word.size()), &p) < 0) {
            free_cmdline_args(args, nb_args);
            return -1;
        }
        args[nb_args++] = g_strdup(word.c_str());
    }
    *pnb_args = nb_args;
    return 0;
}

// ---- Expressions ----

namespace {

struct ExprState {
    Monitor *mon;
    const char *pch;
};

ZYVA_PRINTF(2, 3) bool expr_error(ExprState *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf(s->mon, fmt, ap);
    va_end(ap);
    monitor_printf(s->mon, "\n");
    return false;
}

void next(ExprState *s)
{
    if (*s->pch != '\0') {
        s->pch = skip_blanks(s->pch + 1);
    }
}

// The register's value from the target's table; -1 when there is no CPU
// or no such register.
int get_monitor_def(int64_t *pval, const char *name)
{
    CPUState *cs = mon_get_cpu();
    const MonitorRegisterRow *defs = target_monitor_defs();
    if (!cs || !defs) {
        return -1;
    }
    for (const MonitorRegisterRow *md = defs; md->name; md++) {
        if (!compare_cmd(name, md->name)) {
            continue;
        }
        // Both kinds are 32 bits wide on this target, read as signed.
        int32_t v;
        if (md->get_value) {
            v = int32_t(md->get_value(md, cs));
        } else {
            memcpy(&v, reinterpret_cast<const uint8_t *>(cs->env_ptr) + md->offset, sizeof(v));
        }
        *pval = v;
        return 0;
    }
    uint64_t v;
    if (target_monitor_reg_lookup(cs, name, &v) < 0) {
        return -1;
    }
    *pval = int64_t(v);
    return 0;
}

bool expr_sum(ExprState *s, int64_t *out);

bool expr_unary(ExprState *s, int64_t *out)
{
    int64_t n;
    switch (*s->pch) {
    case '+':
        next(s);
        return expr_unary(s, out);
    case '-':
        next(s);
        if (!expr_unary(s, &n)) {
            return false;
        }
        *out = int64_t(0 - uint64_t(n));
        return true;
    case '~':
        next(s);
        if (!expr_unary(s, &n)) {
            return false;
        }
        *out = ~n;
        return true;
    case '(':
        next(s);
        if (!expr_sum(s, out)) {
            return false;
        }
        if (*s->pch != ')') {
            return expr_error(s, "')' expected");
        }
        next(s);
        return true;
    case '\'':
        s->pch++;
        if (*s->pch == '\0') {
            return expr_error(s, "character constant expected");
        }
        *out = int8_t(*s->pch);
        s->pch++;
        if (*s->pch != '\'') {
            return expr_error(s, "missing terminating ' character");
        }
        next(s);
        return true;
    case '$': {
        char name[kRegNameSize];
        size_t len = 0;
        s->pch++;
        while (g_ascii_isalnum(*s->pch) || *s->pch == '_' || *s->pch == '.') {
            if (len < sizeof(name) - 1) {
                name[len++] = *s->pch;
            }
            s->pch++;
        }
        name[len] = '\0';
        s->pch = skip_blanks(s->pch);
        if (get_monitor_def(out, name) < 0) {
            return expr_error(s, "unknown register");
        }
        return true;
    }
    case '\0':
        return expr_error(s, "unexpected end of expression");
    default: {
        char *end;
        errno = 0;
        uint64_t v = strtoull(s->pch, &end, 0);
        if (errno == ERANGE) {
            return expr_error(s, "number too large");
        }
        if (end == s->pch) {
            return expr_error(s, "invalid char '%c' in expression", *end);
        }
        s->pch = skip_blanks(end);
        *out = int64_t(v);
        return true;
    }
    }
}

bool expr_prod(ExprState *s, int64_t *out)
{
    int64_t val;
    if (!expr_unary(s, &val)) {
        return false;
    }
    for (;;) {
        const char op = *s->pch;
        if (op != '*' && op != '/' && op != '%') {
            break;
        }
        next(s);
        int64_t val2;
        if (!expr_unary(s, &val2)) {
            return false;
        }
        if (op == '*') {
            val = int64_t(uint64_t(val) * uint64_t(val2));
            continue;
        }
        if (val2 == 0) {
            return expr_error(s, "division by zero");
        }
        if (val == INT64_MIN && val2 == -1) {
            // The one quotient that does not fit: it wraps to itself.
            val = op == '/' ? INT64_MIN : 0;
            continue;
        }
        val = op == '/' ? val / val2 : val % val2;
    }
    *out = val;
    return true;
}

bool expr_logic(ExprState *s, int64_t *out)
{
    int64_t val;
    if (!expr_prod(s, &val)) {
        return false;
    }
    for (;;) {
        const char op = *s->pch;
        if (op != '&' && op != '|' && op != '^') {
            break;
        }
        next(s);
        int64_t val2;
        if (!expr_prod(s, &val2)) {
            return false;
        }
        val = op == '&' ? (val & val2) : op == '|' ? (val | val2) : (val ^ val2);
    }
    *out = val;
    return true;
}

bool expr_sum(ExprState *s, int64_t *out)
{
    int64_t val;
    if (!expr_logic(s, &val)) {
        return false;
    }
    for (;;) {
        const char op = *s->pch;
        if (op != '+' && op != '-') {
            break;
        }
        next(s);
        int64_t val2;
        if (!expr_logic(s, &val2)) {
            return false;
        }
        val = int64_t(op == '+' ? uint64_t(val) + uint64_t(val2) : uint64_t(val) - uint64_t(val2));
    }
    *out = val;
    return true;
}

} // namespace

int get_expr(Monitor *mon, int64_t *pval, const char **pp)
{
    ExprState s{mon, skip_blanks(*pp)};
    int64_t v;
    const bool ok = expr_sum(&s, &v);
    *pp = s.pch;
    if (!ok) {
        return -1;
    }
    *pval = v;
    return 0;
}

namespace {

int get_double(Monitor *mon, double *pval, const char **pp)
{
    const char *p = *pp;
    char *tailp;
    double d = strtod(p, &tailp);
    if (tailp == p) {
        monitor_printf(mon, "Number expected\n");
        return -1;
    }
    if (!std::isfinite(d)) {
        monitor_printf(mon, "Bad number\n");
        return -1;
    }
    *pval = d;
    *pp = tailp;
    return 0;
}

// The text after the next "key:" of type (one leading comma skipped), with
// the key in *key (owned); null at the end.
const char *key_get_info(const char *type, char **key)
{
    if (*type == ',') {
        type++;
    }
    const char *p = strchr(type, ':');
    if (!p) {
        *key = nullptr;
        return nullptr;
    }
    *key = g_strndup(type, size_t(p - type));
    return p + 1;
}

// Whether "-" and the letter at c occurs in the rest of the types.
bool is_valid_option(const char *c, const char *typestr)
{
    const char option[3] = {'-', *c, '\0'};
    return *c != '\0' && strstr(typestr, option) != nullptr;
}

// The memory-dump format at *pp into count, format and size.
bool parse_format(Monitor *mon, const HmpCommand *cmd, const char **pp, ZDict *dict)
{
    const char *p = skip_blanks(*pp);
    int64_t count = 1;
    int format;
    int size;
    if (*p != '/') {
        format = monitor_last_format;
        size = format == 'i' ? -1 : monitor_last_size;
    } else {
        p++;
        if (g_ascii_isdigit(*p)) {
            count = 0;
            while (g_ascii_isdigit(*p)) {
                // A count past the largest int is the largest int.
                count = std::min<int64_t>(count * 10 + (*p - '0'), INT_MAX);
                p++;
            }
        }
        size = -1;
        format = -1;
        for (;; p++) {
            if (*p != '\0' && strchr("oduxic", *p)) {
                format = *p;
            } else if (*p == 'b') {
                size = 1;
            } else if (*p == 'h') {
                size = 2;
            } else if (*p == 'w') {
                size = 4;
            } else if (*p == 'g' || *p == 'L') {
                size = 8;
            } else {
                break;
            }
        }
        if (*p != '\0' && !is_blank(*p)) {
            monitor_printf(mon, "invalid char in format: '%c'\n", *p);
            return false;
        }
        if (format < 0) {
            format = monitor_last_format;
        }
        if (format != 'i') {
            if (size < 0) {
                size = monitor_last_size;
            }
            monitor_last_size = size;
        }
        monitor_last_format = format;
    }
    (void)cmd;
    zdict_put_int(dict, "count", count);
    zdict_put_int(dict, "format", format);
    zdict_put_int(dict, "size", size);
    *pp = p;
    return true;
}

// One item of the row's argument types; false after printing the error.
bool parse_item(Monitor *mon, const HmpCommand *cmd, const char *key, char c, const char **ptypestr,
                const char **pp, ZDict *dict)
{
    const char *&typestr = *ptypestr;
    const char *&p = *pp;
    // As long as the rest of the line, so no word (a long file name) is cut
    // short: a command must act on the name the user typed or fail.
    std::string word(strlen(p) + 1, '\0');
    char *buf = word.data();
    const int buf_size = int(word.size());
    switch (c) {
    case 'F':
    case 'B':
    case 's':
        p = skip_blanks(p);
        if (*typestr == '?') {
            typestr++;
            if (*p == '\0') {
                return true;
            }
        }
        if (get_str(buf, buf_size, &p) < 0) {
            const char *what = c == 'F'   ? "filename expected"
                               : c == 'B' ? "block device name expected"
                                          : "string expected";
            monitor_printf(mon, "%s: %s\n", cmd->name, what);
            return false;
        }
        zdict_put_str(dict, key, buf);
        return true;
    case 'O': {
        ZyvaOptsList *opts_list = zyva_find_opts(key);
        if (!opts_list || opts_list->desc->name) {
            monitor_printf(mon, "%s: unknown type '%c'\n", cmd->name, c);
            return false;
        }
        p = skip_blanks(p);
        if (*p == '\0') {
            return true;
        }
        if (get_str(buf, buf_size, &p) < 0) {
            return false;
        }
        ZyvaOpts *opts = zyva_opts_parse_noisily(opts_list, buf, true);
        if (!opts) {
            return false;
        }
        zyva_opts_to_dict(opts, dict);
        zyva_opts_del(opts);
        return true;
    }
    case '/':
        return parse_format(mon, cmd, pp, dict);
    case 'i':
    case 'l':
    case 'M': {
        p = skip_blanks(p);
        if (*typestr == '?') {
            typestr++;
            if (*p == '\0') {
                return true;
            }
        } else if (*typestr == '.') {
            typestr++;
            if (*p != '.') {
                return true;
            }
            p = skip_blanks(p + 1);
        }
        int64_t val;
        if (get_expr(mon, &val, &p) < 0) {
            return false;
        }
        if (c == 'i' && (uint64_t(val) >> 32) != 0) {
            monitor_printf(mon, "'%s' has failed: ", cmd->name);
            monitor_printf(mon, "integer is for 32-bit values\n");
            return false;
        }
        if (c == 'M') {
            if (val < 0) {
                monitor_printf(mon, "enter a positive value\n");
                return false;
            }
            val = int64_t(uint64_t(val) << 20);
        }
        zdict_put_int(dict, key, val);
        return true;
    }
    case 'o': {
        p = skip_blanks(p);
        if (*typestr == '?') {
            typestr++;
            if (*p == '\0') {
                return true;
            }
        }
        const char *end;
        uint64_t val;
        if (zyva_strtosz_MiB(p, &end, &val) < 0 || val > uint64_t(INT64_MAX)) {
            monitor_printf(mon, "invalid size\n");
            return false;
        }
        zdict_put_int(dict, key, int64_t(val));
        p = end;
        return true;
    }
    case 'T': {
        p = skip_blanks(p);
        if (*typestr == '?') {
            typestr++;
            if (*p == '\0') {
                return true;
            }
        }
        double val;
        if (get_double(mon, &val, &p) < 0) {
            return false;
        }
        if (p[0] != '\0' && p[1] == 's') {
            switch (*p) {
            case 'm':
                val /= 1e3;
                p += 2;
                break;
            case 'u':
                val /= 1e6;
                p += 2;
                break;
            case 'n':
                val /= 1e9;
                p += 2;
                break;
            default:
                break;
            }
        }
        if (*p != '\0' && !is_blank(*p)) {
            monitor_printf(mon, "Unknown unit suffix\n");
            return false;
        }
        zdict_put_obj(dict, key, znum_from_double(val));
        return true;
    }
    case 'b': {
        p = skip_blanks(p);
        const char *beg = p;
        while (g_ascii_isgraph(*p)) {
            p++;
        }
        const size_t len = size_t(p - beg);
        bool val;
        if (len == 2 && strncmp(beg, "on", 2) == 0) {
            val = true;
        } else if (len == 3 && strncmp(beg, "off", 3) == 0) {
            val = false;
        } else {
            monitor_printf(mon, "Expected 'on' or 'off'\n");
            return false;
        }
        zdict_put_bool(dict, key, val);
        return true;
    }
    case '-': {
        const char letter = *typestr++;
        if (letter == '\0') {
            monitor_printf(mon, "%s: unknown type '%c'\n", cmd->name, c);
            return false;
        }
        const char *before = p;
        p = skip_blanks(p);
        if (*p != '-') {
            return true;
        }
        p++;
        if (*p != letter) {
            if (!is_valid_option(p, typestr)) {
                monitor_printf(mon, "%s: unsupported option -%.1s\n", cmd->name, p);
                return false;
            }
            // The flag is a later item's: leave it for that one.
            p = before;
            return true;
        }
        p++;
        zdict_put_bool(dict, key, true);
        return true;
    }
    case 'S': {
        p = skip_blanks(p);
        if (*typestr == '?') {
            typestr++;
            if (*p == '\0') {
                return true;
            }
        }
        if (*p == '\0') {
            monitor_printf(mon, "%s: string expected\n", cmd->name);
            return false;
        }
        zdict_put_str(dict, key, p);
        p += strlen(p);
        return true;
    }
    default:
        monitor_printf(mon, "%s: unknown type '%c'\n", cmd->name, c);
        return false;
    }
}

} // namespace

ZDict *monitor_parse_arguments(Monitor *mon, const char **endp, const HmpCommand *cmd)
{
    const char *typestr = cmd->args_type;
    const char *p = *endp;
    ZDict *dict = zdict_new();
    for (;;) {
        char *key;
        typestr = key_get_info(typestr, &key);
        if (!typestr) {
            break;
        }
        const char c = *typestr++;
        const bool ok = parse_item(mon, cmd, key, c, &typestr, &p, dict);
        g_free(key);
        if (!ok) {
            zobject_unref(dict);
            return nullptr;
        }
    }
    p = skip_blanks(p);
    if (*p != '\0') {
        monitor_printf(mon, "%s: extraneous characters at the end of line\n", cmd->name);
        zobject_unref(dict);
        return nullptr;
    }
    *endp = p;
    return dict;
}
