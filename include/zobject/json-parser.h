// JSON parser: the token queue of one message to a value tree.
//
// Standard JSON plus single-quoted strings and %-escapes that take their
// values from an argument list (see zjson.h).  A null queue, the streamer's
// bad-message signal, gives null without an error.
#pragma once

#include "util/error.h"
#include "zobject/zobject.h"

// Parses the first value of the queue and frees the queue.  ap is null when
// the text must not contain escapes; an escape then yields no value and no
// error.
ZObject *json_parser_parse(GQueue *tokens, va_list *ap, Error **errp);
ZObject *json_parser_parse_noerr(GQueue *tokens, va_list *ap);
