// The parse of a whole text without escapes, which builds the values as
// the lexer hands over the tokens instead of queueing each message's
// tokens first.  It gives what splitting the text into messages and
// parsing each with json_parser_parse() gives (see zobject_from_jsonv()).
#pragma once

#include "util/error.h"
#include "zobject/zobject.h"

ZObject *json_parse_text(const char *text, size_t len, Error **errp);
