// Start-up registration lists: one list per kind, filled by load-time
// constructors before main runs.
#include "util/module.h"

namespace {

struct ModuleEntry {
    void (*init)();
    ModuleEntry *next;
    ModuleInitKind kind;
};

struct ModuleList {
    ModuleEntry *head;
    ModuleEntry **tail;
};

// Constructors run before any dynamic initialiser of this file could, so the
// heads are plain zero-initialised data set up on first use.
ModuleList init_lists[MODULE_INIT_MAX];
bool init_lists_ready;

ModuleList *find_list(ModuleInitKind kind)
{
    if (!init_lists_ready) {
        for (auto &l : init_lists) {
            l.head = nullptr;
            l.tail = &l.head;
        }
        init_lists_ready = true;
    }
    g_assert(kind >= 0 && kind < MODULE_INIT_MAX);
    return &init_lists[kind];
}

} // namespace

void register_module_init(void (*fn)(), ModuleInitKind kind)
{
    ModuleList *l = find_list(kind);
    auto *e = g_new0(ModuleEntry, 1);
    e->init = fn;
    e->kind = kind;
    *l->tail = e;
    l->tail = &e->next;
}

void module_call_init(ModuleInitKind kind)
{
    for (ModuleEntry *e = find_list(kind)->head; e; e = e->next) {
        e->init();
    }
}

void module_load_one(const char *prefix, const char *lib_name)
{
    (void)prefix;
    (void)lib_name;
}
