// Merging of inclusive 64-bit ranges into sorted lists.
#include "util/osdep.h"

#include "util/range.h"

void range_extend(Range *range, const Range *extend_by)
{
    if (range_is_empty(extend_by)) {
        return;
    }
    if (range_is_empty(range)) {
        *range = *extend_by;
        return;
    }
    if (range->lob > extend_by->lob) {
        range->lob = extend_by->lob;
    }
    if (range->upb < extend_by->upb) {
        range->upb = extend_by->upb;
    }
}

// -1 when a lies below b with a gap between them, 1 when above with a gap,
// 0 when they overlap or touch.  The tests use lob - 1 behind a zero guard
// so that neither end of the 64-bit space wraps.
static int range_compare(const Range *a, const Range *b)
{
    g_assert(!range_is_empty(a) && !range_is_empty(b));

    if (b->lob && a->upb < b->lob - 1) {
        return -1;
    }
    if (a->lob && b->upb < a->lob - 1) {
        return 1;
    }
    return 0;
}

GList *range_list_insert(GList *list, Range *data)
{
    g_assert(!range_is_empty(data));

    GList *l = list;
    while (l && range_compare(static_cast<Range *>(l->data), data) < 0) {
        l = l->next;
    }

    if (!l || range_compare(static_cast<Range *>(l->data), data) > 0) {
        // g_list_insert_before appends when l is null.
        return g_list_insert_before(list, l, data);
    }

    auto *r = static_cast<Range *>(l->data);
    range_extend(r, data);
    g_free(data);

    // The widened range may now reach ranges further up.
    while (l->next && range_compare(static_cast<Range *>(l->next->data), r) == 0) {
        GList *next = l->next;
        range_extend(r, static_cast<Range *>(next->data));
        g_free(next->data);
        GList *new_l = g_list_delete_link(list, next);
        g_assert(new_l == list);
    }
    return list;
}
