// The inside of a visitor, for the visitor kinds that implement it.
//
// Every concrete visitor embeds Visitor as its first member and fills the
// operation slots; a slot marked optional may stay null.  Slots report
// failure only through errp; the visit_*() operations of visitor.h check
// the contracts between the walking code and the visitor around them.
#pragma once

#include "zapi/visitor.h"

struct Visitor {
    void (*start_struct)(Visitor *v, const char *name, void **obj, size_t size, Error **errp);
    void (*check_struct)(Visitor *v, Error **errp); // optional
    void (*end_struct)(Visitor *v, void **obj);

    void (*start_list)(Visitor *v, const char *name, GenericList **list, size_t size,
                       Error **errp);
    GenericList *(*next_list)(Visitor *v, GenericList *tail, size_t size);
    void (*check_list)(Visitor *v, Error **errp); // optional
    void (*end_list)(Visitor *v, void **list);

    void (*start_alternate)(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                            Error **errp); // optional; required of input visitors
    void (*end_alternate)(Visitor *v, void **obj); // optional

    void (*type_int64)(Visitor *v, const char *name, int64_t *obj, Error **errp);
    void (*type_uint64)(Visitor *v, const char *name, uint64_t *obj, Error **errp);
    // optional: sizes otherwise go through type_uint64
    void (*type_size)(Visitor *v, const char *name, uint64_t *obj, Error **errp);
    void (*type_bool)(Visitor *v, const char *name, bool *obj, Error **errp);
    void (*type_str)(Visitor *v, const char *name, char **obj, Error **errp);
    void (*type_number)(Visitor *v, const char *name, double *obj, Error **errp);
    void (*type_any)(Visitor *v, const char *name, ZObject **obj, Error **errp);
    void (*type_null)(Visitor *v, const char *name, ZNull **obj, Error **errp);

    void (*optional)(Visitor *v, const char *name, bool *present); // optional

    VisitorType type;

    // optional, but every output visitor has one
    void (*complete)(Visitor *v, void *opaque);
    void (*free)(Visitor *v);
};
