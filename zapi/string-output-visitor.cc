// The string output visitor: one scalar, or one list of integers, to text.
#include "util/osdep.h"

#include "util/cutils.h"
#include "util/error.h"
#include "util/range.h"
#include "zapi/string-output-visitor.h"
#include "zapi/visitor-impl.h"
#include "zobject/znum.h"

#include <cmath>

namespace {

enum ListMode {
    LM_NONE,        // a plain integer, or a list of at most one element
    LM_STARTED,     // the first element of a longer list is next
    LM_IN_PROGRESS, // a middle element is next
    LM_END,         // the last element is next
};

union RangeBound {
    int64_t s;
    uint64_t u;
};

struct StringOutputVisitor : Visitor {
    bool human;
    GString *string;
    char **result;
    ListMode list_mode;
    // The run of consecutive integers being collected.
    RangeBound range_start;
    RangeBound range_end;
    GList *ranges; // sorted and merged, as unsigned numbers
    void *list;    // the head given to start_list
    // The integers were visited as unsigned and print as such.
    bool is_unsigned;
};

StringOutputVisitor *to_sov(Visitor *v)
{
    return static_cast<StringOutputVisitor *>(v);
}

void string_output_set(StringOutputVisitor *sov, const char *text)
{
    g_string_assign(sov->string, text);
}

void string_output_insert(StringOutputVisitor *sov, uint64_t lob, uint64_t upb)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, lob, upb);
    sov->ranges = range_list_insert(sov->ranges, r);
}

// Closes the collected run.  A signed run through zero is kept as its
// negative and its non-negative part: the ranges order as unsigned numbers,
// in which the two are not adjacent.
void string_output_close_run(StringOutputVisitor *sov)
{
    RangeBound start = sov->range_start;
    RangeBound end = sov->range_end;

    if (start.u == end.u) {
        string_output_insert(sov, start.u, start.u);
        return;
    }
    if (sov->is_unsigned) {
        g_assert(start.u < end.u);
        string_output_insert(sov, start.u, end.u);
        return;
    }
    g_assert(start.s < end.s);
    if (start.s < 0 && end.s >= 0) {
        string_output_insert(sov, start.u, static_cast<uint64_t>(-1));
        string_output_insert(sov, 0, end.u);
        return;
    }
    string_output_insert(sov, start.u, end.u);
}

// Whether value continues the run by one, in the integers' own order.
bool string_output_extends_run(const StringOutputVisitor *sov, RangeBound value)
{
    if (sov->is_unsigned) {
        return sov->range_end.u != UINT64_MAX && value.u == sov->range_end.u + 1;
    }
    return sov->range_end.s != INT64_MAX && value.s == sov->range_end.s + 1;
}

void string_output_append_bound(StringOutputVisitor *sov, uint64_t value, bool hex)
{
    if (hex) {
        g_string_append_printf(sov->string, "0x%" PRIx64, value);
    } else if (sov->is_unsigned) {
        g_string_append_printf(sov->string, "%" PRIu64, value);
    } else {
        g_string_append_printf(sov->string, "%" PRId64, static_cast<int64_t>(value));
    }
}

void string_output_append_piece(StringOutputVisitor *sov, uint64_t lob, uint64_t upb, bool hex)
{
    string_output_append_bound(sov, lob, hex);
    if (lob != upb) {
        g_string_append_c(sov->string, '-');
        string_output_append_bound(sov, upb, hex);
    }
}

void string_output_append_range(StringOutputVisitor *sov, const Range *r, bool hex)
{
    uint64_t lob = range_lob(r);
    uint64_t upb = range_upb(r);

    // INT64_MAX and INT64_MIN are adjacent as unsigned numbers and merge, but
    // a signed range from one to the other would not read back.
    if (!sov->is_unsigned && lob <= static_cast<uint64_t>(INT64_MAX) &&
        upb > static_cast<uint64_t>(INT64_MAX)) {
        string_output_append_piece(sov, lob, INT64_MAX, hex);
        g_string_append_c(sov->string, ',');
        string_output_append_piece(sov, static_cast<uint64_t>(INT64_MIN), upb, hex);
        return;
    }
    string_output_append_piece(sov, lob, upb, hex);
}

void string_output_format(StringOutputVisitor *sov)
{
    for (GList *l = sov->ranges; l; l = l->next) {
        if (l != sov->ranges) {
            g_string_append_c(sov->string, ',');
        }
        string_output_append_range(sov, static_cast<Range *>(l->data), false);
    }
    if (!sov->human) {
        return;
    }
    g_string_append(sov->string, " (");
    for (GList *l = sov->ranges; l; l = l->next) {
        if (l != sov->ranges) {
            g_string_append_c(sov->string, ',');
        }
        string_output_append_range(sov, static_cast<Range *>(l->data), true);
    }
    g_string_append_c(sov->string, ')');
}

