// Host files for the block layer (Linux).
//
// The share lock is an open file description lock on one byte far past the
// data: such locks belong to the open, not the process, so two opens in
// one process conflict like opens of two processes, and closing the
// descriptor releases the lock.
#include "util/osdep.h"

#include "host/block-file.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

#include <algorithm>
#include <vector>

int host_file_open(const char *filename, bool rdwr, bool direct)
{
    int flags = (rdwr ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (direct) {
        flags |= O_DIRECT;
    }
    int fd;
    do {
        fd = open(filename, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -errno;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return -EISDIR;
    }
    return fd;
}

namespace {

int set_lock(int fd, short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = HOST_FILE_LOCK_BYTE;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) < 0) {
        int err = errno;
        // The host says EACCES or EAGAIN for a lock someone else holds.
        return err == EACCES ? -EAGAIN : -err;
    }
    return 0;
}

} // namespace

int host_file_lock(int fd, bool write)
{
    return set_lock(fd, write ? F_WRLCK : F_RDLCK);
}

int host_file_unlock(int fd)
{
    return set_lock(fd, F_UNLCK);
}

bool host_file_lock_unsupported(int err)
{
    return err == -ENOLCK || err == -EINVAL || err == -EOPNOTSUPP;
}

void host_file_dio_align(int fd, uint32_t *mem_align, uint32_t *offset_align)
{
    struct statx stx = {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 &&
        (stx.stx_mask & STATX_DIOALIGN) && stx.stx_dio_mem_align && stx.stx_dio_offset_align) {
        *mem_align = stx.stx_dio_mem_align;
        *offset_align = stx.stx_dio_offset_align;
        return;
    }
    int sector_size;
    if (ioctl(fd, BLKSSZGET, &sector_size) == 0 && sector_size > 0) {
        *mem_align = uint32_t(sector_size);
        *offset_align = uint32_t(sector_size);
        return;
    }
    *mem_align = 4096;
    *offset_align = 4096;
}

namespace {

// The vector from byte done on, in a copy the loop may change.
std::vector<struct iovec> iov_from(const struct iovec *iov, int iovcnt, size_t done)
{
    std::vector<struct iovec> rest;
    for (int i = 0; i < iovcnt; i++) {
        if (done >= iov[i].iov_len) {
            done -= iov[i].iov_len;
            continue;
        }
        rest.push_back({static_cast<char *>(iov[i].iov_base) + done, iov[i].iov_len - done});
        done = 0;
    }
    return rest;
}

ssize_t transfer(int fd, const struct iovec *iov, int iovcnt, int64_t offset, size_t count,
                 bool is_write)
{
    size_t done = 0;
    std::vector<struct iovec> rest;
    const struct iovec *cur = iov;
    int curcnt = std::min(iovcnt, IOV_MAX);
    while (done < count) {
        ssize_t n = is_write ? pwritev(fd, cur, curcnt, offset + int64_t(done))
                             : preadv(fd, cur, curcnt, offset + int64_t(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            if (!is_write) {
                // The end of the file.
                break;
            }
            // A write that moves nothing would loop for ever.
            return -EIO;
        }
        done += size_t(n);
        if (done < count) {
            rest = iov_from(iov, iovcnt, done);
            cur = rest.data();
            curcnt = std::min(int(rest.size()), IOV_MAX);
        }
    }
    return ssize_t(done);
}

} // namespace

ssize_t host_file_preadv(int fd, const struct iovec *iov, int iovcnt, int64_t offset, size_t count)
{
    return transfer(fd, iov, iovcnt, offset, count, false);
}

ssize_t host_file_pwritev(int fd, const struct iovec *iov, int iovcnt, int64_t offset, size_t count)
{
    return transfer(fd, iov, iovcnt, offset, count, true);
}

ssize_t host_file_preadv_cached(int fd, const struct iovec *iov, int iovcnt, int64_t offset)
{
    // Longer vectors would need a second call, and this one answers for a
    // single call only.
    if (iovcnt > IOV_MAX) {
        return -E2BIG;
    }
    ssize_t n = preadv2(fd, iov, iovcnt, offset, RWF_NOWAIT);
    if (n < 0) {
        // A signal cannot stop a call that does not sleep; were it to, the
        // caller's fallback reads the range again.
        return errno == EINTR ? -EAGAIN : -errno;
    }
    return n;
}

int host_file_set_direct(int fd, bool direct)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        return -errno;
    }
    fl = direct ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
    return fcntl(fd, F_SETFL, fl) < 0 ? -errno : 0;
}

int host_file_fdatasync(int fd)
{
    return fdatasync(fd) < 0 ? -errno : 0;
}

int64_t host_file_length(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return -errno;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t size;
        if (ioctl(fd, BLKGETSIZE64, &size) < 0) {
            return -errno;
        }
        return int64_t(size);
    }
    return st.st_size;
}

int64_t host_file_allocated(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return -errno;
    }
    return int64_t(st.st_blocks) * 512;
}

bool host_file_is_block_device(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

bool host_file_is_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool host_file_is_cdrom(int fd)
{
    return ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0;
}

bool host_file_same(int fd1, int fd2)
{
    struct stat a, b;
    if (fstat(fd1, &a) < 0 || fstat(fd2, &b) < 0) {
        return false;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int host_file_truncate(int fd, int64_t size)
{
    return ftruncate(fd, size) < 0 ? -errno : 0;
}

int host_file_create(const char *filename, int64_t size)
{
    // A length past off_t, from an unsigned size.
    if (size < 0) {
        return -EFBIG;
    }
    bool made = true;
    int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        return -errno;
    }
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int err = 0;
    if (regular && !made) {
        // A length the file system refuses must not cost the old contents:
        // the old file is grown to it first, which keeps them, and emptied
        // only once the length is known to be possible.
        if (size > st.st_size && ftruncate(fd, size) < 0) {
            err = errno;
        } else if (ftruncate(fd, 0) < 0 || ftruncate(fd, size) < 0) {
            err = errno;
        }
    } else if (ftruncate(fd, size) < 0) {
        err = errno;
    }
    if (close(fd) < 0 && !err) {
        err = errno;
    }
    // A file of the wrong size is no image: one this call made goes again.
    if (err && made && regular) {
        unlink(filename);
    }
    return err ? -err : 0;
}
