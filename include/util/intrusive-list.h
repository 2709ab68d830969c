// Intrusive doubly linked lists for plain records.
//
// The element embeds an IListLink and the list head is an IListHead; both
// are zero-initialised when empty, so records that are zero-filled (object
// instances, class records) need no constructor.  The link member is named
// as a template argument:
//
//     struct Foo { int x; IListLink<Foo> link; };
//     IListHead<Foo> foos;
//     ilist_insert_head<&Foo::link>(&foos, foo);
//     for (Foo *f = foos.first; f; f = f->link.next) { ... }
#pragma once

#include "util/osdep.h"

template <typename T> struct IListLink {
    T *next;
    // The previous element's next, or the head's first; null while the
    // element is on no list.
    T **pprev;
};

template <typename T> struct IListHead {
    T *first;
};

template <typename T> inline bool ilist_empty(const IListHead<T> *head)
{
    return head->first == nullptr;
}

template <auto Link, typename T> inline void ilist_insert_head(IListHead<T> *head, T *elm)
{
    IListLink<T> &l = elm->*Link;
    l.next = head->first;
    if (l.next) {
        (l.next->*Link).pprev = &l.next;
    }
    head->first = elm;
    l.pprev = &head->first;
}

// Walks the list to its end: for short lists kept in insertion order.
template <auto Link, typename T> inline void ilist_insert_tail(IListHead<T> *head, T *elm)
{
    T **slot = &head->first;
    while (*slot) {
        slot = &((*slot)->*Link).next;
    }
    IListLink<T> &l = elm->*Link;
    l.next = nullptr;
    l.pprev = slot;
    *slot = elm;
}

// The element must be on a list.
template <auto Link, typename T> inline void ilist_remove(T *elm)
{
    IListLink<T> &l = elm->*Link;
    g_assert(l.pprev != nullptr);
    if (l.next) {
        (l.next->*Link).pprev = l.pprev;
    }
    *l.pprev = l.next;
    l.next = nullptr;
    l.pprev = nullptr;
}

template <auto Link, typename T> inline bool ilist_is_linked(const T *elm)
{
    return (elm->*Link).pprev != nullptr;
}
