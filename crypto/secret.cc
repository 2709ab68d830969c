// "secret" objects.  The value is loaded when the object is completed (the
// "loaded" property) and copied out on every lookup, so no caller holds a
// pointer into the object.
#include "util/osdep.h"

#include "crypto/secret.h"
#include "crypto/cipher.h"
#include "util/base64.h"
#include "util/error.h"
#include "zom/object-interfaces.h"

#include <utility>

namespace {

// Turns a secret's configured input into its raw value and serves copies of it by object id.
// Properties are set first; completing the object sets "loaded", which reads the file or inline
// data, decrypts it with another secret or decodes base64 if asked, and stores the result in
// rawdata. Lookups find the object under the objects root and fail until that has happened.
// Throughout, rawdata is either null or a buffer of rawlen bytes followed by a NUL, and the
// lookups copy that NUL too.
ZCryptoSecret *secret_of(Object *obj)
{
    return OBJECT_CHECK(ZCryptoSecret, obj, TYPE_ZCRYPTO_SECRET);
}

// Frees a value buffer, wiping it first.
void wipe_free(uint8_t *buf, size_t len)
{
    // Null is accepted so that cleanup paths can pass buffers that were never allocated.
    if (buf) {
        // explicit_bzero is used because a plain memset just before a free may be optimised away.
        explicit_bzero(buf, len);
        g_free(buf);
    }
}

// The input bytes with one NUL after them (the base64 decoder reads up to it).
bool load_data(ZCryptoSecret *secret, uint8_t **output, size_t *outputlen, Error **errp)
{
    if (secret->file && secret->data) {
        error_set_generic(errp, "'file' and 'data' are mutually exclusive");
        return false;
    }
    if (secret->file) {
        gchar *contents = nullptr;
        gsize len = 0;
        GError *gerr = nullptr;
        // glib appends a NUL that len does not count, which gives the file case the terminator the
        // function promises. The contents are taken whole, so a trailing newline in the file is
        // part of the input.
        if (!g_file_get_contents(secret->file, &contents, &len, &gerr)) {
            error_set_generic(errp, "Unable to read %s: %s", secret->file, gerr->message);
            g_error_free(gerr);
            return false;
        }
        *output = reinterpret_cast<uint8_t *>(contents);
        *outputlen = len;
        return true;
    }
    // The input is a copy, so secret_load can wipe it or keep it as the value without touching the
    // property.
    if (secret->data) {
        *outputlen = strlen(secret->data);
        *output = reinterpret_cast<uint8_t *>(g_strdup(secret->data));
        return true;
    }
    error_set_generic(errp, "Either 'file' or 'data' must be provided");
    return false;
}

// Decrypts the input with AES-256 in CBC mode, using the value of the secret named by keyid as the
// key. On success the caller owns *output, which has a NUL after its *outputlen bytes; on failure
// *output is left alone. All the exits pass through cleanup, and the variables are declared at the
// top because a goto may not jump over an initialisation.
bool decrypt_input(ZCryptoSecret *secret, const uint8_t *input, size_t inputlen, uint8_t **output,
                   size_t *outputlen, Error **errp)
{
    uint8_t *key = nullptr, *iv = nullptr, *ciphertext = nullptr, *plaintext = nullptr;
    size_t keylen = 0, ivlen = 0, ciphertextlen = 0;
    ZCryptoCipher *aes = nullptr;
    bool ok = false;

    // The key secret must already be loaded, or this lookup fails with "has no data". The key
    // arrives as a private copy that cleanup wipes.
    if (zcrypto_secret_lookup(secret->keyid, &key, &keylen, errp) < 0) {
        goto cleanup;
    }
    // The length is that of the key secret's final value, after its own decoding: 32 raw bytes,
    // not their base64 text.
    if (keylen != 32) {
        error_set_generic(errp, "Key should be 32 bytes in length");
        goto cleanup;
    }
    if (!secret->iv) {
        error_set_generic(errp, "IV is required to decrypt secret");
        goto cleanup;
    }
    iv = zbase64_decode(secret->iv, SIZE_MAX, &ivlen, errp);
    if (!iv) {
        goto cleanup;
    }
    if (ivlen != 16) {
        error_set_generic(errp, "IV should be 16 bytes in length not %zu", ivlen);
        goto cleanup;
    }
    aes = zcrypto_cipher_new(CRYPTO_CIPHER_ALGORITHM_AES_256, CRYPTO_CIPHER_MODE_CBC, key, keylen,
                             errp);
    if (!aes || zcrypto_cipher_setiv(aes, iv, ivlen, errp) < 0) {
        goto cleanup;
    }
    // The format describes the ciphertext here, not the decrypted value, which is taken as it
    // comes out.
    if (secret->format == CRYPTO_SECRET_FORMAT_BASE64) {
        ciphertext =
            zbase64_decode(reinterpret_cast<const char *>(input), inputlen, &ciphertextlen, errp);
        if (!ciphertext) {
            goto cleanup;
        }
    } else {
        ciphertextlen = inputlen;
        ciphertext = static_cast<uint8_t *>(g_memdup2(input, inputlen));
    }
    // Nothing to decrypt has no padding byte to read.
    if (ciphertextlen == 0) {
        error_set_generic(errp, "Encrypted secret data is empty");
        goto cleanup;
    }
    // The extra byte leaves room for the NUL even when no padding is removed.
    plaintext = g_new0(uint8_t, ciphertextlen + 1);
    if (zcrypto_cipher_decrypt(aes, ciphertext, plaintext, ciphertextlen, errp) < 0) {
        goto cleanup;
    }
    {
        // The last decrypted byte tells how many bytes of padding to drop. With 16 bytes ending in
        // 11, the value is the first 5 and the NUL goes to index 5. A count above 16 or above the
        // data's length is refused, since the subtraction below would otherwise wrap. The inner
        // block keeps pad out of the scope that the gotos jump into.
        uint8_t pad = plaintext[ciphertextlen - 1];
        if (pad > 16 || pad > ciphertextlen) {
            error_set_generic(
                errp, "Incorrect number of padding bytes (%d) found on decrypted data", int(pad));
            goto cleanup;
        }
        ciphertextlen -= pad;
        plaintext[ciphertextlen] = '\0';
    }
    *output = plaintext;
    *outputlen = ciphertextlen;
    // Ownership has passed to *output; clearing the pointer keeps cleanup from wiping and freeing
    // the result.
    plaintext = nullptr;
    ok = true;

cleanup:
    wipe_free(key, keylen);
    g_free(iv);
    wipe_free(ciphertext, ciphertextlen);
    wipe_free(plaintext, ciphertextlen + 1);
    zcrypto_cipher_free(aes);
    return ok;
}

// Builds the new value completely before replacing the old one, so a failed reload leaves the
// previous value in place.
void secret_load(ZCryptoSecret *secret, Error **errp)
{
    uint8_t *input = nullptr, *output = nullptr;
    size_t inputlen = 0, outputlen = 0;
    if (!load_data(secret, &input, &inputlen, errp)) {
        return;
    }
    if (secret->keyid) {
        // The input is passed still encoded, because decrypt_input applies the base64 format
        // itself.
        bool ok = decrypt_input(secret, input, inputlen, &output, &outputlen, errp);
        wipe_free(input, inputlen);
        if (!ok) {
            return;
        }
    } else if (secret->format == CRYPTO_SECRET_FORMAT_BASE64) {
        uint8_t *decoded =
            zbase64_decode(reinterpret_cast<const char *>(input), inputlen, &outputlen, errp);
        wipe_free(input, inputlen);
        if (!decoded) {
            return;
        }
        // Keep the NUL after the value that every lookup relies on.
        output = g_new(uint8_t, outputlen + 1);
        memcpy(output, decoded, outputlen);
        output[outputlen] = '\0';
        wipe_free(decoded, outputlen);
    } else {
        // Raw input becomes the value directly, with no copy; load_data has already put the NUL
        // after it.
        output = input;
        outputlen = inputlen;
    }
    wipe_free(secret->rawdata, secret->rawlen);
    secret->rawdata = output;
    secret->rawlen = outputlen;
}

bool prop_get_loaded(Object *obj, Error **errp)
{
    // Tests the pointer and not the length, so an empty value still counts as loaded.
    return secret_of(obj)->rawdata != nullptr;
}

void prop_set_loaded(Object *obj, bool value, Error **errp)
{
    ZCryptoSecret *secret = secret_of(obj);
    // Setting true again reads the input afresh; changes to the other properties have no effect on
    // the value until then.
    if (value) {
        secret_load(secret, errp);
        return;
    }
    wipe_free(secret->rawdata, secret->rawlen);
    // Both fields must be reset, because a later load or the finalizer passes them to wipe_free
    // again.
    secret->rawdata = nullptr;
    secret->rawlen = 0;
}

int prop_get_format(Object *obj, Error **errp)
{
    return secret_of(obj)->format;
}

void prop_set_format(Object *obj, int value, Error **errp)
{
    secret_of(obj)->format = CryptoSecretFormat(value);
}

// Defines a getter and a setter for one string field. Both copy, so callers and the object never
// share a buffer. An unset field reads as null, which is how loading tells whether 'file', 'data',
// 'keyid' or 'iv' was given.
#define SECRET_STR_PROP(field)                                                                     \
    char *prop_get_##field(Object *obj, Error **errp)                                              \
    {                                                                                              \
        return g_strdup(secret_of(obj)->field);                                                    \
    }                                                                                              \
    void prop_set_##field(Object *obj, const char *value, Error **errp)                            \
    {                                                                                              \
        ZCryptoSecret *secret = secret_of(obj);                                                    \
        g_free(secret->field);                                                                     \
        secret->field = g_strdup(value);                                                           \
    }

SECRET_STR_PROP(data)
SECRET_STR_PROP(file)
SECRET_STR_PROP(keyid)
SECRET_STR_PROP(iv)

void secret_complete(UserCreatable *uc, Error **errp)
{
    // Goes through the property, so completion and an explicit "loaded" setting share one path,
    // and a load error reaches the creator through errp.
    object_property_set_bool(OBJECT(uc), true, "loaded", errp);
}

void secret_finalize(Object *obj)
{
    ZCryptoSecret *secret = secret_of(obj);
    wipe_free(secret->rawdata, secret->rawlen);
    // Inline data may be the value itself, so it is wiped like rawdata; the null test protects
    // strlen. The path, key id and IV are not the secret value and are just freed.
    if (secret->data) {
        explicit_bzero(secret->data, strlen(secret->data));
    }
    g_free(secret->data);
    g_free(secret->file);
    g_free(secret->keyid);
    g_free(secret->iv);
}

void secret_class_init(ObjectClass *klass, void *data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = secret_complete;
    object_class_property_add_bool(klass, "loaded", prop_get_loaded, prop_set_loaded, &error_abort);
    object_class_property_add_enum(klass, "format", "CryptoSecretFormat",
                                   &CryptoSecretFormat_lookup, prop_get_format, prop_set_format,
                                   &error_abort);
    object_class_property_add_str(klass, "data", prop_get_data, prop_set_data, &error_abort);
    object_class_property_add_str(klass, "file", prop_get_file, prop_set_file, &error_abort);
    object_class_property_add_str(klass, "keyid", prop_get_keyid, prop_set_keyid, &error_abort);
    object_class_property_add_str(klass, "iv", prop_get_iv, prop_set_iv, &error_abort);

    // Inline data shows in the process list: the help points to a file.
    const std::pair<const char *, const char *> help[] = {
        {"loaded", "true once the value is loaded"},
        {"format", "encoding of the input: raw or base64"},
        {"data", "the input inline (visible in the process list; prefer 'file')"},
        {"file", "path of a file whose whole contents are the input (preferred over 'data')"},
        {"keyid", "id of the secret whose value is the AES-256 key that decrypts the input"},
        {"iv", "base64 text of the 16-byte IV that decrypts the input"},
    };
    for (const auto &[name, text] : help) {
        object_class_property_set_description(klass, name, text, &error_abort);
    }
}

// The empty entry ends the list.
const InterfaceRegistration secret_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration secret_info = {
    .name = TYPE_ZCRYPTO_SECRET,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZCryptoSecret),
    .instance_finalize = secret_finalize,
    .class_init = secret_class_init,
    .interfaces = secret_interfaces,
};

