// Notifier lists: one module announces an event to listeners it does not
// know.  A listener embeds a Notifier in its own state, sets `notify` and
// adds it to the list; the callback recovers its state with container_of().
//
// The lists own nothing and take no lock: the owner of a list serialises
// adding, removing and notifying.
#pragma once

#include "util/osdep.h"

struct Notifier {
    void (*notify)(Notifier *notifier, void *data);
    // List link; left as it was by removal.
    Notifier *next = nullptr;
    Notifier **pprev = nullptr; // the previous record's next, or the head
};

struct NotifierList {
    Notifier *head = nullptr;
};

// A listener that can veto: a non-zero result stops the walk.
struct NotifierWithReturn {
    int (*notify)(NotifierWithReturn *notifier, void *data);
    NotifierWithReturn *next = nullptr;
    NotifierWithReturn **pprev = nullptr;
};

struct NotifierWithReturnList {
    NotifierWithReturn *head = nullptr;
};

void notifier_list_init(NotifierList *list);
// Inserts at the head: listeners added later are called first.
void notifier_list_add(NotifierList *list, Notifier *notifier);
// Unlinks the record from whatever list holds it.
void notifier_remove(Notifier *notifier);
// Calls every callback, head first.  A callback may remove its own record.
void notifier_list_notify(NotifierList *list, void *data);

void notifier_with_return_list_init(NotifierWithReturnList *list);
void notifier_with_return_list_add(NotifierWithReturnList *list, NotifierWithReturn *notifier);
void notifier_with_return_remove(NotifierWithReturn *notifier);
// Calls the callbacks head first until one returns non-zero, and returns
// that value; 0 when every callback returned 0 or the list is empty.
int notifier_with_return_list_notify(NotifierWithReturnList *list, void *data);
