// Identifiers of user-named objects (devices, block nodes, ...).
#pragma once

#include "util/osdep.h"

struct Error;

// The subsystems whose generated ids are counted separately.
enum IdSubSystems {
    ID_ZDEV = 0,   // devices, tag "zdev"
    ID_BLOCK = 1,  // block nodes, tag "block"
    ID_MAX,
};

// True when id starts with an ASCII letter followed only by letters, digits,
// '-', '.' and '_'.
bool id_wellformed(const char *id);
// id_wellformed(), else false with the error every user-given id gets
// ("Parameter 'id' expects an identifier" and a hint on the form).
bool id_check_wellformed(const char *id, Error **errp);

// A new id "#<tag><counter><two random digits>".  The leading '#' makes it
// fail id_wellformed(), so it never collides with an id a user gave.  Free
// with g_free().
char *id_generate(IdSubSystems id);
