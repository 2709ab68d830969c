// The option-set visitor: reads a typed record out of one option set.
//
// Each member is read from the option of the same name.  An option given
// several times is one value (the last wins) or, for a list member, one
// element per occurrence in order; an integer element may be an interval
// ("3-5", at most 65536 values) that expands into several elements.  The
// set's id is offered as a member "id".  An option that no member read
// fails the outermost record's check with "Invalid parameter '%s'".
//
// Booleans are "on", "yes", "y", "off", "no", "n" (case counts); integers
// have automatic base; sizes take suffixes.  Numbers, any-values, nulls and
// alternates cannot be read.
#pragma once

#include "zapi/visitor.h"

struct ZyvaOpts;

// opts is borrowed: it must outlive the visitor.
Visitor *opts_visitor_new(const ZyvaOpts *opts);
