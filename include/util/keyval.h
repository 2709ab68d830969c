// Key-value texts: "key=value,key=value" with dotted keys that build nested
// dictionaries ("a.b=1") and decimal fragments that make lists ("x.0=a").
// Every leaf is text; a typed reader converts it.  ",," in a value stands for
// one comma.  A key fragment is at most 127 characters.
#pragma once

#include "util/osdep.h"

struct Error;
struct ZDict;

// A new dictionary, or null with an error.  With an implied key, a first
// element without "=" is the value of that key.
ZDict *keyval_parse(const char *params, const char *implied_key, Error **errp);