void string_output_integer(StringOutputVisitor *sov, RangeBound value)
{
    switch (sov->list_mode) {
    case LM_NONE:
        string_output_insert(sov, value.u, value.u);
        string_output_format(sov);
        break;
    case LM_STARTED:
        sov->range_start = value;
        sov->range_end = value;
        sov->list_mode = LM_IN_PROGRESS;
        break;
    case LM_IN_PROGRESS:
        if (string_output_extends_run(sov, value)) {
            sov->range_end = value;
        } else {
            string_output_close_run(sov);
            sov->range_start = value;
            sov->range_end = value;
        }
        break;
    case LM_END:
        if (string_output_extends_run(sov, value)) {
            sov->range_end = value;
            string_output_close_run(sov);
        } else {
            string_output_close_run(sov);
            string_output_insert(sov, value.u, value.u);
        }
        string_output_format(sov);
        break;
    default:
        abort();
    }
}

void string_output_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    RangeBound value;
    value.s = *obj;
    string_output_integer(to_sov(v), value);
}

void string_output_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    RangeBound value;

    value.u = *obj;
    sov->is_unsigned = true;
    string_output_integer(sov, value);
}

void string_output_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);

    if (!sov->human) {
        g_string_printf(sov->string, "%" PRIu64, *obj);
        return;
    }
    char *psize = size_to_str(*obj);
    g_string_printf(sov->string, "%" PRIu64 " (%s)", *obj, psize);
    g_free(psize);
}

void string_output_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    string_output_set(to_sov(v), *obj ? "true" : "false");
}

void string_output_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);

    if (!sov->human) {
        string_output_set(sov, *obj ? *obj : "");
        return;
    }
    if (!*obj) {
        string_output_set(sov, "<null>");
        return;
    }
    g_string_printf(sov->string, "\"%s\"", *obj);
}

void string_output_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    // No text of a non-finite double reads back through the input visitor's
    // number parser as the same kind of value, so such a value is refused.
    if (!std::isfinite(*obj)) {
        error_set_generic(errp, "Parameter '%s' expects %s", name ? name : "null",
                          "a finite number");
        return;
    }
    char buf[ZNUM_DOUBLE_BUFSIZE];
    znum_format_double(*obj, buf);
    string_output_set(to_sov(v), buf);
}

void string_output_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);
    string_output_set(sov, sov->human ? "<null>" : "");
}

void string_output_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                              Error **errp)
{
    StringOutputVisitor *sov = to_sov(v);

    g_assert(sov->list_mode == LM_NONE);
    g_assert(list);
    sov->list = list;
    // A list of at most one element prints like a plain integer.
    if (*list && (*list)->next) {
        sov->list_mode = LM_STARTED;
    }
}

GenericList *string_output_next_list(Visitor *v, GenericList *tail, size_t size)
{
    StringOutputVisitor *sov = to_sov(v);
    GenericList *ret = tail->next;

    if (ret && !ret->next) {
        sov->list_mode = LM_END;
    }
    return ret;
}

void string_output_end_list(Visitor *v, void **obj)
{
    StringOutputVisitor *sov = to_sov(v);

    g_assert(sov->list == obj);
    g_assert(sov->list_mode == LM_NONE || sov->list_mode == LM_STARTED ||
             sov->list_mode == LM_IN_PROGRESS || sov->list_mode == LM_END);
    sov->list_mode = LM_NONE;
}

void string_output_complete(Visitor *v, void *opaque)
{
    StringOutputVisitor *sov = to_sov(v);

    g_assert(opaque == sov->result);
    *sov->result = g_string_free(sov->string, FALSE);
    sov->string = nullptr;
}

void string_output_free(Visitor *v)
{
    StringOutputVisitor *sov = to_sov(v);

    if (sov->string) {
        g_string_free(sov->string, TRUE);
    }
    g_list_free_full(sov->ranges, g_free);
    g_free(sov);
}

} // namespace

Visitor *string_output_visitor_new(bool human, char **result)
{
    StringOutputVisitor *sov = g_new0(StringOutputVisitor, 1);

    sov->string = g_string_new(nullptr);
    sov->human = human;
    sov->result = result;
    *result = nullptr;

    sov->type = VISITOR_OUTPUT;
    sov->type_int64 = string_output_type_int64;
    sov->type_uint64 = string_output_type_uint64;
    sov->type_size = string_output_type_size;
    sov->type_bool = string_output_type_bool;
    sov->type_str = string_output_type_str;
    sov->type_number = string_output_type_number;
    sov->type_null = string_output_type_null;
    sov->start_list = string_output_start_list;
    sov->next_list = string_output_next_list;
    sov->end_list = string_output_end_list;
    sov->complete = string_output_complete;
    sov->free = string_output_free;
    return sov;
}
