// "chardev-serial": a host serial port (a tty), in raw mode at the speed it
// already has, read through the gated input watch.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <termios.h>

#include "chardev/char-win.h"
#include "util/error.h"
#include "util/option.h"

namespace {

void zyva_chr_parse_serial(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *device = zyva_opt_get(opts, "path");
    if (!device) {
        error_set_generic(errp, "chardev: serial/tty: no device path given");
        return;
    }
    ChardevHostdev *serial = g_new0(ChardevHostdev, 1);
    backend->type = CHARDEV_BACKEND_KIND_SERIAL;
    backend->u.serial.data = serial;
    zyva_chr_parse_common(opts, serial);
    serial->device = g_strdup(device);
}

// Raw bytes both ways: no line editing, echo, signals or translation, 8 data
// bits, the receiver on and modem lines ignored; a read returns at once with
// what is queued.  The speed and the stop-bit and parity settings that the
// port has are kept (cfmakeraw clears parity, as a raw byte link needs).
bool win_chr_serial_set_raw(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) < 0) {
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void win_chr_serial_init(Chardev *chr, const char *filename, Error **errp)
{
    int fd = win_chr_open(filename, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error_set_generic(errp, "Failed CreateFile (%lu)", static_cast<unsigned long>(errno));
        return;
    }
    // From here the device owns the descriptor; finalization closes it.
    win_chr_set_file(chr, fd, false);
    if (!win_chr_serial_set_raw(fd)) {
        error_set_generic(errp, "Failed SetCommState");
        return;
    }
    // Input gets a descriptor of its own, so the channel that reads can
    // own it while writes keep using `file`.
    int in_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (in_fd < 0) {
        error_set_generic(errp, "Failed CreateFile (%lu)", static_cast<unsigned long>(errno));
        return;
    }
    win_chr_start_input(chr, in_fd);
}

void zmp_chardev_open_serial(Chardev *chr, ChardevBackend *backend, bool *, Error **errp)
{
    win_chr_serial_init(chr, backend->u.serial.data->device, errp);
}

void char_serial_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = zyva_chr_parse_serial;
    cc->open = zmp_chardev_open_serial;
}

const TypeRegistration char_serial_type_info = {
    .name = TYPE_CHARDEV_SERIAL,
    .parent = TYPE_CHARDEV_WIN,
    .class_init = char_serial_class_init,
};

void register_types()
{
    type_register_static(&char_serial_type_info);
}

} // namespace

type_init(register_types)
