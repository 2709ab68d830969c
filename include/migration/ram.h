// Guest RAM in a migration: the transfer counters and the totals that
// query-migrate reports.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-migration.h"

struct Error;

// Process-wide, never reset between migrations.
extern MigrationStats ram_counters;
extern XbzrleCacheStats xbzrle_counters;

// The sum of the used lengths of all RAM blocks.
uint64_t ram_bytes_total();
// The dirty bytes still to send; 0 while no RAM migration runs.
uint64_t ram_bytes_remaining();
// Replaces the XBZRLE cache, when one exists, by one of new_size bytes
// (its entries are lost): 0, or -1 with *errp set.
int xbzrle_cache_resize(int64_t new_size, Error **errp);
