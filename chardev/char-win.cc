// "chardev-win": writes to a host descriptor and reads serial-port and pipe
// input through the gated input watch.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include "chardev/char-win.h"

#include <poll.h>

#include <algorithm>

#include "chardev/char-io.h"
#include "io/channel-file.h"
#include "util/error.h"

void win_chr_set_file(Chardev *chr, int file, bool keep_open)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->file = file;
    s->keep_open = keep_open;
}

int win_chr_open(const char *path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int win_chr_write_fd(int fd, const uint8_t *buf, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The descriptor is non-blocking and full: wait for room as a
            // blocking write would.  A hang-up or error makes the next
            // write fail, which ends the loop.
            struct pollfd pfd = {.fd = fd, .events = POLLOUT, .revents = 0};
            while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            }
            continue;
        }
        if (n == 0) {
            errno = EIO;
        }
        return done ? done : -1;
    }
    return done;
}

namespace {

int win_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    WinChardev *s = WIN_CHARDEV(chr);
    if (s->file < 0) {
        errno = EBADF;
        return -1;
    }
    return win_chr_write_fd(s->file, buf, len);
}

int win_chr_read_poll(void *opaque)
{
    return zyva_chr_be_can_write(static_cast<Chardev *>(opaque));
}

// End of file, EIO (a tty whose other side went away) or any other
// failure ends input: the watch is removed, so a dead descriptor is not
// polled again.
gboolean win_chr_read(ZIOChannel *ioc, GIOCondition, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    uint8_t buf[WIN_CHR_READ_BUF_SIZE];
    ssize_t n = win_chr_read_input(chr, ioc, buf);
    if (n == ZIO_CHANNEL_WOULD_BLOCK) {
        return TRUE;
    }
    if (n > 0) {
        zyva_chr_be_write(chr, buf, static_cast<int>(n));
        return TRUE;
    }
    chr_remove_input_watch(chr);
    return FALSE;
}

void win_chr_update_read_handler(Chardev *chr)
{
    win_chr_watch_input(chr, WIN_CHARDEV(chr)->in_ioc, win_chr_read);
}

void win_chr_init(Object *obj)
{
    WinChardev *s = WIN_CHARDEV(obj);
    s->file = -1;
}

void char_win_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    WinChardev *s = WIN_CHARDEV(obj);

    chr_remove_input_watch(chr);
    if (s->in_ioc) {
        object_unref(OBJECT(s->in_ioc));
        s->in_ioc = nullptr;
    }
    if (s->file >= 0 && !s->keep_open) {
        close(s->file);
    }
    s->file = -1;
    zyva_chr_be_event(chr, CHR_EVENT_CLOSED);
}

void char_win_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = win_chr_write;
    cc->chr_update_read_handler = win_chr_update_read_handler;
}

const TypeRegistration char_win_type_info = {
    .name = TYPE_CHARDEV_WIN,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(WinChardev),
    .instance_init = win_chr_init,
    .instance_finalize = char_win_finalize,
    .abstract = true,
    .class_size = sizeof(WinChardevClass),
    .class_init = char_win_class_init,
};

void register_types()
{
    type_register_static(&char_win_type_info);
}

} // namespace

void win_chr_watch_input(Chardev *chr, ZIOChannel *in_ioc, ZIOChannelFunc *read)
{
    chr_remove_input_watch(chr);
    if (in_ioc) {
        chr->input_source =
            io_add_watch_poll(chr, in_ioc, win_chr_read_poll, read, chr, chr->main_context);
    }
}

ssize_t win_chr_read_input(Chardev *chr, ZIOChannel *ioc, uint8_t *buf)
{
    int len = std::min(zyva_chr_be_can_write(chr), WIN_CHR_READ_BUF_SIZE);
    if (len <= 0) {
        return ZIO_CHANNEL_WOULD_BLOCK;
    }
    return zio_channel_read(ioc, reinterpret_cast<char *>(buf), static_cast<size_t>(len), nullptr);
}

void win_chr_start_input(Chardev *chr, int fd)
{
    WinChardev *s = WIN_CHARDEV(chr);
    g_assert(!s->in_ioc);
    s->in_ioc = ZIO_CHANNEL(zio_channel_file_new_fd(fd));
    win_chr_update_read_handler(chr);
}

type_init(register_types)
