// JSON text to value trees and back.
//
// Reading accepts single-quoted strings beside double-quoted ones.  Writing
// is pure ASCII (everything else as \u escapes), members in the dictionary's
// iteration order; a double that is not finite is written as null.
#pragma once

#include "util/error.h"
#include "zobject/zobject.h"
#include "zobject/zstring.h"

// Parses a whole text; a text normally holds one value, and with several
// the last one is returned.  Empty or blank text, or text the lexer or the
// message limits reject, gives null without an error.  On an error the
// result is null.
//
// ap supplies the values of the escapes in the text:
//   %p  a ZObject * whose reference passes into the tree
//   %i  int32_t, as a boolean
//   %d, %ld  int32_t          %lld, %I64d  int64_t
//   %u, %lu  uint32_t         %llu, %I64u  uint64_t
//   %s  a text, copied        %f  double
ZObject *zobject_from_jsonv(const char *string, va_list *ap, Error **errp);
ZObject *zobject_from_json(const char *string, Error **errp);
// For templates the program supplies; any failure aborts.
ZObject *zobject_from_jsonf(const char *string, ...);

ZString *zobject_to_json(const ZObject *obj);
// One member or element per line, four spaces per level, no final newline.
ZString *zobject_to_json_pretty(const ZObject *obj);
void zobject_write_json(const ZObject *obj, ZString *str, bool pretty, int indent);
