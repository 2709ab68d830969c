// The data directories and the search for firmware images and keymaps.
#include "util/osdep.h"

#include <unistd.h>

#include "sysemu/datadir.h"
#include "trace/trace-root.h"
#include "util/oslib.h"

#ifndef ZYVA_FIRMWARE_PATH
// Keeps an ordered table of data directories and looks files up in it. zyva_find_file() walks the
// table from the front, so a directory added earlier wins over a later one, and those added before
// the defaults override them. The table holds its own copies of the paths; a null, a repeat or a
// path beyond MAX_DATA_DIRS is dropped without an error.
#define ZYVA_FIRMWARE_PATH "/usr/local/share/zyva-firmware"
#endif
#ifndef ZYVA_DATA_DIR
#define ZYVA_DATA_DIR "/usr/local/share/zyva"
#endif

namespace {

const char *data_dir[MAX_DATA_DIRS];
int data_dir_idx;

} // namespace

char *os_find_datadir()
{
    return zyva_get_exec_dir();
}

void zyva_add_data_dir(const char *path)
{
    if (!path || data_dir_idx == MAX_DATA_DIRS) {
        return;
    }
    for (int i = 0; i < data_dir_idx; i++) {
        if (!strcmp(data_dir[i], path)) {
            return;
        }
    }
    data_dir[data_dir_idx++] = g_strdup(path);
}

const char *const *zyva_data_dirs(int *n)
{
    *n = data_dir_idx;
    return data_dir;
}

void zyva_add_default_data_dirs(bool list)
{
    // Split at semicolons: "/a;/b" gives two directories, searched in that order.
    gchar **dirs = g_strsplit(ZYVA_FIRMWARE_PATH, ";", 0);
    for (gchar **d = dirs; *d; d++) {
        zyva_add_data_dir(*d);
    }
    g_strfreev(dirs);
    char *exec_dir = os_find_datadir();
    zyva_add_data_dir(exec_dir);
    // Run from the build tree, the data files sit in its data directory.
#ifdef ZYVA_BUILD_DIR
    if (exec_dir && !strcmp(exec_dir, ZYVA_BUILD_DIR)) {
        zyva_add_data_dir(ZYVA_BUILD_DIR "/data");
    } else {
        zyva_add_data_dir(ZYVA_DATA_DIR);
    }
#else
    zyva_add_data_dir(ZYVA_DATA_DIR);
#endif
    g_free(exec_dir);
    // Prints the whole table, including directories added before the defaults, and ends the
    // program.
    if (list) {
        for (int i = 0; i < data_dir_idx; i++) {
            printf("%s\n", data_dir[i]);
        }
        exit(0);
    }
}

char *zyva_find_file(int type, const char *name)
{
    // The name as given comes first, so a readable path wins over the data directories.
    if (access(name, R_OK) == 0) {
        trace_load_file(name, name);
        return g_strdup(name);
    }
    const char *subdir;
    switch (type) {
    case ZYVA_FILE_TYPE_BIOS:
        subdir = "";
        break;
    case ZYVA_FILE_TYPE_KEYMAP:
        subdir = "keymaps/";
        break;
    default:
        abort();
    }
    for (int i = 0; i < data_dir_idx; i++) {
        // Keymap "de" in "/d" gives "/d/keymaps/de". A match is returned as is, and the caller
        // must free it.
        char *buf = g_strdup_printf("%s/%s%s", data_dir[i], subdir, name);
        if (access(buf, R_OK) == 0) {
            trace_load_file(name, buf);
            return buf;
        }
        g_free(buf);
    }
    return nullptr;
}
