// "chardev-file": output to a host file, truncated at creation or appended
// to; there is no input.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include "chardev/char-win.h"
#include "util/error.h"
#include "util/option.h"

namespace {

void zyva_chr_parse_file_out(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *path = zyva_opt_get(opts, "path");
    if (!path) {
        error_set_generic(errp, "chardev: file: no filename given");
        return;
    }
    ChardevFile *file = g_new0(ChardevFile, 1);
    backend->type = CHARDEV_BACKEND_KIND_FILE;
    backend->u.file.data = file;
    zyva_chr_parse_common(opts, file);
    file->out = g_strdup(path);
    file->has_append = true;
    file->append = zyva_opt_get_bool(opts, "append", false);
}

// Writes are plain blocking writes to a regular file (or whatever the path
// names); mode 0666 is narrowed by the umask.
void zmp_chardev_open_file(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevFile *file = backend->u.file.data;
    if (file->has_in) {
        error_set_generic(errp, "input file not supported");
        return;
    }
    int flags = O_WRONLY | O_CREAT;
    flags |= (file->has_append && file->append) ? O_APPEND : O_TRUNC;
    int fd = win_chr_open(file->out, flags, 0666);
    if (fd < 0) {
        error_set_generic(errp, "open %s failed", file->out);
        return;
    }
    win_chr_set_file(chr, fd, false);
}

void char_file_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = zyva_chr_parse_file_out;
    cc->open = zmp_chardev_open_file;
}

const TypeRegistration char_file_type_info = {
    .name = TYPE_CHARDEV_FILE,
    .parent = TYPE_CHARDEV_WIN,
    .class_init = char_file_class_init,
};

void register_types()
{
    type_register_static(&char_file_type_info);
}

} // namespace

type_init(register_types)
