// The parse of a whole text without escapes.  The JSON parser takes the
// tokens straight from the lexer as it splits them into messages, instead
// of queueing each message's tokens first; the outcome is what splitting
// the text with a message splitter and parsing each message with
// json_parser_parse() gives (see zobject_from_jsonv()).
#pragma once

#include "util/error.h"
#include "zobject/zobject.h"

ZObject *json_parse_text(const char *text, size_t len, Error **errp);
