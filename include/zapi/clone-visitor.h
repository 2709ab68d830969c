// The clone visitor: a deep copy of a typed record, made by walking it with
// its own visit function.  Every record, list node and text of the copy is
// new; a null text becomes the empty text.  Types with any-value members
// cannot be cloned.
#pragma once

#include "util/error.h"
#include "zapi/visitor.h"

Visitor *zapi_clone_visitor_new();

namespace zapi_detail {
// Lets member visits run without a record start, for zapi_clone_members().
void clone_visitor_enter_members(Visitor *v);
} // namespace zapi_detail

// A deep copy of src, or null for null.  Errors end the program.
template <typename T>
T *zapi_clone(const T *src, bool (*visit_type)(Visitor *, const char *, T **, Error **))
{
    if (!src) {
        return nullptr;
    }
    Visitor *v = zapi_clone_visitor_new();
    // The walk replaces the pointer with the copy.
    T *dst = const_cast<T *>(src);
    visit_type(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

// Copies the members of src into dst, which the caller provides (size bytes).
template <typename T>
void zapi_clone_members(T *dst, const T *src, size_t size,
                        bool (*visit_type_members)(Visitor *, T *, Error **))
{
    memcpy(static_cast<void *>(dst), src, size);
    Visitor *v = zapi_clone_visitor_new();
    zapi_detail::clone_visitor_enter_members(v);
    visit_type_members(v, dst, &error_abort);
    visit_free(v);
}
