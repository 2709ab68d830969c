// The watchpoint check that runs on every access to a watched page.
//
// Stand-in until the CPU memory glue lands: no watchpoint can be inserted
// yet, so nothing ever matches.
#pragma once

#include "util/osdep.h"

#include "exec/memattrs.h"

// offset is within the page; flags is BP_ACCESS_READ or BP_ACCESS_WRITE.
void check_watchpoint(int offset, int len, MemTxAttrs attrs, int flags);
