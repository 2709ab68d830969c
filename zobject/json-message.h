// Where a message ends: the rule of the JSON message splitter, shared by
// the splitter and the parser of whole texts, which splits as it parses.
#pragma once

#include "zobject/json-streamer.h"

enum class JSONMessageStep {
    More,      // inside an open object or array: wait for more tokens
    Complete,  // the tokens so far are one message
    Bad,       // a lexer error or an exceeded limit: drop the message
};

// Accounts for one more token of the current message, already counted in
// count, and says what it does to the message.  The caller starts afresh
// (zero counts and size) after a complete or bad message.
inline JSONMessageStep json_message_step(int32_t &braces, int32_t &brackets, size_t &size,
                                         size_t count, JSONTokenType type, size_t len)
{
    switch (type) {
    case JSON_LCURLY:
        braces++;
        break;
    case JSON_RCURLY:
        braces--;
        break;
    case JSON_LSQUARE:
        brackets++;
        break;
    case JSON_RSQUARE:
        brackets--;
        break;
    default:
        break;
    }
    size += len;

    if (likely(type != JSON_ERROR && braces >= 0 && brackets >= 0 && (braces | brackets) != 0 &&
               size <= JSON_MAX_TOKEN_SIZE && count <= JSON_MAX_TOKEN_COUNT &&
               braces + brackets <= JSON_MAX_NESTING)) {
        return JSONMessageStep::More;
    }
    if (type == JSON_ERROR) {
        return JSONMessageStep::Bad;
    }
    // A scalar on its own, balanced brackets, or a surplus closing bracket,
    // which ends the message at once.  The limits apply only while a
    // structure is open.
    if ((braces == 0 && brackets == 0) || braces < 0 || brackets < 0) {
        return JSONMessageStep::Complete;
    }
    return JSONMessageStep::Bad;
}
