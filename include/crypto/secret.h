// "secret" objects: passwords and keys given inline or in a file, raw or
// base64, optionally encrypted with AES-256-CBC under another secret.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-crypto.h"
#include "zom/object.h"

#define TYPE_ZCRYPTO_SECRET "secret"

struct ZCryptoSecret {
    Object parent_obj;
    uint8_t *rawdata; // value plus one NUL; null when not loaded
    size_t rawlen;
    CryptoSecretFormat format;
    char *data;
    char *file;
    char *keyid;
    char *iv;
};

// A new copy of the value (plus a NUL) in *output and its length; 0 or -1.
int zcrypto_secret_lookup(const char *secretid, uint8_t **output, size_t *outputlen, Error **errp);
// The value as a new UTF-8 text, or null.
char *zcrypto_secret_lookup_as_utf8(const char *secretid, Error **errp);
// The value as new base64 text, or null.
char *zcrypto_secret_lookup_as_base64(const char *secretid, Error **errp);
