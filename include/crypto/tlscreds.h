// TLS credential objects.  This build links no TLS library: the types and
// their properties exist so that configurations parse, but loading any
// credentials fails, so no "tls-creds-anon" or "tls-creds-x509" object ever
// comes into existence (TLS fails closed).
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-crypto.h"
#include "zom/object.h"

#define TYPE_ZCRYPTO_TLS_CREDS "tls-creds"
#define TYPE_ZCRYPTO_TLS_CREDS_ANON "tls-creds-anon"
#define TYPE_ZCRYPTO_TLS_CREDS_X509 "tls-creds-x509"

// Abstract base of the credential types.
struct ZCryptoTLSCreds {
    Object parent_obj;
    char *dir;
    CryptoTLSCredsEndpoint endpoint;
    bool verify_peer;
    char *priority;
};

struct ZCryptoTLSCredsAnon {
    ZCryptoTLSCreds parent_obj;
};

struct ZCryptoTLSCredsX509 {
    ZCryptoTLSCreds parent_obj;
    bool sanity_check;
    char *passwordid;
};

#define ZCRYPTO_TLS_CREDS(obj) OBJECT_CHECK(ZCryptoTLSCreds, (obj), TYPE_ZCRYPTO_TLS_CREDS)
