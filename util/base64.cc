// Base64 decoding that rejects what the glib decoder would silently skip.
#include "util/osdep.h"

#include "util/base64.h"

#include "util/error.h"

namespace {

constexpr char base64_valid_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n";

} // namespace

uint8_t *zbase64_decode(const char *in, size_t in_len, size_t *out_len, Error **errp)
{
    *out_len = 0;

    if (in_len != SIZE_MAX) {
        // The text must still be a terminated string of exactly that length.
        if (in[in_len] != '\0') {
            error_set_generic(errp, "Base64 data is not NUL terminated");
            return nullptr;
        }
        if (memchr(in, '\0', in_len) != nullptr) {
            error_set_generic(errp, "Base64 data contains embedded NUL characters");
            return nullptr;
        }
    } else {
        in_len = strlen(in);
    }

    if (strspn(in, base64_valid_chars) != in_len) {
        error_set_generic(errp, "Base64 data contains invalid characters");
        return nullptr;
    }

    gsize len;
    uint8_t *out = g_base64_decode(in, &len);
    *out_len = len;
    return out;
}
