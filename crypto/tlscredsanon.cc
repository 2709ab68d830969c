// "tls-creds-anon": anonymous credentials.  Loading fails: this build has
// no TLS library, so creating the object fails.
#include "util/osdep.h"

#include "crypto/tlscreds.h"
#include "util/error.h"
#include "zom/object-interfaces.h"

namespace {

// Registers the anonymous credentials type, whose creation ends in an error. Completing the object
// sets its own loaded property to true, the setter calls the load function, and that reports
// through the errp handed down the chain. Setting loaded to false does nothing, and reading it
// gives false.
void zcrypto_tls_creds_anon_load(ZCryptoTLSCredsAnon *creds, Error **errp)
{
    error_set_generic(errp, "TLS credentials support requires GNUTLS");
}

bool prop_get_loaded(Object *obj, Error **errp)
{
    return false;
}

void prop_set_loaded(Object *obj, bool value, Error **errp)
{
    if (value) {
        zcrypto_tls_creds_anon_load(reinterpret_cast<ZCryptoTLSCredsAnon *>(obj), errp);
    }
}

void tls_creds_anon_complete(UserCreatable *uc, Error **errp)
{
    // Going through the property rather than calling the loader gives completion and an explicit
    // set the same path and the same error.
    object_property_set_bool(OBJECT(uc), true, "loaded", errp);
}

void tls_creds_anon_class_init(ObjectClass *klass, void *data)
{
    USER_CREATABLE_CLASS(klass)->complete = tls_creds_anon_complete;
    object_class_property_add_bool(klass, "loaded", prop_get_loaded, prop_set_loaded, &error_abort);
}

const InterfaceRegistration tls_creds_anon_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration tls_creds_anon_info = {
    .name = TYPE_ZCRYPTO_TLS_CREDS_ANON,
    .parent = TYPE_ZCRYPTO_TLS_CREDS,
    .instance_size = sizeof(ZCryptoTLSCredsAnon),
    .class_init = tls_creds_anon_class_init,
    .interfaces = tls_creds_anon_interfaces,
};

void tls_creds_anon_register_types()
{
    type_register_static(&tls_creds_anon_info);
}

} // namespace

type_init(tls_creds_anon_register_types)
