// Descriptors that clients hand over with their requests (SCM_RIGHTS on a
// Unix socket): per monitor under a name ("getfd", "closefd"), and in the
// process-wide numbered descriptor sets ("add-fd", "remove-fd",
// "query-fdsets"), from which "/dev/fdset/N" opens close-on-exec
// duplicates.
//
// A descriptor that cannot be stored is closed, never leaked.  Descriptors
// of a set are closed only while the machine runs: removed ones, and all
// of a set that nobody uses once no session is open.  fdsets_lock guards
// the sets: zyva_close() asks about its descriptor from any thread.
#include "util/osdep.h"

#include "monitor/monitor-internal.h"

#include <fcntl.h>

#include "sysemu/runstate.h"
#include "util/cutils.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

struct MonFdsetFd {
    int fd;
    bool removed;
    char *opaque;
    IListLink<MonFdsetFd> link;
};

struct MonFdset {
    int64_t id;
    // Newest first.
    IListHead<MonFdsetFd> fds;
    // Duplicates handed out and in use elsewhere, newest first.
    IListHead<MonFdsetFd> dup_fds;
    ITailLink<MonFdset> link;
};

// In ascending order of id.
ITailHead<MonFdset> mon_fdsets;

ZyvaMutex &fdsets_lock()
{
    static ZyvaMutex *lock = [] {
        auto *m = new ZyvaMutex;
        zyva_mutex_init(m);
        return m;
    }();
    return *lock;
}

struct FdsetsLock {
    FdsetsLock() { zyva_mutex_lock(&fdsets_lock()); }
    ~FdsetsLock() { zyva_mutex_unlock(&fdsets_lock()); }
    FdsetsLock(const FdsetsLock &) = delete;
    FdsetsLock &operator=(const FdsetsLock &) = delete;
};

MonFdset *find_fdset(int64_t id)
{
    for (MonFdset *set = mon_fdsets.first; set; set = set->link.next) {
        if (set->id == id) {
            return set;
        }
    }
    return nullptr;
}

// The caller holds fdsets_lock.
void monitor_fdset_cleanup(MonFdset *set)
{
    if (runstate_is_running()) {
        bool unused = ilist_empty(&set->dup_fds) && mon_refcount.load() == 0;
        MonFdsetFd *next;
        for (MonFdsetFd *f = set->fds.first; f; f = next) {
            next = f->link.next;
            if (f->removed || unused) {
                close(f->fd);
                g_free(f->opaque);
                ilist_remove<&MonFdsetFd::link>(f);
                g_free(f);
            }
        }
    }
    if (ilist_empty(&set->fds) && ilist_empty(&set->dup_fds)) {
        itailq_remove<&MonFdset::link>(&mon_fdsets, set);
        g_free(set);
    }
}

MonFd *find_named_fd(Monitor *mon, const char *fdname)
{
    for (MonFd *f = mon->fds.first; f; f = f->link.next) {
        if (strcmp(f->name, fdname) == 0) {
            return f;
        }
    }
    return nullptr;
}

void free_named_fd(MonFd *f)
{
    ilist_remove<&MonFd::link>(f);
    g_free(f->name);
    g_free(f);
}

// The descriptor that came with the current request, or -1.
int passed_fd(Error **errp)
{
    Monitor *mon = monitor_cur();
    int fd = -1;
    if (!monitor_take_request_fd(&fd)) {
        // A human monitor runs each line as it reads it.
        fd = mon ? zyva_chr_fe_get_msgfd(&mon->chr) : -1;
    }
    if (fd == -1) {
        error_set_generic(errp, "No file descriptor supplied via SCM_RIGHTS");
    }
    return fd;
}

} // namespace

void monitor_close_passed_fds(Monitor *mon)
{
    int fds[ZMP_REQUEST_MAX_FDS];
    const int n = zyva_chr_fe_get_msgfds(&mon->chr, fds, ZMP_REQUEST_MAX_FDS);
    for (int i = 0; i < n; i++) {
        if (fds[i] >= 0) {
            close(fds[i]);
        }
    }
}

void monitor_fds_free(Monitor *mon)
{
    while (MonFd *f = mon->fds.first) {
        close(f->fd);
        free_named_fd(f);
    }
}

// ---- Named descriptors ----

