// The option-set visitor: option sets to typed records.
#include "util/osdep.h"

#include "util/cutils.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/opts-visitor.h"
#include "zapi/visitor-impl.h"

namespace {

// The most values one interval may expand into.
constexpr uint64_t OPTS_VISITOR_RANGE_MAX = 65536;

enum ListMode {
    LM_NONE,
    LM_IN_PROGRESS,       // reading a list, one element per occurrence
    LM_SIGNED_INTERVAL,   // expanding a signed interval of one occurrence
    LM_UNSIGNED_INTERVAL, // expanding an unsigned interval of one occurrence
};

union IntervalBound {
    int64_t s;
    uint64_t u;
};

struct OptsVisitor : Visitor {
    const ZyvaOpts *opts_root;
    unsigned depth; // records open
    // Option name to the GQueue of its options in set order, while the
    // outermost record is open.  A name leaves the table once it is read.
    GHashTable *unprocessed_opts;
    ListMode list_mode;
    GQueue *repeated_opts; // the options of the list being read
    IntervalBound range_next;
    IntervalBound range_limit;
    // The set's id, offered as an option "id".
    ZyvaOpt *fake_id_opt;
};

OptsVisitor *to_ov(Visitor *v)
{
    return static_cast<OptsVisitor *>(v);
}

void destroy_queue(gpointer list)
{
    g_queue_free(static_cast<GQueue *>(list));
}

void opts_visitor_insert(GHashTable *unprocessed_opts, const ZyvaOpt *opt)
{
    auto *list = static_cast<GQueue *>(g_hash_table_lookup(unprocessed_opts, opt->name));
    if (!list) {
        list = g_queue_new();
        // The key is the option's own name, which lives as long as the set.
        g_hash_table_insert(unprocessed_opts, opt->name, list);
    }
    g_queue_push_tail(list, const_cast<ZyvaOpt *>(opt));
}

void opts_free_fake_id(OptsVisitor *ov)
{
    if (ov->fake_id_opt) {
        g_free(ov->fake_id_opt->name);
        g_free(ov->fake_id_opt->str);
        g_free(ov->fake_id_opt);
        ov->fake_id_opt = nullptr;
    }
}

void opts_drop_table(OptsVisitor *ov)
{
    if (ov->unprocessed_opts) {
        g_hash_table_destroy(ov->unprocessed_opts);
        ov->unprocessed_opts = nullptr;
    }
    opts_free_fake_id(ov);
}

void opts_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    if (obj) {
        *obj = g_malloc0(size);
    }
    if (ov->depth++ > 0) {
        return;
    }

    ov->unprocessed_opts =
        g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, destroy_queue);
    for (const ZyvaOpt *opt = ov->opts_root->head.first; opt; opt = opt->next) {
        // The id is not an option of the set; one named so would be shadowed.
        g_assert(strcmp(opt->name, "id") != 0);
        opts_visitor_insert(ov->unprocessed_opts, opt);
    }
    if (ov->opts_root->id) {
        ov->fake_id_opt = g_new0(ZyvaOpt, 1);
        ov->fake_id_opt->name = g_strdup("id");
        ov->fake_id_opt->str = g_strdup(ov->opts_root->id);
        ov->fake_id_opt->opts = const_cast<ZyvaOpts *>(ov->opts_root);
        opts_visitor_insert(ov->unprocessed_opts, ov->fake_id_opt);
    }
}

void opts_check_struct(Visitor *v, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    if (ov->depth > 1) {
        return;
    }
    GHashTableIter iter;
    gpointer list;
    g_hash_table_iter_init(&iter, ov->unprocessed_opts);
    if (g_hash_table_iter_next(&iter, nullptr, &list)) {
        const auto *first = static_cast<const ZyvaOpt *>(g_queue_peek_head(static_cast<GQueue *>(list)));
        error_set_generic(errp, "Invalid parameter '%s'", first->name);
    }
}

void opts_end_struct(Visitor *v, void **obj)
{
    OptsVisitor *ov = to_ov(v);

    if (--ov->depth > 0) {
        return;
    }
    opts_drop_table(ov);
}

