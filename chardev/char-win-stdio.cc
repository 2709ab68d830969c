// "chardev-win-stdio": standard input and output.
//
// The terminal's settings are saved once, by the first device that changes
// them, and put back by whichever comes first: that device's finalization,
// exit, or a fatal signal whose handler is still the default one (a handler
// someone else installed is left alone; exit still restores).  The signal
// path uses only tcsetattr, which is safe in a handler, and then re-raises
// the signal with its default action.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include "chardev/char-win-stdio.h"

#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <array>

#include "chardev/char-io.h"
#include "chardev/char-win.h"
#include "io/channel-file.h"
#include "util/error.h"

namespace {

struct termios stdio_saved_termios;
// Set while the terminal runs with our settings; read by the signal handler.
volatile sig_atomic_t stdio_termios_changed;
bool stdio_atexit_registered;

constexpr std::array kFatalSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT,
                                      SIGBUS, SIGFPE, SIGILL,  SIGSEGV};

void stdio_restore_termios()
{
    if (stdio_termios_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &stdio_saved_termios);
        stdio_termios_changed = 0;
    }
}

void stdio_fatal_signal(int sig)
{
    stdio_restore_termios();
    signal(sig, SIG_DFL);
    raise(sig);
}

void stdio_install_restore_hooks()
{
    if (!stdio_atexit_registered) {
        atexit(stdio_restore_termios);
        stdio_atexit_registered = true;
    }
    for (int sig : kFatalSignals) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) < 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO)) {
            continue;
        }
        struct sigaction act = {};
        act.sa_handler = stdio_fatal_signal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        sigaction(sig, &act, nullptr);
    }
}

// Character at a time, no echo, CR kept as CR; ISIG only when signal keys
// should raise signals.  Output processing stays, so LF still prints as
// CR LF.
bool stdio_set_terminal(bool signals)
{
    struct termios tio;
    if (tcgetattr(STDIN_FILENO, &tio) < 0) {
        return false;
    }
    if (!stdio_termios_changed) {
        stdio_saved_termios = tio;
    }
    tio.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG);
    if (signals) {
        tio.c_lflag |= ISIG;
    }
    tio.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    stdio_install_restore_hooks();
    if (tcsetattr(STDIN_FILENO, TCSANOW, &tio) < 0) {
        return false;
    }
    stdio_termios_changed = 1;
    return true;
}

void zyva_chr_set_echo_win_stdio(Chardev *chr, bool echo)
{
    if (!WIN_STDIO_CHARDEV(chr)->is_tty) {
        return;
    }
    struct termios tio;
    if (tcgetattr(STDIN_FILENO, &tio) < 0) {
        return;
    }
    if (echo) {
        tio.c_lflag |= ECHO;
    } else {
        tio.c_lflag &= ~tcflag_t(ECHO);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &tio);
}

void win_stdio_end_input(Chardev *chr)
{
    WinStdioChardev *s = WIN_STDIO_CHARDEV(chr);
    chr_remove_input_watch(chr);
    if (s->in_ioc) {
        object_unref(OBJECT(s->in_ioc));
        s->in_ioc = nullptr;
    }
}

// Reads at most what the front end can take; the rest waits in the
// terminal or pipe.  End of file or a failure ends input for good.
gboolean win_stdio_read(ZIOChannel *ioc, GIOCondition, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    WinStdioChardev *s = WIN_STDIO_CHARDEV(chr);
    uint8_t buf[WIN_CHR_READ_BUF_SIZE];
    ssize_t n = win_chr_read_input(chr, ioc, buf);
    if (n == ZIO_CHANNEL_WOULD_BLOCK) {
        return TRUE;
    }
    if (n <= 0) {
        win_stdio_end_input(chr);
        return FALSE;
    }
    int count = static_cast<int>(n);
    if (!s->is_tty) {
        // Redirected input: a CR LF line end arrives as LF alone.
        count = static_cast<int>(std::remove(buf, buf + count, '\r') - buf);
    }
    if (count > 0) {
        zyva_chr_be_write(chr, buf, count);
    }
    return TRUE;
}

void win_stdio_update_read_handler(Chardev *chr)
{
    win_chr_watch_input(chr, WIN_STDIO_CHARDEV(chr)->in_ioc, win_stdio_read);
}

void zyva_chr_open_stdio(Chardev *chr, ChardevBackend *backend, bool *, Error **errp)
{
    WinStdioChardev *s = WIN_STDIO_CHARDEV(chr);
    if (fcntl(STDIN_FILENO, F_GETFL) < 0) {
        error_set_generic(errp, "cannot open stdio: invalid handle");
        return;
    }
    int in_fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (in_fd < 0) {
        error_set_generic(errp, "cannot open stdio: invalid handle");
        return;
    }
    ChardevStdio *opts = backend ? backend->u.stdio.data : nullptr;
    bool signals = !opts || !opts->has_signal || opts->signal;

    s->is_tty = isatty(STDIN_FILENO) && stdio_set_terminal(signals);
    s->in_ioc = ZIO_CHANNEL(zio_channel_file_new_fd(in_fd));
    win_stdio_update_read_handler(chr);
    zyva_chr_set_echo_win_stdio(chr, false);
}

int win_stdio_write(Chardev *chr, const uint8_t *buf, int len)
{
    return win_chr_write_fd(STDOUT_FILENO, buf, len);
}

void char_win_stdio_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    WinStdioChardev *s = WIN_STDIO_CHARDEV(obj);
    win_stdio_end_input(chr);
    if (s->is_tty) {
        stdio_restore_termios();
    }
}

void char_win_stdio_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = zyva_chr_open_stdio;
    cc->chr_write = win_stdio_write;
    cc->chr_set_echo = zyva_chr_set_echo_win_stdio;
    cc->chr_update_read_handler = win_stdio_update_read_handler;
}

const TypeRegistration char_win_stdio_type_info = {
    .name = TYPE_CHARDEV_WIN_STDIO,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(WinStdioChardev),
    .instance_finalize = char_win_stdio_finalize,
    .abstract = true,
    .class_size = sizeof(ChardevClass),
    .class_init = char_win_stdio_class_init,
};

void register_types()
{
    type_register_static(&char_win_stdio_type_info);
}

} // namespace

type_init(register_types)