void zmp_getfd(const char *fdname, Error **errp)
{
    int fd = passed_fd(errp);
    if (fd == -1) {
        return;
    }
    if (g_ascii_isdigit(fdname[0])) {
        close(fd);
        error_set_generic(errp, "Parameter '%s' expects %s", "fdname",
                          "a name not starting with a digit");
        return;
    }
    Monitor *mon = monitor_cur();
    if (MonFd *f = find_named_fd(mon, fdname)) {
        close(f->fd);
        f->fd = fd;
        return;
    }
    auto *f = g_new0(MonFd, 1);
    f->name = g_strdup(fdname);
    f->fd = fd;
    ilist_insert_head<&MonFd::link>(&mon->fds, f);
}

void zmp_closefd(const char *fdname, Error **errp)
{
    Monitor *mon = monitor_cur();
    MonFd *f = mon ? find_named_fd(mon, fdname) : nullptr;
    if (!f) {
        error_set_generic(errp, "File descriptor named '%s' not found", fdname);
        return;
    }
    close(f->fd);
    free_named_fd(f);
}

int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp)
{
    MonFd *f = mon ? find_named_fd(mon, fdname) : nullptr;
    if (!f) {
        error_set_generic(errp, "File descriptor named '%s' has not been found", fdname);
        return -1;
    }
    int fd = f->fd;
    free_named_fd(f);
    return fd;
}

int monitor_fd_param(Monitor *mon, const char *fdname, Error **errp)
{
    if (!g_ascii_isdigit(fdname[0]) && mon) {
        return monitor_get_fd(mon, fdname, errp);
    }
    int fd = zyva_parse_fd(fdname);
    if (fd == -1) {
        error_set_generic(errp, "Invalid file descriptor number '%s'", fdname);
    }
    return fd;
}

// ---- Descriptor sets ----

AddFdInfo *monitor_fdset_add_fd(int fd, bool has_fdset_id, int64_t fdset_id, bool has_opaque,
                                const char *opaque, Error **errp)
{
    FdsetsLock guard;
    MonFdset *set = nullptr;
    if (has_fdset_id) {
        for (set = mon_fdsets.first; set && set->id < fdset_id; set = set->link.next) {
        }
        if (set && set->id != fdset_id) {
            set = nullptr;
        }
    }
    if (!set) {
        int64_t id;
        if (has_fdset_id) {
            if (fdset_id < 0) {
                error_set_generic(errp, "Parameter '%s' expects %s", "fdset-id",
                                  "a non-negative value");
                return nullptr;
            }
            id = fdset_id;
        } else {
            // The lowest id that continues the run 0, 1, 2 ... of sets.
            int64_t last = -1;
            for (MonFdset *s = mon_fdsets.first; s && s->id == last + 1; s = s->link.next) {
                last = s->id;
            }
            id = last + 1;
        }
        set = g_new0(MonFdset, 1);
        set->id = id;
        MonFdset *after = mon_fdsets.first;
        while (after && after->id < id) {
            after = after->link.next;
        }
        if (after) {
            itailq_insert_before<&MonFdset::link>(&mon_fdsets, after, set);
        } else {
            itailq_insert_tail<&MonFdset::link>(&mon_fdsets, set);
        }
    }

    auto *f = g_new0(MonFdsetFd, 1);
    f->fd = fd;
    f->opaque = has_opaque ? g_strdup(opaque) : nullptr;
    ilist_insert_head<&MonFdsetFd::link>(&set->fds, f);

    auto *info = g_new0(AddFdInfo, 1);
    info->fdset_id = set->id;
    info->fd = fd;
    return info;
}

int monitor_fdset_get_fd(int64_t fdset_id, int flags)
{
    int set_fd = -1;
    {
        FdsetsLock guard;
        MonFdset *set = find_fdset(fdset_id);
        if (!set) {
            errno = ENOENT;
            return -1;
        }
        for (MonFdsetFd *f = set->fds.first; f; f = f->link.next) {
            int mode = f->removed ? -1 : fcntl(f->fd, F_GETFL);
            if (mode != -1 && (mode & O_ACCMODE) == (flags & O_ACCMODE)) {
                set_fd = f->fd;
                break;
            }
        }
    }
    if (set_fd == -1) {
        errno = EACCES;
        return -1;
    }
    int dup_fd = fcntl(set_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd == -1) {
        return -1;
    }
    if (monitor_fdset_dup_fd_add(fdset_id, dup_fd) == -1) {
        // The set went meanwhile.
        close(dup_fd);
        errno = ENOENT;
        return -1;
    }
    return dup_fd;
}

