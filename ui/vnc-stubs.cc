// The remote-display server is not built in: its entry points answer as a
// build without it does.
#include "util/osdep.h"

#include <cerrno>

#include "ui/console.h"
#include "util/error.h"

ZyvaOpts *vnc_parse(const char *str, Error **errp)
{
    error_set_generic(errp, "VNC support is disabled");
    return nullptr;
}

int vnc_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    error_set_generic(errp, "VNC support is disabled");
    return -1;
}

int vnc_set_password(const char *id, const char *password)
{
    return -ENODEV;
}

int vnc_expire_password(const char *id, time_t expires)
{
    return -ENODEV;
}
