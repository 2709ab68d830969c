// RAM-block notifiers: the registrants (the hardware accelerator) hear about
// the host range of every RAM block that is created or freed.
#include "util/osdep.h"

#include "sysemu/numa.h"

namespace {

IListHead<RAMBlockNotifier> ram_list_notifiers;

} // namespace

void ram_block_notifier_add(RAMBlockNotifier *n)
{
    ilist_insert_head<&RAMBlockNotifier::link>(&ram_list_notifiers, n);
}

void ram_block_notifier_remove(RAMBlockNotifier *n)
{
    ilist_remove<&RAMBlockNotifier::link>(n);
}

void ram_block_notify_add(void *host, size_t size)
{
    for (RAMBlockNotifier *n = ram_list_notifiers.first; n; n = n->link.next) {
        if (n->ram_block_added) {
            n->ram_block_added(n, host, size);
        }
    }
}

void ram_block_notify_remove(void *host, size_t size)
{
    for (RAMBlockNotifier *n = ram_list_notifiers.first; n; n = n->link.next) {
        if (n->ram_block_removed) {
            n->ram_block_removed(n, host, size);
        }
    }
}
