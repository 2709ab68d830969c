// Stubs of the character-device commands until the character-device layer
// implements them; the file goes when that layer lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-char.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

ChardevInfoList *zmp_query_chardev(Error **errp)
{
    not_available(errp, "query-chardev");
    return nullptr;
}

ChardevBackendInfoList *zmp_query_chardev_backends(Error **errp)
{
    not_available(errp, "query-chardev-backends");
    return nullptr;
}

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

ChardevReturn *zmp_chardev_add(const char *id, ChardevBackend *backend, Error **errp)
{
    not_available(errp, "chardev-add");
    return nullptr;
}

ChardevReturn *zmp_chardev_change(const char *id, ChardevBackend *backend, Error **errp)
{
    not_available(errp, "chardev-change");
    return nullptr;
}

void zmp_chardev_remove(const char *id, Error **errp)
{
    not_available(errp, "chardev-remove");
}

void zmp_chardev_send_break(const char *id, Error **errp)
{
    not_available(errp, "chardev-send-break");
}
