// Stand-in for start-up's escape-character setting (see
// standins/term-escape-char.h); the default is control-A.
#include "util/osdep.h"

#include "standins/term-escape-char.h"

int term_escape_char = 0x01;
