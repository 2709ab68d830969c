// The watchpoint check until the CPU memory glue lands: no watchpoint
// exists, so every access proceeds.
#include "util/osdep.h"

#include "standins/watchpoint-check.h"

void check_watchpoint(int offset, int len, MemTxAttrs attrs, int flags)
{
}
