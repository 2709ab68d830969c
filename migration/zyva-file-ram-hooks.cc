// The RAM hooks of a saved-state stream: called around RAM migration's
// passes and for each page.  Nothing in this program installs hooks, so
// these calls only matter for the error they latch without one.
#include "util/osdep.h"

#include "migration/zyva-file.h"

namespace {

void call_hook(ZYVAFile *f, ZYVARamHook ZYVAFileHooks::*hook, uint64_t flags, void *data)
{
    if (f->hooks && f->hooks->*hook) {
        int ret = (f->hooks->*hook)(f, f->opaque, flags, data);
        if (ret < 0) {
            zyva_file_set_error(f, ret);
        }
    }
}

} // namespace

void ram_control_before_iterate(ZYVAFile *f, uint64_t flags)
{
    call_hook(f, &ZYVAFileHooks::before_ram_iterate, flags, nullptr);
}

void ram_control_after_iterate(ZYVAFile *f, uint64_t flags)
{
    call_hook(f, &ZYVAFileHooks::after_ram_iterate, flags, nullptr);
}

void ram_control_load_hook(ZYVAFile *f, uint64_t flags, void *data)
{
    if (f->hooks && f->hooks->hook_ram_load) {
        call_hook(f, &ZYVAFileHooks::hook_ram_load, flags, data);
    } else if (flags == RAM_CONTROL_HOOK) {
        // A hook record in the stream that nothing here can read.
        zyva_file_set_error(f, -EINVAL);
    }
}

int ram_control_save_page(ZYVAFile *f, ram_addr_t block_offset, ram_addr_t offset, size_t size,
                          uint64_t *bytes_sent)
{
    if (!f->hooks || !f->hooks->save_page) {
        return RAM_SAVE_CONTROL_NOT_SUPP;
    }
    int ret = f->hooks->save_page(f, f->opaque, block_offset, offset, size, bytes_sent);
    f->bytes_xfer += size;
    if (ret == RAM_SAVE_CONTROL_DELAYED) {
        return ret;
    }
    if (bytes_sent && *bytes_sent > 0) {
        f->pos += *bytes_sent;
    } else if (ret < 0) {
        zyva_file_set_error(f, ret);
    }
    return ret;
}
