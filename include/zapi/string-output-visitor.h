// The string output visitor: turns one scalar, or one list of integers, into
// a single text that the string input visitor reads back.
//
// Integer lists print folded into sorted ranges ("1-3,8").  The human form
// adds the hexadecimal form of integers ("255 (0xff)"), the unit of sizes
// ("1048576 (1 MiB)") and quotes around strings.  Doubles print in the
// shortest text that reads back as the same value; a double that is not
// finite fails.
#pragma once

#include "zapi/visitor.h"

// visit_complete(v, result) hands the text to the caller (g_free it);
// result must be the address given here, and *result is cleared now.
Visitor *string_output_visitor_new(bool human, char **result);
