// Internal snapshots of the whole machine inside its disk images, and the
// stream over a block node's VM-state area.
#pragma once

#include "util/osdep.h"

struct BlockNode;
struct Error;
struct ZYVAFile;

// name null: named after the local time.  0 or a negative value.
int save_snapshot(const char *name, Error **errp);
// Does not stop or start the machine.  0 or a negative errno.
int load_snapshot(const char *name, Error **errp);
// A stream over bs's VM-state area from offset 0; closing flushes bs.
ZYVAFile *zyva_fopen_bdrv(BlockNode *bs, bool is_writable);

struct Monitor;
struct ZDict;

// The human monitor's savevm, loadvm and delvm.
void hmp_savevm(Monitor *mon, const ZDict *args);
void hmp_loadvm(Monitor *mon, const ZDict *args);
void hmp_delvm(Monitor *mon, const ZDict *args);
