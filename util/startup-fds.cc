// The record of the descriptors the program was started with.
#include "util/osdep.h"

#include "util/startup-fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace {

// Written once by startup_fds_record on the main thread before any other
// thread exists; read and taken from under the big lock.
bool recorded;
std::set<int> startup_fds;

} // namespace

void startup_fds_record()
{
    recorded = true;
    startup_fds.clear();
    if (DIR *d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (const dirent *e = readdir(d)) {
            char *end = nullptr;
            const long fd = strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd != own) {
                startup_fds.insert(int(fd));
            }
        }
        closedir(d);
        return;
    }
    // Without /proc: ask each descriptor up to a bound that covers what a
    // caller hands over in practice.
    const long last = std::min<long>(sysconf(_SC_OPEN_MAX), 65536);
    for (int fd = 0; fd < last; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) {
            startup_fds.insert(fd);
        }
    }
}

bool startup_fd_take(int fd)
{
    if (!recorded) {
        return true;
    }
    return startup_fds.erase(fd) == 1;
}
