// The string input visitor: one scalar, or one list of integers, from text.
#include "util/osdep.h"

#include "util/cutils.h"
#include "util/error.h"
#include "util/option.h"
#include "util/range.h"
#include "zapi/string-input-visitor.h"
#include "zapi/visitor-impl.h"
#include "zobject/znull.h"

namespace {

// The most values one range of the text may hold.
constexpr uint64_t RANGE_MAX_VALUES = 65536;

struct StringInputVisitor : Visitor {
    // Parsed on first use, sorted and merged; null until then and for the
    // empty text.
    GList *ranges;
    GList *cur_range; // the range being handed out, or null
    // The next value to hand out, as unsigned so that stepping past the top
    // of a range wraps instead of overflowing.
    uint64_t cur;
    // The text held a value above INT64_MAX, which only unsigned members
    // accept.
    bool has_unsigned_only;
    const char *string; // borrowed
    void *list;         // the head given to start_list
};

StringInputVisitor *to_siv(Visitor *v)
{
    return static_cast<StringInputVisitor *>(v);
}

const char *name_or_null(const char *name)
{
    return name ? name : "null";
}

// One integer of the text, with automatic base.  Values beyond INT64_MAX
// are read as unsigned, so that every text printed for a uint64 reads back.
bool read_number(const char **str, uint64_t *bits, bool *negative, bool *unsigned_only)
{
    const char *end;
    int64_t val;

    int ret = zyva_strtoi64(*str, &end, 0, &val);
    if (ret == 0) {
        *bits = static_cast<uint64_t>(val);
        *negative = val < 0;
        *unsigned_only = false;
        *str = end;
        return true;
    }
    if (ret != -ERANGE) {
        return false;
    }
    // parse_uint refuses a leading minus, so a negative overflow stays one.
    uint64_t u;
    if (parse_uint(*str, &u, &end, 0) != 0) {
        return false;
    }
    *bits = u;
    *negative = false;
    *unsigned_only = true;
    *str = end;
    return true;
}

bool parse_str(StringInputVisitor *siv, const char *name, Error **errp)
{
    if (siv->ranges) {
        return true;
    }

    const char *str = siv->string;
    GList *ranges = nullptr;
    bool unsigned_only = false;

    while (*str) {
        uint64_t start, end;
        bool start_neg, end_neg, big;

        if (!read_number(&str, &start, &start_neg, &big)) {
            goto error;
        }
        unsigned_only |= big;
        end = start;
        if (*str == '-') {
            str++;
            if (!read_number(&str, &end, &end_neg, &big)) {
                goto error;
            }
            unsigned_only |= big;
            // Both ends on one side of zero, so that the bounds also order
            // as unsigned numbers ("-1-5" is refused).
            if (start_neg != end_neg || end < start || end - start >= RANGE_MAX_VALUES) {
                goto error;
            }
        }
        if (*str == ',') {
            str++;
            // A trailing comma leaves an empty item, which has no digits.
            if (!*str) {
                goto error;
            }
        } else if (*str) {
            goto error;
        }
        Range *r = g_new0(Range, 1);
        range_set_bounds(r, start, end);
        ranges = range_list_insert(ranges, r);
    }

    siv->ranges = ranges;
    siv->has_unsigned_only = unsigned_only;
    return true;

error:
    g_list_free_full(ranges, g_free);
    error_set_generic(errp, "Parameter '%s' expects %s", name_or_null(name),
                      "an int64 value or range");
    return false;
}

// The next value of the text, for a plain read or a list element.
bool next_value(StringInputVisitor *siv, const char *name, uint64_t *val, Error **errp)
{
    if (!parse_str(siv, name, errp)) {
        return false;
    }
    if (!siv->ranges) {
        error_set_generic(errp, "Parameter '%s' expects %s", name_or_null(name),
                          "an int64 value or range");
        return false;
    }
    if (!siv->cur_range) {
        siv->cur_range = siv->ranges;
        siv->cur = range_lob(static_cast<Range *>(siv->cur_range->data));
    }
    *val = siv->cur++;
    return true;
}

void string_input_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                             Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    g_assert(list);
    siv->list = list;

