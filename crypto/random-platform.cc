// Random bytes from the kernel's getrandom(2), which blocks only until the
// pool is first seeded.
#include "util/osdep.h"

#include "crypto/random.h"
#include "util/error.h"

#include <sys/random.h>

namespace {

// 0, or -errno.
int fill_random(uint8_t *buf, size_t len)
{
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped; a
    // zero length succeeds without a call.
    while (len) {
        ssize_t got = getrandom(buf, len, 0);
        if (got < 0) {
            // A signal that arrives before any byte is delivered is not a failure.
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        buf += got;
        len -= size_t(got);
    }
    return 0;
}

} // namespace

// Draws one byte and discards it, so that a missing or failing source shows up at start-up and not
// at the first key.
int zcrypto_random_init(Error **errp)
{
    uint8_t probe[1];
    int ret = fill_random(probe, sizeof(probe));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Unable to create cryptographic provider");
        return -1;
    }
    return 0;
}

int zcrypto_random_bytes(void *buf, size_t len, Error **errp)
{
    int ret = fill_random(static_cast<uint8_t *>(buf), len);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Unable to read random bytes");
        return -1;
    }
    return 0;
}
