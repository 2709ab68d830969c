// "memory-backend-ram": a back-end of anonymous host RAM.
#include "util/osdep.h"

#include "sysemu/hostmem.h"
#include "util/error.h"

namespace {

// The region is named after the back-end's id; it gets its migration id
// from the consumer that maps it.
void ram_backend_memory_alloc(HostMemoryBackend *backend, Error **errp)
{
    if (!backend->size) {
        error_set_generic(errp, "can't create backend with size 0");
        return;
    }
    Object *obj = OBJECT(backend);
    // A back-end made outside "/objects" (no parent) is named by its type.
    char *name = obj->parent ? object_get_canonical_path_component(obj)
                             : g_strdup(object_get_type_name(obj));
    memory_region_init_ram_shared_nomigrate(&backend->mr, obj, name, backend->size,
                                            backend->share, errp);
    g_free(name);
}

void ram_backend_class_init(ObjectClass *klass, void *data)
{
    MEMORY_BACKEND_CLASS(klass)->alloc = ram_backend_memory_alloc;
}

const TypeRegistration ram_backend_info = {
    .name = TYPE_MEMORY_BACKEND_RAM,
    .parent = TYPE_MEMORY_BACKEND,
    .class_init = ram_backend_class_init,
};

void register_types()
{
    type_register_static(&ram_backend_info);
}

} // namespace

type_init(register_types)
