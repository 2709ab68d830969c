// The crypto back-end base type: clients, the "queues" property, the
// session and operation entry points that dispatch to the kind, and the
// used and ready flags that keep a back-end to one device.
#include "util/osdep.h"

#include "sysemu/cryptodev.h"

#include "zapi/visitor.h"
#include "util/error.h"
#include "zom/object-interfaces.h"

namespace {

// Sends session and operation calls on to optional hooks in the class of the concrete kind.
// Completing the object runs the init hook and finalizing it runs cleanup; a kind without these
// simply skips the step, while a missing session or operation hook gives a negative result. The
// is_used and ready flags are plain state set from outside, and is_used alone blocks deletion.
// Clients live on this file-wide list, with no link to a back-end made here.
IListHead<CryptodevBackendClient> crypto_clients;

void get_queues(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value = CRYPTODEV_BACKEND(obj)->conf.peers_queues;
    visit_type_uint32(v, name, &value, errp);
}

void set_queues(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    // Zero is refused before the store, so the old count survives a bad write and
    // conf.peers_queues stays at least 1, its value from instance_init.
    if (!value) {
        error_set_generic(errp, "Property '%s.%s' doesn't take value '%u'",
                          object_get_type_name(obj), name, value);
        return;
    }
    CRYPTODEV_BACKEND(obj)->conf.peers_queues = value;
}

void cryptodev_backend_complete(UserCreatable *uc, Error **errp)
{
    CryptodevBackend *backend = CRYPTODEV_BACKEND(uc);
    CryptodevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(uc);
    if (bc->init) {
        bc->init(backend, errp);
    }
}

bool cryptodev_backend_can_be_deleted(UserCreatable *uc)
{
    return !cryptodev_backend_is_used(CRYPTODEV_BACKEND(uc));
}

void cryptodev_backend_instance_init(Object *obj)
{
    object_property_add(obj, "queues", "uint32", get_queues, set_queues, nullptr, nullptr,
                        &error_abort);
    CRYPTODEV_BACKEND(obj)->conf.peers_queues = 1;
}

void cryptodev_backend_finalize(Object *obj)
{
    // Finalizing has no caller to report to, so cleanup errors are dropped. Nothing checks that
    // init ran or succeeded, so a cleanup hook must cope with a back-end that was never set up.
    cryptodev_backend_cleanup(CRYPTODEV_BACKEND(obj), nullptr);
}

void cryptodev_backend_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = cryptodev_backend_complete;
    ucc->can_be_deleted = cryptodev_backend_can_be_deleted;
}

const InterfaceRegistration cryptodev_backend_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration cryptodev_backend_info = {
    .name = TYPE_CRYPTODEV_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(CryptodevBackend),
    .instance_init = cryptodev_backend_instance_init,
    .instance_finalize = cryptodev_backend_finalize,
    .class_size = sizeof(CryptodevBackendClass),
    .class_init = cryptodev_backend_class_init,
    .interfaces = cryptodev_backend_interfaces,
};

void cryptodev_backend_register_types()
{
    type_register_static(&cryptodev_backend_info);
}

} // namespace

type_init(cryptodev_backend_register_types)

CryptodevBackendClient *cryptodev_backend_new_client(const char *model, const char *name)
{
    // Zeroed memory leaves info_str null, which g_free accepts if no text is ever set. The strings
    // are copies owned by the client.
    CryptodevBackendClient *cc = g_new0(CryptodevBackendClient, 1);
    cc->model = g_strdup(model);
    cc->name = g_strdup(name);
    ilist_insert_tail<&CryptodevBackendClient::next>(&crypto_clients, cc);
    return cc;
}

void cryptodev_backend_free_client(CryptodevBackendClient *cc)
{
    // Unlink before freeing, or the list would keep a pointer into freed memory. The client must
    // therefore still be on the list.
    ilist_remove<&CryptodevBackendClient::next>(cc);
    g_free(cc->name);
    g_free(cc->model);
    g_free(cc->info_str);
    g_free(cc);
}

void cryptodev_backend_cleanup(CryptodevBackend *backend, Error **errp)
{
    CryptodevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (bc->cleanup) {
        bc->cleanup(backend, errp);
    }
}

int64_t cryptodev_backend_sym_create_session(CryptodevBackend *backend,
                                             CryptodevSymSessionInfo *info, uint32_t queue_index,
                                             Error **errp)
{
    CryptodevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    // Without a hook the result is -1 and errp stays unset, so callers must test the return value
    // and not rely on an error object. Closing a session follows the same rule.
    return bc->create_session ? bc->create_session(backend, info, queue_index, errp) : -1;
}

int cryptodev_backend_sym_close_session(CryptodevBackend *backend, uint64_t session_id,
                                        uint32_t queue_index, Error **errp)
{
    CryptodevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    return bc->close_session ? bc->close_session(backend, session_id, queue_index, errp) : -1;
}

int cryptodev_backend_crypto_operation(CryptodevBackend *backend, void *opaque,
                                       uint32_t queue_index, Error **errp)
{
    CryptodevBackendRequest *req = static_cast<CryptodevBackendRequest *>(opaque);
    // The field is compared as one whole value, not tested as a bit mask: the symmetric value
    // combined with another bit would also be refused. The check comes first because sym_op_info
    // is read on the strength of it.
    if (req->flags != CRYPTODEV_BACKEND_ALG_SYM) {
        error_set_generic(errp, "Unsupported cryptodev alg type: %u", req->flags);
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    CryptodevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    return bc->do_sym_op ? bc->do_sym_op(backend, req->sym_op_info, queue_index, errp)
                         : -VIRTIO_CRYPTO_ERR;
}

void cryptodev_backend_set_used(CryptodevBackend *backend, bool used)
{
    // A flag, not a count: after two calls with true, a single false makes the back-end deletable
    // again.
    backend->is_used = used;
}

bool cryptodev_backend_is_used(CryptodevBackend *backend)
{
    return backend->is_used;
}

void cryptodev_backend_set_ready(CryptodevBackend *backend, bool ready)
{
    backend->ready = ready;
}

bool cryptodev_backend_is_ready(CryptodevBackend *backend)
{
    return backend->ready;
}
