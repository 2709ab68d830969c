// The deallocation visitor: frees a typed record and everything it owns
// when the record's visit function walks it.  Optional members marked
// absent and enumerations are left alone.
#pragma once

#include "zapi/visitor.h"

Visitor *zapi_dealloc_visitor_new();
