// The "testcow" test format (see cow-driver.h).
#include "util/osdep.h"

#include "cow-driver.h"

#include <algorithm>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/iov.h"
#include "util/option.h"
#include "zobject/zdict.h"

namespace {

constexpr uint32_t DEFAULT_CLUSTER = 4096;
constexpr int64_t MAP_OFFSET = 512;

struct Header {
    char magic[8];
    uint64_t size;
    uint32_t cluster_size;
    uint32_t pad;
    char backing_file[256];
    char backing_fmt[32];
};
static_assert(sizeof(Header) <= 512);

struct TestCowState {
    Header header;
    std::vector<uint8_t> *map;
    int64_t data_offset;
    bool fail_reopen;
};

TestCowState *st(BlockNode *bs)
{
    return static_cast<TestCowState *>(bs->opaque);
}

int64_t data_offset_of(uint64_t size, uint32_t cluster)
{
    int64_t clusters = int64_t(DIV_ROUND_UP(size, cluster));
    return ZYVA_ALIGN_UP(MAP_OFFSET + clusters, int64_t(cluster));
}

ZyvaOptsList create_opts = {
    .name = "testcow-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "backing_file", .type = ZYVA_OPT_STRING, .help = "File name of a base image"},
            {.name = "backing_fmt",
             .type = ZYVA_OPT_STRING,
             .help = "Image format of the base image"},
            {.name = "cluster_size", .type = ZYVA_OPT_SIZE, .help = "Cluster size"},
            {},
        },
};

int tc_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    return buf_size >= 8 && !memcmp(buf, TESTCOW_MAGIC, 8) ? 100 : 0;
}

int write_header(BlockNode *bs)
{
    uint8_t sector[512] = {};
    memcpy(sector, &st(bs)->header, sizeof(Header));
    int ret = bdrv_pwrite(bs->file, 0, sector, sizeof(sector));
    return ret < 0 ? ret : 0;
}

int tc_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    TestCowState *s = st(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    int ret = bdrv_pread(bs->file, 0, &s->header, sizeof(Header));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read the header");
        return ret;
    }
    if (memcmp(s->header.magic, TESTCOW_MAGIC, 8)) {
        error_set_generic(errp, "Not a testcow image");
        return -EINVAL;
    }
    s->data_offset = data_offset_of(s->header.size, s->header.cluster_size);
    size_t clusters = DIV_ROUND_UP(s->header.size, s->header.cluster_size);
    s->map = new std::vector<uint8_t>(clusters);
    ret = bdrv_pread(bs->file, MAP_OFFSET, s->map->data(), int(clusters));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read the map");
        return ret;
    }
    s->header.backing_file[sizeof(s->header.backing_file) - 1] = '\0';
    s->header.backing_fmt[sizeof(s->header.backing_fmt) - 1] = '\0';
    bs->backing_file = s->header.backing_file;
    bs->backing_format = s->header.backing_fmt;
    bs->total_sectors = int64_t(s->header.size) / BDRV_SECTOR_SIZE;
    return 0;
}

void tc_close(BlockNode *bs)
{
    delete st(bs)->map;
}

int64_t tc_getlength(BlockNode *bs)
{
    return int64_t(st(bs)->header.size);
}

void tc_refresh_limits(BlockNode *bs, Error **errp)
{
    // Whole clusters only: the layer pads and serialises the rest.
    bs->bl.request_alignment = st(bs)->header.cluster_size;
}

int tc_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    TestCowState *s = st(bs);
    uint32_t cluster = s->header.cluster_size;
    for (uint64_t done = 0; done < bytes;) {
        uint64_t pos = offset + done;
        uint64_t idx = pos / cluster;
        uint64_t n = std::min<uint64_t>(bytes - done, cluster - pos % cluster);
        IOVector part;
        zyva_iovec_init(&part, qiov->niov);
        zyva_iovec_concat(&part, qiov, done, n);
        int ret = 0;
        if (idx < s->map->size() && (*s->map)[idx]) {
            ret = bdrv_co_preadv(bs->file, s->data_offset + int64_t(pos), unsigned(n), &part,
                                 BlockRequestFlags(0));
        } else if (bs->backing) {
            ret =
                bdrv_co_preadv(bs->backing, int64_t(pos), unsigned(n), &part, BlockRequestFlags(0));
        } else {
            zyva_iovec_memset(&part, 0, 0, n);
        }
        zyva_iovec_destroy(&part);
        if (ret < 0) {
            return ret;
        }
        done += n;
    }
    return 0;
}

int tc_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    TestCowState *s = st(bs);
    uint32_t cluster = s->header.cluster_size;
    int ret = bdrv_co_pwritev(bs->file, s->data_offset + int64_t(offset), unsigned(bytes), qiov,
                              BlockRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    bool changed = false;
    for (uint64_t idx = offset / cluster; idx < DIV_ROUND_UP(offset + bytes, cluster); idx++) {
        if (idx < s->map->size() && !(*s->map)[idx]) {
            (*s->map)[idx] = 1;
            changed = true;
        }
    }
    if (changed) {
        struct iovec iov = {.iov_base = s->map->data(), .iov_len = s->map->size()};
        IOVector map_qiov;
        zyva_iovec_init_external(&map_qiov, &iov, 1);
        ret = bdrv_co_pwritev(bs->file, MAP_OFFSET, unsigned(s->map->size()), &map_qiov,
                              BlockRequestFlags(0));
    }
    return ret;
}

