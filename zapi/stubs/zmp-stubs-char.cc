// Stubs of the ring-buffer commands until the ring buffer implements them;
// the file goes when it lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-char.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

void zmp_ringbuf_write(const char *device, const char *data, bool has_format, DataFormat format,
                       Error **errp)
{
    not_available(errp, "ringbuf-write");
}

char *zmp_ringbuf_read(const char *device, int64_t size, bool has_format, DataFormat format,
                       Error **errp)
{
    not_available(errp, "ringbuf-read");
    return nullptr;
}
