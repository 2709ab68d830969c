// Stand-in for the monitor's descriptor table: it holds no descriptors.
#include "util/osdep.h"

#include "standins/monitor-fd.h"

#include "util/error.h"

int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp)
{
    error_set_generic(errp, "File descriptor named '%s' has not been found", fdname);
    return -1;
}

int64_t monitor_fdset_dup_fd_find(int dup_fd)
{
    return -1;
}

void monitor_fdset_dup_fd_remove(int dup_fd)
{
}
