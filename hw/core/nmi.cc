// The "nmi" interface and the delivery of a monitor's NMI request to the
// objects of the tree that implement it.
#include "util/osdep.h"

#include "hw/nmi.h"
#include "util/error.h"

namespace {

struct NmiRequest {
    int cpu_index;
    // The first handler's error.
    Error *err;
    bool handled;
};

int nmi_visit(Object *obj, void *opaque);

void nmi_visit_children(Object *obj, NmiRequest *req)
{
    object_child_foreach(obj, nmi_visit, req);
}

// A failing handler ends the walk over its siblings; the walks above go on.
int nmi_visit(Object *obj, void *opaque)
{
    auto *req = static_cast<NmiRequest *>(opaque);
    auto *n = reinterpret_cast<NMIState *>(object_dynamic_cast(obj, TYPE_NMI));

    if (n) {
        NMIClass *nc = NMI_GET_CLASS(n);
        Error *err = nullptr;
        req->handled = true;
        nc->nmi_monitor_handler(n, req->cpu_index, &err);
        if (err) {
            // A later handler's error must not land on the first one.
            if (req->err) {
                error_free(err);
            } else {
                req->err = err;
            }
            return -1;
        }
    }
    nmi_visit_children(obj, req);
    return 0;
}

const TypeRegistration nmi_info = {
    .name = TYPE_NMI,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(NMIClass),
};

void nmi_register_types()
{
    type_register_static(&nmi_info);
}

} // namespace

type_init(nmi_register_types)

    void nmi_monitor_handle(int cpu_index, Error **errp)
{
    NmiRequest req = {.cpu_index = cpu_index, .err = nullptr, .handled = false};

    nmi_visit_children(object_get_root(), &req);
    if (req.handled) {
        error_propagate(errp, req.err);
        return;
    }
    error_set_generic(errp, "this feature or command is not currently supported");
}
