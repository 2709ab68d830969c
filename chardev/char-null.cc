// "chardev-null": takes every byte written and drops it (the base type's
// writer), never produces input, and never reports itself opened.
#include "util/osdep.h"

#include "chardev/char.h"

namespace {

// No opened event: a front end of a null device never sees one.
void null_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    *be_opened = false;
}

void char_null_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = null_chr_open;
}

const TypeRegistration char_null_type_info = {
    .name = TYPE_CHARDEV_NULL,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(Chardev),
    .class_init = char_null_class_init,
};

void register_types()
{
    type_register_static(&char_null_type_info);
}

} // namespace

type_init(register_types)
