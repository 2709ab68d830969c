// "chardev-pipe" P: a pair of FIFOs, "P.in" read by the device and "P.out"
// written by it, made with mkfifo when missing.
//
// "P.in" is opened read-write, so the device itself counts as a writer: a
// client that closes its end leaves the FIFO empty rather than at end of
// file, and the next client simply opens it again.  Opening "P.out" for
// writing blocks until a client opens it for reading, so creation waits for
// a client as a named-pipe server does.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "chardev/char-win.h"
#include "util/error.h"
#include "util/option.h"
#include "util/oslib.h"

namespace {

void zyva_chr_parse_pipe(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *device = zyva_opt_get(opts, "path");
    if (!device) {
        error_set_generic(errp, "chardev: pipe: no device path given");
        return;
    }
    ChardevHostdev *dev = g_new0(ChardevHostdev, 1);
    backend->type = CHARDEV_BACKEND_KIND_PIPE;
    backend->u.pipe.data = dev;
    zyva_chr_parse_common(opts, dev);
    dev->device = g_strdup(device);
}

// Opens path, making it as a FIFO first when it does not exist.
int win_chr_pipe_open_fifo(const char *path, int flags)
{
    if (mkfifo(path, 0666) < 0 && errno != EEXIST) {
        return -1;
    }
    return win_chr_open(path, flags);
}

void win_chr_pipe_init(Chardev *chr, const char *filename, Error **errp)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->fpipe = true;

    g_autofree char *in_path = g_strdup_printf("%s.in", filename);
    g_autofree char *out_path = g_strdup_printf("%s.out", filename);

    int in_fd = win_chr_pipe_open_fifo(in_path, O_RDWR | O_NONBLOCK);
    if (in_fd < 0) {
        error_set_generic(errp, "Failed CreateNamedPipe (%lu)", static_cast<unsigned long>(errno));
        return;
    }
    // Waits for a client to open "P.out" for reading.
    int out_fd = win_chr_pipe_open_fifo(out_path, O_WRONLY);
    if (out_fd < 0) {
        close(in_fd);
        error_set_generic(errp, "Failed ConnectNamedPipe");
        return;
    }
    zyva_set_nonblock(out_fd);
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
