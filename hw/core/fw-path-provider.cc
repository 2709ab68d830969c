// The "fw-path-provider" interface.
#include "util/osdep.h"

#include "hw/fw-path-provider.h"

namespace {

const TypeRegistration fw_path_provider_info = {
    .name = TYPE_FW_PATH_PROVIDER,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(FWPathProviderClass),
};

void fw_path_provider_register_types()
{
    type_register_static(&fw_path_provider_info);
}

} // namespace

type_init(fw_path_provider_register_types)

    char *fw_path_provider_get_dev_path(FWPathProvider *p, Bus *bus, Device *dev)
{
    FWPathProviderClass *k = FW_PATH_PROVIDER_GET_CLASS(p);
    return k->get_dev_path(p, bus, dev);
}

char *fw_path_provider_try_get_dev_path(Object *obj, Bus *bus, Device *dev)
{
    auto *p = reinterpret_cast<FWPathProvider *>(object_dynamic_cast(obj, TYPE_FW_PATH_PROVIDER));
    return p ? fw_path_provider_get_dev_path(p, bus, dev) : nullptr;
}
