// "chardev-stdio": the creatable standard input/output device; only its
// option parse is its own.
#include "util/osdep.h"

#include "chardev/char-win-stdio.h"
#include "util/option.h"

namespace {

void zyva_chr_parse_stdio(ZyvaOpts *opts, ChardevBackend *backend, Error **)
{
    ChardevStdio *stdio = g_new0(ChardevStdio, 1);
    backend->type = CHARDEV_BACKEND_KIND_STDIO;
    backend->u.stdio.data = stdio;
    zyva_chr_parse_common(opts, stdio);
    stdio->has_signal = true;
    stdio->signal = zyva_opt_get_bool(opts, "signal", true);
}

void char_stdio_class_init(ObjectClass *oc, void *)
{
    CHARDEV_CLASS(oc)->parse = zyva_chr_parse_stdio;
}

const TypeRegistration char_stdio_type_info = {
    .name = TYPE_CHARDEV_STDIO,
    .parent = TYPE_CHARDEV_WIN_STDIO,
    .class_init = char_stdio_class_init,
};

void register_types()
{
    type_register_static(&char_stdio_type_info);
}

} // namespace

type_init(register_types)
