// The "fw-path-provider" interface: an object that supplies the firmware
// path element of a device below it.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "zom/object.h"

struct Bus;
struct Device;

#define TYPE_FW_PATH_PROVIDER "fw-path-provider"

// An object that implements the interface; never a record of its own.
struct FWPathProvider;

struct FWPathProviderClass {
    InterfaceClass parent_class;

    // An owned text or null.
    char *(*get_dev_path)(FWPathProvider *p, Bus *bus, Device *dev);
};
static_assert(std::is_standard_layout_v<FWPathProviderClass> &&
              std::is_trivially_default_constructible_v<FWPathProviderClass>);

#define FW_PATH_PROVIDER(obj) INTERFACE_CHECK(FWPathProvider, (obj), TYPE_FW_PATH_PROVIDER)
#define FW_PATH_PROVIDER_CLASS(klass)                                                              \
    OBJECT_CLASS_CHECK(FWPathProviderClass, (klass), TYPE_FW_PATH_PROVIDER)
#define FW_PATH_PROVIDER_GET_CLASS(obj)                                                            \
    OBJECT_GET_CLASS(FWPathProviderClass, (obj), TYPE_FW_PATH_PROVIDER)

char *fw_path_provider_get_dev_path(FWPathProvider *p, Bus *bus, Device *dev);
// Null when obj does not implement the interface.
char *fw_path_provider_try_get_dev_path(Object *obj, Bus *bus, Device *dev);
