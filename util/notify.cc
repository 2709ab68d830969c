// Notifier lists: intrusive lists of callbacks, newest first.
#include "util/osdep.h"
#include "util/notify.h"

namespace {

template <typename N>
void link_at_head(N **head, N *n)
{
    n->next = *head;
    if (n->next) {
        n->next->pprev = &n->next;
    }
    *head = n;
    n->pprev = head;
}

template <typename N>
void unlink(N *n)
{
    if (n->next) {
        n->next->pprev = n->pprev;
    }
    *n->pprev = n->next;
}

} // namespace

void notifier_list_init(NotifierList *list)
{
    list->head = nullptr;
}

void notifier_list_add(NotifierList *list, Notifier *notifier)
{
    link_at_head(&list->head, notifier);
}

void notifier_remove(Notifier *notifier)
{
    unlink(notifier);
}

void notifier_list_notify(NotifierList *list, void *data)
{
    // The next record is read first so that a callback may remove its own.
    for (Notifier *n = list->head, *next; n; n = next) {
        next = n->next;
        n->notify(n, data);
    }
}

void notifier_with_return_list_init(NotifierWithReturnList *list)
{
    list->head = nullptr;
}

void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier)
{
    link_at_head(&list->head, notifier);
}

void notifier_with_return_remove(NotifierWithReturn *notifier)
{
    unlink(notifier);
}

int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data)
{
    for (NotifierWithReturn *n = list->head, *next; n; n = next) {
        next = n->next;
        int ret = n->notify(n, data);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}