    if (!parse_str(siv, name, errp)) {
        *list = nullptr;
        return;
    }
    siv->cur_range = siv->ranges;
    if (!siv->cur_range) {
        *list = nullptr;
        return;
    }
    siv->cur = range_lob(static_cast<Range *>(siv->cur_range->data));
    *list = static_cast<GenericList *>(g_malloc0(size));
}

GenericList *string_input_next_list(Visitor *v, GenericList *tail, size_t size)
{
    StringInputVisitor *siv = to_siv(v);

    if (!siv->ranges || !siv->cur_range) {
        return nullptr;
    }
    if (!range_contains(static_cast<Range *>(siv->cur_range->data), siv->cur)) {
        siv->cur_range = g_list_next(siv->cur_range);
        if (!siv->cur_range) {
            return nullptr;
        }
        siv->cur = range_lob(static_cast<Range *>(siv->cur_range->data));
    }
    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

void string_input_check_list(Visitor *v, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);

    if (!siv->ranges || !siv->cur_range) {
        return;
    }
    if (range_contains(static_cast<Range *>(siv->cur_range->data), siv->cur) ||
        siv->cur_range->next) {
        error_set_generic(errp, "Range contains too many values");
    }
}

void string_input_end_list(Visitor *v, void **obj)
{
    g_assert(to_siv(v)->list == obj);
}

void string_input_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    StringInputVisitor *siv = to_siv(v);
    uint64_t val;

    if (!parse_str(siv, name, errp)) {
        return;
    }
    if (siv->has_unsigned_only) {
        error_set_generic(errp, "Parameter '%s' expects %s", name_or_null(name),
                          "an int64 value or range");
        return;
    }
    if (next_value(siv, name, &val, errp)) {
        *obj = static_cast<int64_t>(val);
    }
}

void string_input_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    uint64_t val;

    if (next_value(to_siv(v), name, &val, errp)) {
        *obj = val;
    }
}

void string_input_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    parse_option_size(name_or_null(name), to_siv(v)->string, obj, errp);
}

void string_input_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    const char *str = to_siv(v)->string;

    if (!g_ascii_strcasecmp(str, "on") || !g_ascii_strcasecmp(str, "yes") ||
        !g_ascii_strcasecmp(str, "true")) {
        *obj = true;
        return;
    }
    if (!g_ascii_strcasecmp(str, "off") || !g_ascii_strcasecmp(str, "no") ||
        !g_ascii_strcasecmp(str, "false")) {
        *obj = false;
        return;
    }
    error_set_generic(errp, "Invalid parameter type for '%s', expected: %s", name_or_null(name),
                      "boolean");
}

void string_input_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    *obj = g_strdup(to_siv(v)->string);
}

void string_input_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    const char *str = to_siv(v)->string;
    char *end;

    errno = 0;
    double val = strtod(str, &end);
    if (errno || end == str || *end) {
        error_set_generic(errp, "Invalid parameter type for '%s', expected: %s",
                          name_or_null(name), "number");
        return;
    }
    *obj = val;
}

void string_input_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    *obj = nullptr;
    if (to_siv(v)->string[0]) {
        error_set_generic(errp, "Invalid parameter type for '%s', expected: %s",
                          name_or_null(name), "null");
        return;
    }
    *obj = znull_get();
}

void string_input_free(Visitor *v)
{
    StringInputVisitor *siv = to_siv(v);

    g_list_free_full(siv->ranges, g_free);
    g_free(siv);
}

} // namespace

Visitor *string_input_visitor_new(const char *str)
{
    g_assert(str);
    StringInputVisitor *siv = g_new0(StringInputVisitor, 1);

    siv->type = VISITOR_INPUT;
    siv->type_int64 = string_input_type_int64;
    siv->type_uint64 = string_input_type_uint64;
    siv->type_size = string_input_type_size;
    siv->type_bool = string_input_type_bool;
    siv->type_str = string_input_type_str;
    siv->type_number = string_input_type_number;
    siv->type_null = string_input_type_null;
    siv->start_list = string_input_start_list;
    siv->next_list = string_input_next_list;
    siv->check_list = string_input_check_list;
    siv->end_list = string_input_end_list;
    siv->free = string_input_free;

    siv->string = str;
    return siv;
}