GQueue *lookup_distinct(const OptsVisitor *ov, const char *name, Error **errp)
{
    auto *list = static_cast<GQueue *>(g_hash_table_lookup(ov->unprocessed_opts, name));
    if (!list) {
        error_set_generic(errp, "Parameter '%s' is missing", name);
    }
    return list;
}

// The option a scalar member reads: the last occurrence outside a list, the
// current element's inside one.
const ZyvaOpt *lookup_scalar(const OptsVisitor *ov, const char *name, Error **errp)
{
    if (ov->list_mode == LM_NONE) {
        GQueue *list = lookup_distinct(ov, name, errp);
        return list ? static_cast<const ZyvaOpt *>(g_queue_peek_tail(list)) : nullptr;
    }
    g_assert(ov->list_mode == LM_IN_PROGRESS);
    return static_cast<const ZyvaOpt *>(g_queue_peek_head(ov->repeated_opts));
}

// Marks every occurrence of a scalar member as read; inside a list,
// next_list does that.
void processed(OptsVisitor *ov, const char *name)
{
    if (ov->list_mode == LM_NONE) {
        g_hash_table_remove(ov->unprocessed_opts, name);
        return;
    }
    g_assert(ov->list_mode == LM_IN_PROGRESS);
}

void opts_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                     Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    g_assert(ov->list_mode == LM_NONE);
    g_assert(list);
    ov->repeated_opts = lookup_distinct(ov, name, errp);
    if (!ov->repeated_opts) {
        *list = nullptr;
        return;
    }
    ov->list_mode = LM_IN_PROGRESS;
    *list = static_cast<GenericList *>(g_malloc0(size));
}

// Steps to the interval's next value; false at its end.
bool interval_advance(OptsVisitor *ov)
{
    if (ov->list_mode == LM_SIGNED_INTERVAL) {
        if (ov->range_next.s < ov->range_limit.s) {
            ov->range_next.s++;
            return true;
        }
        return false;
    }
    if (ov->range_next.u < ov->range_limit.u) {
        ov->range_next.u++;
        return true;
    }
    return false;
}

GenericList *opts_next_list(Visitor *v, GenericList *tail, size_t size)
{
    OptsVisitor *ov = to_ov(v);

    switch (ov->list_mode) {
    case LM_SIGNED_INTERVAL:
    case LM_UNSIGNED_INTERVAL:
        if (interval_advance(ov)) {
            break;
        }
        ov->list_mode = LM_IN_PROGRESS;
        [[fallthrough]];
    case LM_IN_PROGRESS: {
        auto *opt = static_cast<const ZyvaOpt *>(g_queue_pop_head(ov->repeated_opts));
        if (g_queue_is_empty(ov->repeated_opts)) {
            // Also frees the queue.
            g_hash_table_remove(ov->unprocessed_opts, opt->name);
            ov->repeated_opts = nullptr;
            return nullptr;
        }
        break;
    }
    default:
        abort();
    }

    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

void opts_check_list(Visitor *v, Error **errp)
{
    // Every occurrence is an element, so none can be left over.
}

void opts_end_list(Visitor *v, void **obj)
{
    OptsVisitor *ov = to_ov(v);

    g_assert(ov->list_mode == LM_IN_PROGRESS || ov->list_mode == LM_SIGNED_INTERVAL ||
             ov->list_mode == LM_UNSIGNED_INTERVAL);
    ov->repeated_opts = nullptr;
    ov->list_mode = LM_NONE;
}

const char *opt_text(const ZyvaOpt *opt)
{
    return opt->str ? opt->str : "";
}

void opts_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const ZyvaOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        *obj = nullptr;
        return;
    }
    *obj = g_strdup(opt_text(opt));
    processed(ov, name);
}

void opts_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const ZyvaOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        return;
    }
    if (!opt->str || !strcmp(opt->str, "on") || !strcmp(opt->str, "yes") ||
        !strcmp(opt->str, "y")) {
        *obj = true;
    } else if (!strcmp(opt->str, "off") || !strcmp(opt->str, "no") || !strcmp(opt->str, "n")) {
        *obj = false;
    } else {
        error_set_generic(errp, "Parameter '%s' expects %s", opt->name, "on|yes|y|off|no|n");
        return;
    }
    processed(ov, name);
}

