// The host file drivers: "file" for ordinary files, "host_device" for
// block devices and CD-ROM drives.
//
// Both open through the host file layer, hold its share lock (readers
// together, a writer alone; none while the node is inactive) and take
// requests in 512-byte sectors: as whole positioned transfers on the
// thread pool of the node's context ("aio" threads), or for files through
// an io_uring ("aio" native).  Small reads the host's page cache holds
// are done at once in the node's context instead, without waiting for the
// disk (RWF_NOWAIT): the hand-over to a pool thread and back costs more
// than such a read.
// Flushes always run on the pool.  With the host's cache off (O_DIRECT)
// the limits follow the file's direct-I/O alignment, and memory that
// alignment rejects is bounced.
#include "util/osdep.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "block/aio.h"
#include "block/block-int.h"
#include "io-uring.h"
#include "block/thread-pool.h"
#include "host/block-file.h"
#include "trace/trace-block.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "util/pagesize.h"
#include "zapi/util.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

// The creation options of "file" and of "raw", which creates its file.
ZyvaOptsList bdrv_raw_create_opts = {
    .name = "raw-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {},
        },
};

namespace {

// Temporary files still open.  Close removes each; whatever else ends the
// program (a guest's exit port, an error exit) removes the rest at exit.
struct TemporaryFiles {
    std::mutex lock;
    std::vector<std::string> names;
};

// Never destroyed: the exit handler may run after static destructors.
TemporaryFiles &temporary_files()
{
    static auto *files = new TemporaryFiles;
    return *files;
}

void remove_temporary_files()
{
    TemporaryFiles &t = temporary_files();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const std::string &name : t.names) {
        unlink(name.c_str());
    }
    t.names.clear();
}

void add_temporary_file(const std::string &name)
{
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(remove_temporary_files); });
    TemporaryFiles &t = temporary_files();
    std::lock_guard<std::mutex> guard(t.lock);
    t.names.push_back(name);
}

void remove_temporary_file(const std::string &name)
{
    TemporaryFiles &t = temporary_files();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = std::find(t.names.begin(), t.names.end(), name);
    if (it != t.names.end()) {
        t.names.erase(it);
        unlink(name.c_str());
    }
}

enum HostFileType : int {
    HOST_FILE = 0,
    HOST_CDROM = 1,
    HOST_HARDDISK = 2,
};

// Thread-pool request types.
enum PaioType : int {
    PAIO_READ = 0x01,
    PAIO_WRITE = 0x02,
    PAIO_FLUSH = 0x08,
    PAIO_TYPE_MASK = 0x3F,
};

enum ShareLock : int {
    // The file system has no locks.
    LOCK_NONE = 0,
    LOCK_READ = 1,
    LOCK_WRITE = 2,
};

struct HostFileState {
    int fd;
    HostFileType type;
    bool use_native;
    IoUringState *ring;
    // The share lock this open holds.
    ShareLock lock;
    // Inactivation let the lock go; taking the image back takes it again.
    bool lock_released;
    bool direct;
    // Reads the page cache holds are tried in the caller's thread first;
    // cleared for a file that cannot be read that way.
    bool cached_reads;
    uint32_t dio_mem_align;
    uint32_t dio_offset_align;
};

struct HostFileReopenState {
    // A new descriptor for a new access mode, else -1.
    int fd;
    ShareLock lock;
    bool direct_switched;
};

ZyvaOptsList raw_runtime_opts = {
    .name = "raw",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "filename", .type = ZYVA_OPT_STRING, .help = "File name of the image"},
            {.name = "aio",
             .type = ZYVA_OPT_STRING,
             .help = "host AIO implementation (threads, native)"},
            {},
        },
};

HostFileState *state_of(BlockNode *bs)
{
    return static_cast<HostFileState *>(bs->opaque);
}

BlockdevAioOptions get_aio_option(ZyvaOpts *opts, int flags, Error **errp)
{
    BlockdevAioOptions def =
        (flags & BDRV_O_NATIVE_AIO) ? BLOCKDEV_AIO_OPTIONS_NATIVE : BLOCKDEV_AIO_OPTIONS_THREADS;
    return BlockdevAioOptions(
        zapi_enum_parse(&BlockdevAioOptions_lookup, zyva_opt_get(opts, "aio"), def, errp));
}

