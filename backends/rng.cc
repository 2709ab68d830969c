// The abstract random-number back-end: the queue of pending requests and
// the "opened" state, set once when the object is completed.
#include "util/osdep.h"

#include "sysemu/rng.h"

#include "util/error.h"
#include "zom/object-interfaces.h"

namespace {

// Queues entropy requests for a concrete kind and owns them until they are finalized. Completing
// the object sets the "opened" property, so explicit opening and completion share one path, and
// the second of them does nothing. A request goes from rng_backend_request_entropy to the kind's
// hook and onto the list; the kind later fills it, calls its receiver and hands it to
// rng_backend_finalize_request.
bool get_opened(Object *obj, Error **)
{
    return RNG_BACKEND(obj)->opened;
}

void set_opened(Object *obj, bool value, Error **errp)
{
    RngBackend *s = RNG_BACKEND(obj);
    RngBackendClass *k = RNG_BACKEND_GET_CLASS(s);
    if (value == s->opened) {
        return;
    }
    // Once open, a back-end stays open.
    if (!value && s->opened) {
        error_set_generic(errp, "Insufficient permission to perform this operation");
        return;
    }
    if (k->opened) {
        // The local error reveals a failed hook even when errp is null; opened then stays false
        // and opening can be tried again.
        Error *local_err = nullptr;
        k->opened(s, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    s->opened = true;
}

void complete(UserCreatable *uc, Error **errp)
{
    object_property_set_bool(OBJECT(uc), true, "opened", errp);
}

void free_request(RngRequest *req)
{
    g_free(req->data);
    g_free(req);
}

void backend_finalize(Object *obj)
{
    RngBackend *s = RNG_BACKEND(obj);
    // Requests still pending are discarded without calling their receivers. Unlinking moves the
    // head on, which ends the loop.
    while (RngRequest *req = s->requests.first) {
        ilist_remove<&RngRequest::next>(req);
        free_request(req);
    }
}

void backend_class_init(ObjectClass *oc, void *)
{
    USER_CREATABLE_CLASS(oc)->complete = complete;
    object_class_property_add_bool(oc, "opened", get_opened, set_opened, &error_abort);
}

const InterfaceRegistration backend_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration backend_info = {
    .name = TYPE_RNG_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(RngBackend),
    .instance_finalize = backend_finalize,
    .abstract = true,
    .class_size = sizeof(RngBackendClass),
    .class_init = backend_class_init,
    .interfaces = backend_interfaces,
};

void register_types()
{
    type_register_static(&backend_info);
}

} // namespace

type_init(register_types)

    void rng_backend_request_entropy(RngBackend *s, size_t size,
                                     EntropyReceiveFunc *receive_entropy, void *opaque)
{
    RngBackendClass *k = RNG_BACKEND_GET_CLASS(s);
    // A kind without the hook drops the request silently: no error, and the receiver is not
    // called.
    if (!k->request_entropy) {
        return;
    }
    auto *req = g_new0(RngRequest, 1);
    req->receive_entropy = receive_entropy;
    req->opaque = opaque;
    req->size = size;
    req->data = static_cast<uint8_t *>(g_malloc(size));
    // The hook sees the request before it is on the list, so it must not finalize it within this
    // call: that would unlink an unlisted entry and leave the insertion below using freed memory.
    k->request_entropy(s, req);
    ilist_insert_tail<&RngRequest::next>(&s->requests, req);
}

void rng_backend_finalize_request(RngBackend *s, RngRequest *req)
{
    (void)s;
    ilist_remove<&RngRequest::next>(req);
    free_request(req);
}
