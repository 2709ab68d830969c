// The reset list that machine reset runs.
#include "util/osdep.h"

#include "hw/reset.h"
#include "util/intrusive-list.h"

namespace {

struct ResetEntry {
    ResetHandler *func;
    void *opaque;
    IListLink<ResetEntry> link;
};

// Registration order.
IListHead<ResetEntry> reset_handlers;

} // namespace

void reset_handler_register(ResetHandler *func, void *opaque)
{
    auto *entry = g_new0(ResetEntry, 1);
    entry->func = func;
    entry->opaque = opaque;
    ilist_insert_tail<&ResetEntry::link>(&reset_handlers, entry);
}

void reset_handler_unregister(ResetHandler *func, void *opaque)
{
    for (ResetEntry *entry = reset_handlers.first; entry; entry = entry->link.next) {
        if (entry->func == func && entry->opaque == opaque) {
            ilist_remove<&ResetEntry::link>(entry);
            g_free(entry);
            return;
        }
    }
}

void reset_handlers_run()
{
    ResetEntry *next;
    for (ResetEntry *entry = reset_handlers.first; entry; entry = next) {
        // The handler may unregister (and so free) its own entry.
        next = entry->link.next;
        entry->func(entry->opaque);
    }
}
