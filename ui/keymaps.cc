// Keyboard layouts: files that map host keysyms to scancodes with their
// modifiers, parsed into a hash table, and the lookups over it.
//
// No front end of this system loads a layout: the caller supplies the
// keysym name table.
#include "util/osdep.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sysemu/datadir.h"
#include "trace/trace-ui.h"
#include "ui/input.h"
#include "util/error-report.h"

namespace {

// Builds a table from keysym to scancodes out of a layout file and answers lookups from it.
// keymap_init starts keymap_parse_file with no layout; that function allocates one, hands ordinary
// lines to parse_line and calls itself for includes, so that all files fill the same table.
// parse_line turns names into keysyms with keymap_get_keysym and stores each code together with
// its modifier bits, which keymap_keysym_to_scancode later compares with the modifiers held. The
// caller ends the layout's life with keymap_free.
constexpr size_t LINE_MAX_BYTES = 1024;
constexpr size_t NAME_MAX_BYTES = 63;
// Includes nest at most this deep, so a file that includes itself ends.
constexpr int INCLUDE_DEPTH_MAX = 16;
// Shared by the nested calls of keymap_parse_file: raised around each include and lowered after
// it, so it is back at 0 when the outermost call returns.
int include_depth;

// The codes of one keysym in file order, each with its modifier bits included. The order matters,
// because the first one is the fallback of the lookup.
struct KeysymCodes {
    int count;
    uint16_t keycodes[KEYMAP_MAX_KEYCODES];
};

void add_keysym(const char *line, int keysym, int keycode, KeymapLayout *k);

} // namespace

// The keys are the keysyms themselves stored as pointers; the values are KeysymCodes owned by the
// table.
struct KeymapLayout {
    GHashTable *hash;
};

namespace {

void add_keysym(const char *line, int keysym, int keycode, KeymapLayout *k)
{
    auto *keycodes = static_cast<KeysymCodes *>(
        g_hash_table_lookup(k->hash, GINT_TO_POINTER(keysym)));
    if (keycodes) {
        // Further codes are appended, repeated ones too. Once the array is full, a code is dropped
        // with a warning and the earlier ones stay.
        if (size_t(keycodes->count) < KEYMAP_MAX_KEYCODES) {
            keycodes->keycodes[keycodes->count++] = uint16_t(keycode);
        } else {
            warn_report("more than %zd keycodes for keysym %d", KEYMAP_MAX_KEYCODES, keysym);
        }
        return;
    }
    keycodes = g_new0(KeysymCodes, 1);
    keycodes->keycodes[keycodes->count++] = uint16_t(keycode);
    g_hash_table_replace(k->hash, GINT_TO_POINTER(keysym), keycodes);
    trace_keymap_add(keysym, keycode, line);
}

// Reads a name, one space, a number and optional words. Example: "a 0x1e addupper" gives the
// keysym of "a" the code 0x1e and that of "A" the code 0x1e | SCANCODE_SHIFT. Lines with no space,
// an empty name or an unknown name add nothing.
void parse_line(const KeysymName *table, char *line, KeymapLayout *k)
{
    const char *end_of_keysym = line;
    while (*end_of_keysym != '\0' && *end_of_keysym != ' ') {
        end_of_keysym++;
    }
    if (*end_of_keysym == '\0') {
        return;
    }
    char keyname[NAME_MAX_BYTES + 1];
    // Longer names are cut to 63 bytes so that the terminator still fits.
    const size_t len = std::min(size_t(end_of_keysym - line), NAME_MAX_BYTES);
    memcpy(keyname, line, len);
    keyname[len] = '\0';
    if (!len) {
        return;
    }
    const int keysym = keymap_get_keysym(table, keyname);
    if (keysym == 0) {
        return;
    }
    const char *rest = end_of_keysym + 1;
    // Base 0 takes decimal, 0x and leading-zero octal numbers and stops at the first other
    // character, which leaves the words behind the number for the searches below.
    int keycode = int(strtol(rest, nullptr, 0));
    if (strstr(rest, "shift")) {
        keycode |= SCANCODE_SHIFT;
    }
    if (strstr(rest, "altgr")) {
        keycode |= SCANCODE_ALTGR;
    }
    if (strstr(rest, "ctrl")) {
        keycode |= SCANCODE_CTRL;
    }
    add_keysym(line, keysym, keycode, k);
    if (strstr(rest, "addupper")) {
        for (char *c = keyname; *c; c++) {
            *c = char(g_ascii_toupper(*c));
        }
        // The upper-case name need not exist; then only the first entry is made.
        const int upper = keymap_get_keysym(table, keyname);
        if (upper) {
            add_keysym(line, upper, keycode | SCANCODE_SHIFT, k);
        }
    }
}

} // namespace

