// The schema's built-in list of unsigned 16-bit values, with its visit and
// free functions.
//
// Stand-in: the generated schema bindings replace this with their own.
#pragma once

#include "util/osdep.h"

struct Error;
struct Visitor;

struct uint16List {
    uint16List *next;
    uint16_t value;
};

// Input visitors build a new list into *obj; on failure *obj is freed and
// cleared.
bool visit_type_uint16List(Visitor *v, const char *name, uint16List **obj, Error **errp);
// Null is ignored.
void zapi_free_uint16List(uint16List *obj);
