// Transfers on plain descriptors for the file and command channels.
#include "util/osdep.h"

#include "io/channel-fd.h"

#include "io/channel.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/oslib.h"

namespace {

using FdTransfer = ssize_t(int fd, const struct iovec *iov, unsigned int iov_cnt);

// Repeats only when a signal interrupted the call. A count may be short of what the vector holds
// and is returned as it is, 0 included.
ssize_t zio_fd_transfer(FdTransfer *transfer, int fd, const struct iovec *iov, size_t niov,
                        const char *failure, Error **errp)
{
    for (;;) {
        ssize_t ret = transfer(fd, iov, static_cast<unsigned int>(niov));
        if (ret >= 0) {
            return ret;
        }
        // Not a failure: errp stays unset, and the caller tells this result from -1.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ZIO_CHANNEL_WOULD_BLOCK;
        }
        if (errno == EINTR) {
            continue;
        }
        // The text goes through "%s" so that a percent sign in it is not taken as a format.
        error_set_errno(errp, errno, "%s", failure);
        return -1;
    }
}

} // namespace

ssize_t zio_fd_readv(int fd, const struct iovec *iov, size_t niov, const char *failure,
                     Error **errp)
{
    return zio_fd_transfer(fd_readv, fd, iov, niov, failure, errp);
}

ssize_t zio_fd_writev(int fd, const struct iovec *iov, size_t niov, const char *failure,
                      Error **errp)
{
    return zio_fd_transfer(fd_writev, fd, iov, niov, failure, errp);
}

void zio_fd_set_blocking(int fd, bool enabled)
{
    if (enabled) {
        zyva_set_block(fd);
    } else {
        zyva_set_nonblock(fd);
    }
}

// Leaves -1 in *fd even when closing fails, so a second call does nothing and returns 0.
int zio_fd_close(int *fd)
{
    if (*fd == -1) {
        return 0;
    }
    int ret = zyva_close(*fd);
    // errno means something only after a failure.
    int err = ret < 0 ? errno : 0;
    *fd = -1;
    return err;
}
