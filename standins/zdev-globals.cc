// Stand-in for the global property defaults, until they land in hw/core:
// no default is applied.
#include "util/osdep.h"

#include "hw/zdev-core.h"

void zdev_prop_set_globals(Device *dev) {}
