// "tls-creds-x509": certificate credentials.  Loading fails: this build has
// no TLS library, so creating the object fails.
#include "util/osdep.h"

#include "crypto/tlscreds.h"
#include "util/error.h"
#include "zom/object-interfaces.h"

namespace {

// Registers the certificate credentials type, adding sanity-check and passwordid to the parent's
// properties. Completing an object sets its loaded property to true, which runs the load function
// and passes its error back through errp, so creation fails. The added fields are stored
// independently of loading and can be set and read without it. The cast that reaches them checks
// nothing and relies on the Object lying at the start of the struct.
ZCryptoTLSCredsX509 *x509_of(Object *obj)
{
    return reinterpret_cast<ZCryptoTLSCredsX509 *>(obj);
}

void zcrypto_tls_creds_x509_load(ZCryptoTLSCredsX509 *creds, Error **errp)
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
        zcrypto_tls_creds_x509_load(x509_of(obj), errp);
    }
}

bool prop_get_sanity(Object *obj, Error **errp)
{
    return x509_of(obj)->sanity_check;
}

void prop_set_sanity(Object *obj, bool value, Error **errp)
{
    x509_of(obj)->sanity_check = value;
}

char *prop_get_passwordid(Object *obj, Error **errp)
{
    return g_strdup(x509_of(obj)->passwordid);
}

void prop_set_passwordid(Object *obj, const char *value, Error **errp)
{
    // The object owns its copy of the string, so the old one is released before the new one is
    // stored; a null value clears it.
    g_free(x509_of(obj)->passwordid);
    x509_of(obj)->passwordid = g_strdup(value);
}

void tls_creds_x509_init(Object *obj)
{
    // Stays true unless the sanity-check property is set to false.
    x509_of(obj)->sanity_check = true;
}

void tls_creds_x509_finalize(Object *obj)
{
    // Frees the string this type adds; dir and priority are left to the parent type's finalizer.
    g_free(x509_of(obj)->passwordid);
}

void tls_creds_x509_complete(UserCreatable *uc, Error **errp)
{
    object_property_set_bool(OBJECT(uc), true, "loaded", errp);
}

void tls_creds_x509_class_init(ObjectClass *klass, void *data)
{
    USER_CREATABLE_CLASS(klass)->complete = tls_creds_x509_complete;
    object_class_property_add_bool(klass, "loaded", prop_get_loaded, prop_set_loaded, &error_abort);
    object_class_property_add_bool(klass, "sanity-check", prop_get_sanity, prop_set_sanity,
                                   &error_abort);
    object_class_property_add_str(klass, "passwordid", prop_get_passwordid, prop_set_passwordid,
                                  &error_abort);
}

const InterfaceRegistration tls_creds_x509_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration tls_creds_x509_info = {
    .name = TYPE_ZCRYPTO_TLS_CREDS_X509,
    .parent = TYPE_ZCRYPTO_TLS_CREDS,
    .instance_size = sizeof(ZCryptoTLSCredsX509),
    .instance_init = tls_creds_x509_init,
    .instance_finalize = tls_creds_x509_finalize,
    .class_init = tls_creds_x509_class_init,
    .interfaces = tls_creds_x509_interfaces,
};

void tls_creds_x509_register_types()
{
    type_register_static(&tls_creds_x509_info);
}

} // namespace

type_init(tls_creds_x509_register_types)
