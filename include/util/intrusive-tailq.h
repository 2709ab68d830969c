// Intrusive doubly linked lists with a tail, for plain records that are
// walked in both directions or kept in an order with insertion before a
// given element.
//
// Like IListLink/IListHead, both the link and the head are usable when
// zero-filled, so zero-filled records (object instances, caller-filled
// listener records) need no constructor.  The link member is named as a
// template argument:
//
//     struct Foo { int x; ITailLink<Foo> link; };
//     ITailHead<Foo> foos;
//     itailq_insert_tail<&Foo::link>(&foos, foo);
//     for (Foo *f = foos.first; f; f = f->link.next) { ... }
//     for (Foo *f = foos.last; f; f = f->link.prev) { ... }
#pragma once

#include "util/osdep.h"

template <typename T> struct ITailLink {
    T *next;
    T *prev;
    // False while the element is on no list.
    bool linked;
};

template <typename T> struct ITailHead {
    T *first;
    T *last;
};

template <typename T> inline bool itailq_empty(const ITailHead<T> *head)
{
    return head->first == nullptr;
}

// The spelling that assertions about empty lists print.
#define ZTAILQ_EMPTY(head) itailq_empty(head)

template <auto Link, typename T> inline void itailq_insert_tail(ITailHead<T> *head, T *elm)
{
    ITailLink<T> &l = elm->*Link;
    g_assert(!l.linked);
    l.next = nullptr;
    l.prev = head->last;
    if (head->last) {
        (head->last->*Link).next = elm;
    } else {
        head->first = elm;
    }
    head->last = elm;
    l.linked = true;
}

template <auto Link, typename T> inline void itailq_insert_head(ITailHead<T> *head, T *elm)
{
    ITailLink<T> &l = elm->*Link;
    g_assert(!l.linked);
    l.prev = nullptr;
    l.next = head->first;
    if (head->first) {
        (head->first->*Link).prev = elm;
    } else {
        head->last = elm;
    }
    head->first = elm;
    l.linked = true;
}

// Inserts elm just before pos, which is on the list.
template <auto Link, typename T>
inline void itailq_insert_before(ITailHead<T> *head, T *pos, T *elm)
{
    ITailLink<T> &l = elm->*Link;
    ITailLink<T> &p = pos->*Link;
    g_assert(!l.linked && p.linked);
    l.next = pos;
    l.prev = p.prev;
    if (p.prev) {
        (p.prev->*Link).next = elm;
    } else {
        head->first = elm;
    }
    p.prev = elm;
    l.linked = true;
}

// The element must be on this list.
template <auto Link, typename T> inline void itailq_remove(ITailHead<T> *head, T *elm)
{
    ITailLink<T> &l = elm->*Link;
    g_assert(l.linked);
    if (l.next) {
        (l.next->*Link).prev = l.prev;
    } else {
        head->last = l.prev;
    }
    if (l.prev) {
        (l.prev->*Link).next = l.next;
    } else {
        head->first = l.next;
    }
    l.next = nullptr;
    l.prev = nullptr;
    l.linked = false;
}

template <auto Link, typename T> inline bool itailq_is_linked(const T *elm)
{
    return (elm->*Link).linked;
}