int monitor_fdset_dup_fd_add(int64_t fdset_id, int dup_fd)
{
    FdsetsLock guard;
    MonFdset *set = find_fdset(fdset_id);
    if (!set) {
        return -1;
    }
    for (MonFdsetFd *d = set->dup_fds.first; d; d = d->link.next) {
        if (d->fd == dup_fd) {
            return -1;
        }
    }
    auto *d = g_new0(MonFdsetFd, 1);
    d->fd = dup_fd;
    ilist_insert_head<&MonFdsetFd::link>(&set->dup_fds, d);
    return 0;
}

int64_t monitor_fdset_dup_fd_find(int dup_fd)
{
    FdsetsLock guard;
    for (MonFdset *set = mon_fdsets.first; set; set = set->link.next) {
        for (MonFdsetFd *d = set->dup_fds.first; d; d = d->link.next) {
            if (d->fd == dup_fd) {
                return set->id;
            }
        }
    }
    return -1;
}

void monitor_fdset_dup_fd_remove(int dup_fd)
{
    FdsetsLock guard;
    for (MonFdset *set = mon_fdsets.first; set; set = set->link.next) {
        for (MonFdsetFd *d = set->dup_fds.first; d; d = d->link.next) {
            if (d->fd == dup_fd) {
                ilist_remove<&MonFdsetFd::link>(d);
                g_free(d);
                if (ilist_empty(&set->dup_fds)) {
                    monitor_fdset_cleanup(set);
                }
                return;
            }
        }
    }
}

void monitor_fdsets_cleanup()
{
    FdsetsLock guard;
    MonFdset *next;
    for (MonFdset *set = mon_fdsets.first; set; set = next) {
        next = set->link.next;
        monitor_fdset_cleanup(set);
    }
}

AddFdInfo *zmp_add_fd(bool has_fdset_id, int64_t fdset_id, bool has_opaque, const char *opaque,
                      Error **errp)
{
    int fd = passed_fd(errp);
    if (fd == -1) {
        return nullptr;
    }
    AddFdInfo *info = monitor_fdset_add_fd(fd, has_fdset_id, fdset_id, has_opaque, opaque, errp);
    if (!info) {
        close(fd);
    }
    return info;
}

void zmp_remove_fd(int64_t fdset_id, bool has_fd, int64_t fd, Error **errp)
{
    {
        FdsetsLock guard;
        MonFdset *set = find_fdset(fdset_id);
        bool found = false;
        if (set) {
            for (MonFdsetFd *f = set->fds.first; f; f = f->link.next) {
                if (!has_fd || f->fd == fd) {
                    f->removed = true;
                    found = true;
                    if (has_fd) {
                        break;
                    }
                }
            }
            // Without fd an empty set is fine: nothing was left to remove.
            if (found || !has_fd) {
                monitor_fdset_cleanup(set);
                return;
            }
        }
    }
    char name[60];
    if (has_fd) {
        snprintf(name, sizeof(name), "fdset-id:%" PRId64 ", fd:%" PRId64, fdset_id, fd);
    } else {
        snprintf(name, sizeof(name), "fdset-id:%" PRId64, fdset_id);
    }
    error_set_generic(errp, "File descriptor named '%s' not found", name);
}

FdsetInfoList *zmp_query_fdsets(Error **errp)
{
    FdsetsLock guard;
    FdsetInfoList *list = nullptr;
    for (MonFdset *set = mon_fdsets.first; set; set = set->link.next) {
        auto *info = g_new0(FdsetInfo, 1);
        info->fdset_id = set->id;
        for (MonFdsetFd *f = set->fds.first; f; f = f->link.next) {
            auto *fdinfo = g_new0(FdsetFdInfo, 1);
            fdinfo->fd = f->fd;
            if (f->opaque) {
                fdinfo->has_opaque = true;
                fdinfo->opaque = g_strdup(f->opaque);
            }
            auto *entry = g_new0(FdsetFdInfoList, 1);
            entry->value = fdinfo;
            entry->next = info->fds;
            info->fds = entry;
        }
        auto *entry = g_new0(FdsetInfoList, 1);
        entry->value = info;
        entry->next = list;
        list = entry;
    }
    return list;
}
