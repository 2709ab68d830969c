// Containers: plain objects that only group their children, and the lookup
// that makes them along a path.
#include "util/osdep.h"
#include "util/error.h"
#include "zom/object.h"

namespace {

void container_register_types()
{
    static const TypeRegistration container_info = {
        .name = TYPE_CONTAINER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Object),
    };
    type_register_static(&container_info);
}

} // namespace

type_init(container_register_types)

Object *container_get(Object *root, const char *path)
{
    char **parts = g_strsplit(path, "/", 0);
    g_assert(parts != NULL && parts[0] != NULL && !parts[0][0]);

    Object *obj = root;
    for (int i = 1; parts[i] != NULL; i++) {
        // A doubled or trailing "/" names no node, as in path resolution;
        // it must not make a container without a name.
        if (!parts[i][0]) {
            continue;
        }
        Object *child = object_resolve_path_component(obj, parts[i]);
        if (!child) {
            // Paths are the program's own: a name taken by a property that
            // resolves to nothing is a programming fault, and going on
            // would hand out the container that the failed add freed.
            child = object_new(TYPE_CONTAINER);
            object_property_add_child(obj, parts[i], child, &error_abort);
            object_unref(child);
        }
        obj = child;
    }

    g_strfreev(parts);
    return obj;
}
