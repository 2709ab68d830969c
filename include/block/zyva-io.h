// The disk exerciser: a small command interpreter that drives one block
// backend directly ("read -v 0 512", "write -P 0xcd 0 4k", "map", "help").
#pragma once

#include "util/osdep.h"

struct BlockBackend;

// Runs one command line against blk (which may be null for the commands
// that need no file).  Reports go to standard output, some diagnostics to
// standard error.  False when the line is empty or names no command.
bool zyva_io_command(BlockBackend *blk, const char *cmd);
