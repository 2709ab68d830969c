// What device properties use of the character devices: lookup by label and
// binding a device's front end.
//
// Stand-in: character devices are plain records with a label and at most
// one front end; zyva_chr_standin_new() makes one in place of -chardev and
// goes away with this file.
#pragma once

#include "util/osdep.h"

struct Error;
struct CharFrontEnd;

struct Chardev {
    char *label;
    // The bound front end, or null.
    CharFrontEnd *fe;
};

// Embedded in the device that uses a character device.
struct CharFrontEnd {
    // Null while unbound.
    Chardev *chr;
    int32_t tag;
};

// The character device with that id, or null.
Chardev *zyva_chr_find(const char *label);
// Binds fe to chr; false with "Device '%s' is in use" when chr already has
// a front end.
bool zyva_chr_fe_init(CharFrontEnd *fe, Chardev *chr, Error **errp);
// Unbinds fe; with del the character device is deleted too.
void zyva_chr_fe_deinit(CharFrontEnd *fe, bool del);

// A character device labelled label; lives for the process.
Chardev *zyva_chr_standin_new(const char *label);
