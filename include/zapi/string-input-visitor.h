// The string input visitor: reads one scalar, or one list of integers, from
// a single text.
//
// Integer texts are values and ranges separated by commas ("1-3,8" is the
// list 1, 2, 3, 8), read with automatic base; a range holds at most 65536
// values.  The list is handed out sorted as unsigned numbers, overlapping
// and adjacent ranges merged.  Booleans are "on", "yes", "true", "off",
// "no", "false" in any letter case.  Unsigned members accept values up to
// 18446744073709551615; signed members refuse values above 2^63 - 1.
#pragma once

#include "zapi/visitor.h"

// str is borrowed: it must outlive the visitor.
Visitor *string_input_visitor_new(const char *str);
