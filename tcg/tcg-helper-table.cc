// The table of helpers that generated code may call, keyed by function
// address.
#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg-internal.h"

// Sections queued by load-time constructors, in queueing order.
static HelperTableSection *helper_sections;
static HelperTableSection **helper_sections_tail = &helper_sections;

// Built once before any translating thread starts; only read afterwards.
static GHashTable *helper_table;

void tcg_helper_section_add(HelperTableSection *section)
{
    section->next = nullptr;
    *helper_sections_tail = section;
    helper_sections_tail = &section->next;
}

void tcg_helper_table_init()
{
    if (helper_table) {
        g_hash_table_destroy(helper_table);
    }
    // Keyed on the pointer value itself.
    helper_table = g_hash_table_new(nullptr, nullptr);
    for (HelperTableSection *sec = helper_sections; sec; sec = sec->next) {
        for (const HelperInfo &info : sec->rows) {
            g_hash_table_insert(helper_table, info.func, const_cast<HelperInfo *>(&info));
        }
    }
}

const HelperInfo *tcg_helper_lookup(const void *func)
{
    if (!helper_table) {
        return nullptr;
    }
    return static_cast<const HelperInfo *>(g_hash_table_lookup(helper_table, func));
}

const char *tcg_helper_name(TCGContext *s, const void *func)
{
    const HelperInfo *info = tcg_helper_lookup(func);
    return info ? info->name : nullptr;
}
