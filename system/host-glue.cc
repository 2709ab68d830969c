// Start-up's ties to the host: shutdown signals, standard streams, the
// process-id file and memory locking.
#include "util/osdep.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "sysemu/host-glue.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "util/error-report.h"

namespace {

// Only records the request and wakes the main loop, which shuts the
// machine down in order.
void termsig_handler(int signal, siginfo_t *info, void *c)
{
    zyva_system_killed(signal);
}

} // namespace

void os_host_early_init()
{
    struct sigaction act = {};
    act.sa_sigaction = termsig_handler;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGHUP, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    // A gone peer, pipe reader or terminal is a failed write (EPIPE) for
    // the device that wrote, never the end of the program.
    signal(SIGPIPE, SIG_IGN);
}

void os_set_unbuffered_stdio()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

int zyva_create_pidfile(const char *filename)
{
    // Truncated, so that no stale digits of a longer earlier pid follow.
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    char buffer[128];
    int len = snprintf(buffer, sizeof(buffer), "%d\n", static_cast<int>(getpid()));
    ssize_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buffer + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int saved = n < 0 ? errno : EIO;
            close(fd);
            errno = saved;
            return -1;
        }
        done += n;
    }
    if (close(fd) < 0) {
        return -1;
    }
    return 0;
}

void realtime_init()
{
    if (enable_mlock) {
        // Guest memory is not locked into host RAM on this host.
        error_report("locking memory failed");
        exit(1);
    }
}
