// The x86 CPU's monitor commands (info tlb, info mem, info lapic, info
// ioapic, info sev, mce) and its register names for monitor expressions.
#pragma once

#include "util/osdep.h"

#include "monitor/hmp.h"
#include "monitor/monitor-reg.h"

struct Monitor;
struct ZDict;

void hmp_info_tlb(Monitor *mon, const ZDict *args);
void hmp_info_mem(Monitor *mon, const ZDict *args);
void hmp_mce(Monitor *mon, const ZDict *args);
void hmp_info_local_apic(Monitor *mon, const ZDict *args);
void hmp_info_io_apic(Monitor *mon, const ZDict *args);
void hmp_info_sev(Monitor *mon, const ZDict *args);

// The rows of the "info" table and of the command table are the
// target's (target_hmp_info_commands, target_hmp_commands).