// A whole signed integer of text with automatic base; *end is where it ends.
bool read_int64(const char *str, int64_t *val, const char **end)
{
    char *endptr;
    errno = 0;
    long long ll = strtoll(str, &endptr, 0);
    *end = endptr;
    *val = ll;
    return errno == 0 && endptr != str;
}

void opts_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    if (ov->list_mode == LM_SIGNED_INTERVAL) {
        *obj = ov->range_next.s;
        return;
    }
    const ZyvaOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return;
    }

    const char *str = opt_text(opt);
    const char *end;
    int64_t val;
    if (read_int64(str, &val, &end)) {
        if (*end == '\0') {
            *obj = val;
            processed(ov, name);
            return;
        }
        int64_t val2;
        if (*end == '-' && ov->list_mode == LM_IN_PROGRESS &&
            read_int64(end + 1, &val2, &end) && *end == '\0' && val <= val2 &&
            (val > INT64_MAX - static_cast<int64_t>(OPTS_VISITOR_RANGE_MAX) ||
             val2 < val + static_cast<int64_t>(OPTS_VISITOR_RANGE_MAX))) {
            ov->range_next.s = val;
            ov->range_limit.s = val2;
            ov->list_mode = LM_SIGNED_INTERVAL;
            // As if the interval's first element were the occurrence.
            *obj = val;
            return;
        }
    }
    error_set_generic(errp, "Parameter '%s' expects %s", opt->name,
                      ov->list_mode == LM_NONE ? "an int64 value" : "an int64 value or range");
}

void opts_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);

    if (ov->list_mode == LM_UNSIGNED_INTERVAL) {
        *obj = ov->range_next.u;
        return;
    }
    const ZyvaOpt *opt = lookup_scalar(ov, name, errp);
    if (!opt) {
        return;
    }

    const char *end;
    uint64_t val;
    if (opt->str && parse_uint(opt->str, &val, &end, 0) == 0) {
        if (*end == '\0') {
            *obj = val;
            processed(ov, name);
            return;
        }
        uint64_t val2;
        if (*end == '-' && ov->list_mode == LM_IN_PROGRESS &&
            parse_uint_full(end + 1, &val2, 0) == 0 && val <= val2 &&
            val2 - val < OPTS_VISITOR_RANGE_MAX) {
            ov->range_next.u = val;
            ov->range_limit.u = val2;
            ov->list_mode = LM_UNSIGNED_INTERVAL;
            *obj = val;
            return;
        }
    }
    error_set_generic(errp, "Parameter '%s' expects %s", opt->name,
                      ov->list_mode == LM_NONE ? "a uint64 value" : "a uint64 value or range");
}

void opts_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    OptsVisitor *ov = to_ov(v);
    const ZyvaOpt *opt = lookup_scalar(ov, name, errp);

    if (!opt) {
        return;
    }
    if (zyva_strtosz(opt_text(opt), nullptr, obj) < 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", opt->name, "a size value");
        return;
    }
    processed(ov, name);
}

void opts_optional(Visitor *v, const char *name, bool *present)
{
    OptsVisitor *ov = to_ov(v);

    // Lists of optional elements are not supported.
    g_assert(ov->list_mode == LM_NONE);
    *present = g_hash_table_contains(ov->unprocessed_opts, name);
}

void opts_free(Visitor *v)
{
    OptsVisitor *ov = to_ov(v);

    opts_drop_table(ov);
    g_free(ov);
}

} // namespace

Visitor *opts_visitor_new(const ZyvaOpts *opts)
{
    g_assert(opts);
    OptsVisitor *ov = g_new0(OptsVisitor, 1);

    ov->type = VISITOR_INPUT;
    ov->start_struct = opts_start_struct;
    ov->check_struct = opts_check_struct;
    ov->end_struct = opts_end_struct;
    ov->start_list = opts_start_list;
    ov->next_list = opts_next_list;
    ov->check_list = opts_check_list;
    ov->end_list = opts_end_list;
    ov->type_int64 = opts_type_int64;
    ov->type_uint64 = opts_type_uint64;
    ov->type_size = opts_type_size;
    ov->type_bool = opts_type_bool;
    ov->type_str = opts_type_str;
    ov->optional = opts_optional;
    ov->free = opts_free;

    ov->opts_root = opts;
    return ov;
}
