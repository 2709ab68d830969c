// Visitors: one walk over a typed record.
//
// The visit function of a record type describes the record once, as a
// sequence of visit calls on its members; the visitor decides what a visit
// means: read the member from some input into the record (input visitors),
// write it from the record to some output (output visitors), copy it (the
// clone visitor) or free it (the deallocation visitor).
//
// Calling order that every visitor relies on:
// - Record: visit_start_struct(); when it fails the walk of the record
//   stops.  Otherwise, when a record exists, its members are visited in
//   declaration order (an optional member only when visit_optional() says
//   it is present), then visit_check_struct() unless an error occurred, and
//   visit_end_struct() in every case.  After an error with an input visitor
//   (visit_is_input()) the caller frees the partly built record.
// - List: visit_start_list(); then, from the head node, each element (with
//   a null name) and visit_next_list() until it returns null or an error
//   occurs; visit_check_list() unless an error occurred; visit_end_list() in
//   every case.
// - Alternate: visit_start_alternate(), the variant that the tag names,
//   visit_end_alternate().
// - A whole walk ends with visit_complete() (output visitors) and
//   visit_free().
//
// Every operation that can fail returns true on success; on failure it
// returns false with *errp set.  A visitor serves one thread for one walk.
#pragma once

#include "util/osdep.h"
#include "zapi/util.h"
#include "zobject/zobject.h"

struct Error;
struct Visitor;
struct ZNull;

// Numbered as tested: bit 0 is input, bit 1 is output, so a clone visitor
// passes both tests.
enum VisitorType : int32_t {
    VISITOR_INPUT = 1,
    VISITOR_OUTPUT = 2,
    VISITOR_CLONE = 1 | 2,
    VISITOR_DEALLOC = 4,
};

// The head of every list node: the next node, then the element.
struct GenericList {
    GenericList *next;
    char padding[];
};

// The head of every alternate: the kind of the variant present, then it.
struct GenericAlternate {
    ZType type;
    char padding[];
};

// Walk.  name is the member name within the enclosing record; null for list
// elements and at the top level.  A null obj visits a record without
// storage of its own (an implicit record).
bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp);
// Reports members left over (input visitors).
bool visit_check_struct(Visitor *v, Error **errp);
void visit_end_struct(Visitor *v, void **obj);

bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp);
// The node after tail, or null at the end.  Input visitors allocate it.
GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size);
// Reports elements left over (input visitors).
bool visit_check_list(Visitor *v, Error **errp);
void visit_end_list(Visitor *v, void **list);

bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                           Error **errp);
void visit_end_alternate(Visitor *v, void **obj);

// Whether the optional member is present.  Input visitors store it in
// *present; other visitors return the caller's flag unchanged.
bool visit_optional(Visitor *v, const char *name, bool *present);

// True only for a visitor of exactly the input kind.
bool visit_is_input(Visitor *v);

// Hands an output visitor's result to the pointer given at its creation.
void visit_complete(Visitor *v, void *opaque);
// Null is ignored.
void visit_free(Visitor *v);

// Scalars.  Sized integers outside their type's range fail with
// "Parameter '%s' expects %s" and leave *obj unchanged.
bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp);
bool visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp);
bool visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp);
bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp);
bool visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp);
bool visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp);
bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp);
// A byte count; visitors that accept size suffixes parse them.
bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp);
bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp);
// Input visitors store a new text (the caller frees it) exactly when they
// succeed.
bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp);
bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp);
bool visit_type_any(Visitor *v, const char *name, ZObject **obj, Error **errp);
bool visit_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp);
// An enumeration held in an int: input reads a name of the table, output
// writes the value's name; clone and deallocation visitors do nothing.
bool visit_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                     Error **errp);
