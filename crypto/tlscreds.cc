// The abstract "tls-creds" type: the properties that every credential type
// shares.
#include "util/osdep.h"

#include "crypto/tlscreds.h"
#include "util/error.h"

namespace {

// Registers the abstract base type for TLS credentials and exposes its shared fields as the class
// properties verify-peer, dir, endpoint and priority. The accessors reach the instance through
// creds_of and leave errp untouched, so no value is rejected here. The two strings belong to the
// object: setters store copies, getters return fresh copies for the caller to free, and finalize
// releases what is left. Subtypes get these properties by naming this type as their parent.
ZCryptoTLSCreds *creds_of(Object *obj)
{
    return ZCRYPTO_TLS_CREDS(obj);
}

bool prop_get_verify(Object *obj, Error **errp)
{
    return creds_of(obj)->verify_peer;
}

void prop_set_verify(Object *obj, bool value, Error **errp)
{
    creds_of(obj)->verify_peer = value;
}

char *prop_get_dir(Object *obj, Error **errp)
{
    return g_strdup(creds_of(obj)->dir);
}

void prop_set_dir(Object *obj, const char *value, Error **errp)
{
    // g_free accepts null, so the first assignment needs no special case, and g_strdup of null
    // gives null, which clears the setting.
    g_free(creds_of(obj)->dir);
    creds_of(obj)->dir = g_strdup(value);
}

int prop_get_endpoint(Object *obj, Error **errp)
{
    return creds_of(obj)->endpoint;
}

void prop_set_endpoint(Object *obj, int value, Error **errp)
{
    creds_of(obj)->endpoint = CryptoTLSCredsEndpoint(value);
}

char *prop_get_priority(Object *obj, Error **errp)
{
    return g_strdup(creds_of(obj)->priority);
}

void prop_set_priority(Object *obj, const char *value, Error **errp)
{
    g_free(creds_of(obj)->priority);
    creds_of(obj)->priority = g_strdup(value);
}

void tls_creds_init(Object *obj)
{
    // Peer verification is on unless the property turns it off.
    creds_of(obj)->verify_peer = true;
}

void tls_creds_finalize(Object *obj)
{
    g_free(creds_of(obj)->dir);
    g_free(creds_of(obj)->priority);
}

void tls_creds_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add_bool(klass, "verify-peer", prop_get_verify, prop_set_verify,
                                   &error_abort);
    object_class_property_add_str(klass, "dir", prop_get_dir, prop_set_dir, &error_abort);
    object_class_property_add_enum(klass, "endpoint", "CryptoTLSCredsEndpoint",
                                   &CryptoTLSCredsEndpoint_lookup, prop_get_endpoint,
                                   prop_set_endpoint, &error_abort);
    object_class_property_add_str(klass, "priority", prop_get_priority, prop_set_priority,
                                  &error_abort);
}

const TypeRegistration tls_creds_info = {
    .name = TYPE_ZCRYPTO_TLS_CREDS,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZCryptoTLSCreds),
    .instance_init = tls_creds_init,
    .instance_finalize = tls_creds_finalize,
    .abstract = true,
    .class_init = tls_creds_class_init,
};

void tls_creds_register_types()
{
    type_register_static(&tls_creds_info);
}

} // namespace

type_init(tls_creds_register_types)