int tc_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes, int64_t *pnum,
                       int64_t *map, BlockNode **file)
{
    TestCowState *s = st(bs);
    uint32_t cluster = s->header.cluster_size;
    uint64_t idx = uint64_t(offset) / cluster;
    bool allocated = idx < s->map->size() && (*s->map)[idx];
    int64_t n = 0;
    while (n < bytes) {
        uint64_t i = uint64_t(offset + n) / cluster;
        bool a = i < s->map->size() && (*s->map)[i];
        if (a != allocated) {
            break;
        }
        n += cluster - (offset + n) % cluster;
    }
    *pnum = std::min(n, bytes);
    if (!allocated) {
        return 0;
    }
    *map = s->data_offset + offset;
    *file = bs->file->bs;
    return BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
}

int tc_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = int32_t(st(bs)->header.cluster_size);
    return 0;
}

int tc_change_backing_file(BlockNode *bs, const char *backing_file, const char *backing_fmt)
{
    Header &h = st(bs)->header;
    g_strlcpy(h.backing_file, backing_file ? backing_file : "", sizeof(h.backing_file));
    g_strlcpy(h.backing_fmt, backing_fmt ? backing_fmt : "", sizeof(h.backing_fmt));
    return write_header(bs);
}

int tc_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    if (st(state->bs)->fail_reopen) {
        error_set_generic(errp, "testcow refuses the reopen of '%s'",
                          bdrv_get_node_name(state->bs));
        return -EIO;
    }
    return 0;
}

// The creator's link to the new file: it only writes.
const BlockChildRole create_role = {};

int tc_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    uint64_t size = zyva_opt_get_size_del(opts, "size", 0);
    uint32_t cluster = uint32_t(zyva_opt_get_size_del(opts, "cluster_size", DEFAULT_CLUSTER));
    char *backing = zyva_opt_get_del(opts, "backing_file");
    char *backing_fmt = zyva_opt_get_del(opts, "backing_fmt");

    Header h = {};
    memcpy(h.magic, TESTCOW_MAGIC, 8);
    h.size = ROUND_UP(size, uint64_t(BDRV_SECTOR_SIZE));
    h.cluster_size = cluster;
    g_strlcpy(h.backing_file, backing ? backing : "", sizeof(h.backing_file));
    g_strlcpy(h.backing_fmt, backing_fmt ? backing_fmt : "", sizeof(h.backing_fmt));
    g_free(backing);
    g_free(backing_fmt);

    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "file");
    BlockNode *file = bdrv_open(filename, nullptr, options, BDRV_O_RDWR | BDRV_O_PROTOCOL, errp);
    if (!file) {
        return -EIO;
    }
    // A fresh file reads as zeroes: an empty map.
    uint8_t sector[512] = {};
    memcpy(sector, &h, sizeof(h));
    BlockChild *c = bdrv_root_attach_child(
        file, "create", &create_role, BLK_PERM_WRITE | BLK_PERM_RESIZE | BLK_PERM_CONSISTENT_READ,
        BLK_PERM_ALL, file, errp);
    if (!c) {
        bdrv_unref(file);
        return -EPERM;
    }
    int64_t end = data_offset_of(h.size, cluster) + int64_t(h.size);
    ret = bdrv_truncate(c, end, PREALLOC_MODE_OFF, errp);
    if (ret >= 0) {
        ret = bdrv_pwrite(c, 0, sector, sizeof(sector));
    }
    bdrv_root_unref_child(c);
    return ret < 0 ? ret : 0;
}

} // namespace

BlockDriver bdrv_testcow = {
    .format_name = "testcow",
    .instance_size = sizeof(TestCowState),
    .probe = tc_probe,
    .supports_backing = true,
    .reopen_prepare = tc_reopen_prepare,
    .open = tc_open,
    .close = tc_close,
    .co_create_opts = tc_co_create_opts,
    .co_preadv = tc_co_preadv,
    .co_pwritev = tc_co_pwritev,
    .co_block_status = tc_co_block_status,
    .getlength = tc_getlength,
    .get_info = tc_get_info,
    .change_backing_file = tc_change_backing_file,
    .create_opts = &create_opts,
    .refresh_limits = tc_refresh_limits,
    .child_perm = bdrv_format_default_perms,
};

void testcow_register()
{
    static bool done;
    if (!done) {
        done = true;
        bdrv_register(&bdrv_testcow);
    }
}

void testcow_fail_reopen(BlockNode *bs, bool fail)
{
    st(bs)->fail_reopen = fail;
}

bool testcow_allocated(BlockNode *bs, int64_t offset)
{
    TestCowState *s = st(bs);
    uint64_t idx = uint64_t(offset) / s->header.cluster_size;
    return idx < s->map->size() && (*s->map)[idx];
}
