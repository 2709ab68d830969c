// The machine-protocol command "x-blockdev-create": an image made from a
// typed creation record by its driver's co_create.
#include "util/osdep.h"

#include "block/block-int.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/util.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

struct BlockdevCreateCo {
    BlockDriver *drv;
    BlockdevCreateOptions *opts;
    int ret;
    Error **errp;
};

void blockdev_create_run(void *opaque)
{
    auto *cco = static_cast<BlockdevCreateCo *>(opaque);
    cco->ret = cco->drv->co_create(cco->opts, cco->errp);
}

} // namespace

void zmp_x_blockdev_create(BlockdevCreateOptions *options, Error **errp)
{
    const char *fmt = zapi_enum_lookup(&BlockdevDriver_lookup, options->driver);
    BlockDriver *drv = bdrv_find_format(fmt);
    // The schema names drivers that this build does not have.
    if (!drv) {
        error_set_generic(errp, "Block driver '%s' not found", fmt);
        return;
    }
    if (!drv->co_create) {
        error_set_generic(errp, "Driver does not support blockdev-create");
        return;
    }
    BlockdevCreateCo cco = {.drv = drv, .opts = options, .ret = -EINPROGRESS, .errp = errp};
    Coroutine *co = zyva_coroutine_create(blockdev_create_run, &cco);
    zyva_coroutine_enter(co);
    while (cco.ret == -EINPROGRESS) {
        aio_poll(zyva_get_aio_context(), true);
    }
}
