// The input visitor: fills a typed record from a value tree.
//
// Strict mode, for JSON input, wants every member in the JSON kind of its
// type.  Keyval mode, for trees of texts made by keyval_parse(), parses
// integers, sizes, booleans ("on"/"off") and numbers from text.  Both
// report missing, mistyped and unexpected members by their full path
// ("a.b", list elements as "a[1]" in strict mode and "a.1" in keyval mode).
#pragma once

#include "zapi/visitor.h"

struct Error;

// The visitor takes its own reference on obj, which must not be null.
Visitor *zobject_input_visitor_new(ZObject *obj);
Visitor *zobject_input_visitor_new_keyval(ZObject *obj);

// A text starting with '{' is JSON and gets a strict visitor; any other text
// is a key-value text (with the implied key for a leading bare value) and
// gets a keyval visitor.  Null with an error when the text does not parse.
Visitor *zobject_input_visitor_new_str(const char *str, const char *implied_key,
                                       Error **errp);
