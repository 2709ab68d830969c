// Wire names of the error classes, indexed by ErrorClass.
#include "util/osdep.h"
#include "standins/error-class.h"

namespace {

// In ErrorClass order: the class number is the index.
constexpr const char *error_class_names[] = {
    "GenericError",
    "CommandNotFound",
    "DeviceNotActive",
    "DeviceNotFound",
    "KVMMissingCap",
};
static_assert(ARRAY_SIZE(error_class_names) == ERROR_CLASS__MAX);

} // namespace

const ZEnumLookup ErrorClass_lookup = {
    .array = error_class_names,
    .size = ERROR_CLASS__MAX,
};
