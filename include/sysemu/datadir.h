// The data directories and the search for firmware images and keymaps.
#pragma once

#include "util/osdep.h"

inline constexpr int MAX_DATA_DIRS = 16;

enum ZyvaFileKind : int {
    ZYVA_FILE_TYPE_BIOS = 0,
    ZYVA_FILE_TYPE_KEYMAP = 1,
};

// A new copy of the executable's directory.
char *os_find_datadir();
// Appends a directory; ignores null, duplicates and a 17th directory.
void zyva_add_data_dir(const char *path);
// The registered directories in search order (count in *n).
const char *const *zyva_data_dirs(int *n);
// After the -L directories: the built-in firmware path, the executable's
// directory and the installed data directory.  With list, prints every
// directory on standard output and exits 0.
void zyva_add_default_data_dirs(bool list);
// The path of a readable data file, new, or null.
char *zyva_find_file(int type, const char *name);
