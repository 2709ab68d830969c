// The output visitor: builds a value tree from a typed record.
//
// Records become dictionaries, lists lists, scalars values; a null text is
// output as the empty string.  Alternates are walked through their variant
// alone, and optional members are output as the record's presence flags
// say.  A double that is not finite has no value form and fails.
#pragma once

#include "zapi/visitor.h"

// visit_complete(v, result) stores the tree (a new reference the caller
// owns) through result, which must be the address given here; *result is
// cleared now.
Visitor *zobject_output_visitor_new(ZObject **result);
