// Control blocks of asynchronous requests.  A block is the front of a
// larger record whose size its kind gives; it is freed with its last
// reference.  Blocks are used only in their context's thread.
#include "util/osdep.h"

#include <cassert>

#include "block/aio.h"

void *aio_get(const BlockAcbInfo *aiocb_info, BlockNode *bs, BlockCompletionFunc *cb,
              void *opaque)
{
    assert(aiocb_info->aiocb_size >= sizeof(BlockAcb));
    auto *acb = static_cast<BlockAcb *>(g_malloc0(aiocb_info->aiocb_size));
    acb->aiocb_info = aiocb_info;
    acb->bs = bs;
    acb->cb = cb;
    acb->opaque = opaque;
    acb->refcnt = 1;
    return acb;
}

void aio_ref(void *p)
{
    static_cast<BlockAcb *>(p)->refcnt++;
}

void aio_unref(void *p)
{
    auto *acb = static_cast<BlockAcb *>(p);
    assert(acb->refcnt > 0);
    if (--acb->refcnt == 0) {
        g_free(acb);
    }
}
