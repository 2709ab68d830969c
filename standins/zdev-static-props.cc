// Stand-in for the installation of static device properties, until it
// lands in hw/core: no property is installed.
#include "util/osdep.h"

#include "hw/zdev-core.h"

void zdev_property_add_static(Device *dev, const DeviceProperty *prop, Error **errp) {}