bool locking_requested(ZDict *options)
{
    ZObject *value = zdict_get(options, "locking");
    if (ZBool *b = zobject_to<ZBool>(value)) {
        return zbool_get_bool(b);
    }
    if (ZString *s = zobject_to<ZString>(value)) {
        return !strcmp(zstring_get_str(s), "on");
    }
    return false;
}

// The runtime options both drivers take: false with the error.
bool read_open_options(ZyvaOpts *opts, ZDict *options, int flags, BlockdevAioOptions *aio,
                       Error **errp)
{
    Error *local_err = nullptr;
    if (!zyva_opts_absorb_dict(opts, options, &local_err)) {
        error_propagate(errp, local_err);
        return false;
    }
    *aio = get_aio_option(opts, flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    return true;
}

int open_errno(int err)
{
    return err == -EACCES || err == -EPERM ? -EACCES : -EINVAL;
}

// Takes the share lock of a new open: 0, or the sharing failure.
int take_lock(HostFileState *s, bool write, const char *filename, Error **errp)
{
    int ret = host_file_lock(s->fd, write);
    if (ret == 0) {
        s->lock = write ? LOCK_WRITE : LOCK_READ;
        return 0;
    }
    if (host_file_lock_unsupported(ret)) {
        s->lock = LOCK_NONE;
        return 0;
    }
    error_set_errno(errp, EBUSY, "Could not open '%s'", filename);
    return -EINVAL;
}

void refresh_dio_align(HostFileState *s)
{
    if (s->direct) {
        host_file_dio_align(s->fd, &s->dio_mem_align, &s->dio_offset_align);
    }
}

// The steps both drivers share once the descriptor is open.
int finish_open(BlockNode *bs, HostFileState *s, const char *filename, int flags, Error **errp)
{
    if (flags & BDRV_O_INACTIVE) {
        // An incoming migration's node: its source holds the lock until the
        // switch-over, and activation takes it then.
        s->lock = LOCK_NONE;
        s->lock_released = true;
    } else {
        int ret = take_lock(s, flags & BDRV_O_RDWR, filename, errp);
        if (ret < 0) {
            close(s->fd);
            s->fd = -1;
            return ret;
        }
    }
    s->direct = flags & BDRV_O_NOCACHE;
    s->cached_reads = true;
    refresh_dio_align(s);
    if (s->use_native) {
        s->ring = io_uring_state_new();
        if (!s->ring) {
            close(s->fd);
            s->fd = -1;
            error_set_generic(errp, "Could not initialize AIO");
            return -EINVAL;
        }
        io_uring_state_attach_context(s->ring, bdrv_get_aio_context(bs));
    }
    return 0;
}

int raw_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    HostFileState *s = state_of(bs);
    s->fd = -1;
    s->type = HOST_FILE;

    ZyvaOpts *opts = zyva_opts_create(&raw_runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    const char *filename;
    BlockdevAioOptions aio;

    if (locking_requested(options)) {
        error_set_generic(errp, "locking=on is not supported on Windows");
        goto out;
    }
    zdict_del(options, "locking");
    if (!read_open_options(opts, options, flags, &aio, errp)) {
        goto out;
    }
    s->use_native = aio == BLOCKDEV_AIO_OPTIONS_NATIVE;

    filename = zyva_opt_get(opts, "filename");
    s->fd = host_file_open(filename, flags & BDRV_O_RDWR, flags & BDRV_O_NOCACHE);
    if (s->fd < 0) {
        error_set_errno(errp, -s->fd, "Could not open '%s'", filename);
        ret = open_errno(s->fd);
        s->fd = -1;
        goto out;
    }
    ret = finish_open(bs, s, filename, flags, errp);
    if (ret >= 0 && (bs->open_flags & BDRV_O_TEMPORARY)) {
        add_temporary_file(bs->filename);
    }

out:
    zyva_opts_del(opts);
    return ret;
}

int hdev_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    HostFileState *s = state_of(bs);
    s->fd = -1;
    s->type = HOST_FILE;

    ZyvaOpts *opts = zyva_opts_create(&raw_runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    const char *filename;
    BlockdevAioOptions aio;

    if (!read_open_options(opts, options, flags, &aio, errp)) {
        goto out;
    }
    if (aio == BLOCKDEV_AIO_OPTIONS_NATIVE) {
        error_set_generic(errp, "AIO is not supported on Windows host devices");
        goto out;
    }

    filename = zyva_opt_get(opts, "filename");
    if (strstart(filename, "/dev/cdrom", nullptr)) {
        s->fd = host_file_open(filename, flags & BDRV_O_RDWR, flags & BDRV_O_NOCACHE);
        if (s->fd < 0) {
            s->fd = -1;
            error_set_generic(errp, "Could not open CD-ROM drive");
            ret = -ENOENT;
            goto out;
        }
    } else {
        // Windows drive letters and device paths name nothing here.
        bool windows_name = (g_ascii_isalpha(filename[0]) && filename[1] == ':') ||
                            strstart(filename, "\\\\.\\", nullptr) ||
                            strstart(filename, "//./", nullptr);
        s->fd = windows_name
                    ? -ENOENT
                    : host_file_open(filename, flags & BDRV_O_RDWR, flags & BDRV_O_NOCACHE);
        if (s->fd < 0) {
            error_set_errno(errp, -s->fd, "Could not open device");
            ret = open_errno(s->fd);
            s->fd = -1;
            goto out;
        }
    }
    if (host_file_is_cdrom(s->fd)) {
        s->type = HOST_CDROM;
    } else if (host_file_is_block_device(s->fd)) {
        s->type = HOST_HARDDISK;
    }
    ret = finish_open(bs, s, filename, flags, errp);

out:
    zyva_opts_del(opts);
    return ret;
}

int hdev_probe_device(const char *filename)
{
    if (strstart(filename, "/dev/cdrom", nullptr)) {
        return 100;
    }
    if ((g_ascii_isalpha(filename[0]) && filename[1] == ':' && filename[2] == '\0') ||
        strstart(filename, "\\\\.\\", nullptr) || strstart(filename, "//./", nullptr)) {
        return 100;
    }
    struct stat st;
    if (stat(filename, &st) == 0 && S_ISBLK(st.st_mode)) {
        return 100;
    }
    return 0;
}

void raw_close(BlockNode *bs)
{
    HostFileState *s = state_of(bs);
    if (s->ring) {
        io_uring_state_detach_context(s->ring, bdrv_get_aio_context(bs));
        io_uring_state_free(s->ring);
        s->ring = nullptr;
    }
    if (s->fd >= 0) {
        // Closing releases the share lock.
        close(s->fd);
        s->fd = -1;
    }
    if (bs->open_flags & BDRV_O_TEMPORARY) {
        remove_temporary_file(bs->filename);
    }
}

// ---- Requests ----

struct PaioWork {
    BlockNode *bs;
    int fd;
    int type;
    IOVector *qiov;
    size_t nbytes;
    int64_t offset;
    // The memory O_DIRECT transfers when the caller's does not suit.
    void *bounce;
    struct iovec bounce_iov;
    BlockCompletionFunc *cb;
    void *opaque;
};

int paio_worker(void *opaque)
{
    auto *w = static_cast<PaioWork *>(opaque);
    const struct iovec *iov = w->bounce ? &w->bounce_iov : (w->qiov ? w->qiov->iov : nullptr);
    int niov = w->bounce ? 1 : (w->qiov ? w->qiov->niov : 0);

    switch (w->type & PAIO_TYPE_MASK) {
    case PAIO_READ: {
        ssize_t n = host_file_preadv(w->fd, iov, niov, w->offset, w->nbytes);
        if (n < 0) {
            return int(n);
        }
        // Past the end of the file reads as zeroes.
        if (size_t(n) < w->nbytes) {
            iov_memset(iov, unsigned(niov), size_t(n), 0, w->nbytes - size_t(n));
        }
        return 0;
    }
    case PAIO_WRITE: {
        ssize_t n = host_file_pwritev(w->fd, iov, niov, w->offset, w->nbytes);
        if (n < 0) {
            // A full quota is a full disk for the error policies.
            return n == -EDQUOT ? -ENOSPC : int(n);
        }
        return 0;
    }
    case PAIO_FLUSH:
        return host_file_fdatasync(w->fd);
    default:
        fprintf(stderr, "invalid aio request (0x%x)\n", w->type);
        return -EINVAL;
    }
}

void paio_complete(void *opaque, int ret)
{
    auto *w = static_cast<PaioWork *>(opaque);
    if (w->bounce) {
        if ((w->type & PAIO_TYPE_MASK) == PAIO_READ && ret == 0) {
            zyva_iovec_from_buf(w->qiov, 0, w->bounce, w->nbytes);
        }
        zyva_vfree(w->bounce);
    }
    BlockCompletionFunc *cb = w->cb;
    void *cb_opaque = w->opaque;
    g_free(w);
    cb(cb_opaque, ret);
}

BlockAcb *paio_submit(BlockNode *bs, int fd, int64_t offset, IOVector *qiov, size_t count,
                      BlockCompletionFunc *cb, void *opaque, int type)
{
    HostFileState *s = state_of(bs);
    auto *w = g_new0(PaioWork, 1);
    w->bs = bs;
    w->fd = fd;
    w->type = type;
    w->qiov = qiov;
    w->nbytes = count;
    w->offset = offset;
    w->cb = cb;
    w->opaque = opaque;
    if (qiov) {
        g_assert(qiov->size == count);
        if (s->direct && !bdrv_iovec_is_aligned(bs, qiov)) {
            w->bounce = bdrv_try_blockalign(bs, count);
            if (!w->bounce) {
                g_free(w);
                return nullptr;
            }
            if ((type & PAIO_TYPE_MASK) == PAIO_WRITE) {
                zyva_iovec_to_buf(qiov, 0, w->bounce, count);
            }
            w->bounce_iov = {.iov_base = w->bounce, .iov_len = count};
        }
    }
    trace_paio_submit(w, opaque, offset, int(count), type);
    ZyvaThreadPool *pool = aio_get_thread_pool(bdrv_get_aio_context(bs));
    return thread_pool_submit_aio(pool, paio_worker, w, paio_complete, w);
}

BlockAcb *raw_aio_rw(BlockNode *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                     BlockCompletionFunc *cb, void *opaque, int type)
{
    HostFileState *s = state_of(bs);
    int64_t offset = sector_num * BDRV_SECTOR_SIZE;
    size_t count = size_t(nb_sectors) * BDRV_SECTOR_SIZE;
    if (s->use_native) {
        return io_uring_state_submit(bs, s->ring, s->fd, offset, qiov, s->direct, cb, opaque,
                                     type == PAIO_READ ? IO_URING_READ : IO_URING_WRITE);
    }
    return paio_submit(bs, s->fd, offset, qiov, count, cb, opaque, type);
}

BlockAcb *raw_aio_readv(BlockNode *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                        BlockCompletionFunc *cb, void *opaque)
{
    return raw_aio_rw(bs, sector_num, qiov, nb_sectors, cb, opaque, PAIO_READ);
}

// A read of the page cache costs less than handing the request to a pool
// thread (or the ring) and back, but it runs in the node's context, which
// it keeps from its other work meanwhile: only this long a copy is done
// there.
constexpr size_t CACHED_READ_MAX = 64 * 1024;

// Whether the whole range came from the page cache at once, without
// waiting for the disk.  Anything less (a range not or only partly cached,
// the end of the file, an error) is left to the asynchronous read, which
// answers it as it always has.
bool read_cached(BlockNode *bs, int64_t offset, IOVector *qiov, size_t count)
{
    HostFileState *s = state_of(bs);
    // With the cache off every read waits for the device; a plugged ring
    // keeps every read of the batch for its unplug.
    if (!s->cached_reads || s->direct || count > CACHED_READ_MAX ||
        (s->ring && io_uring_state_plugged(s->ring))) {
        return false;
    }
    ssize_t n = host_file_preadv_cached(s->fd, qiov->iov, qiov->niov, offset);
    trace_file_read_cached(bs, offset, int(count), int(n));
    if (n == ssize_t(count)) {
        return true;
    }
    if (n == -EOPNOTSUPP || n == -EINVAL || n == -ENOSYS) {
        // Not a refusal of this range: the file, or the host, never reads
        // this way, so every later try would only cost a system call.
        s->cached_reads = false;
    }
    return false;
}

struct ReadCompletion {
    Coroutine *co;
    int ret;
};

void read_done(void *opaque, int ret)
{
    auto *rc = static_cast<ReadCompletion *>(opaque);
    rc->ret = ret;
    aio_co_wake(rc->co);
}

int raw_co_readv(BlockNode *bs, int64_t sector_num, int nb_sectors, IOVector *qiov)
{
    int64_t offset = sector_num * BDRV_SECTOR_SIZE;
    if (read_cached(bs, offset, qiov, size_t(nb_sectors) * BDRV_SECTOR_SIZE)) {
        return 0;
    }
    ReadCompletion rc = {.co = zyva_coroutine_self(), .ret = 0};
    if (!raw_aio_readv(bs, sector_num, qiov, nb_sectors, read_done, &rc)) {
        return -EIO;
    }
    zyva_coroutine_yield();
    return rc.ret;
}

BlockAcb *raw_aio_writev(BlockNode *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                         BlockCompletionFunc *cb, void *opaque)
{
    return raw_aio_rw(bs, sector_num, qiov, nb_sectors, cb, opaque, PAIO_WRITE);
}

BlockAcb *raw_aio_flush(BlockNode *bs, BlockCompletionFunc *cb, void *opaque)
{
    return paio_submit(bs, state_of(bs)->fd, 0, nullptr, 0, cb, opaque, PAIO_FLUSH);
}

// ---- Queries ----

int64_t raw_getlength(BlockNode *bs)
{
    int64_t len = host_file_length(state_of(bs)->fd);
    return len < 0 ? -EIO : len;
}

int64_t raw_get_allocated_file_size(BlockNode *bs)
{
    return host_file_allocated(state_of(bs)->fd);
}

int raw_has_zero_init(BlockNode *bs)
{
    // Only a new regular file is known to read as zeroes.
    return host_file_is_regular(state_of(bs)->fd) ? 1 : 0;
}

void raw_refresh_limits(BlockNode *bs, Error **errp)
{
    HostFileState *s = state_of(bs);
    if (!s->direct) {
        return;
    }
    bs->bl.request_alignment = std::max<uint32_t>(s->dio_offset_align, 1);
    bs->bl.min_mem_alignment = std::max<uint32_t>(s->dio_mem_align, 1);
    bs->bl.opt_mem_alignment = std::max<size_t>(bs->bl.min_mem_alignment, zyva_getpagesize());
}

int raw_truncate(BlockNode *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    if (prealloc != PREALLOC_MODE_OFF) {
        error_set_generic(errp, "Unsupported preallocation mode '%s'",
                          zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    int ret = host_file_truncate(state_of(bs)->fd, offset);
    if (ret < 0) {
        error_set_errno(errp, -ret, "SetEndOfFile error");
        return -EIO;
    }
    return 0;
}

void raw_detach_aio_context(BlockNode *bs)
{
    HostFileState *s = state_of(bs);
    if (s->ring) {
        io_uring_state_detach_context(s->ring, bdrv_get_aio_context(bs));
    }
}

void raw_attach_aio_context(BlockNode *bs, AioContext *new_context)
{
    HostFileState *s = state_of(bs);
    if (s->ring) {
        io_uring_state_attach_context(s->ring, new_context);
    }
}

void raw_io_plug(BlockNode *bs)
{
    HostFileState *s = state_of(bs);
    if (s->ring) {
        io_uring_state_plug(s->ring);
    }
}

void raw_io_unplug(BlockNode *bs)
{
    HostFileState *s = state_of(bs);
    if (s->ring) {
        io_uring_state_unplug(s->ring);
    }
}

// ---- Reopen ----

// Moves the share lock from the old open to the new one; on refusal the
// old lock is back and the sharing failure is returned.
int reopen_move_lock(HostFileState *s, HostFileReopenState *rs, bool write, const char *filename,
                     Error **errp)
{
    if (!s->lock) {
        rs->lock = LOCK_NONE;
        return 0;
    }
    if (write) {
        // The old open's read lock would refuse the new open's write lock.
        host_file_unlock(s->fd);
        int ret = host_file_lock(rs->fd, true);
        if (ret < 0) {
            host_file_lock(s->fd, false);
            error_set_errno(errp, EBUSY, "Could not open '%s'", filename);
            return -EINVAL;
        }
        rs->lock = LOCK_WRITE;
        return 0;
    }
    // Down to read first, so that both opens may read meanwhile.
    host_file_lock(s->fd, false);
    host_file_lock(rs->fd, false);
    rs->lock = LOCK_READ;
    return 0;
}

// An inactive node writes nothing and lets others write, so it holds no
// lock that would keep the next owner of the image out.
void raw_set_perm(BlockNode *bs, uint64_t, uint64_t)
{
    HostFileState *s = state_of(bs);
    if (!(bs->open_flags & BDRV_O_INACTIVE) || s->fd < 0 || !s->lock) {
        return;
    }
    host_file_unlock(s->fd);
    s->lock = LOCK_NONE;
    s->lock_released = true;
}

// Takes back the lock that inactivation released; while another process
// holds a conflicting one the node stays inactive.
void raw_co_invalidate_cache(BlockNode *bs, Error **errp)
{
    HostFileState *s = state_of(bs);
    if (!s->lock_released) {
        return;
    }
    bool write = bs->open_flags & BDRV_O_RDWR;
    int ret = host_file_lock(s->fd, write);
    if (ret < 0 && !host_file_lock_unsupported(ret)) {
        error_set_errno(errp, -ret, "Could not lock '%s' again", bs->filename.c_str());
        return;
    }
    s->lock = ret < 0 ? LOCK_NONE : write ? LOCK_WRITE : LOCK_READ;
    s->lock_released = false;
}

int raw_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    BlockNode *bs = state->bs;
    HostFileState *s = state_of(bs);
    auto *rs = g_new0(HostFileReopenState, 1);
    rs->fd = -1;
    state->opaque = rs;

    bool new_rdwr = state->flags & BDRV_O_RDWR;
    bool new_direct = state->flags & BDRV_O_NOCACHE;
    const char *filename = bs->filename.c_str();

    if (new_rdwr != bool(bs->open_flags & BDRV_O_RDWR)) {
        rs->fd = host_file_open(filename, new_rdwr, new_direct);
        if (rs->fd < 0) {
            error_set_errno(errp, -rs->fd, "Could not reopen '%s'", filename);
            int ret = rs->fd;
            g_free(rs);
            state->opaque = nullptr;
            return ret;
        }
        if (!host_file_same(s->fd, rs->fd)) {
            close(rs->fd);
            error_set_errno(errp, ESTALE, "Could not reopen '%s'", filename);
            g_free(rs);
            state->opaque = nullptr;
            return -ESTALE;
        }
        int ret = reopen_move_lock(s, rs, new_rdwr, filename, errp);
        if (ret < 0) {
            close(rs->fd);
            g_free(rs);
            state->opaque = nullptr;
            return ret;
        }
        return 0;
    }

    if (new_direct != s->direct) {
        int ret = host_file_set_direct(s->fd, new_direct);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not reopen '%s'", filename);
            g_free(rs);
            state->opaque = nullptr;
            return ret;
        }
        rs->direct_switched = true;
    }
    return 0;
}

void raw_reopen_commit(BdrvReopenState *state)
{
    HostFileState *s = state_of(state->bs);
    auto *rs = static_cast<HostFileReopenState *>(state->opaque);
    if (rs->fd >= 0) {
        close(s->fd);
        s->fd = rs->fd;
        s->lock = rs->lock;
    }
    s->direct = state->flags & BDRV_O_NOCACHE;
    refresh_dio_align(s);
    g_free(rs);
    state->opaque = nullptr;
}

void raw_reopen_abort(BdrvReopenState *state)
{
    HostFileState *s = state_of(state->bs);
    auto *rs = static_cast<HostFileReopenState *>(state->opaque);
    if (!rs) {
        return;
    }
    if (rs->fd >= 0) {
        close(rs->fd);
        if (s->lock) {
            host_file_lock(s->fd, s->lock == LOCK_WRITE);
        }
    }
    if (rs->direct_switched) {
        host_file_set_direct(s->fd, s->direct);
    }
    g_free(rs);
    state->opaque = nullptr;
}

// ---- Creation ----

int raw_co_create(BlockdevCreateOptions *options, Error **errp)
{
    g_assert(options->driver == BLOCKDEV_DRIVER_FILE);
    BlockdevCreateOptionsFile *file_opts = &options->u.file;
    if (file_opts->has_preallocation) {
        error_set_generic(errp, "Preallocation is not supported on Windows");
        return -EINVAL;
    }
    if (file_opts->has_nocow) {
        error_set_generic(errp, "nocow is not supported on Windows");
        return -EINVAL;
    }
    int ret = host_file_create(file_opts->filename, int64_t(file_opts->size));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not create file");
        return -EIO;
    }
    return 0;
}

