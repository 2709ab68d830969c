// "chardev-console": output to the process's standard output, which the
// device never closes.
#include "util/osdep.h"

#include "chardev/char-win.h"

namespace {

void zmp_chardev_open_console(Chardev *chr, ChardevBackend *, bool *, Error **)
{
    win_chr_set_file(chr, STDOUT_FILENO, true);
}

void char_console_class_init(ObjectClass *oc, void *)
{
    CHARDEV_CLASS(oc)->open = zmp_chardev_open_console;
}

const TypeRegistration char_console_type_info = {
    .name = TYPE_CHARDEV_CONSOLE,
    .parent = TYPE_CHARDEV_WIN,
    .class_init = char_console_class_init,
};

void register_types()
{
    type_register_static(&char_console_type_info);
}

} // namespace

type_init(register_types)