void secret_register_types()
{
    type_register_static(&secret_info);
}

} // namespace

type_init(secret_register_types)

    int zcrypto_secret_lookup(const char *secretid, uint8_t **output, size_t *outputlen,
                              Error **errp)
{
    // The id is looked up as one path component directly under the objects root.
    Object *obj = object_resolve_path_component(object_get_objects_root(), secretid);
    if (!obj) {
        error_set_generic(errp, "No secret with id '%s'", secretid);
        return -1;
    }
    // A checked cast, because the id comes from the caller and may name an object of another type;
    // that is reported as an error.
    auto *secret = reinterpret_cast<ZCryptoSecret *>(object_dynamic_cast(obj, TYPE_ZCRYPTO_SECRET));
    if (!secret) {
        error_set_generic(errp, "Object with id '%s' is not a secret", secretid);
        return -1;
    }
    if (!secret->rawdata) {
        error_set_generic(errp, "Secret with id '%s' has no data", secretid);
        return -1;
    }
    *output = g_new0(uint8_t, secret->rawlen + 1);
    // The extra byte copies the terminating NUL, so text callers can use the buffer as a string.
    // The caller owns the copy and should wipe it before g_free.
    memcpy(*output, secret->rawdata, secret->rawlen + 1);
    *outputlen = secret->rawlen;
    return 0;
}

char *zcrypto_secret_lookup_as_utf8(const char *secretid, Error **errp)
{
    uint8_t *data;
    size_t datalen;
    if (zcrypto_secret_lookup(secretid, &data, &datalen, errp) < 0) {
        return nullptr;
    }
    // With an explicit length, glib also rejects NUL bytes inside the value. The result is
    // returned without a length, so this guarantees that its string length is the whole value.
    if (!g_utf8_validate(reinterpret_cast<const char *>(data), gssize(datalen), nullptr)) {
        error_set_generic(errp, "Data from secret %s is not valid UTF-8", secretid);
        wipe_free(data, datalen);
        return nullptr;
    }
    // The lookup's own copy is handed over, already NUL-terminated; the caller frees it.
    return reinterpret_cast<char *>(data);
}

char *zcrypto_secret_lookup_as_base64(const char *secretid, Error **errp)
{
    uint8_t *data;
    size_t datalen;
    if (zcrypto_secret_lookup(secretid, &data, &datalen, errp) < 0) {
        return nullptr;
    }
    char *ret = g_base64_encode(data, datalen);
    // The raw copy is wiped once encoded. The returned text still carries the secret and belongs
    // to the caller.
    wipe_free(data, datalen);
    return ret;
}
