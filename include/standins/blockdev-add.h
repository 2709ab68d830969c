// What start-up uses of the block management commands: the node that a
// -blockdev option opens ("blockdev-add").
//
// Stand-in: the management commands are not built yet, so no -blockdev
// node can be made (blockdev_create fails with a message); the block
// management commands replace this file.
#pragma once

#include "util/osdep.h"

struct Error;

// Creates the block node of a -blockdev text; false with an error.
bool blockdev_create(const char *text, Error **errp);
