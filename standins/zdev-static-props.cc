// Stand-in for the static device properties and global defaults, until
// they land in hw/core: no property is installed and no default applied.
#include "util/osdep.h"

#include "hw/zdev-core.h"

void zdev_property_add_static(Device *dev, const DeviceProperty *prop, Error **errp)
{
}

void zdev_prop_set_globals(Device *dev)
{
}