// With a null k it allocates the layout, otherwise it adds to the one given. Returns null when the
// file can't be read, and then leaves k as it was.
KeymapLayout *keymap_parse_file(const KeysymName *table, const char *language, KeymapLayout *k)
{
    char *filename = zyva_find_file(ZYVA_FILE_TYPE_KEYMAP, language);
    trace_keymap_parse(filename ? filename : "(none)");
    FILE *f = filename ? fopen(filename, "r") : nullptr;
    g_free(filename);
    if (!f) {
        fprintf(stderr, "Could not read keymap file: '%s'\n", language);
        return nullptr;
    }
    if (!k) {
        k = g_new0(KeymapLayout, 1);
        // Only values need a destructor, as the keys are plain integers.
        k->hash = g_hash_table_new_full(nullptr, nullptr, nullptr, g_free);
    }
    char line[LINE_MAX_BYTES];
    while (fgets(line, sizeof(line), f)) {
        const size_t len = strlen(line);
        // The last line of a file may come without a newline.
        if (len > 0 && line[len - 1] == '\n') {
            line[len - 1] = '\0';
        }
        if (line[0] == '#' || strncmp(line, "map ", 4) == 0) {
            continue;
        }
        if (strncmp(line, "include ", 8) == 0) {
            if (include_depth < INCLUDE_DEPTH_MAX) {
                include_depth++;
                // The result is not needed: k exists by now and is filled in place. If the
                // included file can't be read, a message is printed and the rest of this file
                // still loads.
                keymap_parse_file(table, line + 8, k);
                include_depth--;
            }
            continue;
        }
        parse_line(table, line, k);
    }
    fclose(f);
    return k;
}

KeymapLayout *keymap_init(const KeysymName *table, const char *language)
{
    return keymap_parse_file(table, language, nullptr);
}

void keymap_free(KeymapLayout *k)
{
    if (k) {
        g_hash_table_destroy(k->hash);
        g_free(k);
    }
}

// The table ends at an entry with a null name and is searched before the U form is tried. "U20ac"
// yields 0x20ac. As 0 means unknown, "U0000" counts as unknown too.
int keymap_get_keysym(const KeysymName *table, const char *name)
{
    for (const KeysymName *p = table; p->name; p++) {
        if (strcmp(p->name, name) == 0) {
            return p->keysym;
        }
    }
    // "U" and four hexadecimal digits: the Unicode keysym itself.
    if (name[0] == 'U' && strlen(name) == 5) {
        char *end = nullptr;
        const long ret = strtol(name + 1, &end, 16);
        if (*end == '\0' && ret > 0) {
            return int(ret);
        }
    }
    return 0;
}

int keymap_keysym_to_scancode(KeymapLayout *k, int keysym, bool shift, bool altgr, bool ctrl)
{
    auto *keycodes = static_cast<KeysymCodes *>(
        g_hash_table_lookup(k->hash, GINT_TO_POINTER(keysym)));
    if (!keycodes || keycodes->count == 0) {
        trace_keymap_unmapped(keysym);
        warn_report("no scancode found for keysym %d", keysym);
        return 0;
    }
    // A single code is returned whatever modifiers are held.
    if (keycodes->count == 1) {
        return keycodes->keycodes[0];
    }
    const int mods = (shift ? SCANCODE_SHIFT : 0) | (altgr ? SCANCODE_ALTGR : 0) |
                     (ctrl ? SCANCODE_CTRL : 0);
    // Wants an exact match of the modifiers: with codes 0x1e and 0x1e | SCANCODE_SHIFT, holding
    // shift picks the second. If none matches, the first code is returned. The result still
    // carries its modifier bits.
    for (int i = 0; i < keycodes->count; i++) {
        if ((keycodes->keycodes[i] & SCANCODE_MODIFIERS) == mods) {
            return keycodes->keycodes[i];
        }
    }
    return keycodes->keycodes[0];
}

bool keymap_keycode_is_keypad(KeymapLayout *k, int keycode)
{
    return keycode >= 0x47 && keycode <= 0x53;
}

bool keymap_keysym_is_numlock(KeymapLayout *k, int keysym)
{
    switch (keysym) {
    case 0xffac: // separator
    case 0xffae: // decimal
        return true;
    }
    return keysym >= 0xffb0 && keysym <= 0xffb9;
}
