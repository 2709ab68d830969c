// A printf-like output callback: the state dumps and the monitor's
// information commands print through one, so that the same code can write
// to a stream, the log or a monitor.
#pragma once

#include "util/osdep.h"

// opaque is whatever the callback's owner passes along (a FILE *, a
// Monitor *); the result is that of printf.
typedef int (*fprintf_function)(void *opaque, const char *fmt, ...) ZYVA_PRINTF(2, 3);

// The callback over a FILE * (stderr, the log stream).
ZYVA_PRINTF(2, 3) inline int file_fprintf(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = vfprintf(static_cast<FILE *>(opaque), fmt, ap);
    va_end(ap);
    return ret;
}