int raw_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    strstart(filename, "file:", &filename);
    uint64_t size = ROUND_UP(zyva_opt_get_size_del(opts, "size", 0), uint64_t(BDRV_SECTOR_SIZE));

    BlockdevCreateOptions options = {};
    options.driver = BLOCKDEV_DRIVER_FILE;
    options.u.file.filename = const_cast<char *>(filename);
    options.u.file.size = size;
    return raw_co_create(&options, errp);
}

void raw_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    bdrv_strip_filename_prefix(filename, "file:", options);
}

void hdev_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    bdrv_strip_filename_prefix(filename, "host_device:", options);
}

} // namespace

BlockDriver bdrv_file = {
    .format_name = "file",
    .instance_size = sizeof(HostFileState),
    .parse_filename = raw_parse_filename,
    .bdrv_needs_filename = true,
    .reopen_prepare = raw_reopen_prepare,
    .reopen_commit = raw_reopen_commit,
    .reopen_abort = raw_reopen_abort,
    .bdrv_file_open = raw_open,
    .close = raw_close,
    .co_create_opts = raw_co_create_opts,
    .aio_readv = raw_aio_readv,
    .aio_writev = raw_aio_writev,
    .aio_flush = raw_aio_flush,
    .co_readv = raw_co_readv,
    .co_invalidate_cache = raw_co_invalidate_cache,
    .protocol_name = "file",
    .truncate = raw_truncate,
    .getlength = raw_getlength,
    .get_allocated_file_size = raw_get_allocated_file_size,
    .create_opts = &bdrv_raw_create_opts,
    .refresh_limits = raw_refresh_limits,
    .has_zero_init = raw_has_zero_init,
    .detach_aio_context = raw_detach_aio_context,
    .attach_aio_context = raw_attach_aio_context,
    .io_plug = raw_io_plug,
    .io_unplug = raw_io_unplug,
    .set_perm = raw_set_perm,
};

namespace {

BlockDriver bdrv_host_device = {
    .format_name = "host_device",
    .instance_size = sizeof(HostFileState),
    .probe_device = hdev_probe_device,
    .parse_filename = hdev_parse_filename,
    .bdrv_needs_filename = true,
    .reopen_prepare = raw_reopen_prepare,
    .reopen_commit = raw_reopen_commit,
    .reopen_abort = raw_reopen_abort,
    .bdrv_file_open = hdev_open,
    .close = raw_close,
    .aio_readv = raw_aio_readv,
    .aio_writev = raw_aio_writev,
    .aio_flush = raw_aio_flush,
    .co_invalidate_cache = raw_co_invalidate_cache,
    .protocol_name = "host_device",
    .getlength = raw_getlength,
    .has_variable_length = true,
    .get_allocated_file_size = raw_get_allocated_file_size,
    .refresh_limits = raw_refresh_limits,
    .detach_aio_context = raw_detach_aio_context,
    .attach_aio_context = raw_attach_aio_context,
    .io_plug = raw_io_plug,
    .io_unplug = raw_io_unplug,
    .set_perm = raw_set_perm,
};

void bdrv_file_init()
{
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_host_device);
}

} // namespace

block_init(bdrv_file_init);
