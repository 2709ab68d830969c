// "chardev-pipe" P: a pair of FIFOs, "P.in" read by the device and "P.out"
// written by it, made with mkfifo when missing.
//
// "P.in" is opened read-write, so the device itself counts as a writer: a
// client that closes its end leaves the FIFO empty rather than at end of
// file, and the next client simply opens it again.  Creation waits for a
// client to open "P.out" for reading, as a named-pipe server does.  The
// wait is a non-blocking open tried again every few milliseconds, not one
// blocking open: a shutdown signal that lands just before a blocking open
// would leave it waiting for good, and start-up must end on one.
#include "util/osdep.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>

#include "chardev/char-win.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/option.h"
#include "util/oslib.h"

namespace {

// How long one wait for the client lasts at most, between two checks for
// a shutdown request (a signal cuts it short).
constexpr int PIPE_CLIENT_POLL_MS = 20;

constexpr const char *kNoPathMessage = "chardev: pipe: no device path given";

void zyva_chr_parse_pipe(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *device = zyva_opt_get(opts, "path");
    if (!device) {
        error_set_generic(errp, "%s", kNoPathMessage);
        return;
    }
    ChardevHostdev *dev = g_new0(ChardevHostdev, 1);
    backend->type = CHARDEV_BACKEND_KIND_PIPE;
    backend->u.pipe.data = dev;
    zyva_chr_parse_common(opts, dev);
    dev->device = g_strdup(device);
}

// Makes path as a FIFO unless it exists; false (errno set) on a failure.
bool win_chr_pipe_make_fifo(const char *path)
{
    return mkfifo(path, 0666) == 0 || errno == EEXIST;
}

// Waits for a client to open the FIFO at path (made when missing) for
// reading, then opens it for writing: the descriptor, or -1 with errp set.
int win_chr_pipe_wait_client(const char *path, Error **errp)
{
    if (!win_chr_pipe_make_fifo(path)) {
        error_set_generic(errp, "Failed ConnectNamedPipe");
        return -1;
    }
    for (;;) {
        if (zyva_shutdown_pending()) {
            error_set_generic(errp, "Shutdown requested while waiting for a client to open %s",
                              path);
            return -1;
        }
        int fd = win_chr_open(path, O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            return fd;
        }
        // ENXIO: nobody has it open for reading yet.
        if (errno != ENXIO) {
            error_set_generic(errp, "Failed ConnectNamedPipe");
            return -1;
        }
        poll(nullptr, 0, PIPE_CLIENT_POLL_MS);
    }
}

void win_chr_pipe_init(Chardev *chr, const char *filename, Error **errp)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->fpipe = true;
    if (!*filename) {
        // Not ".in" and ".out" in the current directory.
        error_set_generic(errp, "%s", kNoPathMessage);
        return;
    }

    g_autofree char *in_path = g_strdup_printf("%s.in", filename);
    g_autofree char *out_path = g_strdup_printf("%s.out", filename);

    int in_fd = win_chr_pipe_make_fifo(in_path) ? win_chr_open(in_path, O_RDWR | O_NONBLOCK) : -1;
    if (in_fd < 0) {
        error_set_generic(errp, "Failed CreateNamedPipe (%lu)", static_cast<unsigned long>(errno));
        return;
    }
    int out_fd = win_chr_pipe_wait_client(out_path, errp);
    if (out_fd < 0) {
        close(in_fd);
        return;
    }
    win_chr_set_file(chr, out_fd, false);
    win_chr_start_input(chr, in_fd);
}

void zmp_chardev_open_pipe(Chardev *chr, ChardevBackend *backend, bool *, Error **errp)
{
    win_chr_pipe_init(chr, backend->u.pipe.data->device, errp);
}

void char_pipe_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = zyva_chr_parse_pipe;
    cc->open = zmp_chardev_open_pipe;
}

const TypeRegistration char_pipe_type_info = {
    .name = TYPE_CHARDEV_PIPE,
    .parent = TYPE_CHARDEV_WIN,
    .class_init = char_pipe_class_init,
};

void register_types()
{
    type_register_static(&char_pipe_type_info);
}

} // namespace

type_init(register_types)
